/*
 * Recognizes a live audio stream in overlapping windows on one background thread. streamAudio
 * queues buffers under inputMutex_; the recognizer thread converts them to samples, cuts windows
 * of left context, chunk and right context, and decodes each with a decoder state carried from
 * window to window. Transcripts, samples and decoder state are guarded by lock_, which is released
 * while models run, and generation_ tells a returning window whether reset() came in between.
 * Models must be loaded before startStreaming; finish() then drains the queue, decodes the tail
 * and returns the text, while cancel() stops early.
 */
#include "speech/streaming/SlidingWindowAsrManager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "speech/recognition/ASRError.h"

namespace kelmora {

namespace {

constexpr std::int64_t frameSamples = 1280;
// At 16000 samples per second this is 15 seconds; processWindow pads shorter audio up to it with
// zeros.
constexpr std::int64_t modelInputSamples = 240000;
constexpr std::int64_t overlapLimit = 12;

// The fraction is cut off, not rounded. The constructor limits the product to 1e15, which keeps
// the cast within 64 bits.
std::int64_t toSamples(double seconds) { return static_cast<std::int64_t>(seconds * 16000.0); }

// Shortest text that reads back as the same number, with ".0" for whole numbers.
template <typename T>
std::string shortest(T value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string s(text, ec == std::errc() ? end : text);
  // 2.0 is printed as "2" and becomes "2.0", while 0.25 stays as it is. The "n" in the set keeps
  // "inf" and "nan" free of the suffix.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

const char* sourceName(AudioSource source) { return source == AudioSource::system ? "system" : "microphone"; }

// Empty text counts as blank too.
bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

}  // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  // The second value is half the chunk, at most 1.0: a chunk of 1.5 gives 0.75 and one of 11 gives
  // 1.0. The values are positional and must follow the order of the struct's fields.
  return {chunkDuration, std::min(chunkDuration * 0.5, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
}
std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return toSamples(chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::leftContextSamples() const { return toSamples(leftContextSeconds); }
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const { return toSamples(rightContextSeconds); }

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
  std::vector<std::string> out;
  for (const auto& t : tokenTimings) out.push_back(t.token);
  return out;
}

// Each factory pairs its message with a kind, and the kind is what attemptErrorRecovery uses to
// choose its response.
SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  return {Kind::streamAlreadyExists, std::string("A stream already exists for source: ") + sourceName(source)};
}
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(const std::string& description) {
  return {Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + description};
}
SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(const std::string& description) {
  return {Kind::audioConversionFailed, "Audio conversion failed: " + description};
}
SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(const std::string& description) {
  return {Kind::modelProcessingFailed, "Model processing failed: " + description};
}
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& text) {
  return {Kind::invalidConfiguration, "Invalid configuration: " + text};
}
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() { return {Kind::modelsNotLoaded, "ASR models have not been loaded"}; }
SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() { return {Kind::bufferOverflow, "Audio buffer overflow occurred"}; }

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config) : config_(config) {
  // The range check runs before any conversion to samples, because casting an infinite,
  // not-a-number or huge double to an integer is undefined.
  for (double seconds : {config_.chunkSeconds, config_.leftContextSeconds, config_.rightContextSeconds,
                         config_.minContextForConfirmation, config_.hypothesisChunkSeconds})
    if (!std::isfinite(seconds) || seconds < 0 || seconds * 16000.0 > 1e15)
      throw SlidingWindowAsrError::invalidConfiguration("durations must be finite and not negative");
  // A tiny positive duration can still round down to zero samples, and the window loops, which
  // advance by the chunk, would then never end.
  if (config_.chunkSamples() < 1) throw SlidingWindowAsrError::invalidConfiguration("the chunk must hold at least one sample");
  // Written as a negated range so that not-a-number, for which both comparisons are false, is
  // refused as well.
  if (!(config_.confirmationThreshold >= 0 && config_.confirmationThreshold <= 1))
    throw SlidingWindowAsrError::invalidConfiguration("the confirmation threshold must be between 0 and 1");
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + shortest(config_.chunkSeconds) +
               "s left=" + shortest(config_.leftContextSeconds) + "s right=" + shortest(config_.rightContextSeconds) + "s");
}

