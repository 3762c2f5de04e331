/*
 * Runs speech recognition: takes samples, a file or a buffer, feeds audio to the models and turns
 * the decoded tokens into text, timings and a confidence. Audio that fits one model window is
 * padded and decoded directly; longer audio goes through ChunkProcessor, which is handed this
 * manager. Files estimated to be large are read from disk instead of memory. The model pointers
 * are shared state under lock_, and each window works on a snapshot of them. Models must be loaded
 * before transcribing, or the calls throw notInitialized.
 */
#include "speech/recognition/AsrManager.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/tasks/Cancellation.h"
#include "speech/infrastructure/ASRConstants.h"
#include "speech/infrastructure/AudioFile.h"
#include "speech/infrastructure/AudioSourceFactory.h"
#include "speech/infrastructure/MLArrayCache.h"
#include "speech/recognition/ASRError.h"
#include "speech/recognition/ChunkProcessor.h"
#include "speech/recognition/SequenceMatcher.h"
#include "speech/recognition/TdtDecoderV3.h"

namespace kelmora {

namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Clock is the steady clock, so a change of system time during a run cannot distort the result.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An absent feature and one that holds no array give the same error, so callers get a non-null
// array or an exception.
std::shared_ptr<MLMultiArray> extractFeatureValue(const coreml::MLFeatureProvider& from, const std::string& key,
                                                  const std::string& errorMessage) {
  auto value = from.featureValue(key);
  if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(errorMessage);
  return value->multiArrayValue();
}

// The set already iterates in order; this only adds the separators, so "b" and "a" give "a, b".
std::string joinSorted(const std::set<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// An empty string counts as blank too, since the search then finds nothing.
bool isBlankText(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

}  // namespace

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : config_(std::move(config)), audioConverter_(std::nullopt, false) {
  // No lock is taken, because no other thread can know the object yet. The members are copied out
  // first, since the last step moves the optional away.
  if (models) {
    preprocessorModel_ = models->preprocessor;
    encoderModel_ = models->encoder;
    decoderModel_ = models->decoder;
    jointModel_ = models->joint;
    if (models->vocabulary) vocabulary_ = models->vocabulary;
    asrModels_ = std::move(models);
  }
  // The pool is prewarmed (and, in reset() and cleanup(), emptied) on the calling thread: a
  // background job could still be touching the process-wide pool while the process exits.
  try {
    // The first shape is the one a padded single window asks for in
    // executeMLInferenceWithTimings(), so that request can be met from the pool.
    sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::float32},
                                  {{1}, MLMultiArrayDataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::float32}});
  } catch (const std::exception&) {
    // Prewarming only saves allocations later; a failure here changes nothing else.
  }
  progressEmitter_->ensureSession();
}

void AsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading AsrManager with provided models");
  {
    // Everything is replaced under one lock, so snapshot() cannot return models of one set with
    // the vocabulary of another. A null vocabulary becomes an empty map: the previous set's words
    // must not linger, and the lookups dereference the pointer unchecked.
    std::lock_guard guard(lock_);
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = models.vocabulary ? models.vocabulary : std::make_shared<const Vocabulary>();
  }
  logger_.info("AsrManager loaded successfully with provided models");
}

bool AsrManager::isAvailable() const {
  std::lock_guard guard(lock_);
  if (!decoderModel_ || !jointModel_ || !preprocessorModel_) return false;
  // A version with a fused encoder has no separate encoder to wait for. The test for an empty
  // asrModels_ has to come first, as the version is read through it.
  if (!asrModels_ || AsrModelVersionInfo::hasFusedEncoder(asrModels_->version)) return true;
  return encoderModel_ != nullptr;
}

std::int64_t AsrManager::decoderLayerCount() const {
  std::lock_guard guard(lock_);
  // Without loaded models the answer is 2.
  return asrModels_ ? AsrModelVersionInfo::decoderLayers(asrModels_->version) : 2;
}

std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard guard(lock_);
  return asrModels_;
}

