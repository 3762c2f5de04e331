/*
 * Implements the conversions and the lock-guarded speaker record that the timeline works with.
 * Seconds become whole frames through one rounding helper, used by both the configuration setters
 * and the segment factory, so the two round and reject alike. A speaker holds a finalized and a
 * tentative list; segments are appended at the back, popped from the back, and passed from
 * tentative to finalized by finalize(). Both lists, the name and the index share one mutex, which
 * the methods touching them hold for their whole body. Chunk lookups map a frame and speaker to an
 * element of a flat array.
 */
#include "speech/diarization/DiarizerTimelineTypes.h"

#include <algorithm>
#include <cmath>

namespace kelmora {

// With logits, 0.5 gives 0, while 0 and 1 are clamped first and give about -13.8 and 13.8; without
// the clamp they would give minus infinity and a division by zero. Sigmoids pass through
// unclamped.
float diarizerActivityEvaluate(DiarizerActivityType type, float p) {
  if (type == DiarizerActivityType::sigmoids) return p;
  float x = p > 0.999999f ? 0.999999f : p;
  x = x <= 1e-6f ? 1e-6f : x;
  return std::log(x / (1.0f - x));
}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(std::int64_t count, std::int64_t n) {
  return {Kind::misalignedFinalizedPredictions, "The number of finalized predictions (" + std::to_string(count) +
                                                    ") isn't a multiple of the speaker count (" + std::to_string(n) + ")."};
}
DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(std::int64_t count, std::int64_t n) {
  return {Kind::misalignedTentativePredictions, "The number of tentative predictions (" + std::to_string(count) +
                                                    ") isn't a multiple of the speaker count (" + std::to_string(n) + ")."};
}
DiarizerTimelineError DiarizerTimelineError::invalidConfiguration(const std::string& why) {
  return {Kind::invalidConfiguration, "Invalid diarizer timeline input: " + why};
}
DiarizerTimelineError DiarizerTimelineError::reentrantCall() {
  return {Kind::reentrantCall, "A diarizer timeline operation was called from inside one of the timeline's own work items."};
}

namespace {
// The range test has to come before the cast, because converting a float that does not fit the
// integer type is undefined behaviour. The limits are floats just inside the 64-bit range, and
// isfinite also stops NaN, which would pass both comparisons.
std::int64_t roundedFrames(float quotient) {
  const float r = std::round(quotient);
  if (!std::isfinite(r) || r >= 9.2233715e18f || r < -9.2233715e18f)
    throw DiarizerTimelineError::invalidConfiguration("a duration in seconds does not give a whole number of frames");
  return static_cast<std::int64_t>(r);
}
}  // namespace

// Fields not set here keep their in-class defaults: both thresholds 0.5, no padding, no minimum
// lengths and no storage limit.
DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds) {
  DiarizerTimelineConfig c;
  c.numSpeakers = numSpeakers;
  c.frameDurationSeconds = frameDurationSeconds;
  return c;
}

const DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault = DiarizerTimelineConfig::defaultConfig(4, 0.08f);

// Zero seconds returns before the frame duration is looked at, so a zero setting is accepted even
// when the frame duration is 0. With 0.08 s frames, 0.2 s is 2.5 frames and gives 3. Negative
// seconds give negative frames.
std::int64_t DiarizerTimelineConfig::framesOf(float seconds) const {
  if (seconds == 0) return 0;
  if (frameDurationSeconds == 0)
    throw DiarizerTimelineError::invalidConfiguration("a frame duration of 0 cannot convert seconds to frames");
  return roundedFrames(seconds / frameDurationSeconds);
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(std::optional<std::int64_t> numSpeakers,
                                                           std::optional<float> frameDurationSeconds, float onsetThreshold,
                                                           float offsetThreshold, float onsetPadSeconds,
                                                           float offsetPadSeconds, float minDurationOn,
                                                           float minDurationOff, DiarizerActivityType activityType,
                                                           std::optional<std::int64_t> maxStoredFrames) {
  DiarizerTimelineConfig c;
  c.numSpeakers = numSpeakers.value_or(1);
  // Must be set before the four setters below, since each divides by it through framesOf().
  c.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
  c.onsetThreshold = onsetThreshold;
  c.offsetThreshold = offsetThreshold;
  c.setOnsetPadSeconds(onsetPadSeconds);
  c.setOffsetPadSeconds(offsetPadSeconds);
  c.setMinDurationOn(minDurationOn);
  c.setMinDurationOff(minDurationOff);
  c.activityType = activityType;
  c.maxStoredFrames = maxStoredFrames;
  return c;
}

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool finalized, float frameDurationSeconds, float activity)
    : speakerIndex(speakerIndex), startFrame(startFrame), endFrame(endFrame), isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds), activity(activity) {}

