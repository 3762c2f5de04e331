/*
 * Turns audio into speaker activity on a timeline. Samples enter audioBuffer_, become mel frames
 * in featureBuffer_, are cut into overlapping chunks, and pass through the model and
 * stateUpdater_, which yields confirmed and tentative frames. Streaming, whole recordings and
 * enrolment share the model state, the counters and one timeline, so public methods take lock_
 * around them and the private helpers expect it to be held. Initialization comes first: processing
 * without models throws, and initializing discards audio buffered before it.
 */
#include "speech/diarization-streaming/SortformerDiarizer.h"

#include <set>

namespace kelmora {

namespace {

// Works on a copy and overrides the caller's speaker count, so the timeline's rows are as wide as
// the model's. Predictions are flat arrays cut by that width, and a different count would shift
// every frame after the first.
DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, int numSpeakers) {
  config.numSpeakers = numSpeakers;
  return config;
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig)
    : config_(config),
      stateUpdater_(config),
      timeline_(std::make_shared<DiarizerTimeline>(withSpeakers(timelineConfig, config.numSpeakers))),
      state_(config) {}

// Loading happens before the lock is taken, so other calls are not held up by it, and a load that
// throws leaves the current models and stream as they were.
void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  SortformerModels models = SortformerModels::load(config_, mainModelPath);
  // Read now because models is moved from below.
  const double duration = models.compilationDuration;
  {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffers(false);
  }
  logger_.info("Sortformer initialized in " + diarizer_detail::formatNumber("%.2f", duration) + "s");
}

// Replacing the models also starts a new stream: speaker state, buffered audio, counters and
// timeline contents all go.
void SortformerDiarizer::initialize(SortformerModels models) {
  std::lock_guard guard(lock_);
  models_.emplace(std::move(models));
  state_ = SortformerStreamingState(config_);
  resetBuffers(false);
  logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return numFramesProcessed_;
}

// Hands out the live timeline, not a snapshot. The same object is kept through resets and later
// runs, so a caller holding the pointer sees its contents change.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
  std::lock_guard guard(lock_);
  return timeline_;
}

// Returns a copy made under the lock, so the caller can inspect it while streaming goes on.
SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

// Requires lock_. Leaves state_ alone, so a caller that wants the model to forget its speakers
// must replace the state itself; completeLocked depends on this when it keeps enrolled speakers.
void SortformerDiarizer::resetBuffers(bool keepingSpeakers) {
  audioBuffer_.clear();
  featureBuffer_.clear();
  startFeat_ = diarizerChunkIndex_ = numFramesProcessed_ = streamSamples_ = 0;
  timeline_->reset(keepingSpeakers);
  // Room for one full chunk plus one more core, so that ordinary streaming seldom has to
  // reallocate.
  featureBuffer_.reserve(std::size_t(config_.chunkMelFrames() + config_.coreFrames()) * std::size_t(config_.melFeatures));
}

void SortformerDiarizer::reset() {
  std::lock_guard guard(lock_);
  state_ = SortformerStreamingState(config_);
  resetBuffers(false);
  logger_.debug("Sortformer state reset");
}

// After this, processing throws notInitialized until models are supplied again.
void SortformerDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  models_.reset();
  state_.cleanup();
  resetBuffers(false);
  logger_.info("Sortformer resources cleaned up");
}

// --- Audio and features ---

void SortformerDiarizer::addAudio(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  audioBuffer_.append(samples);
  streamSamples_ += std::int64_t(samples.size());
  convertFeatures();
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  const auto converted = diarizer_detail::convertAudio(samples, sourceSampleRate, config_.sampleRate);
  audioBuffer_.append(converted);
  // Counts converted samples, not the caller's. audioEndFrame divides by a frame length in
  // model-rate samples, so counting source samples would misplace the end of the stream.
  streamSamples_ += std::int64_t(converted.size());
  convertFeatures();
}