// Returns null when no models are loaded. The clone gets the same models and configuration but has
// its own lock, and it points at the same stage timings, so the time spent by workers adds up in
// one place.
std::shared_ptr<AsrManager> AsrManager::makeWorkerClone() const {
  auto models = asrModels();
  if (!models) return nullptr;
  auto clone = std::make_shared<AsrManager>(config_, std::move(models));
  clone->stageTimings_ = stageTimings_;
  return clone;
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() { return progressEmitter_->ensureSession(); }

// Copies the pointers under the lock. The caller's copies keep the models alive, so a window
// already running can finish even if cleanup() or loadModels() is called meanwhile.
AsrManager::Snapshot AsrManager::snapshot() const {
  std::lock_guard guard(lock_);
  return {preprocessorModel_, encoderModel_, decoderModel_, jointModel_, asrModels_, vocabulary_};
}

// Empties the pool only; the loaded models stay usable. The pool belongs to the whole process, so
// other managers lose their pooled arrays as well.
void AsrManager::reset() { sharedMLArrayCache().clear(); }

// The vocabulary is left in place, so convertTokensToText() and createTokenTimings() still find
// words afterwards, while new transcriptions fail with notInitialized until models are loaded
// again. The pool is cleared after lock_ has been released.
void AsrManager::cleanup() {
  {
    std::lock_guard guard(lock_);
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
  }
  sharedMLArrayCache().clear();
  logger_.info("AsrManager resources cleaned up");
}

// --- Entries ---

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 const std::optional<Language>& language) {
  // Only audio that will be split into chunks drives a progress session; a single window neither
  // finishes nor fails one.
  const bool long_ = static_cast<std::int64_t>(samples.size()) > ASRConstants::maxModelSamples;
  if (long_) progressEmitter_->ensureSession();
  try {
    auto result = transcribeWithState(samples, decoderState, language);
    if (long_) progressEmitter_->finishSession();
    return result;
  } catch (...) {
    // Whatever was thrown goes to the progress stream as well as to the caller, so a listener is
    // not left waiting on a session without an end.
    if (long_) progressEmitter_->failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          const std::optional<Language>& language) {
  // Availability is checked before length, so a short clip on an unloaded manager reports
  // notInitialized, not invalidAudioData.
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate())) throw ASRError::invalidAudioData();
  const auto start = Clock::now();
  // Audio of exactly maxModelSamples still takes the single window. The chunked path is not given
  // decoderState, so the caller's state stays untouched there.
  if (n > ASRConstants::maxModelSamples)
    return chunked(std::make_shared<ArrayAudioSampleSource>(samples), n, start, language);

  // Alignment must come before the padding: validLength counts whole frames of real audio, while
  // resize() then fills the window with silence up to the model's length. A clip of 2.5 frames
  // gets a validLength of 3 frames, however long the window is.
  auto [window, validLength] = frameAlignedAudio(samples, true);
  window.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
  auto inference = executeMLInferenceWithTimings(window, validLength, std::nullopt, decoderState, 0, true, 0, language);
  // Passes n, not validLength, so the reported duration excludes the padding.
  return singleWindowResult(inference.hypothesis, start, n);
}

ASRResult AsrManager::chunked(std::shared_ptr<const AudioSampleSource> source, std::int64_t count,
                              Clock::time_point start, const std::optional<Language>& language) {
  ChunkProcessor chunker(std::move(source), count, 2.0, 1280);
  // The callback holds only a weak reference, so it does not prolong the emitter's life, and a
  // report arriving after the emitter is gone is dropped.
  std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
  auto onProgress = [emitter](double fraction) {
    if (auto e = emitter.lock()) e->report(fraction);
  };
  return chunker.process(*this, start, onProgress, language);
}

// Chooses between disk and memory from the file's header values, before any resampling. The length
// is scaled to the configured rate: 1323000 frames at 44100 Hz become 480000 samples at 16000 Hz.
// The comparison is strict, so with the default threshold that file is still loaded into memory.
ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 const std::optional<Language>& language) {
  if (config_.streamingEnabled()) {
    AudioFile audio(file);
    const double rate = audio.processingFormat().sampleRate;
    // A zero, negative, infinite or NaN rate would make the estimate meaningless, so such a file
    // falls through to the in-memory path.
    if (rate > 0 && std::isfinite(rate)) {
      const double estimate =
          std::ceil(static_cast<double>(audio.length()) * static_cast<double>(config_.sampleRate()) / rate);
      if (estimate > static_cast<double>(config_.streamingThreshold()))
        return transcribeDiskBacked(file, decoderState, language);
    }
  }
  auto samples = audioConverter_.resampleAudioFile(file);
  return transcribe(samples, decoderState, language);
}

