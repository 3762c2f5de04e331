#pragma once
// The streaming diarizer of the Sortformer model: buffers 16 kHz audio, turns it into log-mel
// features on one frame grid, runs the model chunk by chunk with its speaker cache and FIFO
// and fills the timeline with each chunk's confirmed and tentative frames.

#include <mutex>

#include "speech/diarization-streaming/Diarizer.h"
#include "speech/diarization-streaming/SortformerModels.h"
#include "speech/diarization-streaming/SortformerStateUpdater.h"

namespace kelmora {

class SortformerDiarizer : public Diarizer {
 public:
  explicit SortformerDiarizer(const SortformerConfig& config = SortformerConfig::defaultConfig(),
                              const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault);

  void initialize(const std::filesystem::path& mainModelPath);
  void initialize(SortformerModels models);

  bool isAvailable() const override;
  std::int64_t numFramesProcessed() const override;
  std::optional<int> targetSampleRate() const override { return config_.sampleRate; }
  std::optional<double> modelFrameHz() const override { return 1.0 / double(config_.frameDurationSeconds()); }
  std::optional<int> numSpeakers() const override { return config_.numSpeakers; }
  std::shared_ptr<DiarizerTimeline> timeline() const override;
  SortformerStreamingState state() const;
  const SortformerConfig& config() const { return config_; }

  void addAudio(std::span<const float> samples);
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override;
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override;
  void reset() override;
  void cleanup() override;
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;
  // Confirms the frames still tentative at the end of a stream (padding the audio with
  // silence) and finalizes the timeline; the last chunk added, or none.
  std::optional<DiarizerChunkResult> finalizeSession();

 private:
  void resetBuffers(bool keepingSpeakers);
  void convertFeatures();
  std::optional<std::pair<std::vector<float>, std::int64_t>> extractChunk();
  // Runs every chunk the features allow and delivers each one's confirmed frames to the
  // timeline as it completes; returns the last update, or none when no chunk ran.
  std::optional<DiarizerTimelineUpdate> streamAndDeliver(bool withTentative = true);
  std::optional<DiarizerChunkResult> runOneChunk();
  std::int64_t audioEndFrame() const;
  std::shared_ptr<DiarizerTimeline> completeLocked(std::vector<float> samples,
                                                   std::optional<bool> keepingEnrolledSpeakers,
                                                   bool finalizeOnCompletion, const ProgressCallback& progressCallback);

  mutable std::mutex lock_;
  const SortformerConfig config_;
  const AppLogger logger_{"SortformerDiarizerPipeline"};
  const SortformerStateUpdater stateUpdater_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;
  std::optional<SortformerModels> models_;
  SortformerFeatureStream audioBuffer_;
  std::vector<float> featureBuffer_;
  std::int64_t startFeat_ = 0;
  std::int64_t diarizerChunkIndex_ = 0;
  std::int64_t streamSamples_ = 0;  // audio samples received since the stream began
};

}  // namespace kelmora
