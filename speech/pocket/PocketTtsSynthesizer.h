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
// Characters are extended grapheme clusters; texts are UTF-8. Everything here is a pure
// function of its arguments (the helpers also log) and may run on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLMultiArray.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/pocket/PocketTtsConstants.h"
#include "speech/pocket/SentencePieceTokenizer.h"

namespace kelmora {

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
  static std::unique_ptr<coreml::MLMultiArray> createNaNSequence();
  // [1, 1, 32] float32 holding the first 32 values of `latent` (zeros past its end).
  static std::unique_ptr<coreml::MLMultiArray> createSequenceFromLatent(const std::vector<float>& latent);
  // [32] float32 holding the first 32 values of `bos` (zeros past its end).
  static std::unique_ptr<coreml::MLMultiArray> createBosEmbedding(const std::vector<float>& bos);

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
