/*
 * Feeds the joint network one frame at a time through two fixed arrays and turns its outputs into
 * a decision. The encoder view works out the axis order and strides once, then copies single
 * frames; the projection is checked and copied separately. That copy must come before the joint
 * call, which fills the encoder array but not the decoder one. Types and shapes are checked before
 * raw pointers are read, because the copies themselves check nothing.
 */
#include "speech/recognition/TdtModelInference.h"

#include <cstring>
#include <limits>

#include "speech/infrastructure/ANEMemoryUtils.h"
#include "speech/infrastructure/ASRConstants.h"
#include "speech/recognition/ASRError.h"

namespace kelmora {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

bool fitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Strides count floats, not bytes: with source stride 16 and destination stride 1, element 2 goes
// from offset 32 to offset 2. The two ranges must not overlap, and a count of 0 copies nothing.
void stridedCopy(const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) destination[i * destinationStride] = source[i * sourceStride];
}

std::string joinX(const std::vector<std::int64_t>& shape) {
  std::string s;
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? "x" : "") + std::to_string(shape[i]);
  return s;
}

// Null covers both a missing output and one that is not a multi-array, so callers need one test.
std::shared_ptr<MLMultiArray> outputArray(const coreml::MLFeatureProvider& output, const std::string& key) {
  auto value = output.featureValue(key);
  return value ? value->multiArrayValue() : nullptr;
}

// An absent output gives nullopt, which callers may accept, while a present one of the wrong type
// throws. The values are widened to 64 bits to match token ids.
std::optional<std::vector<std::int64_t>> extractInt32Array(const coreml::MLFeatureProvider& output,
                                                          const std::string& key) {
  auto array = outputArray(output, key);
  if (!array) return std::nullopt;
  if (array->dataType() != MLMultiArrayDataType::int32)
    throw ASRError::processingFailed("Expected Int32 for " + key + ", got " +
                                     std::to_string(static_cast<std::int32_t>(array->dataType())));
  const auto* p = static_cast<const std::int32_t*>(array->dataPointer());
  return std::vector<std::int64_t>(p, p + array->count());
}

std::optional<std::vector<float>> extractFloat32Array(const coreml::MLFeatureProvider& output,
                                                     const std::string& key) {
  auto array = outputArray(output, key);
  if (!array) return std::nullopt;
  // Checked before the cast below, since elements of another width would be read as wrong floats
  // and possibly past the buffer's end.
  if (array->dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Expected Float32 for " + key + ", got " +
                                     std::to_string(static_cast<std::int32_t>(array->dataType())));
  const auto* p = static_cast<const float*>(array->dataPointer());
  return std::vector<float>(p, p + array->count());
}

}  // namespace

std::string shapeList(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Finds the hidden axis by its size and takes the other one as time: [1, 1024, 188] with an
// expected size of 1024 gives hidden axis 1 and time axis 2. The view holds the array by shared
// pointer, which keeps its raw base pointer valid.
EncoderFrameView::EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : hiddenSize_(expectedHiddenSize), array_(std::move(encoderOutput)) {
  const auto& shape = array_->shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeList(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis_ = 1;
    timeAxis_ = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis_ = 2;
    timeAxis_ = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeList(shape) + ", expected " +
                                     std::to_string(expectedHiddenSize));
  }
  timeStride_ = array_->strides()[static_cast<std::size_t>(timeAxis_)];
  hiddenStride_ = array_->strides()[static_cast<std::size_t>(hiddenAxis_)];
  // An array of 188 frames with a valid length of 150 gives 150; a valid length of 0 or less
  // throws below. Callers can thus use count() - 1 as a frame index.
  count_ = std::min(shape[static_cast<std::size_t>(timeAxis_)], validLength);
  if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (array_->dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Unsupported encoder output type: " + coreml::toString(array_->dataType()));
  timeBaseOffset_ = timeStride_ < 0 ? timeStride_ * (shape[static_cast<std::size_t>(timeAxis_)] - 1) : 0;
  basePointer_ = static_cast<const float*>(array_->dataPointer());
}

void EncoderFrameView::copyFrame(std::int64_t at, float* destination, std::int64_t destinationStride) const {
  if (at < 0 || at >= count_)
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(at));
  // A zero stride would fill the whole frame with one repeated value.
  if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
  // In a packed [1, 1024, 188] array the time stride is 1 and the hidden stride 188, so frame 7 is
  // read from offsets 7, 195, 383 and so on.
  const float* source = basePointer_ + at * timeStride_ + timeBaseOffset_;
  // When both sides are contiguous, as with a packed [1, T, H] array, one block move replaces the
  // element loop. memmove also allows the ranges to overlap.
  if (hiddenStride_ == 1 && destinationStride == 1) {
    if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(hiddenSize_) * sizeof(float));
  } else {
    stridedCopy(source, hiddenStride_, destination, destinationStride, hiddenSize_);
  }
}

