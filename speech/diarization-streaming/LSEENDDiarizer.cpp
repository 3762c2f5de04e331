/*
 * Drives an LS-EEND streaming session from queued audio and records its output on a timeline.
 * Samples are converted to the engine's rate and queued; processing hands the whole queue to a
 * session, created when first needed, and turns the update into a timeline chunk. Finalizing drops
 * the session, while enrolment keeps it, so later audio continues from a model state that has
 * heard the enrolled voices. Public calls take the non-recursive lock once and share helpers that
 * expect it to be held, so they must not call one another while holding it.
 */
#include "speech/diarization-streaming/LSEENDDiarizer.h"

#include <set>

namespace kelmora {

namespace {

LSEENDError notInitialized() {
  return LSEENDError::modelPredictionFailed("LS-EEND processor not initialized. Call initialize() first.");
}

std::vector<float> valuesOf(const LSEENDMatrix& m) { return m.rows >= 1 && m.columns >= 1 ? m.values : std::vector<float>{}; }

}  // namespace

// The speaker count and frame duration in this config hold only until install() overwrites them
// with the engine's values; the thresholds, paddings and limits set here survive it.
LSEENDDiarizer::LSEENDDiarizer(coreml::MLComputeUnits computeUnits, float onsetThreshold, float offsetThreshold,
                               std::int64_t onsetPadFrames, std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                               std::int64_t minFramesOff, std::optional<std::int64_t> maxStoredFrames)
    : LSEENDDiarizer(computeUnits, [&] {
        DiarizerTimelineConfig c = DiarizerTimelineConfig::defaultConfig(1, 0.1f);
        c.onsetThreshold = onsetThreshold;
        c.offsetThreshold = offsetThreshold;
        c.onsetPadFrames = onsetPadFrames;
        c.offsetPadFrames = offsetPadFrames;
        c.minFramesOn = minFramesOn;
        c.minFramesOff = minFramesOff;
        c.maxStoredFrames = maxStoredFrames;
        c.activityType = DiarizerActivityType::sigmoids;
        return c;
      }()) {}

LSEENDDiarizer::LSEENDDiarizer(coreml::MLComputeUnits computeUnits, const DiarizerTimelineConfig& timelineConfig)
    : computeUnits_(computeUnits),
      timelineConfig_(timelineConfig),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)) {}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, const std::optional<std::filesystem::path>& cacheDirectory) {
  initialize(LSEENDModelDescriptor::loadFromHuggingFace(variant, cacheDirectory, computeUnits_));
}

// Builds the engine before the lock is taken, so other threads can go on using the current one,
// and a failed load leaves the diarizer as it was.
void LSEENDDiarizer::initialize(const LSEENDModelDescriptor& descriptor) {
  auto engine = LSEENDInferenceHelper::make(descriptor, computeUnits_);
  const auto m = engine->metadata();
  install(engine, "Initialized LS-EEND " + ModelNames::LSEEND::rawValue(descriptor.variant) + ": " +
                      std::to_string(m.realOutputDim) + " speakers, " + diarizer_detail::formatNumber("%.1f", engine->modelFrameHz()) + " Hz, " +
                      diarizer_detail::formatNumber("%.2f", engine->streamingLatencySeconds()) + "s latency");
}

// The engine must not be null, since install() reads its feature config and metadata at once.
void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDInferenceHelper> engine) {
  install(std::move(engine), "Initialized LS-EEND with pre-loaded engine");
}

// Swaps in an engine and starts from a blank state. The spectrogram is made before the lock, so a
// failure there changes nothing.
void LSEENDDiarizer::install(std::shared_ptr<LSEENDInferenceHelper> engine, const std::string& message) {
  auto mel = makeLSEENDSpectrogram(engine->featureConfig());
  std::lock_guard guard(lock_);
  // Both values must be in place before the timeline is built from this config, and are read
  // before the engine pointer is moved from. A model rate of 10 Hz gives a frame of 0.1 s.
  timelineConfig_.numSpeakers = engine->metadata().realOutputDim;
  timelineConfig_.frameDurationSeconds = float(1.0 / engine->modelFrameHz());
  engine_ = std::move(engine);
  melSpectrogram_ = std::move(mel);
  // A new object, not a reset: a caller still holding the pointer from timeline() keeps the old
  // timeline and sees no further updates.
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
  session_.reset();
  pendingAudio_.clear();
  numFramesProcessed_ = visibleStartFrameOffset_ = 0;
  logger_.info(message);
}

