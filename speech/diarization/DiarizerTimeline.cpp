/*
 * Turns per-frame speaker probabilities into speech segments for each speaker slot while chunks
 * arrive. Finalized frames are appended and move the saved slot states forward; tentative frames
 * replace the previous ones and run on a copy of those states. updateSegments does both passes and
 * hands the segments to the slot's DiarizerSpeaker, while a segment that a later onset may still
 * extend waits in its state as pending. Shared state is guarded by Section; finalizeLocked,
 * clearLocked, freeSlot and the segment helpers expect their caller to hold it.
 */
#include "speech/diarization/DiarizerTimeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelmora {

namespace {
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
}

// One work item: the timeline's lock, refused at once when the calling thread already holds it.
class DiarizerTimeline::Section {
 public:
  explicit Section(const DiarizerTimeline& t) : t_(t) {
    // Tested before locking, because a second lock by the same thread would otherwise wait on
    // itself. Other threads never store this thread's id, so the comparison needs no lock.
    if (t.owner_.load() == std::this_thread::get_id()) throw DiarizerTimelineError::reentrantCall();
    t.lock_.lock();
    t.owner_.store(std::this_thread::get_id());
  }
  ~Section() {
    // The owner is cleared before the unlock. In the other order, the next holder could store its
    // id and have it wiped here, and its nested calls would no longer be refused.
    t_.owner_.store(std::thread::id());
    t_.lock_.unlock();
  }

 private:
  const DiarizerTimeline& t_;
};

DiarizerTimeline::DiarizerTimeline(const DiarizerTimelineConfig& config) : config_(config) {
  // The lower bound matters throughout: frame counts are found by dividing by numSpeakers, and
  // states_ holds one entry per slot.
  if (config.numSpeakers < 1 || config.numSpeakers > (std::int64_t{1} << 20))
    throw DiarizerTimelineError::invalidConfiguration("the speaker count must be between 1 and 1048576");
  if (config.maxStoredFrames && *config.maxStoredFrames < 0)
    throw DiarizerTimelineError::invalidConfiguration("the storage limit must not be negative");
  states_.resize(static_cast<std::size_t>(config.numSpeakers));
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   const DiarizerTimelineConfig& config, bool isComplete)
    : DiarizerTimeline(config) {
  rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

// Treats all predictions as finalized frames; isComplete then decides whether a segment still
// pending at the end is finalized too.
DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, const DiarizerTimelineConfig& config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, config, isComplete) {}

// --- Reading ---------------------------------------------------------------------------

std::vector<float> DiarizerTimeline::finalizedPredictions() const { Section s(*this); return finalized_; }
std::vector<float> DiarizerTimeline::tentativePredictions() const { Section s(*this); return tentative_; }
std::int64_t DiarizerTimeline::numFinalizedFrames() const { Section s(*this); return numFinalizedFrames_; }
std::int64_t DiarizerTimeline::numTentativeFrames() const {
  Section s(*this);
  return static_cast<std::int64_t>(tentative_.size()) / config_.numSpeakers;
}
std::int64_t DiarizerTimeline::numFrames() const {
  Section s(*this);
  return numFinalizedFrames_ + static_cast<std::int64_t>(tentative_.size()) / config_.numSpeakers;
}
// The duration methods hold no Section themselves, since the frame counters they call take one and
// a nested Section throws.
float DiarizerTimeline::finalizedDuration() const {
  return float(numFinalizedFrames()) * config_.frameDurationSeconds;
}
float DiarizerTimeline::tentativeDuration() const {
  return float(numTentativeFrames()) * config_.frameDurationSeconds;
}
float DiarizerTimeline::duration() const { return float(numFrames()) * config_.frameDurationSeconds; }

DiarizerTimeline::SpeakerTable DiarizerTimeline::speakers() const { Section s(*this); return speakers_; }

// Replaces the whole table but leaves the streaming states alone, so speech already open in a slot
// continues with the speaker now placed there. Null entries and slots out of range are dropped
// silently, and the index is set on the caller's own shared objects.
void DiarizerTimeline::setSpeakers(const SpeakerTable& speakers) {
  Section s(*this);
  speakers_.clear();
  for (const auto& [slot, speaker] : speakers) {
    if (slot < 0 || slot >= config_.numSpeakers || !speaker) continue;
    speaker->setIndex(slot);
    speakers_[slot] = speaker;
  }
}

