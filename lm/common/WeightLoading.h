#pragma once
// Loading a model folder's safetensors weights into a freshly built model.
//
//   loadWeights(folder, *model, std::nullopt, config.perLayerQuantization());
//
// Which files: those that "model.safetensors.index.json" names in its "weight_map", or,
// without an index, the top-level "*.safetensors" files in sorted order. Every file must lie
// inside the folder (a link that leads out is refused), a tensor name may appear in only one
// file, and files the index does not name are never read, so extra files dropped into a
// verified folder cannot change the weights.
//
// Then the architecture's sanitize runs, exactly the layers stored quantized (a ".scales"
// key) are swapped for quantized layers with the settings of the configuration, every
// parameter is set with full verification, and all are evaluated once, so the weights are
// read once and no full-precision copy of a quantized layer is ever computed.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/LanguageModel.h"

namespace lm {

// The weight folder's own failures (file selection, duplicates, links); array-library
// errors from reading files and verification errors of the update pass through unchanged.
class WeightLoadingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static WeightLoadingError cannotList(const std::filesystem::path& folder, const std::string& reason);
  static WeightLoadingError outsideFolder(const std::string& file);
  static WeightLoadingError duplicateTensor(const std::string& name, const std::string& first, const std::string& second);
  static WeightLoadingError badIndex(const std::string& reason);
  static WeightLoadingError missingIndexedTensor(const std::string& name, const std::string& file);
};

// The weight files of a folder, in load order (see above).
std::vector<std::filesystem::path> weightFiles(const std::filesystem::path& modelDirectory);

void loadWeights(const std::filesystem::path& modelDirectory, BaseLanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization = std::nullopt,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization = std::nullopt);

}  // namespace lm
