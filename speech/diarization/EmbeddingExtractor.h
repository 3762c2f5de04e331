#pragma once
// Runs the speaker-embedding model once per speaker mask of a chunk: one 256-value embedding
// of the masked speech per mask.
//
//   EmbeddingExtractor extractor(models.embeddingModel);
//   auto embeddings = extractor.getEmbeddings(chunk, masks, 10.0f);   // one per mask
//
// Model contract: "waveform" [3, 160000] fp32 (row 0 the audio, repeated to fill a short
// chunk), "mask" [3, F] fp32 (row 0 the mask, shortened and repeated as the audio was) ->
// "embedding" [rows, 256], row 0 read through its strides. A mask whose sum is below the
// threshold gives 256 zeros without running the model. Masks must all be as long as the
// first; a shorter one, a missing "embedding" output or one of another shape fail the call.
// The extractor keeps no mutable state; each call allocates its own input arrays.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/ANEMemoryOptimizer.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

class EmbeddingExtractor {
 public:
  static constexpr std::int64_t waveformLength = 160000;
  static constexpr std::int64_t embeddingSize = 256;

  explicit EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel);

  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio, const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

  // Number of mask frames the real audio covers: min(F, (F × n + 80000) ÷ 160000).
  static std::int64_t coveredFrames(std::int64_t maskFrames, std::int64_t samples);

 private:
  std::shared_ptr<coreml::MLModel> wespeakerModel_;
  AppLogger logger_{"EmbeddingExtractor"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace kelmora
