#pragma once
// The public face of Pocket speech synthesis: owns one model store, remembers a default voice,
// and offers batch synthesis (WAV bytes, a detailed result, a file), streaming, incremental
// sessions and voice cloning.
//
//   PocketTtsManager manager;          // default voice "alba", the synthesis cache folder
//   manager.initialize();              // fetch when missing, load models and constants
//   auto wav = manager.synthesize("Hello there.");
//   auto stream = manager.synthesizeStreaming("A longer text ...");
//   while (auto frame = stream->next()) play(frame->samples);
//
// Synthesis before initialize() (or after cleanup()) fails with
// PocketTTSError.modelNotFound("PocketTTS model not initialized"); cloning needs no
// initialize(). Calls may come from several threads; streams and sessions handed out run on
// their own threads and keep what they need.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "speech/pocket/AudioFrameStream.h"
#include "speech/pocket/PocketTtsModelStore.h"
#include "speech/pocket/PocketTtsSession.h"
#include "speech/pocket/PocketTtsSynthesizer.h"

namespace kelmora {

class PocketTtsManager {
 public:
  explicit PocketTtsManager(std::string defaultVoice = PocketTtsConstants::defaultVoice,
                            std::optional<std::filesystem::path> directory = std::nullopt);

  bool isAvailable() const { return isInitialized_; }
  void initialize();

  std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = false);
  std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = false);
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text,
                                                           const std::optional<std::string>& voice = std::nullopt,
                                                           float temperature = PocketTtsConstants::temperature,
                                                           bool deEss = false);
  std::unique_ptr<AudioFrameStream> synthesizeStreaming(const std::string& text,
                                                        const std::optional<std::string>& voice = std::nullopt,
                                                        float temperature = PocketTtsConstants::temperature);
  std::unique_ptr<AudioFrameStream> synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                        float temperature = PocketTtsConstants::temperature);
  std::unique_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  std::unique_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  // Synthesises first, then writes a temporary file beside `outputURL` and renames it into
  // place: on any failure an existing file stays as it was.
  void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                        const std::optional<std::string>& voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature, bool deEss = false);

  void setDefaultVoice(const std::string& voice);
  void cleanup() { isInitialized_ = false; }

  bool isVoiceCloningAvailable();
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
  void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& file);
  PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

  // Runs `operation` with this manager's model store bound, for callers that drive the
  // synthesizer themselves (with a seed, for example).
  template <class F>
  auto withModelStore(F&& operation) {
    return std::forward<F>(operation)(PocketTtsSynthesizer::Context{.modelStore = &modelStore_});
  }

 private:
  void requireInitialized() const;
  std::string resolveVoice(const std::optional<std::string>& voice);

  AppLogger logger_{"PocketTtsManager"};
  PocketTtsModelStore modelStore_;
  std::mutex voiceMutex_;
  std::string defaultVoice_;
  std::atomic<bool> isInitialized_{false};
};

}  // namespace kelmora
