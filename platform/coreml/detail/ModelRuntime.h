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
#include "platform/coreml/detail/Tensor.h"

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

// The states of an MLState as a planned program keeps them between its predictions: in the
// program's own storage (32-bit floats or integers), so that a prediction reads and updates a
// state where it lies. A state whose values are `current` here is newer than its MLState array;
// the array is filled from them when the caller asks for it, and read back before the next
// prediction after that.
struct StateStore {
  struct Values {
    Tensor tensor;
    bool current = false;
  };
  std::map<std::string, Values> states;
};

// What the state ops and in-place writers see of a planned program's prediction.
struct StateValues {
  virtual ~StateValues() = default;
  // The values of a state, or null where the state is read and written in its array.
  virtual Tensor* stateValues(const std::string& stateName) = 0;
  // A runner is about to write the strided region (offset, extents, strides in elements) into
  // `buffer` in place of a copy (what it replaces is kept until the prediction has succeeded).
  virtual void wroteInPlace(const Buffer* buffer, std::int64_t offset, const Shape& extents,
                            const std::vector<std::int64_t>& strides) = 0;
};

// Loads the runtime of a bundle folder that exists and holds coremldata.bin, and fills in the
// description. Throws MLModelError.
std::unique_ptr<ModelRuntime> loadRuntime(const std::filesystem::path& bundle,
                                          const MLModelConfiguration& configuration,
                                          MLModelDescription& description);

}  // namespace coreml::detail