// Requires lock_, and has to run after each append, because extractChunk looks only at finished
// feature frames.
void SortformerDiarizer::convertFeatures() {
  // Every frame the audio gives is computed at once; fewer than 160 samples beyond the last
  // frame's hop stay behind for the next one.
  audioBuffer_.convert(featureBuffer_);
}

// Rounds up, so a partly filled last frame counts. With a subsampling factor of 8 and a stride of
// 160, a frame is 1,280 samples, and 16,000 samples give (16,000 + 1,279) / 1,280 = 13 frames.
std::int64_t SortformerDiarizer::audioEndFrame() const {
  const std::int64_t perFrame = std::int64_t(config_.subsamplingFactor) * config_.melStride;
  return (streamSamples_ + perFrame - 1) / perFrame;
}

// Cuts the next chunk, made of left context, core and right context, and returns it with its
// length in mel frames. The position advances by the core only, so neighbouring chunks overlap in
// their contexts. With core 48, left 8 and right 56, the first chunk is frames 0 to 103 with no
// left context; the buffer then drops 40 frames and startFeat_ becomes 8, so the second chunk
// again starts at buffer frame 0 and has 112 frames.
std::optional<std::pair<std::vector<float>, std::int64_t>> SortformerDiarizer::extractChunk() {
  const std::int64_t M = config_.melFeatures;
  const std::int64_t core = config_.coreFrames();
  const std::int64_t left = std::int64_t(config_.chunkLeftContext) * config_.subsamplingFactor;
  const std::int64_t right = std::int64_t(config_.chunkRightContext) * config_.subsamplingFactor;
  const std::int64_t A = std::int64_t(featureBuffer_.size()) / M;
  const std::int64_t end = std::min(A, startFeat_ + core);
  // Nothing is consumed when the right context is not there yet, so the same chunk is tried again
  // after more audio.
  if (startFeat_ >= end || A < end + right) return std::nullopt;
  const std::int64_t l = std::min(startFeat_, left);
  const std::int64_t from = startFeat_ - l, to = end + right;
  std::vector<float> chunk(featureBuffer_.begin() + from * M, featureBuffer_.begin() + to * M);
  startFeat_ = end;
  // Keeps just the left context the next chunk needs, which bounds the buffer in a long stream.
  // startFeat_ is relative to the buffer's front and must move back by the number of frames
  // erased.
  if (end - left >= 1) {
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + (end - left) * M);
    startFeat_ -= end - left;
  }
  return std::make_pair(std::move(chunk), to - from);
}

// --- Model steps ---

std::optional<DiarizerChunkResult> SortformerDiarizer::runOneChunk() {
  auto chunk = extractChunk();
  if (!chunk) return std::nullopt;
  const std::int64_t D = config_.preEncoderDims, S = config_.numSpeakers;
  // The chunk's features are used up whether or not the model call succeeds.
  ++diarizerChunkIndex_;
  auto out = models_->runMainModel(chunk->first, chunk->second, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                   state_.fifoLength, config_);
  // Drops embedding values beyond the chunk's reported length. The inner maximum stops a negative
  // length from turning into a huge unsigned size, and the outer minimum ensures that the resize
  // never grows the array with zeros.
  out.chunkEmbeddings.resize(std::min(out.chunkEmbeddings.size(), std::size_t(std::max<std::int64_t>(0, out.chunkLength * D))));
  // The first chunk has nothing before it, so its left context is 0. The index was raised before
  // the model call, so if the first call fails the next chunk, which does carry earlier frames, is
  // still given its left context.
  const auto update = stateUpdater_.streamingUpdate(state_, out.chunkEmbeddings, out.predictions,
                                                    diarizerChunkIndex_ == 1 ? 0 : config_.chunkLeftContext,
                                                    config_.chunkRightContext);
  DiarizerChunkResult result;
  result.finalizedPredictions = update.confirmed;
  // Predictions hold S values per frame: 24 values with 4 speakers are 6 frames.
  result.finalizedFrameCount = std::int64_t(update.confirmed.size()) / S;
  result.tentativePredictions = update.tentative;
  result.tentativeFrameCount = std::int64_t(update.tentative.size()) / S;
  return result;
}

