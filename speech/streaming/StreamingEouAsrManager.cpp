/*
 * Turns a stream of audio into text window by window and signals once when speech has ended. Audio
 * collects in audioBuffer_; the chunk loop hands fixed windows to processChunkAndDecode, which
 * carries encoder caches and decoder state from one window to the next and extends
 * accumulatedTokenIds_. Text is decoded afresh from that list whenever a callback or caller needs
 * it. Methods that touch this shared state take lock_, while the private helpers expect it to be
 * held already, because one thread cannot lock a std::mutex twice. Models must be loaded before
 * the first window, and a reset belongs between utterances.
 */
#include "speech/streaming/StreamingEouAsrManager.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/coreml/MLFeatureProvider.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/ModelNames.h"
#include "speech/recognition/ASRError.h"
#include "speech/streaming/EncoderCacheManager.h"
#include "speech/streaming/detail/StreamingArrays.h"

namespace kelmora {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The table is indexed by the enum's numeric value, so its rows must stay in the order of
// StreamingChunkSize. At 16 samples per millisecond the ms320 row has a window of 10080 / 16 = 630
// ms that advances by 5120 / 16 = 320 ms, and its mel frames are 10080 / 160 + 1 = 64. Windows
// overlap wherever shiftSamples is below chunkSamples; for ms1280 the two are equal.
const StreamingChunkSizeInfo& chunkSizeInfo(StreamingChunkSize size) {
  static const StreamingChunkSizeInfo sizes[] = {
      {2560, 17, 160, 2, 1280, 16, "160ms"},
      {10080, 64, 630, 4, 5120, 9, "320ms"},
      {20480, 129, 1280, 16, 20480, 16, "1280ms"},
  };
  return sizes[static_cast<int>(size)];
}

Repo chunkSizeRepo(StreamingChunkSize size) {
  switch (size) {
    case StreamingChunkSize::ms160: return Repo::parakeetEou160;
    case StreamingChunkSize::ms320: return Repo::parakeetEou320;
    // Leaves the switch so that the final return also covers a value outside the enumerators.
    case StreamingChunkSize::ms1280: break;
  }
  return Repo::parakeetEou1280;
}

StreamingEouAsrManager::StreamingEouAsrManager(coreml::MLModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      audioConverter_(AudioConverter::defaultTargetFormat()),
      melProcessor_({.sampleRate = 16000, .nMels = 128, .nFFT = 512, .hopLength = 160, .winLength = 400,
                     .preemph = 0.97f, .padTo = 1, .logFloor = 0x1p-24f,
                     .logFloorMode = AudioMelSpectrogram::LogFloorMode::additive, .windowPeriodic = false}),
      eouDebounceMs_(eouDebounceMs),
      configuration_(configuration) {
  logger_.info("Initialized with chunk size: " + std::to_string(chunkSizeInfo(chunkSize).durationMs) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(chunkSizeInfo(chunkSize_).durationMs) + "ms)";
}

bool StreamingEouAsrManager::eouDetected() const {
  std::lock_guard guard(lock_);
  return eouDetected_;
}
std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
  std::lock_guard guard(lock_);
  return eouDebounceMs_;
}
// Takes effect with the next chunk, because the limit is read again each time; a silence already
// being timed keeps its starting point.
void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
  std::lock_guard guard(lock_);
  eouDebounceMs_ = milliseconds;
}
coreml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
  std::lock_guard guard(lock_);
  return configuration_;
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt); }

// The lock is held through download and loading, so other operations that need it wait until the
// models are ready. A configuration given here replaces the stored one and therefore also applies
// to later loads.
void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& to,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
  std::lock_guard guard(lock_);
  if (configuration) configuration_ = *configuration;
  // The base is the models root; the model folder is the catalogue's folder below it, which
  // is also where the download puts the files.
  const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt);
  loadModelsFromLocked(detail::cachedModelFolder(base, chunkSizeRepo(chunkSize_), ModelNames::ParakeetEOU::requiredModels(),
                                                 "Parakeet EOU", logger_, progressHandler));
}

void StreamingEouAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard guard(lock_);
  loadModelsFromLocked(folder);
}

// Needs lock_ held. The decoder wrapper is built from the two models loaded just before it, so it
// has to follow them. The encoder caches are zeroed and the buffer emptied as well, which means
// audio still waiting when loading ends is not recognized.
void StreamingEouAsrManager::loadModelsFromLocked(const fs::path& folder) {
  logger_.info("Loading CoreML models from " + folder.string() + "...");
  streamingEncoder_ = coreml::MLModel::load(folder / "streaming_encoder.mlmodelc", configuration_);
  decoder_ = coreml::MLModel::load(folder / "decoder.mlmodelc", configuration_);
  joint_ = coreml::MLModel::load(folder / "joint_decision.mlmodelc", configuration_);
  tokenizer_ = std::make_unique<Tokenizer>(folder / "vocab.json");
  rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
  resetStates();
  audioBuffer_.clear();
  logger_.info("Models loaded successfully.");
}

