#pragma once
// A running transcript of audio that arrives in pieces: the manager keeps the last
// `maxAudioSeconds` of audio and, once `chunkSeconds` of new audio (and at least
// `minAudioSeconds` in all) has come in, transcribes the whole kept buffer again; each
// transcript replaces the previous one.
//
//   Qwen3StreamingManager stream(asr, {});
//   if (auto update = stream.addAudio(piece)) show(update->transcript);
//   auto last = stream.finish();          // isFinal; the stream starts afresh
//
// A serial object: calls run one at a time, each to its end. Samples are 16 kHz floats.
// Errors of the recognizer reach the caller; the buffer then keeps what was added.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/pipelines/Qwen3AsrManager.h"

namespace kelmora {

struct Qwen3StreamingConfig {
  double minAudioSeconds = 1.0;
  double chunkSeconds = 2.0;
  double maxAudioSeconds = 30.0;
  std::optional<Qwen3AsrConfig::Language> language;
  static Qwen3StreamingConfig defaultConfig() { return {}; }
};

struct Qwen3StreamingResult {
  std::string transcript;
  double audioDuration = 0;  // seconds in the buffer
  bool isFinal = false;
};

class Qwen3StreamingManager {
 public:
  static constexpr std::int64_t maxNewTokens = 512;

  Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config);

  void configure(const Qwen3StreamingConfig& config);
  void reset();
  std::optional<Qwen3StreamingResult> addAudio(const std::vector<float>& samples);
  Qwen3StreamingResult finish();
  std::string currentTranscript() const;
  double currentAudioDuration() const;

 private:
  std::string transcribeBuffer();

  mutable std::mutex lock_;
  std::shared_ptr<Qwen3AsrManager> asrManager_;
  Qwen3StreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::string lastTranscript_;
  std::int64_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace kelmora
