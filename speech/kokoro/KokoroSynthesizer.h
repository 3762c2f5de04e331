#pragma once
// Kokoro synthesis: text in, 24 kHz mono speech out, through the two length variants of the
// Kokoro model. Before chunking: the process-wide pronunciation lexicon ("us_lexicon_cache.json",
// every list reduced to vocabulary tokens), input sanitising and the check that out-of-lexicon
// words have a G2P model to fall back to. Then chunking, one prediction per chunk (a bounded
// number at once, arrays from a process-wide pool), joining with pauses and crossfades, level,
// optional de-essing and speed.
//
//   KokoroSynthesizer::Context context{.lexiconAssets = &assets, .modelCache = &cache};
//   auto result = KokoroSynthesizer::synthesizeDetailed(context, {.text = "Hello there.", .voice = "af_heart"});
//   // result.audio: WAV bytes; result.chunks: one ChunkInfo per chunk
//
// The context is an explicit object handed down to every operation and chunk task; the
// with...() binders return a copy with one value bound. Failures: TTSError (processingFailed,
// modelNotFound), the vocabulary's, cache folder's, model cache's and Core ML's errors. Words
// of the text reach the system log only. The lexicon cache and the array pool are serial;
// sanitizeInput is pure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/ModelNames.h"
#include "speech/kokoro/KokoroChunker.h"
#include "speech/kokoro/TtsCustomLexicon.h"

namespace kelmora {

class G2PModel;
class KokoroModelCache;
class LexiconAssetManager;

class KokoroSynthesizer {
 public:
  KokoroSynthesizer() = delete;

  using Variant = ModelNames::TTS::Variant;

  static const AppLogger& logger();

  // What the caller binds for one operation; the pointers must outlive it.
  struct Context {
    LexiconAssetManager* lexiconAssets = nullptr;
    KokoroModelCache* modelCache = nullptr;
    std::optional<TtsCustomLexicon> customLexicon{};
  };
  template <class Operation>
  static auto withLexiconAssets(const Context& outer, LexiconAssetManager& assets, Operation&& operation) {
    Context bound = outer;
    bound.lexiconAssets = &assets;
    return operation(static_cast<const Context&>(bound));
  }
  template <class Operation>
  static auto withModelCache(const Context& outer, KokoroModelCache& cache, Operation&& operation) {
    Context bound = outer;
    bound.modelCache = &cache;
    return operation(static_cast<const Context&>(bound));
  }
  template <class Operation>
  static auto withCustomLexicon(const Context& outer, std::optional<TtsCustomLexicon> lexicon, Operation&& operation) {
    Context bound = outer;
    bound.customLexicon = std::move(lexicon);
    return operation(static_cast<const Context&>(bound));
  }

  // --- Records ---
  struct TokenCapacities {
    std::int64_t shortCapacity = 0;  // the 5 s model's input length
    std::int64_t longCapacity = 0;   // the 15 s model's input length
    std::int64_t capacity(Variant variant) const {
      return variant == Variant::fifteenSecond ? longCapacity : shortCapacity;
    }
  };
  struct ChunkInfoTemplate {
    std::int64_t index = 0;
    std::string text;
    std::int64_t wordCount = 0;
    std::vector<std::string> words, atoms;
    std::int64_t pauseAfterMs = 0;
    std::int64_t tokenCount = 0;
    Variant variant = Variant::fiveSecond;
    std::int64_t targetTokens = 0;
  };
  struct ChunkEntry {
    TextChunk chunk;
    std::vector<std::int32_t> inputIds;
    ChunkInfoTemplate templateInfo;  // the chunk's template
  };
  struct ChunkInfo {
    std::int64_t index = 0;
    std::string text;
    std::int64_t wordCount = 0;
    std::vector<std::string> words, atoms;
    std::int64_t pauseAfterMs = 0;
    std::int64_t tokenCount = 0;
    std::vector<float> samples;  // 24 kHz
    Variant variant = Variant::fiveSecond;
  };
  struct Diagnostics {
    std::map<Variant, std::int64_t> variantFootprints;  // bytes of each used model folder
    std::int64_t lexiconEntryCount = 0, lexiconEstimatedBytes = 0;
    std::int64_t audioSampleBytes = 0, outputWavBytes = 0;
    Diagnostics updating(std::int64_t audioSampleBytes, std::int64_t outputWavBytes) const {
      Diagnostics copy = *this;
      copy.audioSampleBytes = audioSampleBytes;
      copy.outputWavBytes = outputWavBytes;
      return copy;
    }
  };
  struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // a complete WAV file
    std::vector<ChunkInfo> chunks;
    std::optional<Diagnostics> diagnostics;
  };

