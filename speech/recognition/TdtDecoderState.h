#pragma once
// What the token-and-duration decoder carries between windows of one utterance, what one
// decode call returns, and the duration-bin lookup.
//
//   TdtDecoderState state(2);                  // [2, 1, 640] float32 zeros, nothing cached
//   auto hypothesis = decoder.decodeWithTimings(..., state, ...);   // reads and updates state
//   state.reset();                             // zeros again, same two arrays
//
// A state is a value whose two recurrent arrays are shared references: copies of a state see
// the same numbers, and the prediction network writes its new state into them in place. Not
// synchronised; one utterance uses one state at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"

namespace kelmora {

struct TdtDecoderState {
  // Allocates both arrays as 64-byte aligned float32 [decoderLayers, 1, 640] zeros; an
  // allocation failure (ANEMemoryError) is passed on.
  explicit TdtDecoderState(std::int64_t decoderLayers);

  // Zeros both arrays in place and clears lastToken, predictorOutput and timeJump.
  void reset();
  // Takes "h_out" and "c_out" from a prediction result, each only when it is a multi-array.
  void update(const coreml::MLFeatureProvider& from);
  // A state with arrays of its own holding the same numbers: decoding with it leaves this one
  // untouched.
  TdtDecoderState deepCopy() const;

  std::shared_ptr<coreml::MLMultiArray> hiddenState;  // [layers, 1, 640] float32
  std::shared_ptr<coreml::MLMultiArray> cellState;    // [layers, 1, 640] float32
  std::optional<std::int64_t> lastToken;              // last emitted token, for the next window
  std::shared_ptr<coreml::MLMultiArray> predictorOutput;  // cached "decoder" projection, or null
  // Encoder frames the previous window's decoding ran past its end; none at an utterance's
  // start and after a last window.
  std::optional<std::int64_t> timeJump;
};

// The result of decoding one window. The four lists always have the same length.
struct TdtHypothesis {
  float score = 0;                          // sum of the emitted tokens' confidences
  std::vector<std::int64_t> ySequence;      // token ids in order
  std::optional<TdtDecoderState> decState;  // the decoder's copy of the state
  std::vector<std::int64_t> timestamps;     // global encoder frame of each token
  std::vector<std::int64_t> tokenDurations; // frames each token advanced
  std::vector<float> tokenConfidences;      // each in [0, 1]
  std::optional<std::int64_t> lastToken;
};

namespace TdtDurationMapping {
// durationBins[bin]; ASRError::processingFailed "Duration bin index out of range: <bin>" for
// a bin outside the list.
std::int64_t mapDurationBin(std::int64_t bin, const std::vector<std::int64_t>& durationBins);
}  // namespace TdtDurationMapping

}  // namespace kelmora
