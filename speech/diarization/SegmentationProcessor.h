#pragma once
// Runs the speaker-segmentation model on one chunk and decodes its powerset classes into
// per-frame activity of three local speaker slots.
//
//   SegmentationProcessor processor;
//   auto [segments, output] = processor.getSegments(chunk, *models.segmentationModel, 160000);
//   // segments[0][f][s] is 1.0 when slot s speaks in frame f, else 0.0
//
// Model contract: input "audio" [1, 1, chunkSize] fp32; output "segments" [batch, frames, 7]
// fp32, read through its strides, batch 0 only. Class k of a frame stands for the speaker set
// in powersetClasses[k]. Output of another shape fails with DiarizerError::processingFailed.
// No state between calls; concurrent calls do not interfere.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/ANEMemoryOptimizer.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

// [batch][frame][speaker]
using Segmentation = std::vector<std::vector<std::vector<float>>>;

struct SegmentationOutput {
  Segmentation segments;
  std::unique_ptr<coreml::MLFeatureProvider> featureProvider;
};

class SegmentationProcessor {
 public:
  static constexpr int classCount = 7;
  static constexpr int speakerSlots = 3;
  // Class index -> active local speakers (slot bits 0, 1, 2).
  static constexpr std::array<std::array<bool, 3>, 7> powersetClasses = {{
      {false, false, false}, {true, false, false}, {false, true, false}, {false, false, true},
      {true, true, false},   {true, false, true},  {false, true, true}}};

  SegmentationProcessor();

  SegmentationOutput getSegments(std::span<const float> audioChunk, const coreml::MLModel& segmentationModel,
                                 std::int64_t chunkSize);

  // The decoding alone: each row's arg-max class (the lowest of equal scores) as three 0/1
  // values. `scores` is read through its strides; it must be [batch >= 1, frames, 7].
  static Segmentation powersetDecode(const coreml::MLMultiArray& scores);

 private:
  AppLogger logger_{"Segmentation"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace kelmora
