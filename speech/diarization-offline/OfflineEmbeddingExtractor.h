#pragma once
// Speaker embeddings for the windows of offline segmentation: each window's audio goes
// through the FBank model (up to 32 windows per batch call), each local speaker that is
// active long enough gets a frame mask, resampled to the embedding model's frame count, and
// one embedding; embeddings go through the PLDA transform in batches.
//
//   OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, plda, config);
//   std::vector<TimedEmbedding> embeddings = extractor.extractEmbeddings(source, stream);
//
// One call at a time per extractor; it consumes the stream strictly in order.

#include <memory>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/OfflineDiarizerTypes.h"
#include "speech/diarization-offline/PLDATransform.h"
#include "speech/diarization-offline/SegmentationChunkStream.h"
#include "speech/infrastructure/ANEMemoryOptimizer.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioSampleSource.h"

namespace kelmora {

namespace WeightInterpolation {
// Linear resampling of a frame mask from n to m frames (half-frame centred).
struct InterpolationCoefficients {
  std::vector<std::int64_t> leftIndices, rightIndices;
  std::vector<float> leftWeights, rightWeights;
  std::int64_t maxSourceIndex = 0;
  std::int64_t outputLength = 0;
  // Throws OfflineDiarizationError::processingFailed unless n >= 1 and m >= 1.
  InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);
  // Empty for an empty x; throws processingFailed when x is shorter than maxSourceIndex + 1.
  std::vector<float> interpolate(const std::vector<float>& x) const;
};
}  // namespace WeightInterpolation

class OfflineEmbeddingExtractor {
 public:
  // Throws OfflineDiarizationError::processingFailed naming the first missing model feature.
  OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel, std::shared_ptr<coreml::MLModel> embeddingModel,
                            PLDATransform pldaTransform, OfflineDiarizerConfig config);

  // One embedding per usable (window, speaker), in stream order then speaker order. Throws the
  // stream's error, tasks::CancellationError, the models' and the transform's errors, or
  // OfflineDiarizationError::processingFailed for malformed model outputs.
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                SegmentationChunkStream& segmentationStream) const;
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const SegmentationOutput& segmentation) const;
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                const SegmentationOutput& segmentation) const;

  std::int64_t audioSampleCount = 1;
  std::int64_t weightFrameCount = 1;
  std::int64_t modelBatchLimit = 32;
  std::string embeddingOutputName = "embedding";

  std::vector<std::int64_t> fbankInputShape;
  std::vector<std::int64_t> weightInputShape;

 private:
  struct Run;
  std::shared_ptr<coreml::MLMultiArray> runFbankModel(const std::shared_ptr<coreml::MLMultiArray>& audio) const;
  std::vector<std::shared_ptr<coreml::MLMultiArray>> runFbankBatch(
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& audioArrays) const;
  std::shared_ptr<coreml::MLMultiArray> prepareWeightsInput(const std::vector<float>& weights) const;
  std::vector<float> runEmbeddingModel(const std::shared_ptr<coreml::MLMultiArray>& fbankFeatures,
                                       const std::shared_ptr<coreml::MLMultiArray>& weights) const;

  std::shared_ptr<coreml::MLModel> fbankModel_;
  std::shared_ptr<coreml::MLModel> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace kelmora