ASRResult AsrManager::transcribe(const AudioPcmBuffer& buffer, TdtDecoderState& decoderState,
                                 const std::optional<Language>& language) {
  auto samples = audioConverter_.resampleBuffer(buffer);
  return transcribe(samples, decoderState, language);
}

// The decoder state parameter is unnamed because the chunked path does not use it.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&,
                                           const std::optional<Language>& language) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto start = Clock::now();
  AudioSourceFactory factory;
  auto made = factory.makeDiskBackedSource(file, static_cast<int>(config_.sampleRate()));
  auto source = std::make_shared<DiskBackedAudioSampleSource>(made.source);
  // From here on the real converted count is used, not the caller's estimate.
  const std::int64_t n = source->sampleCount();
  if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate())) {
    // This exit lies outside the try block below, so it has to release the source itself.
    source->cleanup();
    throw ASRError::invalidAudioData();
  }
  const bool long_ = n > ASRConstants::maxModelSamples;
  if (long_) progressEmitter_->ensureSession();
  try {
    // Even audio that would fit one window goes through the chunker here, which can happen when
    // the streaming threshold is set low. In that case no progress session is finished or failed.
    auto result = chunked(source, n, start, language);
    source->cleanup();
    if (long_) progressEmitter_->finishSession();
    return result;
  } catch (...) {
    source->cleanup();
    if (long_) progressEmitter_->failSession(std::current_exception());
    throw;
  }
}

// --- One window ---

std::pair<std::vector<float>, std::int64_t> AsrManager::frameAlignedAudio(std::vector<float> samples,
                                                                          bool allowAlignment) {
  // Rounds the length up to a whole encoder frame and fills the gap with zeros: 2.5 frames of
  // samples become 3. The second value returned is the length to report to the model.
  const auto n = static_cast<std::int64_t>(samples.size());
  const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
  const std::int64_t frames = (n + frame - 1) / frame;
  const std::int64_t maxFrames = ASRConstants::maxModelSamples / frame;  // 187
  // Audio already on a frame boundary, including empty audio, is returned unchanged. So is audio
  // that would round up past the last whole frame the window can hold, since growing it could
  // exceed the window.
  if (!allowAlignment || n % frame == 0 || frames > maxFrames) return {std::move(samples), n};
  samples.resize(static_cast<std::size_t>(frames * frame), 0.0f);
  return {std::move(samples), frames * frame};
}

std::shared_ptr<MLMultiArray> AsrManager::createScalarArray(std::int64_t value, const std::vector<std::int64_t>& shape,
                                                            MLMultiArrayDataType dataType) {
  auto array = std::make_shared<MLMultiArray>(shape, dataType);
  // Only element 0 is written, so the shape should describe a single element.
  array->setValue(static_cast<double>(value), 0);
  return array;
}

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::prepareEncoderInput(
    const coreml::MLModel& encoder, const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorOutput,
    const coreml::MLFeatureProvider& originalInput) {
  // When the preprocessor already supplies every declared input, its output is passed on as it is.
  // Otherwise a new set is built in which the preprocessor's value wins and the original input,
  // such as audio_length, only fills gaps.
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  bool allPresent = true;
  for (const auto& [name, _] : inputs)
    if (!preprocessorOutput->featureValue(name)) allPresent = false;
  if (allPresent) return preprocessorOutput;
  std::map<std::string, coreml::MLFeatureValue> values;
  for (const auto& [name, _] : inputs) {
    if (auto v = preprocessorOutput->featureValue(name)) {
      values[name] = *v;
    } else if (auto fallback = originalInput.featureValue(name)) {
      values[name] = *fallback;
    } else {
      // Stops at the first input found in neither place; both name lists are in the message so the
      // mismatch can be seen at once.
      throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                       joinSorted(preprocessorOutput->featureNames()) +
                                       ", fallback inputs: " + joinSorted(originalInput.featureNames()));
    }
  }
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(values));
}