bool LSEENDDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return engine_ != nullptr;
}
std::int64_t LSEENDDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return numFramesProcessed_;
}
// Empty until an engine is installed and again after cleanup(), like the other getters that ask
// the engine.
std::optional<int> LSEENDDiarizer::targetSampleRate() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional<int>(engine_->targetSampleRate()) : std::nullopt;
}
std::optional<double> LSEENDDiarizer::modelFrameHz() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional<double>(engine_->modelFrameHz()) : std::nullopt;
}
std::optional<int> LSEENDDiarizer::numSpeakers() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional<int>(int(engine_->metadata().realOutputDim)) : std::nullopt;
}
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
  std::lock_guard guard(lock_);
  return timeline_;
}
DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
  std::lock_guard guard(lock_);
  return timelineConfig_;
}
std::optional<double> LSEENDDiarizer::streamingLatencySeconds() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional<double>(engine_->streamingLatencySeconds()) : std::nullopt;
}
std::optional<int> LSEENDDiarizer::decodeMaxSpeakers() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional<int>(engine_->decodeMaxSpeakers()) : std::nullopt;
}

// With no engine there is no target rate, so samples pass through unchanged. Audio queued that way
// never reaches a model, because install() clears the queue.
std::vector<float> LSEENDDiarizer::normalizeSamplesLocked(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) const {
  if (!engine_) return {samples.begin(), samples.end()};
  return diarizer_detail::convertAudio(samples, sourceSampleRate, engine_->targetSampleRate());
}

void LSEENDDiarizer::addAudio(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  pendingAudio_.insert(pendingAudio_.end(), samples.begin(), samples.end());
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  const auto converted = normalizeSamplesLocked(samples, sourceSampleRate);
  pendingAudio_.insert(pendingAudio_.end(), converted.begin(), converted.end());
}

// Shifts a session update to the timeline's frame numbers: with 30 hidden frames, an update
// starting at 42 becomes 12, and the clamp keeps a start below the offset from turning negative.
DiarizerChunkResult LSEENDDiarizer::streamingChunk(const LSEENDStreamingUpdate& u, bool withPreview) const {
  DiarizerChunkResult c;
  c.startFrame = std::max<std::int64_t>(0, u.startFrame - visibleStartFrameOffset_);
  c.finalizedPredictions = valuesOf(u.probabilities);
  c.finalizedFrameCount = u.probabilities.rows;
  if (withPreview) {
    c.tentativePredictions = valuesOf(u.previewProbabilities);
    c.tentativeFrameCount = u.previewProbabilities.rows;
  }
  return c;
}

// An empty result means that nothing was queued or that the session returned no update; in the
// second case the queue is cleared all the same, as the session has been given the samples.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processLocked() {
  if (!engine_) throw notInitialized();
  if (pendingAudio_.empty()) return std::nullopt;
  if (!session_) session_ = engine_->createSession(engine_->targetSampleRate(), melSpectrogram_);
  std::optional<LSEENDStreamingUpdate> update;
  try {
    update = session_->pushAudio(pendingAudio_);
  } catch (...) {
    // The failed samples are dropped before rethrowing, so the next call does not push the same
    // audio again.
    pendingAudio_.clear();
    throw;
  }
  pendingAudio_.clear();
  if (!update) return std::nullopt;
  const auto chunk = streamingChunk(*update, true);
  numFramesProcessed_ += chunk.finalizedFrameCount;
  return timeline_->addChunk(chunk);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
  std::lock_guard guard(lock_);
  return processLocked();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
  // Queuing and processing share one lock, so no other thread's audio can slip in between.
  std::lock_guard guard(lock_);
  const auto converted = normalizeSamplesLocked(samples, sourceSampleRate);
  pendingAudio_.insert(pendingAudio_.end(), converted.begin(), converted.end());
  return processLocked();
}