// The recognizer thread uses `this`, so it has to be stopped and joined before the members are
// destroyed.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  cancel();
  if (recognizerThread_.joinable()) recognizerThread_.join();
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const DownloadUtils::ProgressHandler& progress) {
  logger_.info("Loading ASR models...");
  const auto folder = AsrModels::download(to, false, AsrModelVersion::v3, progress);
  loadModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, progress));
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  // A window longer than the preprocessor takes cannot be recognized: refuse it here rather
  // than decode nothing and report an empty text as success.
  if (models.preprocessor) {
    // The last dimension of the declared shape is taken as the sample count. Without a declared
    // shape, or with a size that is not positive, the check is skipped.
    const auto& inputs = models.preprocessor->modelDescription().inputDescriptionsByName;
    auto audio = inputs.find("audio_signal");
    if (audio != inputs.end() && audio->second.multiArrayConstraint &&
        !audio->second.multiArrayConstraint->shape.empty()) {
      const auto declared = audio->second.multiArrayConstraint->shape.back();
      if (declared > 0 && config_.windowSamples() > declared)
        throw SlidingWindowAsrError::invalidConfiguration("windows of " + std::to_string(config_.windowSamples()) +
                                                          " samples exceed the models' input of " +
                                                          std::to_string(declared) + " samples");
    }
  }
  // Frames the encoder declares: a full window never decodes past them.
  std::optional<std::int64_t> encoderFrames;
  if (models.encoder) {
    // The frame count is likewise read from the last dimension; if none is declared,
    // encoderFrames_ stays empty and processWindow passes no frame limit.
    const auto& outputs = models.encoder->modelDescription().outputDescriptionsByName;
    auto encoded = outputs.find("encoder");
    if (encoded != outputs.end() && encoded->second.multiArrayConstraint &&
        !encoded->second.multiArrayConstraint->shape.empty() && encoded->second.multiArrayConstraint->shape.back() > 0)
      encoderFrames = encoded->second.multiArrayConstraint->shape.back();
  }
  auto manager = std::make_shared<AsrManager>(config_.asrConfig(), std::nullopt);
  {
    std::lock_guard guard(lock_);
    asrManager_ = manager;
    encoderFrames_ = encoderFrames;
  }
  manager->loadModels(models);
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

// Without a manager to ask, two decoder layers are assumed.
TdtDecoderState SlidingWindowAsrManager::newDecoderState() const {
  return TdtDecoderState(asrManager_ ? asrManager_->decoderLayerCount() : 2);
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  std::lock_guard guard(lock_);
  if (!asrManager_) throw ASRError::notInitialized();
  // The input has one consumer: a recognizer serves one stream.
  if (started_) throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
  logger_.info(std::string("Starting sliding-window ASR engine for source: ") + sourceName(source) + "...");
  audioSource_ = source;
  decoderState_ = newDecoderState();
  accumulatedTokens_.clear();
  // finish(), cancel() and reset() leave this set, so a manager that has finished its stream
  // refuses a second start.
  started_ = true;
  recognizerThread_ = std::thread([this] {
    // The scope covers the whole loop, so the cancellation checks made on this thread follow the
    // token that cancel() trips.
    tasks::CancellationScope scope(cancellation_.token());
    recognizerLoop();
  });
  logger_.info("Sliding-window ASR engine started successfully");
}

// Uses inputMutex_ rather than lock_, so a producer does not wait for window bookkeeping. Buffers
// given before startStreaming wait in the queue; those given after finish() or cancel() are
// dropped silently.
void SlidingWindowAsrManager::streamAudio(const AudioPcmBuffer& buffer) {
  {
    std::lock_guard guard(inputMutex_);
    if (inputFinished_) return;
    input_.push_back(buffer);
  }
  inputReady_.notify_one();
}

// Only a weak reference is kept: the caller owns the stream, and updates are skipped once it is
// released. A further call replaces the stream, and the earlier one gets no more updates.
std::shared_ptr<TranscriptionUpdateStream> SlidingWindowAsrManager::transcriptionUpdates() {
  auto stream = std::make_shared<TranscriptionUpdateStream>();
  std::lock_guard guard(lock_);
  updates_ = stream;
  return stream;
}