// Unlike framesOf(), this rejects a zero frame duration even when both times are 0. Start and end
// are rounded separately, so a very short span can end up with length 0.
DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
  if (frameDurationSeconds == 0)
    throw DiarizerTimelineError::invalidConfiguration("a frame duration of 0 cannot convert seconds to frames");
  return DiarizerSegment(speakerIndex, roundedFrames(startTime / frameDurationSeconds),
                         roundedFrames(endTime / frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

// Activity becomes the mean weighted by length: 10 frames at 0.6 and 30 frames at 0.8 give (6 +
// 24) / 40 = 0.75. Frames in a gap between the two carry no weight, though the merged range covers
// them. The id, speaker and finalized flag of this segment stay.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
  // Both lengths are read before the bounds change; taken afterwards, this segment's weight would
  // already include the other one.
  const float l1 = float(length()), l2 = float(other.length());
  const float total = l1 + l2;
  activity = total > 0 ? (activity * l1 + other.activity * l2) / total : 0.0f;
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

DiarizerSpeaker::DiarizerSpeaker(Uuid id, std::int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// The guard lives to the end of the enclosing function. The mutex is not recursive, so a method
// holding it must use the fields directly and not call another locking method of the same speaker.
#define LOCKED std::lock_guard guard(lock_)

std::optional<std::string> DiarizerSpeaker::name() const { LOCKED; return name_; }
void DiarizerSpeaker::setName(std::optional<std::string> name) { LOCKED; name_ = std::move(name); }
std::int64_t DiarizerSpeaker::index() const { LOCKED; return index_; }
// Segments already stored keep the speakerIndex they were created with.
void DiarizerSpeaker::setIndex(std::int64_t index) { LOCKED; index_ = index; }
// The list getters return copies, so a caller can iterate without the lock, and later changes to
// the speaker do not show in them.
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const { LOCKED; return finalized_; }
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> s) { LOCKED; finalized_ = std::move(s); }
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const { LOCKED; return tentative_; }
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> s) { LOCKED; tentative_ = std::move(s); }
bool DiarizerSpeaker::hasSegments() const { LOCKED; return !finalized_.empty() || !tentative_.empty(); }
std::int64_t DiarizerSpeaker::segmentCount() const { LOCKED; return std::int64_t(finalized_.size() + tentative_.size()); }
std::int64_t DiarizerSpeaker::finalizedSegmentCount() const { LOCKED; return std::int64_t(finalized_.size()); }
std::int64_t DiarizerSpeaker::tentativeSegmentCount() const { LOCKED; return std::int64_t(tentative_.size()); }

// The last segment by list position, with the tentative list taking precedence; frame numbers are
// not compared.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  LOCKED;
  if (!tentative_.empty()) return tentative_.back();
  if (!finalized_.empty()) return finalized_.back();
  return std::nullopt;
}

namespace {
// These helpers take no lock themselves; the calling method must already hold the speaker's. Each
// segment counts with its own frame duration.
float durationOf(const std::vector<DiarizerSegment>& list) {
  float sum = 0;
  for (const auto& s : list) sum += s.frameDurationSeconds * float(s.length());
  return sum;
}
std::int64_t framesIn(const std::vector<DiarizerSegment>& list) {
  std::int64_t sum = 0;
  for (const auto& s : list) sum += s.length();
  return sum;
}
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
  if (list.empty()) return std::nullopt;
  auto s = list.back();
  list.pop_back();
  return s;
}
}  // namespace