AsrManager::WindowResult AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& samples, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
    bool isLastChunk, std::int64_t globalFrameOffset, const std::optional<Language>& language) {
  // Runs one window through the preprocessor, the encoder if there is a separate one, and the
  // decoder. originalLength is the valid part of the samples; without it the whole vector counts
  // as audio. The chunk arguments go straight to the decoder.
  const auto n = static_cast<std::int64_t>(samples.size());
  auto audio = sharedMLArrayCache().getArray({1, n}, MLMultiArrayDataType::float32);
  // The array is borrowed from the shared pool and must go back on success and on failure alike.
  // After that another window may receive it, so it must not be touched again.
  auto giveBack = [&] { sharedMLArrayCache().returnArray(audio); };
  try {
    audio->copyFrom(samples.data());
    auto length = createScalarArray(originalLength.value_or(n), {1}, MLMultiArrayDataType::int32);
    coreml::MLDictionaryFeatureProvider input(
        {{"audio_signal", coreml::MLFeatureValue(audio)}, {"audio_length", coreml::MLFeatureValue(length)}});

    // One snapshot serves the whole window, so models swapped by another thread midway cannot be
    // mixed into it.
    const Snapshot s = snapshot();
    if (!s.preprocessor) throw ASRError::notInitialized();
    tasks::checkCancellation();
    auto stageStart = Clock::now();
    // frameSource is whichever output carries the encoder frames. With a fused model that is the
    // preprocessor's own output; otherwise the encoder's output replaces it below.
    std::shared_ptr<coreml::MLFeatureProvider> frameSource = s.preprocessor->prediction(input, predictionOptions_);
    stageTimings_->add(stageTimings_->preprocessor, secondsSince(stageStart));
    if (s.encoder) {
      auto encoderInput = prepareEncoderInput(*s.encoder, frameSource, input);
      // Cancellation is checked again here, so a request made during preprocessing is noticed
      // before the encoder starts.
      tasks::checkCancellation();
      stageStart = Clock::now();
      frameSource = s.encoder->prediction(*encoderInput, predictionOptions_);
      stageTimings_->add(stageTimings_->encoder, secondsSince(stageStart));
    }
    auto encoderOutput = extractFeatureValue(*frameSource, "encoder", "Invalid encoder output");
    auto encoderLength = extractFeatureValue(*frameSource, "encoder_length", "Invalid encoder output length");
    const auto encoderSequenceLength = static_cast<std::int64_t>(encoderLength->valueAt(0));
    // The frame count comes from the valid length, not from the padded size, so trailing silence
    // does not count as audio. A caller's explicit count takes precedence.
    const std::int64_t audioFrames =
        actualAudioFrames ? *actualAudioFrames : ASRConstants::calculateEncoderFrames(originalLength.value_or(n));
    if (!s.models || !s.decoder || !s.joint) throw ASRError::notInitialized();

    // The configuration adapted to the loaded version's blank id and encoder width.
    const AsrModelVersion version = s.models->version;
    // Works on a copy; config_ keeps the values it was constructed with.
    TdtConfig tdt = config_.tdtConfig();
    tdt.blankId = AsrModelVersionInfo::blankId(version);
    const ASRConfig adapted(config_.sampleRate(), tdt, AsrModelVersionInfo::encoderHiddenSize(version),
                            config_.parallelChunkConcurrency(), config_.streamingEnabled(),
                            config_.streamingThreshold());

    stageStart = Clock::now();
    TdtHypothesis hypothesis;
    switch (version) {
      case AsrModelVersion::v3: {
        TdtDecoderV3 decoder(adapted);
        // This is the only case that passes the language and the vocabulary on; the others give
        // the decoder neither.
        hypothesis = decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, audioFrames, *s.decoder, *s.joint,
                                               decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                               language, s.vocabulary.get());
        break;
      }
      case AsrModelVersion::tdtJa: {
        if (language)
          logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
                        "Japanese output is always kept.");
        TdtDecoderV3 decoder(adapted);
        hypothesis = decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, audioFrames, *s.decoder, *s.joint,
                                               decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                               std::nullopt, nullptr);
        break;
      }
      case AsrModelVersion::v2:
      case AsrModelVersion::tdtCtc110m: {
        if (language)
          logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                        AsrModelVersionInfo::caseName(version) + ".");
        // TdtDecoderV2 serves only to derive the configuration; the decoding itself is done by
        // TdtDecoderV3.
        TdtDecoderV3 decoder(TdtDecoderV2(adapted).config());
        hypothesis = decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, audioFrames, *s.decoder, *s.joint,
                                               decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                               std::nullopt, nullptr);
        break;
      }
      case AsrModelVersion::ctcZhCn:
        // Thrown inside the try block, so the pooled array is still returned.
        throw ASRError::processingFailed(
            "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
    }
    // Reached only after a successful decode, so failed windows add no decoder time.
    stageTimings_->add(stageTimings_->decoder, secondsSince(stageStart));
    giveBack();
    return {std::move(hypothesis), encoderSequenceLength};
  } catch (...) {
    giveBack();
    throw;
  }
}

