#pragma once
// What MLModel runs: a planned program or a scripted function. Internal to the library.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLPredictionOptions.h"
#include "platform/coreml/MLState.h"

namespace coreml::detail {

class ModelRuntime {
 public:
  virtual ~ModelRuntime() = default;
  // Inputs are validated here. Outputs named in options.outputBackings are written into those
  // arrays, and the returned values hold them.
  virtual std::map<std::string, MLFeatureValue> predict(const MLFeatureProvider& inputs, MLState* state,
                                                        std::map<std::string, std::shared_ptr<MLMultiArray>>* states,
                                                        const MLPredictionOptions& options) const = 0;
};

// Loads the runtime of a bundle folder that exists and holds coremldata.bin, and fills in the
// description. Throws MLModelError.
std::unique_ptr<ModelRuntime> loadRuntime(const std::filesystem::path& bundle,
                                          const MLModelConfiguration& configuration,
                                          MLModelDescription& description);

}  // namespace coreml::detail
