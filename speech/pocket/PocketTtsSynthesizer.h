#pragma once
// The operations of Pocket synthesis, gathered as static members of one namespace-like class:
// text normalisation and chunking, and the small helpers the model steps share (token
// embedding rows, the frame budget of a chunk, the transformer step's small inputs).
//
//   auto chunks = PocketTtsSynthesizer::chunkText(text, bundle.tokenizer, 50);
//   for (const auto& chunk : chunks) {
//     auto [spoken, framesAfterEos] = PocketTtsSynthesizer::normalizeText(chunk);
//     auto rows = PocketTtsSynthesizer::embedTokens(bundle.tokenizer.encode(spoken), bundle);
//     auto budget = PocketTtsSynthesizer::estimateMaxFrames(chunk);
//   }
//
// The model steps call the four step models ("cond_step", "flowlm_step", "flow_decoder",
// "mimi_decoder_v2") with the states the caller owns and passes in-out; a call never writes
// into the tensors it is given but replaces the state's entries with the model's outputs.
//
// Characters are extended grapheme clusters; texts are UTF-8. Everything here is a pure
// function of its arguments (the helpers also log) and may run on any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/pocket/PocketTtsConstants.h"
#include "speech/pocket/SeededRNG.h"
#include "speech/pocket/SentencePieceTokenizer.h"

namespace kelmora {

class AudioFrameStream;
class PocketTtsModelStore;
class PocketTtsSession;

class PocketTtsSynthesizer {
 public:
  PocketTtsSynthesizer() = delete;

  // Category "PocketTtsSynthesizer", the package's default subsystem.
  static const AppLogger& logger();

  // The result of a batch synthesis.
  struct SynthesisResult {
    std::vector<std::uint8_t> audio;     // a WAV file: 16-bit mono PCM at 24,000 Hz
    std::vector<float> samples;          // every chunk's frames joined, before the WAV writer's normalisation
    std::int64_t frameCount = 0;         // frames over all chunks, 1,920 samples each
    std::optional<std::int64_t> eosStep;  // the last chunk's first end-of-speech step, if any
  };

  // One frame of a stream: 1,920 samples (80 ms at 24,000 Hz).
  struct AudioFrame {
    std::vector<float> samples;
    std::int64_t frameIndex = 0;
    std::int64_t chunkIndex = 0;  // 0-based
    std::int64_t chunkCount = 0;
    std::optional<std::int64_t> utteranceIndex;
  };

  // The objects one operation works with, passed to each entry point. An entry point given no
  // model store fails at once with processingFailed("PocketTtsSynthesizer requires a model
  // store context.").
  struct Context {
    PocketTtsModelStore* modelStore = nullptr;
  };

  using Array = std::shared_ptr<coreml::MLMultiArray>;
  using Model = std::shared_ptr<coreml::MLModel>;

  // The transformer's key-value cache: entry i of each list is layer i (inputs "cache<i>" and
  // "position<i>"). Copying shares the tensors.
  struct KVCacheState {
    std::vector<Array> caches;     // 6 × [2, 1, 512, 16, 64] float32: key and value, 512 positions
    std::vector<Array> positions;  // 6 × [1] float32: the layer's position counter
  };
  // The Mimi decoder's streaming state, by state name.
  struct MimiState {
    std::map<std::string, Array> tensors;
  };
  struct FlowLMStepResult {
    Array transformerOut;  // "input" as the model returned it
    float eosLogit = 0.0f;
  };

  // Output names read for layer i = 0...5.
  static const std::array<std::string, 6>& condStepCacheKeys();  // the same for flowlm_step
  static const std::array<std::string, 6>& condStepPositionKeys();
  static const std::array<std::string, 6>& flowLMStepPositionKeys();
  // (state name, output name) of the 26 states each Mimi decoder call replaces, in order.
  static const std::array<std::pair<std::string, std::string>, 26>& mimiStateMapping();

  // One conditioning token [1, 1, 1024] into the cache.
  static void runCondStep(const Array& conditioning, KVCacheState& state, const coreml::MLModel& model);
  // One step: sequence [1, 1, 32] (NaN on a chunk's first step), bosEmb [32].
  static FlowLMStepResult runFlowLMStep(const Array& sequence, const Array& bosEmb, KVCacheState& state,
                                        const coreml::MLModel& model);
  // The velocity (32 floats) at latent `latent` between times s and t; transformerOut [1, 1024].
  static std::vector<float> runFlowDecoderStep(const Array& transformerOut, const std::vector<float>& latent, float s,
                                               float t, const coreml::MLModel& model);
  // 1,920 samples of one latent frame; the state is carried to the next call.
  static std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                           const coreml::MLModel& model);

