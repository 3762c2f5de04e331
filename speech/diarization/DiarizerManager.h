#pragma once
// The segmentation-and-embedding speaker diarizer: who spoke when in a 16 kHz mono recording,
// with speaker ids from a speaker database that lives as long as the manager, so a voice
// keeps its id from one call to the next.
//
//   DiarizerManager diarizer;                                  // DiarizerConfig defaults
//   diarizer.initialize(DiarizerModels::download(folder));
//   auto result = diarizer.performCompleteDiarization(samples, 16000);
//   for (auto& s : result.segments) use(s.speakerId, s.startTimeSeconds, s.endTimeSeconds);
//
// Chunk by chunk (10 s by default): the segmentation model marks three local speaker slots
// per frame (frame step 0.016875 s), the embedding model gives one embedding per active slot,
// and the speaker database assigns each to a known or a new speaker. Segments come in chunk
// order, sorted by start within a chunk.
//
// Threads: the manager takes no lock of its own; do not call `initialize`/`cleanup` while
// another call runs. The speaker database is a serial object and may be used concurrently.
// Failures: DiarizerError (notInitialized, processingFailed for a sample rate other than
// 16 kHz, a chunk step below one sample or a chunk longer than the models' 160,000-sample
// window, and malformed model outputs), and coreml errors of the models, unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/diarization/DiarizerModels.h"
#include "speech/diarization/DiarizerTypes.h"
#include "speech/diarization/EmbeddingExtractor.h"
#include "speech/diarization/SegmentationProcessor.h"
#include "speech/diarization/SpeakerManager.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

class DiarizerManager {
 public:
  static constexpr std::int64_t segmentationInputLength = 160000;
  static constexpr std::int64_t modelSampleRate = 16000;
  static constexpr double frameStepSeconds = 0.016875;
  static constexpr double frameDurationSeconds = 0.0619375;

  explicit DiarizerManager(const DiarizerConfig& config = DiarizerConfig::defaultConfig());

  bool isAvailable() const { return models_.has_value(); }
  std::shared_ptr<coreml::MLModel> segmentationModel() const;
  const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
  const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
  void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) { embeddingExtractor_ = std::move(extractor); }
  SpeakerManager& speakerManager() { return speakerManager_; }
  const DiarizerConfig& config() const { return config_; }

  void initialize(const DiarizerModels& models);
  void cleanup();

  AudioValidationResult validateAudio(std::span<const float> samples) const;
  bool validateEmbedding(const std::vector<float>& embedding) const;

  // Seeds the database: known ids are skipped, permanent speakers kept.
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers);
  // One embedding of the whole input (an all-ones mask over the segmentation frame count).
  std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);
  DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = 16000,
                                               double atTime = 0);

 private:
  struct ChunkTimes {
    double segmentation = 0, embedding = 0, clustering = 0;
  };
  std::vector<TimedSpeakerSegment> processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                                   const DiarizerModels& models, std::int64_t chunkSize,
                                                                   std::vector<float>& buffer, ChunkTimes& times);
  std::vector<TimedSpeakerSegment> createTimedSegments(const Segmentation& segmentation, double windowStart,
                                                       const std::vector<std::vector<float>>& embeddings,
                                                       const std::vector<std::string>& speakerIds,
                                                       const std::vector<float>& activities) const;

  AppLogger logger_{"Diarizer"};
  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
  SpeakerManager speakerManager_;
};

}  // namespace kelmora
