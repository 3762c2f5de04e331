#pragma once
// Greedy transducer decoding of the end-of-utterance streaming models, their vocabulary files,
// and small helpers shared by streaming recognizers.
//
//   RnntDecoder decoder(decoderModel, jointModel);
//   auto result = decoder.decodeWithEOU(encoded, 0, 0, std::nullopt);   // tokens, eouDetected
//   Tokenizer tokens(folder / "vocab.json");  tokens.decode(result.tokenIds);
//
// The decoder keeps the prediction network's state and last token between calls, so the
// chunks of one stream extend one hypothesis; one caller at a time. Model outputs are checked
// (element type, rank and size) before they are read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/AudioPcmBuffer.h"

namespace kelmora {

struct DecodeResult {
  std::vector<std::int64_t> tokenIds;
  bool eouDetected = false;
};

class RnntDecoderError : public std::runtime_error {
 public:
  // "RNNT decoder missing expected output: " + name.
  static RnntDecoderError missingOutput(const std::string& name);
  // An output of the wrong element type, rank or size; an encoder output that is not
  // float32 [1, H, T].
  static RnntDecoderError invalidOutput(const std::string& what);

 private:
  using std::runtime_error::runtime_error;
};

class RnntDecoder {
 public:
  static constexpr std::int32_t blankId = 1026;
  static constexpr std::int32_t eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr std::int64_t hiddenSize = 640;
  static constexpr std::int64_t layers = 1;

  RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel);

  void resetState();
  // Frames skipFrames ... min(T, validOutLen) − 1 of `encoderOutput` ([1, H, T] float32).
  // `timeOffset` does not change the result. Stops at the end-of-utterance token, leaving the
  // state as it was before that step.
  DecodeResult decodeWithEOU(const coreml::MLMultiArray& encoderOutput, std::int64_t timeOffset, std::int64_t skipFrames,
                             std::optional<std::int64_t> validOutLen);

  // A copy of the recurrent state and last token, so that a caller can take back the state
  // changes of a decode that failed part-way.
  struct SavedState {
    std::vector<float> h, c;
    std::int32_t lastToken = blankId;
  };
  SavedState saveState() const;
  void restoreState(const SavedState& saved);

  const coreml::MLMultiArray& hState() const { return *hState_; }
  const coreml::MLMultiArray& cState() const { return *cState_; }
  std::int32_t lastToken() const { return lastToken_; }

 private:
  std::shared_ptr<coreml::MLModel> decoderModel_, jointModel_;
  std::shared_ptr<coreml::MLMultiArray> hState_, cState_;
  std::int32_t lastToken_ = blankId;
};

// A vocabulary file: one JSON object from decimal token id to token text. Outside input: at
// most maxFileBytes, every value a text (else std::runtime_error).
class Tokenizer {
 public:
  static constexpr std::uintmax_t maxFileBytes = 16u << 20;
  explicit Tokenizer(const std::filesystem::path& vocabPath);
  // The texts of the known ids in order, "▁" as a space, spaces and tabs trimmed at both ends.
  std::string decode(const std::vector<std::int64_t>& ids) const;
  const std::map<std::string, std::string>& vocab() const { return vocab_; }
  const std::map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

 private:
  std::map<std::string, std::string> vocab_;
  std::map<std::int64_t, std::string> idToToken_;
};

namespace StreamingAsrUtils {
// Converts the buffer and appends its samples; on a conversion error `to` is unchanged.
void appendAudio(const AudioPcmBuffer& buffer, const AudioConverter& converter, std::vector<float>& to);
void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                      std::int64_t& processedChunks);
// Hands the buffer's first chunkSamples samples (zero-padded) to processChunk and empties the
// buffer; false without a call when the buffer is empty. An error of processChunk is passed on.
bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                           const std::function<void(const std::vector<float>&)>& processChunk);
inline std::string decodeTokens(const std::vector<std::int64_t>& ids, const Tokenizer& tokenizer) {
  return tokenizer.decode(ids);
}
}  // namespace StreamingAsrUtils

}  // namespace kelmora
