#pragma once
// The records the diarization timeline (DiarizerTimeline.h) is built from and exchanges with
// the streaming diarizers: its configuration, one speaker segment, one speaker with its
// segment lists, a chunk of model output, the update a chunk produces, the activity function
// and the timeline's error.
//
// Frames are absolute indexes from the start of the timeline; a segment's end is exclusive.
// Probabilities are frame-major: speaker s of frame f is element f × numSpeakers + s.
// `DiarizerSpeaker` is shared (the timeline and callers hold the same object) and guards its
// state with its own lock: every listed operation is atomic and never calls out while locked.
// The other records are plain values.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/diarization/Uuid.h"

namespace kelmora {

enum class DiarizerActivityType { sigmoids, logits };

// sigmoids: the probability itself; logits: ln(x / (1 − x)) with x clamped to [1e-6, 0.999999].
float diarizerActivityEvaluate(DiarizerActivityType type, float probability);

class DiarizerTimelineError : public std::runtime_error {
 public:
  enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions, invalidConfiguration, reentrantCall };

  static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t numSpeakers);
  static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t numSpeakers);
  // A configuration the timeline cannot run (speaker count below 1, negative storage limit),
  // a frame duration of 0 in a seconds conversion, or chunk frame counts that disagree with
  // the chunk's values.
  static DiarizerTimelineError invalidConfiguration(const std::string& why);
  // A timeline operation started from inside one of the timeline's own work items.
  static DiarizerTimelineError reentrantCall();

  Kind kind() const { return kind_; }

 private:
  DiarizerTimelineError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

struct DiarizerTimelineConfig {
  std::int64_t numSpeakers = 1;
  float frameDurationSeconds = 0.08f;
  float onsetThreshold = 0.5f;
  float offsetThreshold = 0.5f;
  std::int64_t onsetPadFrames = 0;
  std::int64_t offsetPadFrames = 0;
  std::int64_t minFramesOn = 0;
  std::int64_t minFramesOff = 0;
  std::optional<std::int64_t> maxStoredFrames;
  DiarizerActivityType activityType = DiarizerActivityType::sigmoids;

  static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
  static const DiarizerTimelineConfig sortformerDefault;
  // The durations in seconds are converted to frames (see framesOf), in the order onset pad,
  // offset pad, minimum on, minimum off.
  static DiarizerTimelineConfig fromSeconds(std::optional<std::int64_t> numSpeakers,
                                            std::optional<float> frameDurationSeconds, float onsetThreshold,
                                            float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                            float minDurationOn, float minDurationOff, DiarizerActivityType activityType,
                                            std::optional<std::int64_t> maxStoredFrames);

  float onsetPadSeconds() const { return float(onsetPadFrames) * frameDurationSeconds; }
  float offsetPadSeconds() const { return float(offsetPadFrames) * frameDurationSeconds; }
  float minDurationOn() const { return float(minFramesOn) * frameDurationSeconds; }
  float minDurationOff() const { return float(minFramesOff) * frameDurationSeconds; }
  void setOnsetPadSeconds(float s) { onsetPadFrames = framesOf(s); }
  void setOffsetPadSeconds(float s) { offsetPadFrames = framesOf(s); }
  void setMinDurationOn(float s) { minFramesOn = framesOf(s); }
  void setMinDurationOff(float s) { minFramesOff = framesOf(s); }

  // seconds ÷ frameDurationSeconds in single precision, rounded half away from zero. A
  // quotient that is not finite or does not fit 64 bits throws invalidConfiguration.
  std::int64_t framesOf(float seconds) const;
};

struct DiarizerSegment {
  DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                  float frameDurationSeconds, float activity = 0);
  // Frames are the times ÷ frameDurationSeconds rounded half away from zero; a zero frame
  // duration or an out-of-range quotient throws DiarizerTimelineError::invalidConfiguration.
  static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                   float frameDurationSeconds, float activity = 0);

  Uuid id;
  std::int64_t speakerIndex;
  std::int64_t startFrame;
  std::int64_t endFrame;
  bool isFinalized;
  float frameDurationSeconds;
  float activity;

  std::int64_t length() const { return endFrame - startFrame; }
  float duration() const { return float(length()) * frameDurationSeconds; }
  float startTime() const { return frameDurationSeconds * float(startFrame); }
  float endTime() const { return frameDurationSeconds * float(endFrame); }
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

  // Touching segments overlap.
  bool overlaps(const DiarizerSegment& other) const {
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
  }
  void absorb(const DiarizerSegment& other);
  void extendEnd(std::int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }
  void extendStart(std::int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

  // Equal by frames and speaker; ordered by start, end, then speaker.
  bool operator==(const DiarizerSegment& o) const {
    return startFrame == o.startFrame && endFrame == o.endFrame && speakerIndex == o.speakerIndex;
  }
  bool operator<(const DiarizerSegment& o) const {
    if (startFrame != o.startFrame) return startFrame < o.startFrame;
    if (endFrame != o.endFrame) return endFrame < o.endFrame;
    return speakerIndex < o.speakerIndex;
  }
};

class DiarizerSpeaker {
 public:
  explicit DiarizerSpeaker(Uuid id = Uuid(), std::int64_t index = 0, std::optional<std::string> name = std::nullopt);

  const Uuid& id() const { return id_; }
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  std::int64_t index() const;
  void setIndex(std::int64_t index);
  std::vector<DiarizerSegment> finalizedSegments() const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setTentativeSegments(std::vector<DiarizerSegment> segments);

  bool hasSegments() const;
  std::int64_t segmentCount() const;
  std::int64_t finalizedSegmentCount() const;
  std::int64_t tentativeSegmentCount() const;
  std::optional<DiarizerSegment> lastSegment() const;
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  std::int64_t numSpeechFrames() const;
  std::int64_t numFinalizedSpeechFrames() const;
  std::int64_t numTentativeSpeechFrames() const;

  void append(const DiarizerSegment& segment);
  void appendFinalized(const DiarizerSegment& segment);
  void appendTentative(const DiarizerSegment& segment);
  std::optional<DiarizerSegment> popLast();
  std::optional<DiarizerSegment> popLastFinalized();
  std::optional<DiarizerSegment> popLastTentative();
  std::optional<DiarizerSegment> popLast(bool fromFinalized);
  // Removes the last segment of the named list only when it is the one with this id.
  std::optional<DiarizerSegment> popLastIf(bool fromFinalized, const Uuid& segmentId);
  void removeAllTentative(bool keepingCapacity = false);
  void reset();
  // Tentative segments shorter than the minimum are dropped; the rest move, unchanged, to the
  // finalized list.
  void finalize(std::optional<std::int64_t> enforcingMinFramesOn = std::nullopt);

  // The name, or "Speaker " + index.
  std::string description() const;

 private:
  mutable std::mutex lock_;
  const Uuid id_;
  std::optional<std::string> name_;
  std::int64_t index_;
  std::vector<DiarizerSegment> finalized_;
  std::vector<DiarizerSegment> tentative_;
};

struct DiarizerChunkResult {
  std::int64_t startFrame = 0;
  std::vector<float> finalizedPredictions;
  std::int64_t finalizedFrameCount = 0;
  std::vector<float> tentativePredictions;
  std::int64_t tentativeFrameCount = 0;

  std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
  // 0 outside the chunk's frames, speakers or values; `frame` counts from the chunk's start.
  float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
  float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

struct DiarizerTimelineUpdate {
  std::vector<DiarizerSegment> finalizedSegments;
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

}  // namespace kelmora