// Gives the encoder an empty past. The 128 must equal nMels of melProcessor_, and the pre-cache
// length follows the chunk size: 16 frames for ms160, 9 for ms320. The three encoder caches are
// created together in a local before any is assigned, so a failure while making them cannot leave
// new and old ones mixed.
void StreamingEouAsrManager::resetStates() {
  const auto& size = chunkSizeInfo(chunkSize_);
  preCache_ = EncoderCacheManager::createZeroArray({1, 128, size.preCacheSize}, MLMultiArrayDataType::float32);
  auto caches = EncoderCacheManager::createInitialCaches({.channelShape = {cacheLayers, 1, cacheContext, cacheWidth},
                                                          .timeShape = {cacheLayers, 1, cacheWidth, cacheTimeSteps},
                                                          .lenShape = {1}});
  cacheLastChannel_ = caches.channel;
  cacheLastTime_ = caches.time;
  cacheLastChannelLen_ = caches.len;
}

void StreamingEouAsrManager::appendAudio(const AudioPcmBuffer& buffer) {
  auto samples = audioConverter_.resampleBuffer(buffer);  // converted before the lock: no state read
  std::lock_guard guard(lock_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// Appending and recognizing share one lock, so no other thread can add audio or reset between the
// two steps.
std::string StreamingEouAsrManager::process(const AudioPcmBuffer& buffer) {
  auto samples = audioConverter_.resampleBuffer(buffer);
  std::unique_lock lock(lock_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  runChunkLoop(lock);
  return "";
}

void StreamingEouAsrManager::processBufferedAudio() {
  std::unique_lock lock(lock_);
  runChunkLoop(lock);
}

// The caller's lock stays held for the whole loop. With ms160 and 4000 buffered samples, the first
// window takes 2560 and drops 1280, leaving 2720; the second does the same, leaving 1440, which is
// too short and waits for more audio.
void StreamingEouAsrManager::runChunkLoop(std::unique_lock<std::mutex>&) {
  const auto& size = chunkSizeInfo(chunkSize_);
  const auto chunk = static_cast<std::size_t>(size.chunkSamples);
  while (audioBuffer_.size() >= chunk) {
    processChunkAndDecode(std::vector<float>(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk)));
    // Dropped only after the window was processed: if a model call throws, the same samples are
    // still at the front and the next call tries them again.
    const auto shift = std::min(audioBuffer_.size(), static_cast<std::size_t>(size.shiftSamples));
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(shift));
  }
}

// Runs one window through features, encoder and decoder. Results stay in locals until the decoder
// has returned, so an exception before that point leaves the stream where it was.
void StreamingEouAsrManager::processChunkAndDecode(const std::vector<float>& chunk) {
  if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ || !rnntDecoder_)
    throw ASRError::notInitialized();
  const auto& size = chunkSizeInfo(chunkSize_);
  const auto mel = melProcessor_.computeFlat(chunk, 0.0f);
  const std::int64_t frames = mel.numFrames;
  auto audioSignal = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 128, frames}, MLMultiArrayDataType::float32);
  audioSignal->copyFrom(mel.mel.data());
  auto audioLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  // The encoder is told the length in mel frames, not in samples.
  audioLength->setValue(mel.melLength, 0);
  // Collected before the encoder runs, so the dump also holds the features of a window that failed
  // later. The buffer grows until a reset.
  if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());

  coreml::MLDictionaryFeatureProvider inputs({{"audio_signal", coreml::MLFeatureValue(audioSignal)},
                                              {"audio_length", coreml::MLFeatureValue(audioLength)},
                                              {"pre_cache", coreml::MLFeatureValue(preCache_)},
                                              {"cache_last_channel", coreml::MLFeatureValue(cacheLastChannel_)},
                                              {"cache_last_time", coreml::MLFeatureValue(cacheLastTime_)},
                                              {"cache_last_channel_len", coreml::MLFeatureValue(cacheLastChannelLen_)}});
  auto output = streamingEncoder_->prediction(inputs);
  // New caches must match the ones they replace; they are taken only once the chunk decoded.
  auto next = [&](const char* name, const std::shared_ptr<MLMultiArray>& old) {
    // A cache the model does not return keeps its previous array.
    auto value = output->featureValue(name);
    if (!value || !value->multiArrayValue()) return old;
    detail::requireLike(*value->multiArrayValue(), *old, name);
    return value->multiArrayValue();
  };
  auto newPreCache = next("new_pre_cache", preCache_);
  auto newChannel = next("new_cache_last_channel", cacheLastChannel_);
  auto newTime = next("new_cache_last_time", cacheLastTime_);
  auto newLen = next("new_cache_last_channel_len", cacheLastChannelLen_);
  auto encoded = output->featureValue("encoded_output");
  if (!encoded || !encoded->multiArrayValue()) throw ASRError::processingFailed("Missing encoder output");

  // Decoding advances the state inside rnntDecoder_ itself. On an exception it is put back, so
  // that it still belongs to the same point in the audio as the caches, which have not been
  // replaced yet.
  const auto saved = rnntDecoder_->saveState();
  DecodeResult result;
  try {
    result = rnntDecoder_->decodeWithEOU(*encoded->multiArrayValue(), 0, 0, size.validOutputLen);
  } catch (...) {
    rnntDecoder_->restoreState(saved);
    throw;
  }
  preCache_ = newPreCache;
  cacheLastChannel_ = newChannel;
  cacheLastTime_ = newTime;
  cacheLastChannelLen_ = newLen;
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
  if (partialCallback_ && tokenizer_ && !result.tokenIds.empty()) partialCallback_(transcriptLocked());
  // Counts the advance, not the window length, because overlapping samples would otherwise be
  // counted twice: an ms160 window adds 1280 samples, or 80 ms.
  totalSamplesProcessed_ += size.shiftSamples;

  // Only a window that reports an end of utterance and brings no tokens starts or continues the
  // timing; new text, or a window without that report, cancels it.
  if (!result.eouDetected || !result.tokenIds.empty()) {
    eouFirstDetectedAt_.reset();
  } else if (!eouFirstDetectedAt_) {
    eouFirstDetectedAt_ = totalSamplesProcessed_;
    logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
  }
  if (eouFirstDetectedAt_) {
    // The candidate's own window counts as 0 ms. With ms160 and a limit of 1280 ms, 16 further
    // windows of 80 ms are needed, so the 17th in a row confirms. Multiplying before dividing
    // matters: 1280 / 16000 would be 0 in integers.
    const std::int64_t elapsed = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / 16000;
    // eouDetected_ stays set until a reset or cleanup, so the callback fires at most once in
    // between; finish() does not clear it.
    if (elapsed >= eouDebounceMs_ && !eouDetected_) {
      eouDetected_ = true;
      logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " + std::to_string(elapsed) +
                   "ms silence");
      if (eouCallback_ && tokenizer_) eouCallback_(transcriptLocked());
    }
  }
  ++processedChunks_;
}

