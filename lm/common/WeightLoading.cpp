/*
 * Picks the safetensors files of a model folder, reads them into one name-to-array map and
 * installs that map in a model. loadWeights gets its paths from weightFiles, which takes them from
 * the index when there is one and otherwise from a directory listing; both routes pass through
 * checkedInside. The arrays then go through sanitize, the swap to quantized layers, the verified
 * update and one evaluation, in that order, since each step relies on the names or layers the step
 * before it left.
 */
#include "lm/common/WeightLoading.h"

#include <algorithm>
#include <map>
#include <set>

#include "lm/common/JSONDecoder.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

namespace fs = std::filesystem;

WeightLoadingError WeightLoadingError::cannotList(const fs::path& folder, const std::string& reason) {
  return WeightLoadingError("Cannot list the model folder " + folder.string() + ": " + reason);
}
WeightLoadingError WeightLoadingError::outsideFolder(const std::string& file) {
  return WeightLoadingError("Weight file '" + file + "' lies outside the model folder");
}
WeightLoadingError WeightLoadingError::duplicateTensor(const std::string& name, const std::string& first,
                                                       const std::string& second) {
  return WeightLoadingError("Tensor '" + name + "' appears in both '" + first + "' and '" + second + "'");
}
WeightLoadingError WeightLoadingError::badIndex(const std::string& reason) {
  return WeightLoadingError("Invalid model.safetensors.index.json: " + reason);
}
WeightLoadingError WeightLoadingError::missingIndexedTensor(const std::string& name, const std::string& file) {
  return WeightLoadingError("Tensor '" + name + "' named by the index is not in '" + file + "'");
}

namespace {

constexpr const char* kIndexName = "model.safetensors.index.json";

// The file's real location must stay below the folder's real location.
fs::path checkedInside(const fs::path& root, const fs::path& file, const std::string& shown) {
  std::error_code ec;
  // canonical resolves links and needs an existing file; the error code lets a failure surface as
  // WeightLoadingError instead of a filesystem exception.
  auto real = fs::canonical(file, ec);
  if (ec) throw WeightLoadingError("Cannot open weight file '" + shown + "': " + ec.message());
  // With root /m, the file /m/a.safetensors gives "a.safetensors" and passes, while
  // /m2/a.safetensors gives "../m2/a.safetensors" and is refused; a plain string prefix test would
  // accept /m2. The caller must pass a canonical root, or a link in the root's own path would make
  // inside files look foreign.
  auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) throw WeightLoadingError::outsideFolder(shown);
  if (!fs::is_regular_file(real)) throw WeightLoadingError("Weight file '" + shown + "' is not a regular file");
  return real;
}

std::map<std::string, std::string> readIndex(const fs::path& indexPath) {
  auto document = JSONDecoder::json5().parse(readFileBytes(indexPath.string()));
  if (!document.is_object() || !document.contains("weight_map") || !document["weight_map"].is_object()) {
    throw WeightLoadingError::badIndex("\"weight_map\" must be an object");
  }
  std::map<std::string, std::string> map;
  for (auto it = document["weight_map"].begin(); it != document["weight_map"].end(); ++it) {
    if (!it.value().is_string()) throw WeightLoadingError::badIndex("the entry of '" + it.key() + "' is not a file name");
    const auto file = it.value().get<std::string>();
    // A bare file name is required, so both separators are refused whatever the platform.
    // ".safetensors" alone fails too, because a leading dot makes it a name without an extension.
    if (file.empty() || file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
        file == "." || file == ".." || fs::path(file).extension() != ".safetensors") {
      throw WeightLoadingError::badIndex("'" + file + "' is not a safetensors file name in the folder");
    }
    map[it.key()] = file;
  }
  return map;
}

}  // namespace

