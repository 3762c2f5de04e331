#pragma once
// Mandarin recognition with the Parakeet CTC zh-CN set: up to 15 s of 16 kHz mono audio in one
// window through the preprocessor, the encoder and the CTC decoder, then greedy CTC decoding
// (best id per frame, runs collapsed, blanks dropped) and vocabulary lookup.
//
//   auto asr = CtcZhCnManager::load(true);                 // fetches into the model cache
//   std::string text = asr.transcribe(samples);
//
// A serial object: calls run one at a time. Audio longer than the window is refused
// (ASRError::processingFailed naming the limit) rather than cut.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/pipelines/ParakeetLanguageModels.h"

namespace kelmora {

class CtcZhCnManager {
 public:
  static constexpr std::int64_t defaultMaxAudioSamples = 240000;
  static constexpr std::int64_t defaultSampleRate = 16000;

  CtcZhCnManager(ParakeetLanguageModels models, std::int64_t maxAudioSamples, std::int64_t sampleRate);

  // Downloads into the default folder (or `folder`, which must be named "parakeet-ctc-zh-cn")
  // and loads; a window of 240,000 samples at 16 kHz.
  static CtcZhCnManager load(bool useInt8Encoder, const std::optional<coreml::MLModelConfiguration>& configuration = {},
                             const ParakeetLanguageModels::ProgressHandler& progressHandler = {},
                             const std::optional<std::filesystem::path>& folder = {});

  // `audioLength`: the valid samples (all when absent), capped at the window.
  std::string transcribe(const std::vector<float>& audio, std::optional<std::int64_t> audioLength = {});
  // Any audio file the platform reads, converted to mono at the window's rate.
  std::string transcribe(const std::filesystem::path& audioURL);

  // Greedy CTC decoding of [1, frames, vocabulary] logits.
  static std::string decodeGreedy(const coreml::MLMultiArray& logits, std::int64_t blankId,
                                  const std::map<std::int64_t, std::string>& vocabulary);

  const ParakeetLanguageModels& models() const { return models_; }

 private:
  std::string run(const std::vector<float>& audio, std::int64_t validLength);

  std::mutex lock_;
  ParakeetLanguageModels models_;
  std::int64_t maxAudioSamples_;
  std::int64_t sampleRate_;
};

}  // namespace kelmora
