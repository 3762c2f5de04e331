#pragma once
// Per-prediction options, as the platform's MLPredictionOptions.

#include <map>
#include <memory>
#include <string>

#include "platform/coreml/MLMultiArray.h"

namespace coreml {

struct MLPredictionOptions {
  // Outputs written into caller-supplied arrays: for every named output present here the
  // prediction writes into that array (of the output's shape; any element type and strides)
  // and the returned feature value holds that same array object.
  std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace coreml
