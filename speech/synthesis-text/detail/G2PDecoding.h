#pragma once
// What both G2P models do with a prediction: read one multi-array output, and pick the next id
// from a decoder's logits. Every failure is "none", so each model reports its own error.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/coreml/CoreML.h"

namespace kelmora {
namespace tts::detail {
// The index of the largest score at logits[0, row, 0..V-1], read as 32-bit floats (a strictly
// larger score wins, so ties keep the lowest id); none when the array is not a float array of
// shape [1, > row, V > 0].
std::optional<std::int64_t> argmaxRow(const coreml::MLMultiArray& logits, std::int64_t row);
// One decoder step: the argmaxRow of the "logits" output; none when the prediction fails or
// its logits cannot be read.
std::optional<std::int64_t> nextId(const coreml::MLModel& decoder, const coreml::MLFeatureProvider& inputs,
                                   std::int64_t row);
// The multi-array output `name` of a prediction; none when the prediction fails or lacks it.
std::optional<coreml::MLFeatureValue> arrayOutput(const coreml::MLModel& model, const coreml::MLFeatureProvider& inputs,
                                                  const std::string& name);
}  // namespace tts::detail

}  // namespace kelmora
