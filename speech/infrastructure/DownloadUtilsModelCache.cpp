// The model cache half of DownloadUtils: from a repository to loaded CoreML models.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/tasks/Cancellation.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/ModelNames.h"

namespace kelmora {

namespace fs = std::filesystem;

// Makes at most two passes through loadModelsOnce. The first failure is only logged, and a second
// one reaches the caller. The trigger is broad: a name in modelNames that the repository lacks, or
// an exception from the progress handler, also costs the cached folder and a new download. Both
// passes use the same handler, so reported fractions can fall back.
std::map<std::string, std::shared_ptr<coreml::MLModel>> DownloadUtils::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
    const ProgressHandler& progressHandler) {
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
  } catch (const tasks::CancellationError&) {
    throw;  // a cancelled load is not a broken cache: nothing is deleted or retried
  } catch (const std::exception& e) {
    logger().warning(std::string("First load failed: ") + e.what());
    logger().info("Deleting cache and re-downloading\u2026");
  }
  const fs::path repoFolder = directory / repoFolderName(repo);
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink still counts as present and gets removed.
  if (fs::exists(fs::symlink_status(repoFolder, ec))) {
    fs::remove_all(repoFolder, ec);  // a symlink is removed itself, never followed
    if (ec) {
      logger().warning("Failed to delete cache: " + ec.message());
      logger().info("Will attempt to overwrite during re-download");
    } else {
      logger().info("Successfully deleted corrupted cache at " + repoFolder.string());
    }
  }
  return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
}

// One pass without recovery. The required entries of the variant decide whether to download, while
// modelNames decides what is loaded, so a name outside the required set starts no download and
// fails in the loop below if absent.
std::map<std::string, std::shared_ptr<coreml::MLModel>> DownloadUtils::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
    const ProgressHandler& progressHandler) {
  fs::create_directories(directory);
  const fs::path repoFolder = directory / repoFolderName(repo);
  const ModelNameSet required = ModelNames::getRequiredModelNames(repo, variant);
  bool downloaded = false;
  for (const auto& name : required) {
    std::error_code ec;
    // Tests existence only, and a lookup error counts as missing. An empty bundle folder passes
    // here and is caught later by the coremldata.bin check.
    if (!fs::exists(repoFolder / name, ec)) {
      logger().info("Models not found in cache at " + repoFolder.string());
      downloadRepo(repo, directory, variant, progressHandler);
      downloaded = true;
      break;
    }
  }
  if (!downloaded) {
    logger().info("Found " + repoFolderName(repo) + " locally, no download needed");
    // Stands in for the download's half of the range, so loading starts from 0.5 on either path.
    if (progressHandler) progressHandler({0.5, DownloadPhase::downloading(0, 0)});
  }

  const coreml::MLModelConfiguration configuration =
      MLModelConfigurationUtils::defaultConfiguration(computeUnits);
  std::map<std::string, std::shared_ptr<coreml::MLModel>> models;
  // With no names this is 0, but the loop that divides by it never runs; the result is an empty
  // map after a final 1.0.
  const auto n = static_cast<double>(modelNames.size());
  for (std::size_t i = 0; i < modelNames.size(); ++i) {
    const std::string& name = modelNames[i];
    const fs::path modelPath = repoFolder / name;
    std::error_code ec;
    // Follows symlinks, so a link to a bundle folder is accepted. A status that cannot be read is
    // reported as file not found.
    const fs::file_status status = fs::status(modelPath, ec);
    if (!fs::exists(status)) throw CocoaError::modelFileNotFound(modelPath, name);
    if (!fs::is_directory(status)) throw CocoaError::modelPathNotADirectory(modelPath, name);
    if (!fs::exists(modelPath / "coremldata.bin", ec)) {
      logger().error("Missing coremldata.bin in " + name);
      throw CocoaError::missingCompiledData(modelPath / "coremldata.bin", name);
    }
    // Sent before each load: four models give 0.5, 0.625, 0.75 and 0.875, and 1.0 follows only
    // after the last one has loaded.
    if (progressHandler)
      progressHandler({0.5 + static_cast<double>(i) * 0.5 / n, DownloadPhase::compiling(name)});
    const auto start = std::chrono::steady_clock::now();
    auto model = coreml::MLModel::load(modelPath, configuration);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    // A repeated name is loaded again and replaces the earlier model.
    models[name] = std::move(model);
    char milliseconds[64];
    std::snprintf(milliseconds, sizeof milliseconds, "%.2f", elapsed.count());
    logger().info("Compiled model " + name + " in " + milliseconds + " ms");
  }
  if (progressHandler) progressHandler({1.0, DownloadPhase::compiling("")});
  return models;
}

// The error_code overload keeps filesystem errors from throwing; an absent folder is simply
// nothing to remove.
void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) {
  std::error_code ignored;
  fs::remove_all(directory / repoFolderName(repo), ignored);
}

void DownloadUtils::clearAllModelCaches() {
  std::error_code ignored;
  if (auto support = MLModelConfigurationUtils::applicationSupportDirectory())
    fs::remove_all(*support / "Kelmora" / "Models", ignored);
  // Requires an absolute HOME, since an empty or relative one would make the deletion resolve
  // against the working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    fs::remove_all(fs::path(home) / ".cache" / "kelmora" / "Models", ignored);
  logger().info("All model caches cleared");
}

// Blocks the calling thread until the prediction finishes.
std::unique_ptr<coreml::MLFeatureProvider> compatPrediction(
    const coreml::MLModel& model, std::shared_ptr<const coreml::MLFeatureProvider> from,
    const coreml::MLPredictionOptions& options) {
  return model.predictionAsync(std::move(from), options).get();
}

}  // namespace kelmora
