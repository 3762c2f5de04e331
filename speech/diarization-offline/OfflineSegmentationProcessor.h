#pragma once
// The offline pipeline's first stage: slides the analysis window over the recording, runs the
// segmentation model on batches of up to 32 windows and decodes its powerset classes into
// frame-by-frame activity of three local speakers per window. Each decoded window goes at
// once to the optional chunk handler (the manager streams it to the embedding extractor).
//
//   OfflineSegmentationProcessor segmentation;
//   SegmentationOutput out = segmentation.process(source, models.segmentationModel, config, handler);
//
// One call at a time per processor; the handler is called on the caller's thread, in window
// order, and must be safe to hand its chunk to another thread.

#include <functional>
#include <memory>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/OfflineDiarizerTypes.h"
#include "speech/infrastructure/ANEMemoryOptimizer.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioSampleSource.h"

namespace kelmora {

enum class SegmentationChunkContinuation { proceed, stop };

class OfflineSegmentationProcessor {
 public:
  using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

  OfflineSegmentationProcessor();

  // Throws OfflineDiarizationError (noSpeechDetected for an empty source; processingFailed
  // for a missing, malformed or short output), the source's and the model's errors unchanged,
  // or tasks::CancellationError.
  SegmentationOutput process(const AudioSampleSource& audioSource, const coreml::MLModel& segmentationModel,
                             const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {});

  // Class index -> the local speakers active in it.
  static const std::vector<std::vector<int>>& powerset();
  static constexpr int localSpeakers = 3;
  static constexpr std::int64_t maxWindowsPerBatch = 32;

  AppLogger logger;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
};

}  // namespace kelmora
