#pragma once
// Checks and copies of model outputs shared by the cache-aware streaming recognizers. Model
// outputs are outside input: each is checked for element type, rank and size before it is
// read, and a mismatch throws ASRError::processingFailed naming the output. Also the model
// cache lookup both recognizers load through.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/ModelNames.h"
#include "speech/infrastructure/Repo.h"

namespace kelmora::detail {

// `array` must have the element type and the element count of `like`.
void requireLike(const coreml::MLMultiArray& array, const coreml::MLMultiArray& like, const std::string& name);
// `array` must be float32 of rank 3 with batch 1 and dimensions 1 and 2 at least the minima.
void requireFloat3(const coreml::MLMultiArray& array, const std::string& name, std::int64_t minDim1 = 1,
                   std::int64_t minDim2 = 0);
// A multi-array output, or null when missing.
std::shared_ptr<coreml::MLMultiArray> multiArray(const coreml::MLFeatureProvider& from, const std::string& name);
// The float32 element (0, i, t) of a rank-3 array, through its strides.
inline float at3(const coreml::MLMultiArray& a, std::int64_t i, std::int64_t t) {
  const auto& s = a.strides();
  return static_cast<const float*>(a.dataPointer())[i * s[1] + t * s[2]];
}
// Writes `content` to a temporary file beside `path` and renames it into place.
void writeFileAtomically(const std::filesystem::path& path, const std::string& content);
// The folder root / repoFolderName(repo). Unless every file of `requiredModels` is there, the
// download fills it first (skipping the files already present). `models` names the set in
// the log lines ("Using cached <models> models at ...", "Downloading <models> models to ...").
std::filesystem::path cachedModelFolder(const std::filesystem::path& root, Repo repo, const ModelNameSet& requiredModels,
                                        const std::string& models, const AppLogger& logger,
                                        const DownloadUtils::ProgressHandler& progressHandler);

}  // namespace kelmora::detail