// Works on a copy of the table, whose shared pointers keep the speakers alive after the lock is
// released.
bool DiarizerTimeline::hasSegments() const {
  const auto table = speakers();
  for (const auto& [slot, speaker] : table)
    if (speaker->hasSegments()) return true;
  return false;
}

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
  Section s(*this);
  const auto n = config_.numSpeakers;
  if (speaker < 0 || speaker >= n) return nan;
  // Compared as frames first, so no product can overflow.
  const std::int64_t storedFrames = static_cast<std::int64_t>(finalized_.size()) / n;
  // Trimming removes old values but does not lower numFinalizedFrames_, so the first stored frame
  // must be derived. With 1000 finalized frames of which 100 are stored, first is 900; for 4
  // speakers, frame 950 of speaker 2 is at index 50 * 4 + 2 = 202.
  const std::int64_t first = numFinalizedFrames_ - storedFrames;
  if (frame < first || frame >= numFinalizedFrames_) return nan;
  return finalized_[static_cast<std::size_t>((frame - first) * n + speaker)];
}

// Takes absolute frame numbers: tentative frames begin at numFinalizedFrames_, so with 1000
// finalized frames, frame 1000 is the first tentative one. NaN marks a frame or speaker outside
// the range.
float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  Section s(*this);
  const auto n = config_.numSpeakers;
  if (speaker < 0 || speaker >= n) return nan;
  if (frame < numFinalizedFrames_ || frame - numFinalizedFrames_ >= static_cast<std::int64_t>(tentative_.size()) / n)
    return nan;
  return tentative_[static_cast<std::size_t>((frame - numFinalizedFrames_) * n + speaker)];
}

// --- Changing --------------------------------------------------------------------------

void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
  const auto n = static_cast<std::size_t>(config_.numSpeakers);
  if (finalized % n != 0)
    throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized), config_.numSpeakers);
  if (tentative % n != 0)
    throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative), config_.numSpeakers);
}

// Creates an unnamed speaker the first time a slot needs one, which also happens when a slot's
// speaker was removed while its streaming state lived on.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::speakerFor(std::int64_t slot) {
  auto& speaker = speakers_[slot];
  if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(Uuid(), slot, std::nullopt);
  return speaker;
}

// The slot's pending segment can no longer be bridged into: it becomes final, once.
void DiarizerTimeline::settlePending(StreamingState& state, std::int64_t slot) {
  if (!state.pending) return;
  auto segment = *state.pending;
  state.pending.reset();
  // The tentative copy is about to go, so a later onset must not try to bridge into it.
  if (state.lastStoredIn == StoredIn::tentativeList && state.lastId == segment.id) state.lastStoredIn = StoredIn::nowhere;
  auto speaker = speakerFor(slot);
  speaker->popLastIf(false, segment.id);
  segment.isFinalized = true;
  speaker->appendFinalized(segment);
}

// Must run before the slot's state is reset, which would lose the pending segment. It settles only
// when the slot has a speaker, because settlePending would otherwise create one; without a speaker
// the segment is dropped with the state.
void DiarizerTimeline::settlePendingBeforeClear(std::int64_t slot) {
  auto& state = states_[static_cast<std::size_t>(slot)];
  if (state.pending && speakers_.count(slot)) settlePending(state, slot);
}

// Pending segments live in states_ as well as in the tentative lists, so they can be listed again
// after those lists are emptied for a new chunk.
void DiarizerTimeline::relistPending() {
  for (std::size_t s = 0; s < states_.size(); ++s)
    if (states_[s].pending) speakerFor(static_cast<std::int64_t>(s))->appendTentative(*states_[s].pending);
}

