/*
 * Declares a diarizer that can process audio only between an initialize() call and cleanup().
 * Audio is queued by addAudio(), consumed by process() and flushed by finalizeSession(), while
 * processComplete() runs a whole recording in one call. Voices are enrolled before the stream they
 * belong to, since enrolment resets the timeline and the frame count.
 */
#pragma once
// The streaming diarizer of the LS-EEND model: buffers audio at the model's rate, steps a
// streaming session over it and hands committed and preview probabilities to the timeline.
// Frames the session committed during enrolment clips are hidden behind an offset.

#include <mutex>

#include "speech/diarization-streaming/Diarizer.h"
#include "speech/diarization-streaming/LSEENDInference.h"

namespace kelmora {

class LSEENDDiarizer : public Diarizer {
 public:
  LSEENDDiarizer(coreml::MLComputeUnits computeUnits, float onsetThreshold, float offsetThreshold,
                 std::int64_t onsetPadFrames, std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                 std::int64_t minFramesOff, std::optional<std::int64_t> maxStoredFrames);
  explicit LSEENDDiarizer(coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                          const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::defaultConfig(1, 0.1f));

  void initialize(ModelNames::LSEEND::Variant variant, const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt);
  void initialize(const LSEENDModelDescriptor& descriptor);
  void initialize(std::shared_ptr<LSEENDInferenceHelper> engine);

  bool isAvailable() const override;
  std::int64_t numFramesProcessed() const override;
  std::optional<int> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<int> numSpeakers() const override;
  std::shared_ptr<DiarizerTimeline> timeline() const override;
  // Reads a const field, so it needs no lock.
  coreml::MLComputeUnits computeUnits() const { return computeUnits_; }
  DiarizerTimelineConfig timelineConfig() const;
  std::optional<double> streamingLatencySeconds() const;
  std::optional<int> decodeMaxSpeakers() const;

  // Does no conversion: the samples must already be at the target rate.
  void addAudio(std::span<const float> samples);
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerChunkResult> finalizeSession();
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

 private:
  void install(std::shared_ptr<LSEENDInferenceHelper> engine, const std::string& message);
  // This helper, streamingChunk() and those ending in Locked expect the caller to hold lock_;
  // install() takes it itself.
  std::vector<float> normalizeSamplesLocked(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
  std::optional<DiarizerTimelineUpdate> processLocked();
  DiarizerChunkResult streamingChunk(const LSEENDStreamingUpdate& update, bool withPreview) const;
  std::shared_ptr<DiarizerTimeline> completeLocked(std::vector<float> samples, std::optional<bool> keepingEnrolledSpeakers,
                                                   bool finalizeOnCompletion, const ProgressCallback& progressCallback);
  void resetLocked();

  // Mutable so that the const getters can lock it.
  mutable std::mutex lock_;
  const AppLogger logger_{"LSEENDDiarizer"};
  const coreml::MLComputeUnits computeUnits_;
  // Null means not initialized, and processing then throws.
  std::shared_ptr<LSEENDInferenceHelper> engine_;
  // Carries the model state between calls, including that of enrolment clips, until a finalize or
  // reset drops it.
  std::unique_ptr<LSEENDStreamingSession> session_;
  // Built from the engine's feature config and passed to each session, so it must be replaced
  // together with the engine.
  std::shared_ptr<AudioMelSpectrogram> melSpectrogram_;
  DiarizerTimelineConfig timelineConfig_;
  // Set from construction on. Callers may share it, so resets change this object in place and only
  // install() replaces it.
  std::shared_ptr<DiarizerTimeline> timeline_;
  // Committed frames in timeline numbering; preview frames are left out.
  std::int64_t numFramesProcessed_ = 0;
  // Session frames taken up by enrolment, subtracted from a session's frame number to get the
  // timeline's.
  std::int64_t visibleStartFrameOffset_ = 0;
  // Audio waiting for the session; emptied even when a push from process() or finalizeSession()
  // throws.
  std::vector<float> pendingAudio_;
};

}  // namespace kelmora