void SlidingWindowAsrManager::recognizerLoop() {
  logger_.info("Recognition task started, waiting for audio...");
  for (;;) {
    std::optional<AudioPcmBuffer> buffer;
    {
      std::unique_lock guard(inputMutex_);
      inputReady_.wait(guard, [&] { return !input_.empty() || inputFinished_; });
      // The wait ends with an empty queue only when input is finished, so buffers queued before
      // finish() are handled before the loop ends.
      if (input_.empty()) break;
      // The buffer is moved out under the mutex so that conversion can run without blocking
      // streamAudio.
      buffer.emplace(std::move(input_.front()));
      input_.pop_front();
    }
    std::vector<float> samples;
    try {
      samples = audioConverter_.resampleBuffer(*buffer);
    } catch (const tasks::CancellationError&) {
      return;
    } catch (const std::exception& error) {
      // A failure that follows a cancellation is not reported as a conversion error.
      if (tasks::isCancelled()) return;
      const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error.what());
      logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
      std::lock_guard guard(lock_);
      // Recovery for this kind only logs, so the bad buffer is skipped and the stream goes on with
      // the next one.
      attemptErrorRecovery(wrapped);
      continue;
    }
    std::unique_lock guard(lock_);
    appendSamplesAndProcess(guard, samples);
  }
  // The remaining samples lack full right context, so appendSamplesAndProcess left them for this
  // final pass.
  std::unique_lock guard(lock_);
  flushRemaining(guard);
  logger_.info("Recognition task completed");
}

// Start and end are positions in the whole stream, turned into offsets in the buffer. With
// bufferStartIndex_ at 16000, the range 32000 to 64000 becomes 16000 to 48000. Returns false for
// an empty range or one that runs past the buffered samples.
bool SlidingWindowAsrManager::takeWindow(std::int64_t start, std::int64_t end, std::vector<float>& window) const {
  const std::int64_t from = std::max<std::int64_t>(start - bufferStartIndex_, 0);
  const std::int64_t to = end - bufferStartIndex_;
  if (to <= from || to > static_cast<std::int64_t>(sampleBuffer_.size())) return false;
  window.assign(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
  return true;
}

// Removes samples that no later window can reach, keeping the left context of the next chunk. With
// a left context of 160000 samples and the next centre at 192000, everything before 32000 goes.
// bufferStartIndex_ moves by the same amount, so stream positions stay valid.
void SlidingWindowAsrManager::dropConsumed() {
  const std::int64_t keepFrom = std::max<std::int64_t>(nextWindowCenterStart_ - config_.leftContextSamples(), 0);
  const std::int64_t n = keepFrom - bufferStartIndex_;
  if (n > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= n) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + n);
    bufferStartIndex_ += n;
  }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::unique_lock<std::mutex>& lock,
                                                      const std::vector<float>& samples) {
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  const auto C = config_.chunkSamples(), L = config_.leftContextSamples(), R = config_.rightContextSamples();
  for (;;) {
    const std::int64_t end = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
    const std::int64_t centre = nextWindowCenterStart_;
    // A chunk waits until its right context has arrived. With a chunk of 48000 samples and a right
    // context of 32000, the first window needs 80000 samples. One large buffer can yield several
    // windows, hence the loop.
    if (end < centre + C + R) return;
    // Early windows have less left context because the stream starts at 0. With a left context of
    // 160000, the window for centre 48000 still starts at 0, and the one for centre 192000 starts
    // at 32000.
    const std::int64_t windowStart = std::max<std::int64_t>(centre - L, 0);
    std::vector<float> window;
    if (!takeWindow(windowStart, centre + C + R, window)) return;
    processWindow(lock, std::move(window), windowStart, false);
    // The centre also advances after a window that failed to decode, so one failure does not make
    // the loop repeat the same audio.
    nextWindowCenterStart_ += C;
    dropConsumed();
  }
}

// Decodes what is left without waiting for right context. With 60000 samples and a chunk of 48000,
// it runs one window of 48000 and one of 12000.
void SlidingWindowAsrManager::flushRemaining(std::unique_lock<std::mutex>& lock) {
  const auto C = config_.chunkSamples(), L = config_.leftContextSamples();
  for (;;) {
    const std::int64_t end = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
    const std::int64_t centre = nextWindowCenterStart_;
    if (centre >= end) return;
    const std::int64_t size = std::min(end - centre, C);
    const std::int64_t windowStart = std::max<std::int64_t>(centre - L, 0);
    std::vector<float> window;
    if (!takeWindow(windowStart, centre + size, window)) return;
    // The last-chunk flag is set only for the window that reaches the end of the buffered audio.
    processWindow(lock, std::move(window), windowStart, centre + size >= end);
    nextWindowCenterStart_ += size;
    dropConsumed();
  }
}