// Both lists are summed under one lock, so a segment being moved by finalize() cannot be missed or
// counted twice.
float DiarizerSpeaker::speechDuration() const { LOCKED; return durationOf(finalized_) + durationOf(tentative_); }
float DiarizerSpeaker::finalizedSpeechDuration() const { LOCKED; return durationOf(finalized_); }
float DiarizerSpeaker::tentativeSpeechDuration() const { LOCKED; return durationOf(tentative_); }
std::int64_t DiarizerSpeaker::numSpeechFrames() const { LOCKED; return framesIn(finalized_) + framesIn(tentative_); }
std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const { LOCKED; return framesIn(finalized_); }
std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const { LOCKED; return framesIn(tentative_); }

// The segment's own flag picks the list here, whereas the two methods below use the list they are
// named for and ignore the flag.
void DiarizerSpeaker::append(const DiarizerSegment& s) {
  LOCKED;
  (s.isFinalized ? finalized_ : tentative_).push_back(s);
}
void DiarizerSpeaker::appendFinalized(const DiarizerSegment& s) { LOCKED; finalized_.push_back(s); }
void DiarizerSpeaker::appendTentative(const DiarizerSegment& s) { LOCKED; tentative_.push_back(s); }

// Falls back to the finalized list only when no tentative segment is left; the overload taking a
// flag has no such fallback.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  LOCKED;
  if (!tentative_.empty()) return popBack(tentative_);
  return popBack(finalized_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() { LOCKED; return popBack(finalized_); }
std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() { LOCKED; return popBack(tentative_); }
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  LOCKED;
  return popBack(fromFinalized ? finalized_ : tentative_);
}
// Test and removal happen under one lock, so no other thread can change the back of the list in
// between. An empty list and a different last id both give nullopt and leave the list as it was.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(bool fromFinalized, const Uuid& segmentId) {
  LOCKED;
  auto& list = fromFinalized ? finalized_ : tentative_;
  if (list.empty() || list.back().id != segmentId) return std::nullopt;
  return popBack(list);
}

// clear() keeps the allocated storage for the next segments; swapping with an empty temporary
// hands the storage to it, to be freed when it is destroyed.
void DiarizerSpeaker::removeAllTentative(bool keepingCapacity) {
  LOCKED;
  if (keepingCapacity) tentative_.clear();
  else std::vector<DiarizerSegment>().swap(tentative_);
}

// Only the segments go; id, name and index survive.
void DiarizerSpeaker::reset() {
  LOCKED;
  finalized_.clear();
  tentative_.clear();
}

// The minimum is inclusive: with 5, tentative segments of 4, 5 and 8 frames leave the 5 and the 8,
// added in order after the existing finalized ones. Without a minimum all of them move.
void DiarizerSpeaker::finalize(std::optional<std::int64_t> minFramesOn) {
  LOCKED;
  for (auto& s : tentative_)
    if (!minFramesOn || s.length() >= *minFramesOn) finalized_.push_back(s);
  tentative_.clear();
}

std::string DiarizerSpeaker::description() const {
  LOCKED;
  return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

#undef LOCKED

// With n = 4, speaker 1 of frame 2 is element 2 * 4 + 1 = 9. Negative indexes are refused before
// the cast to an unsigned type, and the array size is tested as well because the frame count is a
// separate field that may not match it.
float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t n) const {
  if (frame < 0 || speaker < 0 || frame >= finalizedFrameCount || speaker >= n) return 0;
  const auto at = static_cast<std::size_t>(frame * n + speaker);
  return at < finalizedPredictions.size() ? finalizedPredictions[at] : 0.0f;
}

// Here frame 0 is the first tentative frame, so an absolute frame must have tentativeStartFrame()
// subtracted first.
float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t n) const {
  if (frame < 0 || speaker < 0 || frame >= tentativeFrameCount || speaker >= n) return 0;
  const auto at = static_cast<std::size_t>(frame * n + speaker);
  return at < tentativePredictions.size() ? tentativePredictions[at] : 0.0f;
}

}  // namespace kelmora
