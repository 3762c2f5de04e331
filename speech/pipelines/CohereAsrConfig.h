#pragma once
// Fixed facts of the Cohere Transcribe model set (an encoder, a decoder whose key/value caches
// the caller holds, a vocabulary): model constants, mel settings, special token ids, the 14
// prompt languages, and the pipeline's error.
//
//   auto prompt = CohereAsrConfig::promptSequence(CohereAsrConfig::Language::english);
//   // 13764, 7, 4, 16, 62, 62, 5, 9, 11, 13
//
// Pure lookups; thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora {

// The Cohere pipeline's error: a fixed prefix per case followed directly by the message.
class CohereAsrError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

  static CohereAsrError modelNotFound(const std::string& message);     // "Model not found: "
  static CohereAsrError encodingFailed(const std::string& message);    // "Encoding failed: "
  static CohereAsrError decodingFailed(const std::string& message);    // "Decoding failed: "
  static CohereAsrError invalidInput(const std::string& message);      // "Invalid input: "
  static CohereAsrError generationFailed(const std::string& message);  // "Generation failed: "

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  CohereAsrError(Kind kind, const std::string& prefix, const std::string& message)
      : std::runtime_error(prefix + message), kind_(kind), message_(message) {}
  Kind kind_;
  std::string message_;
};

namespace CohereAsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;
inline constexpr int maxSamples = 560000;
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numEncoderLayers = 48;
inline constexpr int numDecoderLayers = 8;
inline constexpr int numDecoderHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int maxSeqLen = 108;
inline constexpr int numMelBins = 128;
// The encoder always takes maxSamples / hopLength mel frames and gives ceil(3500 / 8) frames.
inline constexpr int encoderMelFrames = 3500;
inline constexpr int encoderFrames = 438;

namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;
inline constexpr int startToken = 4;
inline constexpr int pnc = 5;
inline constexpr int startOfContext = 7;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int emoUndefined = 16;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

enum class Language { english, french, german, spanish, italian, portuguese, dutch, polish, greek, arabic,
                      japanese, chinese, vietnamese, korean };

// All 14 cases in declaration order.
const std::array<Language, 14>& allLanguages();
// The two-letter code ("en").
const std::string& rawValue(Language language);
const std::string& englishName(Language language);
int tokenId(Language language);
// The case whose code is exactly `code` (lower case only), or none.
std::optional<Language> languageFromRawValue(std::string_view code);
// The 10-token decoder prompt: word boundary, start of context, start, undefined emotion, the
// language twice, punctuation, no ITN, no timestamps, no diarization.
std::vector<std::int32_t> promptSequence(Language language);

}  // namespace CohereAsrConfig

}  // namespace kelmora