// --- Results ---

std::string AsrManager::normalizedTimingToken(std::string token) {
  static const std::string mark = "\xE2\x96\x81";
  // The mark is three bytes and its replacement one, so the search can resume right behind the new
  // space at position at + 1.
  for (auto at = token.find(mark); at != std::string::npos; at = token.find(mark, at + 1)) token.replace(at, mark.size(), " ");
  return token;
}

// Joins the pieces before replacing marks and trimming, since a word may span several tokens:
// pieces for mark+"hel", "lo" and mark+"there" give "hello there". Ids that are unknown or have
// empty text are skipped.
std::string AsrManager::convertTokensToText(const std::vector<std::int64_t>& tokens) const {
  if (tokens.empty()) return "";
  const auto vocabulary = snapshot().vocabulary;
  std::string joined;
  for (auto id : tokens) {
    auto it = vocabulary->find(id);
    if (it != vocabulary->end() && !it->second.empty()) joined += it->second;
  }
  joined = normalizedTimingToken(std::move(joined));
  const auto first = joined.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = joined.find_last_not_of(" \t");
  return joined.substr(first, last - first + 1);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<std::int64_t>& tokens,
                                                        const std::vector<std::int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<std::int64_t>& tokenDurations) const {
  // The lists are matched by index, so unequal sizes yield no timings at all instead of wrongly
  // paired ones.
  if (tokens.empty() || timestamps.size() != tokens.size() || confidences.size() != tokens.size()) return {};
  const bool haveDurations = !tokenDurations.empty();
  struct Entry {
    std::int64_t token, frame;
    float confidence;
    std::int64_t duration;
  };
  std::vector<Entry> entries;
  // A shorter duration list cuts the result: 5 tokens with 3 durations give 3 timings.
  const std::size_t count = haveDurations ? std::min(tokens.size(), tokenDurations.size()) : tokens.size();
  for (std::size_t i = 0; i < count; ++i)
    entries.push_back({tokens[i], timestamps[i], confidences[i], haveDurations ? tokenDurations[i] : 0});
  // The sort must be stable, so that tokens sharing a frame keep the order in which they were
  // decoded.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

  const auto vocabulary = snapshot().vocabulary;
  const double frameSeconds = ASRConstants::secondsPerEncoderFrame;
  std::vector<TokenTiming> timings;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const double start = static_cast<double>(e.frame) * frameSeconds;
    double end;
    // A token at frame 10 with duration 3 ends at frame 13. Without a duration it lasts until the
    // next token starts, but at least one frame: followed by a token at frame 14 it ends at 14,
    // and as the last token it ends at 11.
    if (haveDurations && e.duration > 0) {
      end = start + std::max(static_cast<double>(e.duration) * frameSeconds, frameSeconds);
    } else {
      end = start + frameSeconds;
      if (i + 1 < entries.size()) end = std::max(end, static_cast<double>(entries[i + 1].frame) * frameSeconds);
    }
    end = std::max(end, start + 0.001);
    auto it = vocabulary->find(e.token);
    // Unlike convertTokensToText(), an unknown id is kept here under a made-up name, so the
    // timings can hold entries that the text lacks.
    std::string text = it != vocabulary->end() ? it->second : "token_" + std::to_string(e.token);
    timings.push_back({normalizedTimingToken(std::move(text)), e.token, start, end, e.confidence});
  }
  return timings;
}