std::string StreamingEouAsrManager::finish() {
  std::unique_lock lock(lock_);
  // Every complete chunk first, then the rest as one zero-padded chunk, so nothing buffered
  // is dropped.
  runChunkLoop(lock);
  StreamingAsrUtils::processRemainingAudio(audioBuffer_, chunkSizeInfo(chunkSize_).chunkSamples,
                                           [this](const std::vector<float>& chunk) { processChunkAndDecode(chunk); });
  // Without a vocabulary the tokens are left in place. Otherwise only the token list is emptied
  // below; caches, decoder state and the end-of-utterance flag carry on until reset().
  if (!tokenizer_) return "";
  auto text = transcriptLocked();
  accumulatedTokenIds_.clear();
  return text;
}

// The finiteness test is needed for NaN, which would pass the comparison with zero. 0.5 s appends
// 8000 zeros; they are recognized by a later processing call, not here.
void StreamingEouAsrManager::injectSilence(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return;
  const auto count = static_cast<std::int64_t>(seconds * 16000);
  std::lock_guard guard(lock_);
  audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(count), 0.0f);
}

std::string StreamingEouAsrManager::transcriptLocked() const {
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
  std::lock_guard guard(lock_);
  return transcriptLocked();
}

void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
  std::lock_guard guard(lock_);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
  std::lock_guard guard(lock_);
  partialCallback_ = std::move(callback);
}

// Shared by reset() and cleanup(), which already hold lock_. Swallowing the exception lets the
// decoder reset below, and the releases in cleanup(), still run.
void StreamingEouAsrManager::resetLocked() {
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  debugFeatureBuffer_.clear();
  processedChunks_ = 0;
  totalSamplesProcessed_ = 0;
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  try {
    resetStates();
  } catch (const std::exception&) {
    // The arrays not made keep their previous values.
  }
  // Null until models are loaded. The decoder must restart together with the encoder caches, or
  // new audio would be decoded as a continuation of the old text.
  if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::reset() {
  std::lock_guard guard(lock_);
  resetLocked();
}

// Afterwards a complete chunk raises notInitialized until models are loaded again. Callbacks,
// debounce time and configuration survive.
void StreamingEouAsrManager::cleanup() {
  std::lock_guard guard(lock_);
  resetLocked();
  streamingEncoder_.reset();
  decoder_.reset();
  joint_.reset();
  rnntDecoder_.reset();
  tokenizer_.reset();
  preCache_.reset();
  cacheLastChannel_.reset();
  cacheLastTime_.reset();
  cacheLastChannelLen_.reset();
  logger_.info("StreamingEouAsrManager resources cleaned up");
}

// The features are one flat list, window after window; without debugFeatures_ the list is empty
// and the count is 0.
void StreamingEouAsrManager::saveDebugFeatures(const fs::path& to) const {
  std::lock_guard guard(lock_);
  const nlohmann::json dump{{"mel_features", debugFeatureBuffer_}, {"count", debugFeatureBuffer_.size()}};
  detail::writeFileAtomically(to, dump.dump(2));
  logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + to.string());
}

}  // namespace kelmora