// Runs every slot over N frames starting at absolute frame numFinalizedFrames_. The caller must
// therefore raise that counter after the finalized pass and before the tentative one, or the
// tentative segments would start too early.
void DiarizerTimeline::updateSegments(std::span<const float> predictions, std::int64_t N, bool isFinalized,
                                      bool addTrailingTentative) {
  const std::int64_t n = config_.numSpeakers;
  // An empty pass still runs when a trailing segment is wanted, so speech left open by the
  // finalized frames is shown even without tentative frames.
  if (n == 0 || (N <= 0 && !addTrailingTentative)) return;
  const std::int64_t B = numFinalizedFrames_;
  const auto& c = config_;
  // A segment ending before H is out of reach for onsets in later chunks. With B = 100, N = 50,
  // onset padding 2, offset padding 3 and minFramesOff 5, H is 140: the next chunk's earliest
  // onset is frame 150 and starts at 148, which is 9 frames after an end at 139 and more than 5.
  const std::int64_t H = isFinalized ? B + N - (c.onsetPadFrames + c.offsetPadFrames + c.minFramesOff) : 0;
  const std::int64_t E = B + N + c.offsetPadFrames;
  for (std::int64_t s = 0; s < n; ++s) {
    // A copy, written back only by the finalized pass, so tentative frames can open, bridge and
    // close segments without changing the state the next chunk starts from.
    StreamingState st = states_[static_cast<std::size_t>(s)];
    for (std::int64_t f = 0; f < N; ++f) {
      const float p = predictions[static_cast<std::size_t>(f * n + s)];
      const std::int64_t a = B + f;
      if (!st.isSpeaking) {
        // Speech opens above onsetThreshold and goes on down to offsetThreshold, so the two
        // thresholds act separately. Written as a negation, the test also keeps a NaN from opening
        // a segment.
        if (!(p > c.onsetThreshold)) continue;
        const std::int64_t start = std::max<std::int64_t>(0, a - c.onsetPadFrames);
        const float v = diarizerActivityEvaluate(c.activityType, p);
        // The gap runs from the padded end to the padded start and may be negative. With an end at
        // 17 and an onset at frame 18 padded by 2, the gap is 16 - 17 = -1, which also bridges, so
        // overlapping padding merges. StoredIn::nowhere rules out segments that can no longer be
        // taken back.
        if (st.lastSegment && start - st.lastSegment->end <= c.minFramesOff && st.lastStoredIn != StoredIn::nowhere) {
          // Bridge: reopen the last segment, taking its stored copy back.
          auto it = speakers_.find(s);
          if (it != speakers_.end()) it->second->popLastIf(st.lastStoredIn == StoredIn::finalizedList, st.lastId);
          if (st.pending && st.pending->id == st.lastId) st.pending.reset();
          st.lastStoredIn = StoredIn::nowhere;
          st.startFrame = st.lastSegment->start;
          // The sum and count continue from the old segment, so the silent frames of the bridged
          // gap do not lower the mean activity.
          st.activitySum = st.lastSegment->activitySum + v;
          st.activeFrameCount = st.lastSegment->activeFrameCount + 1;
        } else {
          st.startFrame = start;
          st.activitySum = v;
          st.activeFrameCount = 1;
        }
        st.isSpeaking = true;
      } else if (p >= c.offsetThreshold) {
        st.activitySum += diarizerActivityEvaluate(c.activityType, p);
        st.activeFrameCount += 1;
      } else {
        const std::int64_t end = a + c.offsetPadFrames;
        // The length includes both paddings and must exceed minFramesOn. An onset at 10 padded by
        // 2 and a drop at 14 padded by 3 give 8 to 17, so 9 frames: kept for a minimum of 8,
        // dropped for 9. A dropped segment leaves lastSegment as it was, so the earlier one can
        // still be bridged.
        if (end - st.startFrame > c.minFramesOn) {
          const float activity = st.activeFrameCount >= 1 ? st.activitySum / float(st.activeFrameCount) : 0.0f;
          const bool final = isFinalized && end < H;
          DiarizerSegment segment(s, st.startFrame, end, final, c.frameDurationSeconds, activity);
          // An older pending segment is no longer the last one, so nothing can reach it now.
          if (isFinalized) settlePending(st, s);
          speakerFor(s)->append(segment);
          st.lastSegment = ClosedSegmentStats{st.startFrame, end, st.activitySum, st.activeFrameCount};
          st.lastStoredIn = final ? StoredIn::finalizedList : StoredIn::tentativeList;
          st.lastId = segment.id;
          // Only the finalized pass leaves something pending; segments from tentative frames are
          // computed afresh with each chunk.
          if (isFinalized && !final) st.pending = segment;
        }
        st.isSpeaking = false;
        st.activitySum = 0;
        st.activeFrameCount = 0;
      }
    }
    if (isFinalized) {
      // Segments stored as finalized in this pass are final from here on.
      if (st.lastStoredIn == StoredIn::finalizedList) st.lastStoredIn = StoredIn::nowhere;
      // A pending segment that ends before the horizon cannot be reached by a later onset.
      if (st.pending && st.pending->endFrame < H) settlePending(st, s);
      states_[static_cast<std::size_t>(s)] = st;
    }
    // Speech still open at the end of the frames is listed up to E, padding included. It is not
    // recorded in the state, so the next chunk continues from the real start frame.
    if (addTrailingTentative && st.isSpeaking && st.startFrame < E) {
      const float activity = st.activeFrameCount >= 1 ? st.activitySum / float(st.activeFrameCount) : 0.0f;
      speakerFor(s)->appendTentative(DiarizerSegment(s, st.startFrame, E, false, c.frameDurationSeconds, activity));
    }
  }
}

