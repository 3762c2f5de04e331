#pragma once
// The Kokoro models of one manager, per length variant: loaded on demand through
// TtsModels::download, or registered from a model set the caller already holds, with each
// variant's token capacity and the width of the voice reference vector.
//
//   KokoroModelCache cache(std::nullopt, coreml::MLComputeUnits::all);
//   cache.loadModelsIfNeeded({{Variant::fiveSecond}});
//   auto model = cache.model(Variant::fiveSecond);
//
// Serial: every operation holds the cache's lock, a download included, so two loads of the
// same missing variant download it once. Several managers may share one cache.
// Failures: the download's errors, TTSError.modelNotFound.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "speech/kokoro/TtsModels.h"

namespace kelmora {

class KokoroModelCache {
 public:
  using Variant = ModelNames::TTS::Variant;

  KokoroModelCache(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits);

  // Absent or empty: both variants.
  void loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants = std::nullopt);
  std::shared_ptr<coreml::MLModel> model(Variant variant);
  std::int64_t tokenLength(Variant variant);
  std::int64_t referenceEmbeddingDimension();
  void registerPreloadedModels(const TtsModels& models);

  const std::optional<std::filesystem::path>& directory() const { return directory_; }

 private:
  void loadLocked(const std::optional<std::set<Variant>>& variants);

  AppLogger logger_{"com.kelmora.tts", "KokoroModelCache"};
  std::recursive_mutex mutex_;
  std::map<Variant, std::shared_ptr<coreml::MLModel>> kokoroModels_;
  std::map<Variant, std::int64_t> tokenLengthCache_;
  std::map<Variant, std::shared_ptr<coreml::MLModel>> downloadedModels_;
  std::optional<std::int64_t> referenceDimension_;
  std::optional<std::filesystem::path> directory_;
  coreml::MLComputeUnits computeUnits_;
};

}  // namespace kelmora