// Drains the available chunks and merges them into a single timeline update. Confirmed frames are
// joined in order, while tentative frames come from the last chunk alone, since each chunk's
// tentative part is overtaken by the next. Two chunks of 6 confirmed frames, starting at frame 10,
// give one update with startFrame 10 and 12 frames, and numFramesProcessed_ becomes 22.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::streamAndDeliver(bool withTentative) {
  if (!models_) throw SortformerError::notInitialized();
  std::optional<DiarizerChunkResult> combined;
  auto deliver = [&]() -> std::optional<DiarizerTimelineUpdate> {
    // Also returns none when chunks ran but confirmed nothing, so an empty result does not prove
    // that no features were used.
    if (!combined || combined->finalizedFrameCount == 0) return std::nullopt;
    combined->startFrame = numFramesProcessed_;
    if (!withTentative) {
      combined->tentativePredictions.clear();
      combined->tentativeFrameCount = 0;
    }
    auto update = timeline_->addChunk(*combined);
    // Only confirmed frames count here; tentative ones will be predicted again by a later chunk.
    numFramesProcessed_ += combined->finalizedFrameCount;
    return update;
  };
  try {
    while (auto chunk = runOneChunk()) {
      if (!combined) combined.emplace();
      combined->finalizedPredictions.insert(combined->finalizedPredictions.end(), chunk->finalizedPredictions.begin(),
                                            chunk->finalizedPredictions.end());
      combined->finalizedFrameCount += chunk->finalizedFrameCount;
      combined->tentativePredictions = std::move(chunk->tentativePredictions);
      combined->tentativeFrameCount = chunk->tentativeFrameCount;
    }
  } catch (...) {
    // The chunks that completed moved the model's state on: their frames reach the timeline
    // before the failure is passed on.
    deliver();
    throw;
  }
  return deliver();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
  std::lock_guard guard(lock_);
  return streamAndDeliver();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  const auto converted = diarizer_detail::convertAudio(samples, sourceSampleRate, config_.sampleRate);
  audioBuffer_.append(converted);
  streamSamples_ += std::int64_t(converted.size());
  convertFeatures();
  return streamAndDeliver();
}