// Turns frame numbers counted from the window's start into stream-wide ones. A window starting at
// sample 32000 adds 32000 / 1280 = 25, so frame 3 becomes 28. A start below one full frame would
// add 0, so the frames are returned as they are.
std::vector<std::int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<std::int64_t> frames,
                                                                          std::int64_t windowStartSample) {
  if (frames.empty() || windowStartSample < frameSamples) return frames;
  const std::int64_t offset = windowStartSample / frameSamples;
  for (auto& f : frames) f += offset;
  return frames;
}

// Must be entered with `lock` held and returns with it held, but gives it up during inference and
// rescoring. Anything read from members before those gaps may have changed afterwards, so the
// method works on local copies and checks generation_ before storing results.
void SlidingWindowAsrManager::processWindow(std::unique_lock<std::mutex>& lock, std::vector<float> window,
                                            std::int64_t windowStartSample, bool isLastChunk) {
  const auto start = std::chrono::steady_clock::now();
  if (!decoderState_) {
    logger_.error("Decoder state not initialized");
    return;
  }
  if (!asrManager_) return;
  // The local pointer keeps the manager alive while the lock is released, even if loadModels
  // replaces asrManager_ meanwhile.
  auto manager = asrManager_;
  const auto previous = accumulatedTokens_;
  const std::uint64_t generation = generation_;
  const auto windowSamples = static_cast<std::int64_t>(window.size());
  const bool boosting = boosting_.vocabulary && boosting_.rescorer;
  std::vector<float> cut;
  // The samples are moved away on the next line, and rescoring needs the window as it was before
  // alignment and padding.
  if (boosting) cut = window;
  auto [aligned, alignedLength] = AsrManager::frameAlignedAudio(std::move(window), previous.empty());
  if (static_cast<std::int64_t>(aligned.size()) < modelInputSamples) aligned.resize(modelInputSamples, 0.0f);
  // The carried state changes only when the window succeeds.
  TdtDecoderState working = decoderState_->deepCopy();

  // At most ⌈aligned length ÷ 1280⌉ frames, and never more than the encoder gives.
  std::optional<std::int64_t> audioFrames;
  // Adding 1279 before dividing rounds up: 80000 aligned samples give 63 frames, not 62. The
  // padding is not counted.
  if (encoderFrames_) audioFrames = std::min((alignedLength + frameSamples - 1) / frameSamples, *encoderFrames_);

  AsrManager::WindowResult decoded;
  // With the lock free, callers can read transcripts, reset or cancel while the model runs.
  lock.unlock();
  try {
    decoded = manager->executeMLInferenceWithTimings(aligned, alignedLength, audioFrames, working, 0, isLastChunk, 0,
                                                     std::nullopt);
  } catch (const tasks::CancellationError&) {
    // Every exit takes the lock back first, because the calling loop goes on to use the guarded
    // sample buffer.
    lock.lock();
    return;
  } catch (const std::exception& error) {
    lock.lock();
    if (tasks::isCancelled()) return;
    const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error.what());
    logger_.error(std::string("Model processing error: ") + wrapped.what());
    // For this error kind recovery installs a fresh decoder state, so the next window does not
    // continue from the old one.
    attemptErrorRecovery(wrapped);
    return;
  }
  lock.lock();
  // A reset while the window was decoded started over: the window belongs to the old stream.
  if (generation != generation_) return;
  if (tasks::isCancelled()) return;

  auto tokens = decoded.hypothesis.ySequence;
  auto frames = decoded.hypothesis.timestamps;
  auto confidences = decoded.hypothesis.tokenConfidences;
  if (!previous.empty() && !tokens.empty()) {
    // Neighbouring windows share context audio, so a window can repeat tokens already accumulated.
    // The repeats are removed from the front.
    auto deduplicated = manager->removeDuplicateTokenSequence(previous, tokens, overlapLimit);
    const auto removed = std::min<std::int64_t>(deduplicated.removedCount, static_cast<std::int64_t>(frames.size()));
    // Timestamps and confidences lose as many leading entries as the tokens did, to stay in step
    // with them. The count is limited to each list's size, so a shorter list cannot be overrun.
    if (removed >= 1) {
      frames.erase(frames.begin(), frames.begin() + removed);
      confidences.erase(confidences.begin(), confidences.begin() + std::min<std::int64_t>(removed, static_cast<std::int64_t>(confidences.size())));
    }
    tokens = std::move(deduplicated.deduped);
  }
  // From here the window counts as decoded, and its state becomes the starting point of the next
  // one.
  decoderState_ = std::move(working);
  frames = applyGlobalFrameOffset(std::move(frames), windowStartSample);
  const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::string text = manager->convertTokensToText(tokens);
  auto timings = manager->createTokenTimings(tokens, frames, confidences, {});
  const float confidence =
      manager->calculateConfidence(static_cast<std::int64_t>(tokens.size()), isBlank(text), confidences);
  ASRResult result(text, confidence, double(windowSamples) / double(manager->config().sampleRate()), processingTime,
                   timings);

  // Counts samples already dropped as well as those still buffered: 32000 dropped and 208000
  // buffered make 15 seconds.
  const double received = double(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) / 16000.0;
  // Both tests must pass: a confident result early in the stream stays unconfirmed until enough
  // audio has been received.
  const bool shouldConfirm =
      double(confidence) >= config_.confirmationThreshold && config_.minContextForConfirmation <= received;
  if (shouldConfirm && boosting_.vocabulary && boosting_.rescorer && asrManager_) {
    // The copied pointers keep these objects alive if configureVocabularyBoosting replaces them
    // while the lock is released.
    const auto current = boosting_;
    lock.unlock();
    auto output = applyVocabularyRescoring(current, text, timings, cut, double(windowStartSample) / 16000.0);
    lock.lock();
    // The lock was released a second time, so a reset may have happened since the first check.
    if (generation != generation_) return;
    if (output) {
      // `detected` collects every replacement that names a word, `applied` only those marked for
      // use. Empty lists are passed on as no value.
      std::vector<std::string> detected, applied;
      for (const auto& r : output->replacements) {
        if (!r.replacementWord) continue;
        detected.push_back(*r.replacementWord);
        if (r.shouldReplace) applied.push_back(*r.replacementWord);
      }
      using Terms = std::optional<std::vector<std::string>>;
      result = result.withRescoring(output->text, detected.empty() ? Terms{} : Terms{detected},
                                    applied.empty() ? Terms{} : Terms{applied});
    }
  }

  // These are the tokens before rescoring; the corrected wording lives only in the result text,
  // which windowTexts_ keeps for finish().
  accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
  processedChunks_ += 1;
  logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + text + "', time: " + fixed(processingTime, 3) + "s)");

  windowTexts_.push_back(result.text());
  updateTranscriptionState(result, shouldConfirm, received);

  if (auto stream = updates_.lock()) {
    stream->push({result.text(), shouldConfirm, confidence, std::chrono::system_clock::now(), tokens,
                  result.tokenTimings().value_or(std::vector<TokenTiming>{})});
  }
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          const std::optional<VocabularyRescorer::Config>& config,
                                                          const std::optional<std::filesystem::path>& ctcModelDirectory) {
  std::unique_lock guard(lock_);
  boosting_.vocabulary = std::make_shared<const CustomVocabularyContext>(vocabulary);
  // The blank id is the vocabulary's size, one past its last index, or 0 when the models carry no
  // vocabulary.
  const auto blankId = ctcModels.vocabulary ? static_cast<std::int64_t>(ctcModels.vocabulary->size()) : 0;
  auto spotter = std::make_shared<const CtcKeywordSpotter>(ctcModels, blankId);
  boosting_.spotter = spotter;
  const auto terms = static_cast<std::int64_t>(vocabulary.terms.size());
  // The rescorer settings depend on the number of terms and are used later by
  // applyVocabularyRescoring.
  boosting_.size = ContextBiasingConstants::rescorerConfig(terms);
  const auto folder = ctcModelDirectory ? *ctcModelDirectory : CtcModels::defaultCacheDirectory(ctcModels.variant);
  boosting_.rescorer = std::make_shared<const VocabularyRescorer>(VocabularyRescorer::create(
      *spotter, vocabulary, config ? *config : VocabularyRescorer::Config::defaultConfig(), folder));
  logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms (isLargeVocab: " +
               (terms > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

// Returns no value when there is nothing to change or the spotter fails, and the caller then keeps
// the recognized text. Runs without lock_, so it works on the copies it is given rather than on
// boosting_.
std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const Boosting& boosting, const std::string& text, std::vector<TokenTiming> tokenTimings,
    const std::vector<float>& windowSamples, double windowStartSeconds) const {
  if (!boosting.spotter || !boosting.rescorer || !boosting.vocabulary || tokenTimings.empty()) return std::nullopt;
  CtcKeywordSpotter::SpotKeywordsResult spot;
  try {
    spot = boosting.spotter->spotKeywordsWithLogProbs(windowSamples, *boosting.vocabulary, std::nullopt);
  } catch (const std::exception& error) {
    // A spotter failure is only logged, because the window already has a usable transcription.
    logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
    return std::nullopt;
  }
  if (spot.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }
  // The token times are stream-wide, the log-probabilities start at the window: put the
  // tokens on the window's time line before matching them.
  for (auto& timing : tokenTimings) {
    // For a window starting at 2.0 s, a token at 3.5 s in the stream lies at 1.5 s in the window.
    // tokenTimings is a copy, so the caller's stream-wide times are unchanged.
    timing.startTime -= windowStartSeconds;
    timing.endTime -= windowStartSeconds;
  }
  const auto size = boosting.size.value_or(ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f});
  // The higher of the two similarity minimums applies, so the vocabulary can raise the threshold
  // but not lower it.
  auto output = boosting.rescorer->ctcTokenRescore(text, tokenTimings, spot.logProbs, spot.frameDuration, size.cbw, 0.5,
                                                   std::max(boosting.vocabulary->minSimilarity, size.minSimilarity));
  if (!output.wasModified) return std::nullopt;
  logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
               " replacement(s) in streaming chunk");
  for (const auto& r : output.replacements)
    if (r.shouldReplace)
      logger_.debug("  '" + r.originalWord + "' \xE2\x86\x92 '" + r.replacementWord.value_or("") + "'");
  return output;
}

