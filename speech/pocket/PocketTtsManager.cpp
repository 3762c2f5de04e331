/*
 * Turns text into speech and recorded audio into voices by passing calls on to the synthesizer,
 * the model store and the voice cloner. Synthesis and session calls share one path: check the
 * initialized flag, settle which voice to use, then run the synthesizer inside withModelStore,
 * which gives it a Context pointing at the manager's own store. That path opens once initialize()
 * has succeeded and closes when cleanup() clears the flag. The flag is atomic and the default
 * voice is guarded by a mutex, while cloning and voice files bypass both.
 */
#include "speech/pocket/PocketTtsManager.h"

#include "speech/infrastructure/AssetDownloader.h"
#include "speech/pocket/PocketTtsVoiceCloner.h"

namespace kelmora {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, std::optional<fs::path> directory)
    : modelStore_(std::move(directory)), defaultVoice_(std::move(defaultVoice)) {}

void PocketTtsManager::initialize() {
  modelStore_.loadIfNeeded();
  // Set only after loading has returned: if loadIfNeeded() throws, a manager that was not ready
  // stays not ready.
  isInitialized_ = true;
  logger_.notice("PocketTtsManager initialized");
}

// Checked once, on entry. A cleanup() that comes later does not stop a call already past this
// point.
void PocketTtsManager::requireInitialized() const {
  if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Returns a copy, so the caller can go on using the name after the lock is released while another
// thread changes the default. A given voice wins as it is, even an empty string; only nullopt
// selects the default.
std::string PocketTtsManager::resolveVoice(const std::optional<std::string>& voice) {
  if (voice) return *voice;
  std::lock_guard lock(voiceMutex_);
  return defaultVoice_;
}

void PocketTtsManager::setDefaultVoice(const std::string& voice) {
  std::lock_guard lock(voiceMutex_);
  defaultVoice_ = voice;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float temperature, bool deEss) {
  return synthesizeDetailed(text, voice, temperature, deEss).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss) {
  requireInitialized();
  return withModelStore([&](const S::Context& c) { return S::synthesize(c, text, voiceData, temperature, std::nullopt, deEss); })
      .audio;
}

// The other named-voice batch calls end up here: synthesize() keeps just the audio bytes, and
// synthesizeToFile() goes through synthesize().
S::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice,
                                                        float temperature, bool deEss) {
  requireInitialized();
  const std::string name = resolveVoice(voice);
  return withModelStore([&](const S::Context& c) { return S::synthesize(c, text, name, temperature, std::nullopt, deEss); });
}

std::unique_ptr<AudioFrameStream> PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                        const std::optional<std::string>& voice,
                                                                        float temperature) {
  requireInitialized();
  const std::string name = resolveVoice(voice);
  return withModelStore([&](const S::Context& c) { return S::synthesizeStreaming(c, text, name, temperature, std::nullopt); });
}

std::unique_ptr<AudioFrameStream> PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                        const PocketTtsVoiceData& voiceData,
                                                                        float temperature) {
  requireInitialized();
  return withModelStore(
      [&](const S::Context& c) { return S::synthesizeStreaming(c, text, voiceData, temperature, std::nullopt); });
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
  requireInitialized();
  // The name is turned into voice data here, before the synthesizer is called, so a voice that
  // cannot be loaded fails before any session is made.
  const auto data = modelStore_.voiceData(resolveVoice(voice));
  return withModelStore([&](const S::Context& c) { return S::makeSession(c, data, temperature, seed); });
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<std::uint64_t> seed) {
  requireInitialized();
  return withModelStore([&](const S::Context& c) { return S::makeSession(c, voiceData, temperature, seed); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature, bool deEss) {
  const auto audio = synthesize(text, voice, temperature, deEss);
  // The writer takes a string, so the bytes are copied into one unchanged; embedded zero bytes
  // survive because the range constructor does not stop at them.
  AssetDownloader::defaultDataWriter()(std::string(audio.begin(), audio.end()), outputURL);
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

bool PocketTtsManager::isVoiceCloningAvailable() { return modelStore_.isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
  // Cloning does not check the initialized flag, so each cloning call asks for the encoder itself
  // before using it.
  modelStore_.loadMimiEncoderIfNeeded();
  return modelStore_.cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
  modelStore_.loadMimiEncoderIfNeeded();
  return modelStore_.cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& file) {
  // If cloning throws, the file is never touched. If saving throws, the caller gets no voice back
  // either, although the cloning had finished.
  auto voice = cloneVoice(audioFile);
  PocketTtsVoiceCloner::saveVoice(voice, file);
  return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) { return PocketTtsVoiceCloner::loadVoice(file); }

}  // namespace kelmora
