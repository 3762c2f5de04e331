#pragma once
// The diarization timeline: turns a stream of per-frame speaker probabilities into speech
// segments per speaker slot, with onset/offset hysteresis, padding, a minimum segment length
// and bridging of short gaps.
//
//   DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
//   auto update = timeline.addChunk({.startFrame = 0, .finalizedPredictions = fin,
//                                    .finalizedFrameCount = fin.size() / 4,
//                                    .tentativePredictions = tent, .tentativeFrameCount = tent.size() / 4});
//   for (auto& s : update.finalizedSegments) ...   // final, reported once
//   timeline.finalize();                            // end of stream
//
// Each chunk brings finalized frames, which never change, and tentative frames, a preview
// that the next chunk replaces; tentative segments are derived again on every chunk. A
// segment that closes so near the end of the finalized frames that a later onset could still
// bridge into it is listed as tentative until no later frame can reach it, then finalized
// exactly once (and moved by finalize() while still open to bridging). So a stream fed chunk
// by chunk and finalized gives the same segments as rebuild(..., isComplete: true).
//
// Threads: every operation runs alone under the timeline's lock; speakers (shared objects)
// are changed only from inside it and may be read from any thread meanwhile. A timeline call
// from inside one of its own work items (a reset predicate) throws
// DiarizerTimelineError::reentrantCall instead of waiting forever. Lock order: timeline, then
// speaker; a speaker never calls the timeline.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "speech/diarization/DiarizerTimelineTypes.h"

namespace kelmora {

class DiarizerTimeline {
 public:
  using SpeakerTable = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;
  enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

  // Throws DiarizerTimelineError::invalidConfiguration for numSpeakers below 1 or a negative
  // maxStoredFrames.
  explicit DiarizerTimeline(const DiarizerTimelineConfig& config);
  DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                   const DiarizerTimelineConfig& config, bool isComplete);
  DiarizerTimeline(std::vector<float> allPredictions, const DiarizerTimelineConfig& config, bool isComplete);

  const DiarizerTimelineConfig& config() const { return config_; }
  std::int64_t speakerCapacity() const { return config_.numSpeakers; }

  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  std::int64_t numFinalizedFrames() const;
  std::int64_t numTentativeFrames() const;
  std::int64_t numFrames() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;
  SpeakerTable speakers() const;
  void setSpeakers(const SpeakerTable& speakers);
  bool hasSegments() const;
  // NaN for frames outside the stored window and for speakers the timeline does not have.
  float probability(std::int64_t speaker, std::int64_t frame) const;
  float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions);
  void finalize();
  void reset(bool keepingSpeakers);
  void reset(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere);
  void rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions, bool keepingSpeakers,
               bool isComplete);

  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named, std::optional<std::int64_t> atIndex);
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker, std::optional<std::int64_t> atIndex,
                                                 bool transferCurrentSegment);
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

 private:
  class Section;
  struct ClosedSegmentStats {
    std::int64_t start, end;
    float activitySum;
    std::int64_t activeFrameCount;
  };
  enum class StoredIn { nowhere, finalizedList, tentativeList };
  struct StreamingState {
    std::int64_t startFrame = 0;
    bool isSpeaking = false;
    float activitySum = 0;
    std::int64_t activeFrameCount = 0;
    std::optional<ClosedSegmentStats> lastSegment;
    // Where the stored copy of lastSegment can still be taken back from by a bridge.
    StoredIn lastStoredIn = StoredIn::nowhere;
    Uuid lastId;
    // A segment a finalized pass stored as tentative (a later onset may still bridge into it);
    // listed again at every chunk until it is finalized.
    std::optional<DiarizerSegment> pending;
  };

  void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;
  void updateSegments(std::span<const float> predictions, std::int64_t numFrames, bool isFinalized, bool addTrailingTentative);
  std::shared_ptr<DiarizerSpeaker> speakerFor(std::int64_t slot);
  void settlePending(StreamingState& state, std::int64_t slot);
  // Before a slot's state is cleared, its pending segment is finalized with the slot's speaker.
  void settlePendingBeforeClear(std::int64_t slot);
  void relistPending();
  void finalizeLocked();
  void trimPredictions();
  void clearLocked();
  std::optional<std::int64_t> freeSlot() const;

  const DiarizerTimelineConfig config_;
  mutable std::mutex lock_;
  mutable std::atomic<std::thread::id> owner_{};
  std::vector<float> finalized_;
  std::vector<float> tentative_;
  SpeakerTable speakers_;
  std::int64_t numFinalizedFrames_ = 0;
  std::vector<StreamingState> states_;
};

}  // namespace kelmora
