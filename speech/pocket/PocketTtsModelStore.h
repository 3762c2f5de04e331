#pragma once
// What Pocket synthesis loads once and reuses: the four step models, the constants bundle,
// the repository folder, the voices fetched so far and, for cloning only, the Mimi encoder.
// One store belongs to one manager. Nothing is ever unloaded.
//
//   PocketTtsModelStore store(std::nullopt);   // the synthesis cache folder
//   store.loadIfNeeded();                       // download if missing, load, read constants
//   auto voice = store.voiceData("alba");       // fetched and read once per name
//
// A serial object: every operation holds the store's lock, so loads and voice fetches of one
// store never overlap; downloads of one repository folder, and of one voice in it, are also
// serialised across stores of the process.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/pocket/PocketTtsConstants.h"

namespace kelmora {

class PocketTtsModelStore {
 public:
  using Model = std::shared_ptr<coreml::MLModel>;

  explicit PocketTtsModelStore(std::optional<std::filesystem::path> directory = std::nullopt);

  // Returns at once when the models and the constants are loaded. Otherwise fetches the
  // repository when entries are missing, loads the four models (a model that fails to load is
  // fetched once more: the repository folder is purged, downloaded and loaded again) and reads
  // the constants. Failures pass through; a failed constants read leaves the store not loaded.
  void loadIfNeeded();

  // PocketTTSError.modelNotFound("PocketTTS <name> not loaded") when absent.
  Model condStep();
  Model flowlmStep();
  Model flowDecoder();
  Model mimiDecoder();
  // A copy of the bundle; modelNotFound("PocketTTS constants not loaded").
  PocketTtsConstantsBundle constants();
  // modelNotFound("PocketTTS repository not loaded").
  std::filesystem::path repoDir();
  // The bundle, shared, or null: for the synthesizer, which only reads it.
  std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle();

  // The named voice, fetched into the repository when missing; cached per name.
  PocketTtsVoiceData voiceData(const std::string& voice);

  void loadMimiEncoderIfNeeded();
  // modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.").
  Model mimiEncoder();
  // Whether "mimi_encoder.mlmodelc" is in the known repository folder (nothing is fetched).
  bool isMimiEncoderAvailable();
  // A voice from an audio file or from mono samples at 24,000 Hz, through the loaded encoder;
  // not cached.
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);

 private:
  const AppLogger& logger() const { return logger_; }
  void loadModels(const std::filesystem::path& folder, std::map<std::string, Model>& models);

  std::mutex mutex_;
  AppLogger logger_{"com.kelmora.tts", "PocketTtsModelStore"};
  Model condStepModel_, flowlmStepModel_, flowDecoderModel_, mimiDecoderModel_, mimiEncoderModel_;
  std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
  std::map<std::string, PocketTtsVoiceData> voiceCache_;
  std::optional<std::filesystem::path> repoDirectory_;
  const std::optional<std::filesystem::path> directory_;
};

}  // namespace kelmora