// The feature values are built once here; between predictions the decoder rewrites the arrays'
// contents, not the provider.
ReusableJointInputProvider::ReusableJointInputProvider(std::shared_ptr<MLMultiArray> encoderStep,
                                                       std::shared_ptr<MLMultiArray> decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

std::optional<coreml::MLFeatureValue> ReusableJointInputProvider::featureValue(const std::string& featureName) const {
  if (featureName == "encoder_step") return encoderStep_;
  if (featureName == "decoder_step") return decoderStep_;
  return std::nullopt;
}

// The two unnamed parameters are not read. The projection reaches the model through inputProvider,
// so encoderDestPtr must point into that provider's encoder array and its decoder array must
// already be filled.
TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, std::int64_t timeIndex, const MLMultiArray& /*preparedDecoderStep*/,
    const coreml::MLModel& model, MLMultiArray& /*encoderStep*/, float* encoderDestPtr,
    std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
    const std::shared_ptr<MLMultiArray>& tokenIdBacking, const std::shared_ptr<MLMultiArray>& tokenProbBacking,
    const std::shared_ptr<MLMultiArray>& durationBacking, bool needsTopK) {
  encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
  // Set again for each call, because a prediction-network run in between puts its recurrent arrays
  // into the same options.
  predictionOptions.outputBackings = {
      {"token_id", tokenIdBacking}, {"token_prob", tokenProbBacking}, {"duration", durationBacking}};
  auto output = model.prediction(inputProvider, predictionOptions);

  // Results are read from the returned features rather than from the backings, so they are right
  // even if the model hands back arrays of its own.
  auto tokenId = outputArray(*output, "token_id");
  if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
  auto tokenProb = outputArray(*output, "token_prob");
  if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
  auto duration = outputArray(*output, "duration");
  if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
  // Exactly one element each is required before element 0 is read.
  if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
    throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

  TdtJointDecision decision;
  decision.tokenId = static_cast<std::int64_t>(tokenId->valueAt(0));
  decision.probability = static_cast<float>(tokenProb->valueAt(0));
  decision.durationBin = static_cast<std::int64_t>(duration->valueAt(0));
  // A model with neither top-K output is accepted: both lists stay empty optionals, and the
  // decoder's script filter then leaves the token alone.
  if (needsTopK) {
    auto ids = extractInt32Array(*output, "top_k_ids");
    auto logits = extractFloat32Array(*output, "top_k_logits");
    if (ids.has_value() != logits.has_value())
      throw ASRError::processingFailed("Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    // Ids and logits are matched by position, so unequal lengths would pair a token with a wrong
    // score or none.
    if (ids && ids->size() != logits->size())
      throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                       " vs " + std::to_string(logits->size()));
    decision.topKIds = std::move(ids);
    decision.topKLogits = std::move(logits);
  }
  return decision;
}

// Accepts either axis order and writes one layout, so the joint's input does not depend on how the
// prediction network lays out its output. A given destination is overwritten and returned.
std::shared_ptr<MLMultiArray> TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                                                            std::shared_ptr<MLMultiArray> into) {
  const auto& shape = projection.shape();
  constexpr std::int64_t width = ASRConstants::decoderHiddenSize;
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeList(shape));
  if (shape[0] != 1)
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  if (projection.dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Unsupported decoder projection type: " + coreml::toString(projection.dataType()));
  std::size_t hiddenAxis, timeAxis;
  // Axis 2 is tried first: [1, 1, 640] matches here, while [1, 640, 1] falls through to the next
  // case.
  if (shape[2] == width) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else if (shape[1] == width) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeList(shape));
  }
  // The copy takes one hidden vector from the start of the data, so further time steps would be
  // dropped silently.
  if (shape[timeAxis] != 1) throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeList(shape));
  if (into) {
    // The copy writes 640 floats by the destination's stride, so another type or a smaller shape
    // could be written past its end.
    if (into->dataType() != MLMultiArrayDataType::float32 || into->shape() != std::vector<std::int64_t>{1, width, 1})
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + joinX(into->shape()));
  } else {
    into = ANEMemoryUtils::createAlignedArray({1, width, 1}, MLMultiArrayDataType::float32, true);
  }
  const std::int64_t sourceStride = projection.strides()[hiddenAxis];
  const std::int64_t destinationStride = into->strides()[1];
  if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  stridedCopy(static_cast<const float*>(projection.dataPointer()), sourceStride, static_cast<float*>(into->dataPointer()),
              destinationStride, width);
  return into;
}

}  // namespace kelmora