// Confirmation promotes the previous window's text, not the new one. After "one" and then "two",
// both confirmed, the confirmed transcript is "one" and the volatile one is "two". An unconfirmed
// window simply replaces the volatile text.
void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm, double received) {
  if (shouldConfirm) {
    if (!volatileTranscript_.empty())
      confirmedTranscript_ =
          confirmedTranscript_.empty() ? volatileTranscript_ : confirmedTranscript_ + " " + volatileTranscript_;
    volatileTranscript_ = result.text();
    logger_.debug("CONFIRMED (" + shortest(result.confidence()) + ", " + fixed(received, 1) +
                  "s context): promoted to confirmed; new volatile '" + result.text() + "'");
  } else {
    volatileTranscript_ = result.text();
    // Lack of context is reported first, even when confidence was low as well.
    const std::string reason = received < config_.minContextForConfirmation
                                   ? "insufficient context (" + fixed(received, 1) + "s)"
                                   : std::string("low confidence");
    logger_.debug("VOLATILE (" + shortest(result.confidence()) + "): " + reason + " - updated volatile '" +
                  result.text() + "'");
  }
}

// Called with lock_ held, since it may replace decoderState_. Only model errors and exceptions of
// an unknown type reset the decoder; the other kinds are just logged.
void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception& error) {
  logger_.warning(std::string("Attempting error recovery for: ") + error.what());
  if (const auto* known = dynamic_cast<const SlidingWindowAsrError*>(&error)) {
    using Kind = SlidingWindowAsrError::Kind;
    switch (known->kind()) {
      case Kind::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); return;
      case Kind::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); return;
      case Kind::audioConversionFailed: logger_.info("Recovering from audio conversion error"); return;
      case Kind::modelProcessingFailed:
        logger_.info("Recovering from model processing error - resetting decoder state");
        resetDecoderForRecovery();
        return;
      case Kind::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); return;
      case Kind::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); return;
      case Kind::bufferOverflow: logger_.info("Buffer overflow handled automatically"); return;
    }
  }
  resetDecoderForRecovery();
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
  if (!asrManager_) return;
  decoderState_ = newDecoderState();
  logger_.info("Successfully reset decoder state during error recovery");
}

