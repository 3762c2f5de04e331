/*
 * Copies a chunk into an input array, runs the segmentation model on it and turns the class scores
 * of each frame into three 0/1 speaker values. The decoded values are a separate copy, and the
 * model's output provider is handed to the caller beside them. Decoding is static and needs only
 * the score array, so it can be used without running a model.
 */
#include "speech/diarization/SegmentationProcessor.h"

#include <algorithm>

#include "speech/infrastructure/DiarizerError.h"
#include "speech/infrastructure/ZeroCopyFeatureProvider.h"

namespace kelmora {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {
void prefetch(const MLMultiArray& a) {
  if (a.count() == 0) return;
  volatile double first = a.valueAt(0), last = a.valueAt(a.count() - 1);
  (void)first;
  (void)last;
}
}  // namespace

SegmentationProcessor::SegmentationProcessor() = default;

Segmentation SegmentationProcessor::powersetDecode(const MLMultiArray& scores) {
  const auto& shape = scores.shape();
  // The loops below index batch 0 and seven classes without further checks, so this test must come
  // first.
  if (shape.size() != 3 || shape[0] < 1 || shape[2] != classCount)
    throw DiarizerError::processingFailed("Segmentation output must have shape [batch, frames, 7]");
  const std::int64_t frames = shape[1];
  if (frames < 1) throw DiarizerError::processingFailed("Segmentation output has no frames");
  const auto& strides = scores.strides();
  Segmentation out(1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames), std::vector<float>(3, 0.0f)));
  const bool isFloat = scores.dataType() == MLMultiArrayDataType::float32;
  const auto* data = static_cast<const float*>(scores.dataPointer());
  for (std::int64_t f = 0; f < frames; ++f) {
    int best = 0;
    double bestScore = 0;
    for (int k = 0; k < classCount; ++k) {
      // Batch 0 starts at offset 0, so only the frame and class strides count. Data of another
      // type goes through valueAt instead of the float pointer.
      const std::int64_t at = f * strides[1] + k * strides[2];
      const double v = isFloat ? double(data[at]) : scores.valueAt({0, f, k});
      // Class 0 seeds the maximum, so frames with only negative scores decode properly. If classes
      // 1 and 4 tie for the highest score, 1 stays and the frame becomes 1, 0, 0.
      if (k == 0 || v > bestScore) {
        best = k;
        bestScore = v;
      }
    }
    for (int s = 0; s < speakerSlots; ++s)
      out[0][static_cast<std::size_t>(f)][static_cast<std::size_t>(s)] = powersetClasses[static_cast<std::size_t>(best)][static_cast<std::size_t>(s)] ? 1.0f : 0.0f;
  }
  return out;
}

SegmentationOutput SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                      const coreml::MLModel& segmentationModel,
                                                      std::int64_t chunkSize) {
  auto input = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
  // A negative chunkSize is raised to 0 before the unsigned conversion, which would otherwise make
  // it huge. Audio beyond chunkSize is left out.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)), audioChunk.size());
  memoryOptimizer_.optimizedCopy(audioChunk.first(n), *input, 0, true);
  ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue(input)}});
  prefetch(*input);
  auto output = segmentationModel.prediction(provider);
  auto value = output->featureValue("segments");
  if (!value || !value->multiArrayValue())
    throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  auto segments = powersetDecode(*value->multiArrayValue());
  return {std::move(segments), std::move(output)};
}

}  // namespace kelmora