// --- Complete runs ---

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  // Conversion needs no shared state, so it is done before the lock is taken.
  auto converted = diarizer_detail::convertAudio(samples, sourceSampleRate, config_.sampleRate);
  std::lock_guard guard(lock_);
  return completeLocked(std::move(converted), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  auto samples = diarizer_detail::readAudioFile(audioFileURL, config_.sampleRate);
  std::lock_guard guard(lock_);
  return completeLocked(std::move(samples), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

// Runs a whole recording and replaces the timeline's contents. Requires lock_, which stays held
// throughout, so progressCallback must not call a method of this object that locks.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::completeLocked(std::vector<float> samples,
                                                                     std::optional<bool> keepingEnrolledSpeakers,
                                                                     bool finalizeOnCompletion,
                                                                     const ProgressCallback& progressCallback) {
  if (!models_) throw SortformerError::notInitialized();
  // Without an explicit choice, speakers are kept only if nothing has been streamed. Enrolment
  // leaves the buffers empty and the chunk index at 0, so enrolled speakers carry over, whereas a
  // previous run leaves its chunk count behind and the next one starts afresh. This must be
  // decided before resetBuffers, which clears the very values it looks at.
  const bool keep = keepingEnrolledSpeakers.value_or(featureBuffer_.empty() && audioBuffer_.empty() &&
                                                     diarizerChunkIndex_ == 0);
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffers(keep);
  const std::int64_t S = config_.numSpeakers, D = config_.preEncoderDims, sub = config_.subsamplingFactor;
  const auto total = std::int64_t(samples.size());
  // The recording is padded with silence so that its last chunk forms and every frame up to
  // its end is diarized.
  SortformerFeatureLoader loader(config_, samples, true);
  std::vector<float> confirmed, tentative;
  while (auto chunk = loader.next()) {
    auto out = models_->runMainModel(chunk->chunkFeatures, chunk->chunkLength, state_.spkcache, state_.spkcacheLength,
                                     state_.fifo, state_.fifoLength, config_);
    out.chunkEmbeddings.resize(std::min(out.chunkEmbeddings.size(), std::size_t(std::max<std::int64_t>(0, out.chunkLength * D))));
    // Converts mel offsets to model frames, the left one rounded to nearest and the right one
    // rounded up. With sub = 8, a left offset of 8 gives 12 / 8 = 1, and a right offset of 50
    // gives 57 / 8 = 7.
    const std::int64_t leftContext = (chunk->leftOffset + sub / 2) / sub;
    const std::int64_t rightContext = (chunk->rightOffset + sub - 1) / sub;
    auto update = stateUpdater_.streamingUpdate(state_, out.chunkEmbeddings, out.predictions, leftContext, rightContext);
    confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
    tentative = std::move(update.tentative);
    ++diarizerChunkIndex_;
    // Progress is in samples and capped at the recording's length, because the last chunk may
    // reach into the padding. With a core of 48 and a stride of 160, a 10,000-sample recording
    // reports 7,680 and then 10,000.
    if (progressCallback)
      progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * config_.melStride), total,
                       diarizerChunkIndex_);
  }
  // Frames up to the recording's end: the confirmed ones first, then the last chunk's
  // tentative ones; frames of the padding alone are dropped.
  streamSamples_ = total;
  // audioEndFrame reads streamSamples_, so the member is lent the recording's length for this one
  // call and then cleared, as no stream is open.
  const std::int64_t frames = audioEndFrame();
  streamSamples_ = 0;
  const std::int64_t confirmedFrames = std::min<std::int64_t>(std::int64_t(confirmed.size()) / S, frames);
  confirmed.resize(std::size_t(confirmedFrames * S));
  // Tentative frames fill only the gap the confirmed ones leave: with 13 frames in the recording
  // and 12 confirmed, one is taken. The clamp covers a gap larger than the tentative part.
  const std::int64_t tentativeFrames =
      std::clamp<std::int64_t>(frames - confirmedFrames, 0, std::int64_t(tentative.size()) / S);
  tentative.resize(std::size_t(tentativeFrames * S));
  numFramesProcessed_ = confirmedFrames + tentativeFrames;
  if (config_.debugMode) {
    std::fprintf(stderr, "[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%zu, totalFrames=%lld\n",
                 static_cast<long long>(diarizerChunkIndex_), confirmed.size() + tentative.size(),
                 static_cast<long long>(numFramesProcessed_));
    std::fflush(stderr);
  }
  timeline_->rebuild(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
  return timeline_;
}