// The result is the mean of the token confidences, clamped to the allowed range; 0.9 and 0.7 give
// 0.8 before clamping. Blank text gets the minimum whatever the tokens say, and a count mismatch
// gives a neutral 0.5 with a warning.
float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return ASRConstants::minConfidence;
  if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
    logger_.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  float sum = 0;
  for (float c : tokenConfidences) sum += c;
  return std::clamp(sum / static_cast<float>(tokenConfidences.size()), ASRConstants::minConfidence,
                    ASRConstants::maxConfidence);
}

// Drops from the start of current what repeats the end of previous, and returns the rest with the
// number of tokens removed. Everything removed is at the front, so the caller can cut parallel
// lists by the same count.
AsrManager::Deduplicated AsrManager::removeDuplicateTokenSequence(const std::vector<std::int64_t>& previous,
                                                                  const std::vector<std::int64_t>& current,
                                                                  std::int64_t maxOverlap) const {
  std::vector<std::int64_t> rest = current;
  std::int64_t removed = 0;
  const auto& punctuation = ASRConstants::punctuationTokens();
  // A punctuation token repeated across the boundary is dropped first, and the searches below then
  // run on what remains.
  if (!previous.empty() && !rest.empty() && previous.back() == rest.front() &&
      std::find(punctuation.begin(), punctuation.end(), rest.front()) != punctuation.end()) {
    rest.erase(rest.begin());
    removed = 1;
  }
  auto equal = [](std::int64_t a, std::int64_t b) { return a == b; };
  // The exact overlap is tried first. If previous ends in 5 6 7 and current starts with 6 7 8, the
  // match has length 2 and 8 is what remains.
  if (auto m = SequenceMatcher::findSuffixPrefixMatch(previous, rest, maxOverlap, equal)) {
    logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(m->length));
    return {{rest.begin() + m->length, rest.end()}, m->length + removed};
  }
  const std::int64_t boundary = config_.tdtConfig().boundarySearchFrames;
  // The search length is limited to 15 tokens, or to all of previous if that is shorter: 8 tokens
  // give 8, 40 give 15.
  const std::int64_t maxSearch = std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), 15);
  if (auto m = SequenceMatcher::findBoundedSubstringMatch(previous, rest, maxSearch, boundary, equal)) {
    logger_.debug("Found duplicate sequence length=" + std::to_string(m->length) + " at currStart=" +
                  std::to_string(m->rightStartIndex) + " (boundarySearch=" + std::to_string(boundary) + ")");
    // Tokens ahead of the match are dropped along with it. A match of length 3 at index 2 removes
    // the first 5 tokens, or 6 in total if a punctuation token went before.
    const std::int64_t drop = m->rightStartIndex + m->length;
    return {{rest.begin() + drop, rest.end()}, drop + removed};
  }
  return {rest, removed};
}

ASRResult AsrManager::singleWindowResult(const TdtHypothesis& hypothesis, Clock::time_point start,
                                         std::int64_t sampleCount) const {
  // Taken before the text and timings are built, so that work is not part of the reported time.
  const double processingTime = secondsSince(start);
  std::string text = convertTokensToText(hypothesis.ySequence);
  auto timings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                    hypothesis.tokenDurations);
  // Blank text counts as empty even when tokens were decoded. This has to run before text is moved
  // into the result.
  const float confidence = calculateConfidence(static_cast<std::int64_t>(hypothesis.ySequence.size()),
                                               isBlankText(text), hypothesis.tokenConfidences);
  const double duration = static_cast<double>(sampleCount) / static_cast<double>(config_.sampleRate());
  // The timings are set even when the list is empty, so a single-window result has present but
  // possibly empty timings.
  return ASRResult(std::move(text), confidence, duration, processingTime, std::move(timings));
}

}  // namespace kelmora
