/*
 * Gives running transcripts of growing audio by collecting samples in one buffer and transcribing
 * that whole buffer again at intervals. Each update therefore replaces the previous transcript
 * instead of extending it. Finishing transcribes what is still pending, returns the final text and
 * empties the state for the next session. One lock guards the buffer, the transcript, the sample
 * counter and the settings, and it stays held during transcription.
 */
#include "speech/pipelines/Qwen3StreamingManager.h"

#include "speech/pipelines/detail/Journal.h"

namespace kelmora {

using pipelines::detail::format;
using platformlog::Priority;

namespace {
constexpr const char* category = "Qwen3StreamingManager";
constexpr double rate = double(Qwen3AsrConfig::sampleRate);
void log(Priority priority, const std::string& message) { pipelines::detail::journal(priority, category, message); }

// The first `count` characters (Unicode scalars) of a UTF-8 text.
std::string prefixCharacters(const std::string& text, std::size_t count) {
  // Steps over a lead byte and then its continuation bytes (10xxxxxx), so a character is not cut
  // in half. For "é!" (C3 A9 21) and count 1, i ends at 2.
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++seen;
  }
  return text.substr(0, i);
}
}  // namespace

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(config) {}

// Buffered audio and the counter are kept; the new settings apply from the next addAudio or
// finish.
void Qwen3StreamingManager::configure(const Qwen3StreamingConfig& config) {
  std::lock_guard lock(lock_);
  config_ = config;
}

void Qwen3StreamingManager::reset() {
  std::lock_guard lock(lock_);
  audioBuffer_.clear();
  lastTranscript_.clear();
  samplesSinceLastTranscribe_ = 0;
}

// Call with lock_ held, as it reads the buffer and settings without locking.
std::string Qwen3StreamingManager::transcribeBuffer() {
  std::optional<std::string> language;
  if (config_.language) language = Qwen3AsrConfig::englishName(*config_.language);
  return asrManager_->transcribe(audioBuffer_, language, maxNewTokens);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(const std::vector<float>& samples) {
  std::lock_guard lock(lock_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  samplesSinceLastTranscribe_ += static_cast<std::int64_t>(samples.size());
  // Both thresholds must be met. With a minimum of 1 s and a chunk of 2 s, 1.5 s returns nothing,
  // 2 s gives a transcript, and the next comes after 2 s more.
  if (double(audioBuffer_.size()) / rate < config_.minAudioSeconds ||
      double(samplesSinceLastTranscribe_) / rate < config_.chunkSeconds)
    return std::nullopt;
  const auto limit = static_cast<std::int64_t>(config_.maxAudioSeconds * rate);
  if (static_cast<std::int64_t>(audioBuffer_.size()) > limit) {
    const auto dropped = static_cast<std::int64_t>(audioBuffer_.size()) - limit;
    // The oldest samples go: 32 s under a 30 s limit loses its first 2 s, and the reported
    // duration is then 30 s.
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + dropped);
    log(Priority::debug, format("Trimmed %ld samples to stay under %fs limit", long(dropped), config_.maxAudioSeconds));
  }
  auto text = transcribeBuffer();
  lastTranscript_ = text;
  // Reset only after success, so if transcription throws, the next addAudio tries again.
  samplesSinceLastTranscribe_ = 0;
  const double seconds = double(audioBuffer_.size()) / rate;
  log(Priority::debug, format("Streaming update: %.1fs audio -> \"%s...\"", seconds, prefixCharacters(text, 50).c_str()));
  return Qwen3StreamingResult{text, seconds, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
  std::lock_guard lock(lock_);
  const auto n = static_cast<std::int64_t>(audioBuffer_.size());
  // With no new samples, or too little audio, the last transcript is returned as it is.
  if (samplesSinceLastTranscribe_ > 0 && n >= static_cast<std::int64_t>(config_.minAudioSeconds * rate))
    lastTranscript_ = transcribeBuffer();
  log(Priority::info, format("Streaming finished: %.1fs audio", double(n) / rate));
  Qwen3StreamingResult result{lastTranscript_, double(n) / rate, true};
  // Cleared last: if transcription throws, the audio is still there for another finish.
  audioBuffer_.clear();
  lastTranscript_.clear();
  samplesSinceLastTranscribe_ = 0;
  return result;
}

// Waits while an addAudio or finish call is transcribing.
std::string Qwen3StreamingManager::currentTranscript() const {
  std::lock_guard lock(lock_);
  return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
  std::lock_guard lock(lock_);
  return double(audioBuffer_.size()) / rate;
}

}  // namespace kelmora