// Removes whole frames from the front: a limit of 100 frames with 4 speakers keeps the last 400
// values. A limit of 0 keeps none, and no limit keeps everything. Segments and the frame counter
// are not affected.
void DiarizerTimeline::trimPredictions() {
  if (!config_.maxStoredFrames) return;
  const auto keep = static_cast<std::size_t>(*config_.maxStoredFrames * config_.numSpeakers);
  if (finalized_.size() > keep)
    finalized_.erase(finalized_.begin(), finalized_.begin() + static_cast<std::ptrdiff_t>(finalized_.size() - keep));
}

// Both checks come before the first change, so a chunk that is refused leaves the timeline as it
// was.
DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  Section section(*this);
  verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
  const auto n = config_.numSpeakers;
  if (chunk.finalizedFrameCount * n != static_cast<std::int64_t>(chunk.finalizedPredictions.size()) ||
      chunk.tentativeFrameCount * n != static_cast<std::int64_t>(chunk.tentativePredictions.size()))
    throw DiarizerTimelineError::invalidConfiguration("a chunk's frame counts must equal its values divided by the speaker count");
  finalized_.insert(finalized_.end(), chunk.finalizedPredictions.begin(), chunk.finalizedPredictions.end());
  tentative_ = chunk.tentativePredictions;
  // The old tentative segments came from frames this chunk replaces. The lists are emptied first
  // and the pending segments put back next, so that the finalized pass can find, extend or settle
  // them.
  for (auto& [slot, speaker] : speakers_) speaker->removeAllTentative(true);
  relistPending();
  std::map<std::int64_t, std::int64_t> before;
  // Counts taken before the passes mark where new segments begin. This holds because bridging can
  // take back a finalized segment only within the pass that stored it, so older entries stay in
  // place.
  for (auto& [slot, speaker] : speakers_) before[slot] = speaker->finalizedSegmentCount();
  updateSegments(chunk.finalizedPredictions, chunk.finalizedFrameCount, true, false);
  numFinalizedFrames_ += chunk.finalizedFrameCount;
  updateSegments(chunk.tentativePredictions, chunk.tentativeFrameCount, false, true);
  trimPredictions();
  DiarizerTimelineUpdate update{{}, {}, chunk};
  for (auto& [slot, speaker] : speakers_) {
    auto finalized = speaker->finalizedSegments();
    // A speaker created during this chunk has no earlier count, so all its finalized segments are
    // reported.
    const auto noted = static_cast<std::size_t>(before.count(slot) ? before[slot] : 0);
    if (finalized.size() > noted) update.finalizedSegments.insert(update.finalizedSegments.end(), finalized.begin() + static_cast<std::ptrdiff_t>(noted), finalized.end());
    auto tentative = speaker->tentativeSegments();
    update.tentativeSegments.insert(update.tentativeSegments.end(), tentative.begin(), tentative.end());
  }
  return update;
}

// Derives the frame counts by whole division; a remainder is not lost, because addChunk rejects
// arrays that are not a multiple of the speaker count. No Section is held here, since both calls
// take their own.
DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
  const auto start = numFinalizedFrames();
  const auto n = config_.numSpeakers;
  DiarizerChunkResult chunk{start, std::move(finalizedPredictions), 0, std::move(tentativePredictions), 0};
  chunk.finalizedFrameCount = static_cast<std::int64_t>(chunk.finalizedPredictions.size()) / n;
  chunk.tentativeFrameCount = static_cast<std::int64_t>(chunk.tentativePredictions.size()) / n;
  return addChunk(chunk);
}

void DiarizerTimeline::finalizeLocked() {
  // Tentative frames are counted and appended before the list is cleared, so they keep their
  // absolute numbers when they become finalized.
  numFinalizedFrames_ += static_cast<std::int64_t>(tentative_.size()) / config_.numSpeakers;
  finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
  tentative_.clear();
  for (auto& [slot, speaker] : speakers_) speaker->finalize(config_.minFramesOn);
  // Pending segments moved with the tentative lists; nothing can take them back any more.
  for (auto& st : states_) {
    st.pending.reset();
    st.lastStoredIn = StoredIn::nowhere;
  }
  trimPredictions();
}

void DiarizerTimeline::finalize() {
  Section section(*this);
  finalizeLocked();
}