  // --- Synthesis ---
  struct Request {
    std::string text;
    std::string voice;
    float voiceSpeed = 1.0f;
    std::optional<Variant> variantPreference{};
    std::vector<TtsPhoneticOverride> phoneticOverrides{};
    bool deEss = false;
  };
  static SynthesisResult synthesizeDetailed(const Context& context, const Request& request);
  static std::vector<std::uint8_t> synthesize(const Context& context, const Request& request);

  // Chunk predictions that run at once within one synthesis.
  static constexpr std::size_t maxConcurrentChunks = 4;

  static TokenCapacities capacities(const Context& context, std::optional<Variant> preference);
  static std::int64_t tokenBudget(const Context& context, std::optional<Variant> preference);
  static Variant selectVariant(std::int64_t tokenCount, std::optional<Variant> preference,
                               const TokenCapacities& capacities);
  static std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks,
                                                   const std::unordered_map<std::string, std::int32_t>& vocabulary,
                                                   std::optional<Variant> preference, const TokenCapacities& capacities);
  static std::vector<std::int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes,
                                                      const std::unordered_map<std::string, std::int32_t>& vocabulary);

  struct ChunkAudio {
    std::vector<float> samples;
    double predictionTime = 0;  // seconds
  };
  static ChunkAudio synthesizeChunk(const Context& context, const TextChunk& chunk, const std::vector<std::int32_t>& inputIds,
                                    Variant variant, std::int64_t targetTokens, const std::vector<float>& referenceVector);
  // The audio length a prediction yields: "audio"'s count, cut to "pred_dur" × 600 when that is
  // a positive finite number, then the 5 s guard. Exposed for tests.
  static std::int64_t predictedLength(std::int64_t audioCount, std::optional<double> predDurSum, Variant variant);

  // --- Assembly ---
  struct ChunkSynthesisResult {
    std::int64_t index = 0;
    std::vector<float> samples;
    double predictionTime = 0;
  };
  struct AssembledAudio {
    std::vector<float> joined;
    std::vector<std::vector<float>> perChunk;
    std::int64_t totalFrames = 0;
    double predictionTime = 0;
  };
  // `results` sorted by index; `pauses` the pauseAfterMs of each entry.
  static AssembledAudio assemble(const std::vector<ChunkSynthesisResult>& results, const std::vector<std::int64_t>& pauses,
                                 bool deEss);
  // Repeats (factor below 1) or drops (factor 2 and above) samples; see the speed rule.
  static std::vector<float> adjustSamples(const std::vector<float>& samples, float factor);

  // --- Context reads ---
  static void loadModel(const Context& context, std::optional<Variant> variant);
  static std::shared_ptr<coreml::MLModel> model(const Context& context, Variant variant);
  static std::int64_t tokenLength(const Context& context, Variant variant);
  static void ensureRequiredFiles(const Context& context);

  // --- Model probes ---
  // The last dimension of "input_ids" (fallback 124) and "ref_s" (fallback 256).
  static std::int64_t inferTokenLength(const coreml::MLModel& model);
  static std::int64_t refDim(const coreml::MLModel& model);
  // Bytes of the files below `folder`; 0 when it cannot be listed.
  static std::int64_t directorySize(const std::filesystem::path& folder);
  // 120,000 samples for the 5 s model, 360,000 for the 15 s one.
  static std::int64_t sourceNoiseLength(Variant variant);

  // --- Voice embeddings ---
  struct VoiceEmbeddingData {
    std::string voiceID;  // "af_heart" after a fallback
    std::vector<float> vector;
    float l2Norm = 0;
  };
  static std::map<std::int64_t, VoiceEmbeddingData> prepareVoiceEmbeddingCache(const std::string& voice,
                                                                              const std::vector<ChunkEntry>& entries,
                                                                              std::int64_t embeddingDimension);
  static VoiceEmbeddingData fetchVoiceEmbeddingData(const std::string& voice, std::int64_t phonemeCount,
                                                    std::int64_t expectedDimension);
  static std::shared_ptr<coreml::MLMultiArray> loadVoiceEmbedding(const Context& context, const std::string& voice,
                                                                  std::int64_t phonemeCount);
  static std::vector<std::filesystem::path> candidateVoiceEmbeddingURLs(const std::string& voice,
                                                                        const std::filesystem::path& cwd,
                                                                        const std::filesystem::path& voicesDir);
  // The vector of a parsed voice file for an input length, or none.
  static std::optional<std::vector<float>> parseVoiceEmbeddingVector(const nlohmann::json& json, const std::string& voiceID,
                                                                     std::int64_t phonemeCount);
  // Reads a voice file's bytes as JSON: within 64 MiB and 32 levels, a list or an object.
  static nlohmann::json parseVoiceFile(const std::string& bytes, const std::string& path);
  // Forgets the parsed voice files and picked vectors of this process (tests).
  static void resetVoiceEmbeddingCaches();

  // --- Array pool ---
  struct MultiArrayKey {
    std::int32_t dataTypeRawValue = 0;
    std::vector<std::int64_t> shape;
    bool operator<(const MultiArrayKey& other) const {
      return std::tie(dataTypeRawValue, shape) < std::tie(other.dataTypeRawValue, other.shape);
    }
    bool operator==(const MultiArrayKey&) const = default;
  };
  class MultiArrayPool {
   public:
    std::shared_ptr<coreml::MLMultiArray> rent(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType,
                                               bool zeroFill);
    void recycle(std::shared_ptr<coreml::MLMultiArray> array, bool zeroFill);
    void preallocate(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType, std::int64_t count,
                     bool zeroFill);
    std::size_t freeCount(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType);

   private:
    static void zero(coreml::MLMultiArray& array);
    std::mutex mutex_;
    std::map<MultiArrayKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>> storage_;
  };
  static MultiArrayPool& multiArrayPool();

  class LexiconCache {
   public:
    struct Metrics {
      std::int64_t entryCount = 0, phonemeTokenCount = 0, utf16Units = 0;
    };

    // Loads "us_lexicon_cache.json" from the folder unless loaded (with a non-empty
    // case-sensitive map) already; a missing file or an empty "lower" map throws
    // TTSError.processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)").
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const TokenSet& allowedTokens);
    // Whether the cache is loaded from `file` now; never fails.
    bool loadFromCache(const std::filesystem::path& file, const TokenSet& allowedTokens);
    Metrics metrics();
    Lexicon wordToPhonemes();
    Lexicon caseSensitiveWordToPhonemes();

   private:
    std::mutex mutex_;
    Lexicon wordToPhonemes_, caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
  };

  static LexiconCache& lexiconCache();

  static void loadSimplePhonemeDictionary();
  // Trims, drops the bracket characters and collapses white space; empty text throws
  // TTSError.processingFailed.
  static std::string sanitizeInput(const std::string& text);
  static std::string removeDelimiterCharacters(const std::string& text);
  // `model` is the English G2P model to require (the process-wide one unless given).
  static void validateTextHasDictionaryCoverage(const std::string& text, G2PModel* model = nullptr);
};

}  // namespace kelmora
