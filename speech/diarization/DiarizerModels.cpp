/*
 * Obtains the two diarizer models and returns them as a ready pair with the time spent. The
 * optional-folder overloads end in the first download, which asks DownloadUtils for the required
 * models and picks the two out of the returned map by file name. The two-path load goes straight
 * to coreml instead. Each route falls back to defaultConfiguration when no configuration is given.
 */
#include "speech/diarization/DiarizerModels.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/DiarizerError.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/ModelNames.h"

namespace kelmora {

namespace fs = std::filesystem;

namespace {
// Built on first use, so it does not depend on the initialization order of other static objects,
// and C++ makes that first construction thread-safe.
const AppLogger& logger() {
  static const AppLogger instance("DiarizerModels");
  return instance;
}
// steady_clock never jumps back, so a change of the system time during a long download cannot give
// a negative duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() {
  static const std::set<std::string> names = ModelNames::Diarizer::requiredModels();
  return names;
}

fs::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

coreml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
  coreml::MLModelConfiguration c;
  c.allowLowPrecisionAccumulationOnGPU = true;
  // Only the presence of the variable counts: "CI=false" or an empty value also selects CPU and
  // neural engine, since getenv returns null only for an unset name.
  c.computeUnits = std::getenv("CI") ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::all;
  return c;
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
  logger().info("Checking for diarizer models...");
  const auto start = std::chrono::steady_clock::now();
  const fs::path folder = to ? *to : defaultModelsDirectory();
  const auto config = configuration ? *configuration : defaultConfiguration();
  const std::vector<std::string> names(requiredModelNames().begin(), requiredModelNames().end());
  // parent_path drops the last component: "/models/x" gives "/models". A trailing slash counts as
  // an empty last component, so "/models/x/" gives "/models/x".
  auto models = DownloadUtils::loadModels(Repo::diarizer, names, folder.parent_path(), config.computeUnits, std::nullopt,
                                          progressHandler);
  auto segmentation = models.find(ModelNames::Diarizer::segmentationFile);
  auto embedding = models.find(ModelNames::Diarizer::embeddingFile);
  // A name that is present with a null model counts as missing, so callers of this route never
  // receive a null pointer.
  if (segmentation == models.end() || embedding == models.end() || !segmentation->second || !embedding->second)
    throw DiarizerError::modelDownloadFailed();
  return {segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<coreml::MLModelConfiguration>& configuration,
                                                const DownloadUtils::ProgressHandler& progressHandler) {
  return download(to, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from,
                                    const std::optional<coreml::MLModelConfiguration>& configuration,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
  return download(from ? *from : defaultModelsDirectory(), configuration, progressHandler);
}

// No map lookup is needed here, so modelDownloadFailed is not raised on this route; a coreml error
// from either load reaches the caller and no half-filled pair is returned.
DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<coreml::MLModelConfiguration>& configuration) {
  logger().info("Loading predownloaded models");
  const auto start = std::chrono::steady_clock::now();
  const auto config = configuration ? *configuration : defaultConfiguration();
  auto segmentation = coreml::MLModel::load(localSegmentationModel, config);
  auto embedding = coreml::MLModel::load(localEmbeddingModel, config);
  return {segmentation, embedding, secondsSince(start)};
}

}  // namespace kelmora
