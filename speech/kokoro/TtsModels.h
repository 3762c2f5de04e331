#pragma once
// The loaded Kokoro model set (one compiled model per length variant) and the synthesis cache
// folder it lives below.
//
//   auto models = TtsModels::download();            // both variants, warmed up
//   auto five = models.model(ModelNames::TTS::Variant::fiveSecond);
//
// download() fetches the Kokoro repository from the model hub into <base>/Models/kokoro when a
// required file is missing (one download of the repository at a time in this process), loads
// the requested variants, and runs one throw-away prediction per model. Failures: the file
// system's errors, the download utility's errors, TTSError.modelNotFound.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/ModelNames.h"
#include "speech/kokoro/TtsConstants.h"

namespace kelmora {

struct TtsModels {
  using Variant = ModelNames::TTS::Variant;
  using ModelMap = std::map<Variant, std::shared_ptr<coreml::MLModel>>;

  ModelMap kokoroModels;

  TtsModels() = default;
  explicit TtsModels(ModelMap models) : kokoroModels(std::move(models)) {}

  std::set<Variant> availableVariants() const;
  std::shared_ptr<coreml::MLModel> model(Variant variant) const;  // null when not loaded

  // Options whose output-backings map is empty.
  static coreml::MLPredictionOptions optimizedPredictionOptions();

  // `variants` absent or empty: both. `from` is not consulted (the files always come from the
  // catalogue's Kokoro repository). `directory` absent: the synthesis cache folder.
  static TtsModels download(const std::optional<std::set<Variant>>& variants = std::nullopt,
                            const std::string& from = TtsConstants::defaultRepository,
                            const std::optional<std::filesystem::path>& directory = std::nullopt,
                            coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                            const DownloadUtils::ProgressHandler& progressHandler = {});

  // The synthesis cache folder, created when nothing is at its path. Failures: the file
  // system's error.
  static std::filesystem::path cacheDirectoryURL();
  // cacheDirectoryURL() / "Models" / "kokoro".
  static std::filesystem::path kokoroDirectory();

  static const AppLogger& logger();
};

// "5s" / "15s".
const std::string& variantLabel(ModelNames::TTS::Variant variant);

}  // namespace kelmora