// --- Enrolment and finalisation ---

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
  const std::string label = diarizer_detail::enrollmentLabel(named);
  if (withAudio.empty()) {
    logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
    return nullptr;
  }
  const auto clip = diarizer_detail::convertAudio(withAudio, sourceSampleRate, config_.sampleRate);
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  // Audio still waiting from an earlier stream is dropped below, so that the clip alone decides
  // who is most active.
  std::set<std::int64_t> kept = diarizer_detail::resetForEnrollment(*timeline_, logger_);
  startFeat_ = diarizerChunkIndex_ = streamSamples_ = 0;
  audioBuffer_.clear();
  featureBuffer_.clear();
  audioBuffer_.append(clip);
  streamSamples_ = std::int64_t(clip.size());
  convertFeatures();
  bool any = false;
  while (auto update = streamAndDeliver()) any = true;
  if (!any) {
    // The first chunk needs its core and right context but no left context. With a factor of 8, a
    // stride of 160, 16,000 Hz, a chunk length of 6 and a right context of 7, that is 0.08 s × 13
    // = 1.04 s.
    const float minimum = float(config_.subsamplingFactor) * float(config_.melStride) / float(config_.sampleRate) *
                          float(config_.chunkLen + config_.chunkRightContext);
    logger_.warning("Failed to enroll speaker " + label + ": not enough audio was provided. " +
                    "Please provide at least " + diarizer_detail::formatNumber("%.2f", minimum) + " seconds of speech.");
    return nullptr;
  }
  const auto enrolled =
      diarizer_detail::nameMostActiveSpeaker(*timeline_, named, label, overwritingAssignedSpeakerName, kept, logger_);
  // Comes after naming, which reads the activity this reset clears. Speakers whose index is in
  // kept stay.
  timeline_->reset([&](const DiarizerSpeaker& s) { return kept.count(s.index()) > 0; });
  // The clip is not part of the session, so the next stream begins at frame 0.
  numFramesProcessed_ = diarizerChunkIndex_ = startFeat_ = streamSamples_ = 0;
  audioBuffer_.clear();
  featureBuffer_.clear();
  if (enrolled.refused) return nullptr;
  logger_.info("Enrolled speaker " + label + " with " + std::to_string(clip.size()) + " samples (" +
               diarizer_detail::formatNumber("%.1f", double(float(clip.size()) / float(config_.sampleRate))) + "s), " +
               "spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
  return enrolled.speaker;
}

// Leaves the model state and counters in place; a new session needs a reset. The return value is
// just the last chunk added, so the complete output has to be read from the timeline.
std::optional<DiarizerChunkResult> SortformerDiarizer::finalizeSession() {
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  const std::int64_t S = config_.numSpeakers;
  std::optional<DiarizerChunkResult> last;
  // Read before streaming, since a delivered update replaces the tentative frames. If nothing is
  // delivered, these frames still have to be confirmed and count towards the target.
  std::int64_t pending = timeline_->numTentativeFrames();
  // Tentative frames are left out because the loop below confirms that stretch itself.
  if (auto update = streamAndDeliver(false)) {
    last = update->chunkResult;
    pending = 0;
  }
  // Every frame up to the audio's end is confirmed, chunk by chunk over silence padding.
  const std::int64_t target = std::max(numFramesProcessed_ + pending, audioEndFrame());
  const std::int64_t right = std::int64_t(config_.chunkRightContext) * config_.subsamplingFactor;
  while (numFramesProcessed_ < target) {
    const std::int64_t remaining = target - numFramesProcessed_;
    const std::int64_t held = std::int64_t(featureBuffer_.size()) / config_.melFeatures;
    // Mel frames still lacking for a full chunk. With startFeat_ 8, core 48, right 56 and 70
    // frames held, 42 are missing, and silence is added for just those.
    const std::int64_t needed = startFeat_ + config_.coreFrames() + right - held;
    if (needed > 0 && !audioBuffer_.empty()) audioBuffer_.appendSilence(audioBuffer_.samplesMissingFor(needed));
    convertFeatures();
    auto chunk = runOneChunk();
    // Without progress the loop would never end, so it stops with a warning; the timeline is still
    // finalized with what it has.
    if (!chunk || chunk->finalizedFrameCount < 1) {
      logger_.warning("Sortformer finalize could not emit enough confirmed frames (" + std::to_string(numFramesProcessed_) +
                      " / " + std::to_string(target) + " frames)");
      break;
    }
    // Cuts off frames that lie wholly in the padding: with 97 of 100 frames done, a chunk
    // confirming 6 contributes 3.
    const std::int64_t n = std::min(chunk->finalizedFrameCount, remaining);
    DiarizerChunkResult result;
    result.startFrame = numFramesProcessed_;
    result.finalizedPredictions.assign(chunk->finalizedPredictions.begin(), chunk->finalizedPredictions.begin() + n * S);
    result.finalizedFrameCount = n;
    timeline_->addChunk(result);
    numFramesProcessed_ += n;
    last = std::move(result);
  }
  timeline_->finalize();
  return last;
}

}  // namespace kelmora