// Leaves speakers_ alone, so each caller decides whether to drop, filter or reset the speakers.
void DiarizerTimeline::clearLocked() {
  finalized_.clear();
  tentative_.clear();
  numFinalizedFrames_ = 0;
  states_.assign(static_cast<std::size_t>(config_.numSpeakers), StreamingState{});
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  Section section(*this);
  clearLocked();
  if (!keepingSpeakers) {
    speakers_.clear();
    return;
  }
  for (auto& [slot, speaker] : speakers_) speaker->reset();
}

void DiarizerTimeline::reset(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere) {
  Section section(*this);
  // The predicate runs first, so one that throws (a call back into the timeline) changes nothing.
  SpeakerTable kept;
  for (auto& [slot, speaker] : speakers_)
    if (keepingSpeakersWhere(*speaker)) kept[slot] = speaker;
  clearLocked();
  speakers_ = std::move(kept);
  for (auto& [slot, speaker] : speakers_) speaker->reset();
}

void DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                               bool keepingSpeakers, bool isComplete) {
  // Runs before anything is cleared, so misaligned input throws with the old timeline still
  // intact.
  verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
  Section section(*this);
  clearLocked();
  if (keepingSpeakers) {
    for (auto& [slot, speaker] : speakers_) speaker->reset();
  } else {
    speakers_.clear();
  }
  const auto n = config_.numSpeakers;
  const auto F = static_cast<std::int64_t>(finalizedPredictions.size()) / n;
  finalized_ = std::move(finalizedPredictions);
  tentative_ = std::move(tentativePredictions);
  // clearLocked set the frame counter to 0, so this pass starts at frame 0; the counter becomes F
  // only afterwards, which makes F the first tentative frame. Trimming waits until both passes
  // have read their values.
  updateSegments(finalized_, F, true, false);
  numFinalizedFrames_ = F;
  updateSegments(tentative_, static_cast<std::int64_t>(tentative_.size()) / n, false, true);
  if (isComplete) finalizeLocked();
  else trimPredictions();
}

// Gives the lowest slot without a speaker, or nothing when all are taken.
std::optional<std::int64_t> DiarizerTimeline::freeSlot() const {
  for (std::int64_t s = 0; s < config_.numSpeakers; ++s)
    if (!speakers_.count(s)) return s;
  return std::nullopt;
}

// Returns null for an index out of range or, without an index, when no slot is free. An occupied
// slot keeps its speaker object and gets the given name, even when that is nullopt.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<std::int64_t> atIndex) {
  Section section(*this);
  const auto slot = atIndex ? atIndex : freeSlot();
  if (!slot || *slot < 0 || *slot >= config_.numSpeakers) return nullptr;
  auto it = speakers_.find(*slot);
  if (it != speakers_.end()) {
    it->second->setName(std::move(named));
    return it->second;
  }
  auto speaker = std::make_shared<DiarizerSpeaker>(Uuid(), *slot, std::move(named));
  speakers_[*slot] = speaker;
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
  Section section(*this);
  if (!speaker) return nullptr;
  const auto slot = atIndex ? atIndex : freeSlot();
  if (!slot || *slot < 0 || *slot >= config_.numSpeakers) return nullptr;
  auto& state = states_[static_cast<std::size_t>(*slot)];
  if (transferCurrentSegment) {
    auto it = speakers_.find(*slot);
    // Moves the segment of the speech now open to the new speaker. If that speech began at frame
    // 200, a last segment starting at 200 moves, while one starting at 150 stays with the former
    // speaker.
    if (state.isSpeaking && it != speakers_.end() && it->second != speaker) {
      auto last = it->second->lastSegment();
      if (last && last->startFrame >= state.startFrame)
        if (auto moved = it->second->popLast()) speaker->append(*moved);
    }
    // Done while the table still holds the former speaker, so the pending segment is finalized
    // there and not with the replacement. The fresh state then needs a new onset before the slot
    // speaks again.
    settlePendingBeforeClear(*slot);
    state = StreamingState{};
  }
  speaker->setIndex(*slot);
  speakers_[*slot] = speaker;
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment) {
  if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
  Section section(*this);
  // Settled before the speaker is erased, so the returned object includes its pending segment.
  // Without clearing, the state lives on, and later segments of the slot go to a newly created
  // speaker.
  if (clearCurrentSegment) {
    settlePendingBeforeClear(atIndex);
    states_[static_cast<std::size_t>(atIndex)] = StreamingState{};
  }
  auto it = speakers_.find(atIndex);
  if (it == speakers_.end()) return nullptr;
  auto speaker = it->second;
  speakers_.erase(it);
  return speaker;
}

}  // namespace kelmora