std::vector<fs::path> weightFiles(const fs::path& modelDirectory) {
  std::error_code ec;
  const auto root = fs::canonical(modelDirectory, ec);
  if (ec || !fs::is_directory(root)) throw WeightLoadingError::cannotList(modelDirectory, ec ? ec.message() : "not a folder");
  std::vector<fs::path> files;
  const auto index = modelDirectory / kIndexName;
  if (fs::exists(index)) {
    checkedInside(root, index, kIndexName);
    // Many tensors usually share one file, so the set reduces the index to one entry per file, in
    // sorted order.
    std::set<std::string> names;
    for (const auto& [tensor, file] : readIndex(index)) names.insert(file);
    for (const auto& name : names) files.push_back(checkedInside(root, modelDirectory / name, name));
    return files;
  }
  std::vector<std::string> names;
  // Errors go to ec instead of being thrown: a failed open or increment ends the loop, and the
  // check after it tells a failure from a normal end.
  for (fs::directory_iterator it(modelDirectory, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || it->path().extension() != ".safetensors") continue;
    names.push_back(name);
  }
  if (ec) throw WeightLoadingError::cannotList(modelDirectory, ec.message());
  // Directory order is unspecified; sorting makes the load order repeatable, which also decides
  // whose metadata loadWeights keeps.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) files.push_back(checkedInside(root, modelDirectory / name, name));
  return files;
}

void loadWeights(const fs::path& modelDirectory, BaseLanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  const auto files = weightFiles(modelDirectory);
  const auto indexPath = modelDirectory / kIndexName;
  std::optional<std::map<std::string, std::string>> index;
  if (fs::exists(indexPath)) index = readIndex(indexPath);

  WeightMap weights;
  WeightMetadata metadata;
  StoredDtypes storedDtypes;
  std::map<std::string, std::string> origin;  // tensor name -> file it came from
  for (const auto& file : files) {
    auto [arrays, fileMetadata, fileDtypes] = mx::readSafetensors(file);
    const auto shown = file.filename().string();
    for (auto& [name, array] : arrays) {
      // emplace leaves an existing entry alone, so on a duplicate it->second still names the file
      // that supplied the tensor first.
      auto [it, inserted] = origin.emplace(name, shown);
      if (!inserted) throw WeightLoadingError::duplicateTensor(name, it->second, shown);
      weights.insert_or_assign(name, array);
      storedDtypes.insert_or_assign(name, fileDtypes.at(name));
    }
    // The first file with non-empty metadata supplies it for the whole model; metadata of later
    // files is ignored.
    if (metadata.empty() && !fileMetadata.empty()) metadata = fileMetadata;
  }
  if (index) {
    for (const auto& [name, file] : *index) {
      auto it = origin.find(name);
      // A tensor found in a different file than the index says is refused just like one that is
      // absent.
      if (it == origin.end() || it->second != file) throw WeightLoadingError::missingIndexedTensor(name, file);
    }
  }

  // Must precede quantization: the predicate below looks up ".scales" keys under the names that
  // sanitize returns.
  weights = model.sanitizeWithMetadata(std::move(weights), metadata, storedDtypes);

  if (quantization || perLayerQuantization) {
    auto predicate = [&](const std::string& path, const mx::nn::Module&) -> std::optional<mx::nn::QuantizationSpec> {
      // The stored weights decide which layers are swapped: "layers.0.proj" qualifies when
      // "layers.0.proj.scales" exists. The configuration then supplies just the group size, bits
      // and mode.
      if (!weights.count(path + ".scales")) return std::nullopt;
      // When per-layer settings are given they decide alone; the general quantization is not a
      // fallback for a path they give no settings for.
      std::optional<BaseConfiguration::Quantization> q =
          perLayerQuantization ? perLayerQuantization->quantizationFor(path) : quantization;
      if (!q) return std::nullopt;
      return mx::nn::QuantizationSpec{static_cast<int>(q->groupSize), static_cast<int>(q->bits),
                                      q->mode()};
    };
    mx::nn::quantize(model, std::nullopt, std::nullopt, mx::QuantizationMode::affine, predicate);
  }

  // Comes after the swap, so that the quantized layers already have places for their scales and
  // any biases when the names are verified.
  model.update(weights, mx::nn::verifyAll);

  std::vector<mx::Array> parameters;
  for (auto& [name, array] : model.parameters()) parameters.push_back(array);
  mx::eval(parameters);
}

}  // namespace lm