// Pushes what is still queued, flushes the session, closes the timeline and drops the session. The
// result is the last chunk added; when push and flush both yield an update, the earlier chunk is
// found only in the timeline. Without an engine or session the timeline is left as it is.
std::optional<DiarizerChunkResult> LSEENDDiarizer::finalizeSession() {
  std::lock_guard guard(lock_);
  if (!engine_ || !session_) return std::nullopt;
  std::optional<DiarizerChunkResult> last;
  auto addFlush = [&](const LSEENDStreamingUpdate& u) {
    DiarizerChunkResult c;
    // The chunk begins where the committed frames end: after 50 frames, a flush of 4 starts at 50
    // and moves the count to 54. Without that step the next chunk would overlap this one.
    c.startFrame = numFramesProcessed_;
    c.finalizedPredictions = valuesOf(u.probabilities);
    c.finalizedFrameCount = u.probabilities.rows;
    numFramesProcessed_ += c.finalizedFrameCount;
    timeline_->addChunk(c);
    last = std::move(c);
  };
  if (!pendingAudio_.empty()) {
    try {
      if (const auto u = session_->pushAudio(pendingAudio_)) addFlush(*u);
    } catch (...) {
      pendingAudio_.clear();
      throw;
    }
    pendingAudio_.clear();
  }
  if (const auto u = session_->finalize()) addFlush(*u);
  timeline_->finalize();
  session_.reset();
  return last;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
  std::lock_guard guard(lock_);
  auto converted = normalizeSamplesLocked(samples, sourceSampleRate);
  return completeLocked(std::move(converted), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
  std::lock_guard guard(lock_);
  // Checked before the file is read, because reading needs the engine's target rate.
  if (!engine_) throw notInitialized();
  auto samples = diarizer_detail::readAudioFile(audioFileURL, engine_->targetSampleRate());
  return completeLocked(std::move(samples), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::completeLocked(std::vector<float> samples,
                                                                 std::optional<bool> keepingEnrolledSpeakers,
                                                                 bool finalizeOnCompletion,
                                                                 const ProgressCallback& progressCallback) {
  if (!engine_) throw notInitialized();
  // Must be worked out before the counters are cleared. With no explicit choice, speakers are kept
  // when no frame has been committed and no audio is queued, which is the state a successful
  // enrollSpeaker() leaves behind.
  const bool keep = keepingEnrolledSpeakers.value_or(numFramesProcessed_ == 0 && pendingAudio_.empty());
  timeline_->reset(keep);
  numFramesProcessed_ = 0;
  pendingAudio_.clear();
  std::unique_ptr<LSEENDStreamingSession> fresh;
  LSEENDStreamingSession* session = nullptr;
  const bool existing = keep && session_ != nullptr;
  if (!keep) {
    visibleStartFrameOffset_ = 0;
    session_.reset();
  }
  // A kept session continues with the voices from enrolment. Otherwise a local session does the
  // work and is destroyed on return, leaving session_ empty.
  if (existing) {
    session = session_.get();
  } else {
    fresh = engine_->createSession(engine_->targetSampleRate(), melSpectrogram_);
    session = fresh.get();
  }
  if (!samples.empty())
    if (const auto u = session->pushAudio(samples)) {
      const auto chunk = streamingChunk(*u, true);
      numFramesProcessed_ += chunk.finalizedFrameCount;
      timeline_->addChunk(chunk);
    }
  // Called once, with one chunk and equal sample counts, as the recording is pushed in one go; the
  // flush is still to come.
  if (progressCallback) progressCallback(std::int64_t(samples.size()), std::int64_t(samples.size()), 1);
  if (const auto u = session->finalize()) {
    const auto chunk = streamingChunk(*u, false);
    numFramesProcessed_ += chunk.finalizedFrameCount;
    timeline_->addChunk(chunk);
  }
  if (existing) session_.reset();
  if (finalizeOnCompletion) timeline_->finalize();
  return timeline_;
}

// Runs a voice clip through the live session, names the speaker it activates most, then wipes the
// clip's frames from the timeline while the session keeps its state. Returns null for an empty
// clip, when no frames come out, when no speaker has speech and when renaming is refused.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
  const std::string label = diarizer_detail::enrollmentLabel(named);
  std::lock_guard guard(lock_);
  if (!engine_) throw notInitialized();
  const auto clip = normalizeSamplesLocked(withAudio, sourceSampleRate);
  // Checked before the reset, so an empty clip leaves the timeline and counters untouched.
  if (clip.empty()) {
    logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
    return nullptr;
  }
  std::set<std::int64_t> kept = diarizer_detail::resetForEnrollment(*timeline_, logger_);
  numFramesProcessed_ = visibleStartFrameOffset_ = 0;
  pendingAudio_.clear();
  // Reusing the session lets several enrolments build on each other.
  if (!session_) session_ = engine_->createSession(engine_->targetSampleRate(), melSpectrogram_);
  const auto update = session_->pushAudio(clip);
  // Preview frames count too, since a clip may produce those without any committed ones.
  const bool any = update && (!update->probabilities.values.empty() || !update->previewProbabilities.values.empty());
  if (any) {
    const auto chunk = streamingChunk(*update, true);
    numFramesProcessed_ += chunk.finalizedFrameCount;
    timeline_->addChunk(chunk);
  }
  if (!any) {
    logger_.warning("Failed to enroll speaker " + label + ": not enough audio was provided. " + "Please provide at least " +
                    diarizer_detail::formatNumber("%.2f", engine_->streamingLatencySeconds()) + " seconds of speech.");
    return nullptr;
  }
  const auto enrolled =
      diarizer_detail::nameMostActiveSpeaker(*timeline_, named, label, overwritingAssignedSpeakerName, kept, logger_);
  // Keeps the speakers enrolled earlier plus any index nameMostActiveSpeaker() added.
  timeline_->reset([&](const DiarizerSpeaker& s) { return kept.count(s.index()) > 0; });
  pendingAudio_.clear();
  numFramesProcessed_ = 0;
  // Hides what the session has committed so far. If the snapshot holds 30 rows, an update starting
  // at session frame 30 lands on timeline frame 0.
  visibleStartFrameOffset_ = session_->snapshot().probabilities.rows;
  // A refusal returns only now because the session has already taken in the clip, so timeline and
  // offset had to be brought into line first.
  if (enrolled.refused) return nullptr;
  logger_.info("Enrolled speaker " + label + " with " + std::to_string(clip.size()) + " samples (" +
               diarizer_detail::formatNumber("%.1f", double(float(clip.size()) / float(engine_->targetSampleRate()))) + "s), visible offset=" +
               std::to_string(visibleStartFrameOffset_));
  return enrolled.speaker;
}

// The offset counts frames of the dropped session, so the two must be cleared together.
void LSEENDDiarizer::resetLocked() {
  session_.reset();
  timeline_->reset(false);
  pendingAudio_.clear();
  numFramesProcessed_ = visibleStartFrameOffset_ = 0;
}

void LSEENDDiarizer::reset() {
  std::lock_guard guard(lock_);
  resetLocked();
  logger_.debug("LS-EEND state reset");
}

// Uses resetLocked() because reset() would lock the same mutex again. Processing throws from here
// on until initialize() is called, while the timeline object and its config remain.
void LSEENDDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  engine_.reset();
  melSpectrogram_.reset();
  resetLocked();
  logger_.info("LS-EEND resources cleaned up");
}

}  // namespace kelmora
