/*
 * Turns one decoder prediction into the next id. nextId runs the model through arrayOutput, then
 * hands the "logits" array to argmaxRow; a failure at either stage comes back as the same empty
 * result. Nothing is remembered between steps, so the caller supplies the inputs and the row each
 * time.
 */
#include "speech/synthesis-text/detail/G2PDecoding.h"

#include <limits>

namespace kelmora {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace tts::detail {

std::optional<std::int64_t> argmaxRow(const MLMultiArray& logits, std::int64_t row) {
  const auto& shape = logits.shape();
  const auto type = logits.dataType();
  if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16 &&
      type != MLMultiArrayDataType::float64)
    return std::nullopt;
  // The rank is tested before any dimension is read. Row 3 needs shape[1] of at least 4.
  if (shape.size() != 3 || shape[0] < 1 || shape[1] <= row || row < 0 || shape[2] < 1) return std::nullopt;
  const std::int64_t v = shape[2];
  std::int64_t best = 0;
  float bestScore = -std::numeric_limits<float>::infinity();
  if (type == MLMultiArrayDataType::float32) {
    // The stand-in checks an array's strides against its storage when it is made.
    const auto& strides = logits.strides();
    // Strides count elements, not bytes: with strides[1] of 512, row 2 starts 1024 floats in.
    const float* base = static_cast<const float*>(logits.dataPointer()) + row * strides[1];
    for (std::int64_t i = 0; i < v; ++i) {
      const float score = base[i * strides[2]];
      if (score > bestScore) {
        bestScore = score;
        best = i;
      }
    }
    return best;
  }
  for (std::int64_t i = 0; i < v; ++i) {
    // Doubles are narrowed first, so two that round to the same float tie.
    const float score = static_cast<float>(logits.valueAt({0, row, i}));
    if (score > bestScore) {
      bestScore = score;
      best = i;
    }
  }
  return best;
}

std::optional<coreml::MLFeatureValue> arrayOutput(const coreml::MLModel& model, const coreml::MLFeatureProvider& inputs,
                                                  const std::string& name) {
  try {
    const auto out = model.prediction(inputs);
    auto value = out ? out->featureValue(name) : std::nullopt;
    // An output of another kind is treated like a missing one, which lets nextId dereference the
    // array unchecked.
    if (value && value->multiArrayValue()) return value;
  } catch (...) {
    // the caller reports its own prediction error
  }
  return std::nullopt;
}

std::optional<std::int64_t> nextId(const coreml::MLModel& decoder, const coreml::MLFeatureProvider& inputs,
                                   std::int64_t row) {
  const auto logits = arrayOutput(decoder, inputs, "logits");
  return logits ? argmaxRow(*logits->multiArrayValue(), row) : std::nullopt;
}

}  // namespace tts::detail

}  // namespace kelmora