// Joins with a space only when both parts have text, so no stray space appears at either end.
std::string SlidingWindowAsrManager::joinTranscripts() const {
  if (confirmedTranscript_.empty()) return volatileTranscript_;
  if (volatileTranscript_.empty()) return confirmedTranscript_;
  return confirmedTranscript_ + " " + volatileTranscript_;
}

std::string SlidingWindowAsrManager::finish() {
  logger_.info("Finishing sliding-window ASR...");
  {
    std::lock_guard guard(inputMutex_);
    // Set under the mutex so that the recognizer cannot test its wait condition and then miss the
    // notification.
    inputFinished_ = true;
  }
  inputReady_.notify_all();
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    // Moving the thread out leaves the member empty, so a later cleanup() or the destructor does
    // not join it again.
    thread = std::move(recognizerThread_);
  }
  // Joined without holding lock_, because the recognizer needs that lock to process its last
  // windows; holding it here would deadlock.
  if (thread.joinable()) thread.join();
  std::lock_guard guard(lock_);
  std::string text;
  if (boosting_.vocabulary && boosting_.rescorer) {
    // Every window's last text: a window followed by an unconfirmed one never reaches the
    // confirmed transcript, and the raw tokens would lose the corrections.
    for (const auto& windowText : windowTexts_)
      if (!windowText.empty()) text += (text.empty() ? "" : " ") + windowText;
  } else {
    // Converting all tokens at once includes windows that were never confirmed. The transcripts
    // serve only when there are no tokens or no manager.
    text = !accumulatedTokens_.empty() && asrManager_ ? asrManager_->convertTokensToText(accumulatedTokens_)
                                                      : joinTranscripts();
  }
  logger_.info("Final transcription: " + std::to_string(text.size()) + " characters");
  return text;
}

