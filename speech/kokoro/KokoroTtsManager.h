#pragma once
// The public entry point of Kokoro synthesis: initialise once (with a model set, or letting the
// manager download, load and warm up the Kokoro models), then speak text as WAV bytes, as WAV
// bytes with chunk details, or into a file.
//
//   KokoroTtsManager tts({.defaultVoice = "af_heart"});
//   tts.initialize();                                       // downloads what is missing
//   auto wav = tts.synthesize({.text = "Hello there."});    // 24 kHz mono 16-bit WAV
//   tts.synthesizeToFile({.text = "Bye."}, "bye.wav");
//
// Calls on one manager must not overlap (the manager holds no lock); several managers may
// share one model cache. A voice id is trimmed and must be a plain file name. Failures:
// TTSError, the download's and the file system's errors.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "speech/kokoro/KokoroModelCache.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/TtsCustomLexicon.h"
#include "speech/kokoro/TtsModels.h"
#include "speech/kokoro/TtsResourceDownloader.h"

namespace kelmora {

class KokoroTtsManager {
 public:
  using Variant = ModelNames::TTS::Variant;

  struct Options {
    std::string defaultVoice = TtsConstants::recommendedVoice;
    std::int64_t defaultSpeakerId = 0;
    std::optional<std::filesystem::path> directory{};  // absent: the synthesis cache folder
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all;
    std::shared_ptr<KokoroModelCache> modelCache{};    // absent: a new one for this manager
    std::shared_ptr<LexiconAssetManager> lexiconAssets{};
    std::optional<TtsCustomLexicon> customLexicon{};
  };

  struct Request {
    std::string text;
    std::optional<std::string> voice{};
    float voiceSpeed = 1.0f;
    std::int64_t speakerId = 0;
    std::optional<Variant> variantPreference{};
    bool deEss = false;
  };

  // No file or network access.
  KokoroTtsManager();
  explicit KokoroTtsManager(Options options);

  bool isAvailable() const { return isInitialized_; }

  void initialize(const TtsModels& models, const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
  // Downloads and loads both variants first (into the manager's folder).
  void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt,
                  const DownloadUtils::ProgressHandler& progressHandler = {});

  std::vector<std::uint8_t> synthesize(const Request& request);
  KokoroSynthesizer::SynthesisResult synthesizeDetailed(const Request& request);
  // Synthesises, writes a temporary file beside `outputURL` and renames it into place, so an
  // existing file survives any failure. Returns the synthesis result as well.
  KokoroSynthesizer::SynthesisResult synthesizeToFile(const Request& request, const std::filesystem::path& outputURL);

  void setDefaultVoice(const std::string& voice, std::int64_t speakerId);
  void setCustomLexicon(std::optional<TtsCustomLexicon> lexicon) { customLexicon_ = std::move(lexicon); }
  const std::optional<TtsCustomLexicon>& currentCustomLexicon() const { return customLexicon_; }
  void cleanup();

  const std::string& defaultVoice() const { return defaultVoice_; }
  std::int64_t defaultSpeakerId() const { return defaultSpeakerId_; }
  const std::set<std::string>& ensuredVoices() const { return ensuredVoices_; }
  KokoroModelCache& modelCache() { return *modelCache_; }

  // The voice a request speaks with: its own (trimmed) voice, else the default one for the
  // default speaker, else the voice at |speaker| modulo 54.
  std::string chooseVoice(const std::optional<std::string>& voice, std::int64_t speakerId) const;
  // Trimmed; empty becomes "af_heart".
  static std::string normalizeVoice(const std::string& voice);

 private:
  void preloadVoices(const std::optional<std::set<std::string>>& voices);
  void ensureVoice(const std::string& voice);

  AppLogger logger_{"KokoroTtsManager"};
  std::shared_ptr<KokoroModelCache> modelCache_;
  std::shared_ptr<LexiconAssetManager> lexiconAssets_;
  std::optional<TtsModels> ttsModels_;
  bool isInitialized_ = false;
  bool assetsReady_ = false;
  std::optional<std::filesystem::path> directory_;
  coreml::MLComputeUnits computeUnits_;
  std::string defaultVoice_;
  std::int64_t defaultSpeakerId_;
  std::set<std::string> ensuredVoices_;
  std::optional<TtsCustomLexicon> customLexicon_;
};

}  // namespace kelmora