  static KVCacheState emptyKVCacheState();
  // A deep copy: every tensor re-created and its contents copied.
  static KVCacheState cloneKVCacheState(const KVCacheState& state);
  // [1, 1, dim] holding values[offset ..< offset + dim] (zeros past the end of `values`).
  static Array createConditioningToken(const std::vector<float>& values, std::size_t offset, int dim);
  static KVCacheState prefillKVCacheVoice(KVCacheState state, const PocketTtsVoiceData& voiceData,
                                          const coreml::MLModel& model);
  static KVCacheState prefillKVCacheText(KVCacheState state, const std::vector<std::vector<float>>& textEmbeddings,
                                         const coreml::MLModel& model);
  // Empty state, then the voice prompt, then the text.
  static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                     const std::vector<std::vector<float>>& textEmbeddings, const coreml::MLModel& model);

  // The initial Mimi state of constants_bin/manifest.json and constants_bin/mimi_init_state/.
  // Names that are not plain file names are refused (processingFailed); shapes are capped.
  static MimiState loadMimiInitialState(const std::filesystem::path& repoDirectory);
  // The first `count` values of a tensor as floats; a tensor with fewer values fails with
  // processingFailed.
  static std::vector<float> readFloatArray(const coreml::MLMultiArray& array, std::size_t count);
  // [1, dim] holding the first `dim` values of the tensor.
  static Array reshapeToFlat(const coreml::MLMultiArray& array, int dim);

  // One latent frame from a transformer output: Gaussian noise scaled by the temperature (64
  // or more draws from `rng`, whatever the temperature), then `numSteps` Euler steps along the
  // flow decoder's velocity.
  static std::vector<float> flowDecode(const Array& transformerOut, int numSteps, float temperature,
                                       const coreml::MLModel& model, SeededRNG& rng);

  // Streams the frames of a text as they are generated (the stream is returned before the
  // first frame). A seed repeats the noise; without one it comes from the system.
  static std::unique_ptr<AudioFrameStream> synthesizeStreaming(const Context& context, const std::string& text,
                                                               const std::string& voice, float temperature,
                                                               std::optional<std::uint64_t> seed);
  static std::unique_ptr<AudioFrameStream> synthesizeStreaming(const Context& context, const std::string& text,
                                                               const PocketTtsVoiceData& voiceData, float temperature,
                                                               std::optional<std::uint64_t> seed);
  // The whole text at once: joined frames and a WAV file.
  static SynthesisResult synthesize(const Context& context, const std::string& text, const std::string& voice,
                                    float temperature, std::optional<std::uint64_t> seed, bool deEss);
  static SynthesisResult synthesize(const Context& context, const std::string& text,
                                    const PocketTtsVoiceData& voiceData, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss);

  // A started session in the voice: the voice is prefilled once, each text then starts from
  // a copy of that cache.
  static std::unique_ptr<PocketTtsSession> makeSession(const Context& context, const PocketTtsVoiceData& voiceData,
                                                       float temperature, std::optional<std::uint64_t> seed);

  struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;  // 1 for five words or more, else 3
  };

  // Tidies whitespace, drops trailing ",", ";", ":", capitalises the first letter and ends the
  // text with "." unless it ends with ".", "!" or "?". Texts of fewer than five words are
  // padded with eight leading spaces.
  static NormalizedText normalizeText(const std::string& text);

  // Cuts a text into chunks of at most `maxTokens` tokens: at sentence ends, then clause
  // boundaries, then between words, merging small pieces back up to the budget. Never empty
  // (a blank text gives one empty chunk); a single word above the budget stays whole. The
  // chunks are not normalised.
  static std::vector<std::string> chunkText(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                            int maxTokens);

  // One row of 1,024 floats of the bundle's text embedding table per id; ids outside
  // 0...4000 are clamped, with a warning each.
  static std::vector<std::vector<float>> embedTokens(const std::vector<int>& tokenIds,
                                                     const PocketTtsConstantsBundle& constants);
  // (words + 2) × 12.5 frames, truncated; words are split at U+0020 only.
  static std::int64_t estimateMaxFrames(const std::string& text);
  // [1, 1, 32] float32, every value a quiet NaN: "no previous latent".
  static Array createNaNSequence();
  // [1, 1, 32] float32 holding the first 32 values of `latent` (zeros past its end).
  static Array createSequenceFromLatent(const std::vector<float>& latent);
  // [32] float32 holding the first 32 values of `bos` (zeros past its end).
  static Array createBosEmbedding(const std::vector<float>& bos);

 private:
  static std::vector<std::string> splitSentences(const std::string& text);
  static std::vector<std::string> splitAtClauseBoundaries(const std::string& text);
  static std::vector<std::string> splitOversizedSentence(const std::string& sentence,
                                                         const SentencePieceTokenizer& tokenizer, int maxTokens);
  static std::vector<std::string> splitAtWordBoundaries(const std::string& text,
                                                        const SentencePieceTokenizer& tokenizer, int maxTokens);

  friend struct PocketTtsSynthesizerTestAccess;
};

}  // namespace kelmora