// Clears the recognized text, samples and decoder state but not the input queue: buffers still
// waiting there are processed afterwards. The models and the recognizer thread stay in place.
void SlidingWindowAsrManager::reset() {
  std::lock_guard guard(lock_);
  volatileTranscript_.clear();
  confirmedTranscript_.clear();
  processedChunks_ = 0;
  sampleBuffer_.clear();
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
  if (asrManager_) decoderState_ = newDecoderState();
  accumulatedTokens_.clear();
  windowTexts_.clear();
  // A window being decoded at this moment sees the changed number when it takes the lock again and
  // discards its result.
  generation_ += 1;
  logger_.info(std::string("SlidingWindowAsrManager reset for source: ") + sourceName(audioSource_));
}

// Wakes a waiting recognizer and trips the token, but does not join the thread; cleanup() and the
// destructor do that.
void SlidingWindowAsrManager::cancel() {
  {
    std::lock_guard guard(inputMutex_);
    inputFinished_ = true;
  }
  inputReady_.notify_all();
  // The token is tripped before lock_ is taken, so a recognizer holding the lock can already
  // notice the cancellation.
  cancellation_.cancel();
  std::lock_guard guard(lock_);
  if (auto stream = updates_.lock()) stream->finish();
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  cancel();
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    thread = std::move(recognizerThread_);
  }
  // The recognizer must have ended before the manager's resources are released, since a window
  // could still be using them.
  if (thread.joinable()) thread.join();
  std::lock_guard guard(lock_);
  if (asrManager_) asrManager_->cleanup();
  asrManager_.reset();
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// Returns a copy made under the lock, because the recognizer thread may rewrite the string at any
// time.
std::string SlidingWindowAsrManager::volatileTranscript() const {
  std::lock_guard guard(lock_);
  return volatileTranscript_;
}
std::string SlidingWindowAsrManager::confirmedTranscript() const {
  std::lock_guard guard(lock_);
  return confirmedTranscript_;
}
AudioSource SlidingWindowAsrManager::source() const {
  std::lock_guard guard(lock_);
  return audioSource_;
}

}  // namespace kelmora
