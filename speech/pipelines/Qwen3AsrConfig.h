#pragma once
// Fixed facts of the converted Qwen3-ASR models: constants, the 30 languages the recognizer
// can be told to transcribe with their instruction ids, and the pipeline's error.
//
//   auto language = Qwen3AsrConfig::languageFrom("English");   // code or name, any letter case
//   Qwen3AsrConfig::taskTokens(*language);                     // 3246, 56541, 279, 7461, 311, 6364, 1467, 13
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

class Qwen3AsrError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

  static Qwen3AsrError modelNotFound(const std::string& text);     // "Qwen3-ASR model not found: " + text
  static Qwen3AsrError encoderFailed(const std::string& text);     // "Audio encoder failed: " + text
  static Qwen3AsrError decoderFailed(const std::string& text);     // "Decoder failed: " + text
  static Qwen3AsrError generationFailed(const std::string& text);  // "Generation failed: " + text
  static Qwen3AsrError invalidVocabulary();                        // "Invalid vocabulary file"

  Kind kind() const { return kind_; }

 private:
  Qwen3AsrError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

namespace Qwen3AsrConfig {

inline constexpr std::int64_t sampleRate = 16000;
inline constexpr std::int64_t numMelBins = 128;
inline constexpr std::int64_t melWindowSize = 100;
inline constexpr std::int64_t convDownsampleFactor = 8;
inline constexpr std::int64_t outputFramesPerWindow = 13;
inline constexpr std::int64_t encoderDModel = 896;
inline constexpr std::int64_t encoderOutputDim = 1024;
inline constexpr std::int64_t encoderNumLayers = 18;
inline constexpr std::int64_t encoderNumHeads = 14;
inline constexpr std::int64_t hiddenSize = 1024;
inline constexpr std::int64_t intermediateSize = 3072;
inline constexpr std::int64_t numDecoderLayers = 28;
inline constexpr std::int64_t numAttentionHeads = 16;
inline constexpr std::int64_t numKVHeads = 8;
inline constexpr std::int64_t headDim = 128;
inline constexpr std::int64_t vocabSize = 151936;
inline constexpr double ropeTheta = 1000000.0;
inline constexpr std::array<std::int64_t, 3> mropeSection{24, 20, 20};
inline constexpr std::int64_t audioStartTokenId = 151669;
inline constexpr std::int64_t audioEndTokenId = 151670;
inline constexpr std::int64_t audioTokenId = 151676;
inline constexpr std::int64_t asrTextTokenId = 151704;
inline constexpr std::array<std::int64_t, 2> eosTokenIds{151645, 151643};
inline constexpr std::int64_t imStartTokenId = 151644;
inline constexpr std::int64_t imEndTokenId = 151645;
inline constexpr std::int64_t systemTokenId = 8948;
inline constexpr std::int64_t userTokenId = 872;
inline constexpr std::int64_t assistantTokenId = 77091;
inline constexpr std::int64_t newlineTokenId = 198;
inline constexpr std::int64_t maxSequenceLength = 4096;
inline constexpr double maxAudioSeconds = 30.0;
inline constexpr std::int64_t maxCacheSeqLen = 512;

bool isEosToken(std::int64_t id);

enum class Language {
  chinese, english, cantonese, arabic, german, french, spanish, portuguese, indonesian, italian,
  korean, russian, thai, vietnamese, japanese, turkish, hindi, malay, dutch, swedish,
  danish, finnish, polish, czech, filipino, persian, greek, hungarian, macedonian, romanian,
};

const std::array<Language, 30>& allLanguages();
const std::string& rawValue(Language language);     // the code ("zh", "yue", "fil")
const std::string& englishName(Language language);  // "Chinese"
// Exact, case-sensitive code.
std::optional<Language> languageFromRawValue(std::string_view code);
// Free text: a code or an English name in any letter case; none otherwise.
std::optional<Language> languageFrom(std::string_view text);
// The instruction ids that name a language in the system turn (8, or 9 for Cantonese and
// Macedonian): 3246, 56541, 279, 7461, 311, the language's ids, 1467, 13.
const std::vector<std::int32_t>& taskTokens(Language language);
// The language's own ids within taskTokens.
const std::vector<std::int32_t>& languageTokenIds(Language language);

// The prompt in the model's chat layout for `numAudioFrames` encoder frames: 15 + N ids
// without a language, 23 + N (24 + N) with one.
std::vector<std::int32_t> buildPromptTokens(std::int64_t numAudioFrames, std::optional<Language> language);

}  // namespace Qwen3AsrConfig

}  // namespace kelmora
