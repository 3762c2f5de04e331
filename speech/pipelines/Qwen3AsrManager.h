#pragma once
// Qwen3-ASR recognition: Whisper log-mel features, the audio encoder over one-second windows
// (100 mel frames -> 13 encoder frames), a chat-layout prompt whose audio placeholders take the
// encoder frames, and greedy decoding with the stateful decoder (its key/value cache lives in a
// model state made per utterance); tokens become text through the byte-level alphabet.
//
//   Qwen3AsrManager asr;
//   asr.loadModels(folder, MLComputeUnits::cpuOnly);
//   std::string text = asr.transcribe(samples, "English", 512);
//
// A serial object: one operation at a time. Logs go to the system log (subsystem "Kelmora",
// category "Qwen3AsrManager"). Errors: Qwen3AsrError, the model runtime's errors unchanged.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speech/pipelines/Qwen3AsrModels.h"
#include "speech/pipelines/WhisperMelSpectrogram.h"

namespace kelmora {

// Rotary tables for the decoder's 512 cache positions: entry j of position p is
// cos / sin(p × invFreq[j mod 64]), invFreq[k] = 1 / 1000000^(2k / 128).
struct Qwen3RoPE {
  static constexpr int headDim = 128;
  static constexpr int maxPosition = 512;
  std::vector<float> invFreq;              // 64
  std::vector<float> cosTable, sinTable;   // maxPosition × 128

  Qwen3RoPE();
  // Rows start ... start + count − 1, row after row (count × 128 each).
  std::pair<std::vector<float>, std::vector<float>> computeRange(std::int64_t startPosition, std::int64_t count) const;
  void fill(std::int64_t position, float* cosPtr, float* sinPtr) const;
  std::pair<std::vector<float>, std::vector<float>> compute(std::int64_t position) const;
};

class Qwen3AsrManager {
 public:
  Qwen3AsrManager() = default;

  // Keeps the loaded set; on failure the previous set (if any) stays.
  void loadModels(const std::filesystem::path& from, coreml::MLComputeUnits computeUnits);
  // Takes a set loaded elsewhere.
  void setModels(Qwen3AsrModels models);

  // `language`: a code or English name (unknown text: logged, transcribed without one).
  std::string transcribe(const std::vector<float>& audioSamples, const std::optional<std::string>& language,
                         std::int64_t maxNewTokens);
  std::string transcribe(const std::vector<float>& audioSamples, std::optional<Qwen3AsrConfig::Language> language,
                         std::int64_t maxNewTokens);
  // A band-major matrix as WhisperMelSpectrogram::compute gives it.
  std::string transcribe(const std::vector<std::vector<float>>& melSpectrogram, const std::optional<std::string>& language,
                         std::int64_t maxNewTokens);

  // Byte-level decoding of generated ids: everything up to the first 151704 is dropped, the
  // texts joined, mapped back to bytes through the byte-level alphabet and read as UTF-8 (bad
  // sequences become U+FFFD), then trimmed.
  static std::string decodeTokens(const std::vector<std::int32_t>& tokens,
                                  const std::map<std::int64_t, std::string>& vocabulary);

 private:
  std::string transcribeMel(const std::vector<std::vector<float>>& mel, const std::optional<std::string>& language,
                            std::int64_t maxNewTokens);
  std::vector<float> encodeAudio(const std::vector<std::vector<float>>& mel, std::int64_t& frames) const;
  std::vector<std::int32_t> generate(const std::vector<float>& rows, std::int64_t promptLength,
                                     std::int64_t maxNewTokens) const;

  std::mutex lock_;
  std::optional<Qwen3AsrModels> models_;
  Qwen3RoPE rope_;
  WhisperMelSpectrogram melExtractor_;
};

}  // namespace kelmora
