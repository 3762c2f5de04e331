/*
 * Streams audio through four models: a preprocessor makes mel frames, an encoder turns them into
 * frames using carried caches, and a decoder and joint model pick tokens greedily. Audio windows
 * do not overlap; continuity comes from the encoder caches, the tail of the previous mel and the
 * decoder's last token and state. processChunk computes on local copies and stores them at the
 * end, so a failed model call does not move the stream. Sizes and shapes come from config_, which
 * loading may replace, so the state arrays are rebuilt after it. Shared state is guarded by lock_,
 * which the private helpers expect to be held.
 */
#include "speech/streaming/StreamingNemotronAsrManager.h"

#include <algorithm>

#include "platform/coreml/MLFeatureProvider.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/ModelNames.h"
#include "speech/recognition/ASRError.h"
#include "speech/streaming/EncoderCacheManager.h"
#include "speech/streaming/detail/StreamingArrays.h"

namespace kelmora {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using detail::at3;

namespace {

// Only element 0 is written, so the shape must hold exactly one value: {1} for lengths, {1, 1} for
// the decoder's token.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value, std::vector<std::int64_t> shape = {1}) {
  auto a = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  a->setValue(static_cast<double>(value), 0);
  return a;
}

// Frame t of a float32 [1, D, F] array as a new [1, D, 1] array.
std::shared_ptr<MLMultiArray> frameOf(const MLMultiArray& source, std::int64_t t) {
  // The values of one frame are not adjacent in memory: in a dense [1, D, F] array, element i of
  // frame t sits at i * F + t. They are therefore gathered one by one.
  const std::int64_t d = source.shape()[1];
  auto step = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, d, 1}, MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(step->dataPointer());
  for (std::int64_t i = 0; i < d; ++i) out[i] = at3(source, i, t);
  return step;
}

// The index of the largest value in memory order; the lowest index among equal maxima.
std::int64_t argmax(const MLMultiArray& logits) {
  // An array with gaps between its values is first copied into a dense one, since the returned
  // offset is used directly as the token id. The caller has to ensure float32 data and at least
  // one value.
  std::vector<float> copy;
  const float* values = static_cast<const float*>(logits.dataPointer());
  if (!logits.isContiguous()) {
    copy.resize(static_cast<std::size_t>(logits.count()));
    logits.copyTo(copy.data());
    values = copy.data();
  }
  return std::max_element(values, values + logits.count()) - values;
}

}  // namespace

StreamingNemotronAsrManager::StreamingNemotronAsrManager(coreml::MLModelConfiguration configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      audioConverter_(AudioConverter::defaultTargetFormat()),
      mlConfiguration_(configuration) {}

// Reads the current configuration under the lock, since loading a metadata.json can change the
// number.
std::string StreamingNemotronAsrManager::displayName() const {
  std::lock_guard guard(lock_);
  return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  std::lock_guard guard(lock_);
  return config_;
}

coreml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
  std::lock_guard guard(lock_);
  return mlConfiguration_;
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt); }

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& to,
                                             const std::optional<coreml::MLModelConfiguration>& configuration,
                                             const DownloadUtils::ProgressHandler& progressHandler) {
  std::lock_guard guard(lock_);
  if (configuration) mlConfiguration_ = *configuration;
  const fs::path root = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt);
  // The requested size, or 1120 ms without a request, only selects the model folder; the chunk
  // length used for cutting audio comes from config_.
  const Repo repo = NemotronChunkSizes::repo(requestedChunkSize_.value_or(NemotronChunkSize::ms1120));
  // Every file of the set must be there; a folder holding only some of them is completed by
  // the download.
  loadModelsFromLocked(detail::cachedModelFolder(root, repo, ModelNames::NemotronStreaming::requiredModels(), "Nemotron",
                                                 logger_, progressHandler));
}

void StreamingNemotronAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard guard(lock_);
  loadModelsFromLocked(folder);
}

void StreamingNemotronAsrManager::loadModelsFromLocked(const fs::path& folder) {
  logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
  std::error_code ec;
  // The metadata is optional: without it, or when its presence cannot be determined, config_ keeps
  // its current values. The file is read and validated in a local first, so a rejected one does
  // not reach config_.
  if (fs::exists(folder / "metadata.json", ec)) {
    auto read = NemotronStreamingConfig::from(folder / "metadata.json");
    read.validate();
    config_ = read;
    logger_.info("Loaded config: " + std::to_string(config_.chunkMs) + "ms chunks, " +
                 std::to_string(config_.chunkMelFrames) + " mel frames");
  }
  preprocessor_ = coreml::MLModel::load(folder / "preprocessor.mlmodelc", mlConfiguration_);
  encoder_ = coreml::MLModel::load(folder / "encoder" / "encoder_int8.mlmodelc", mlConfiguration_);
  decoder_ = coreml::MLModel::load(folder / "decoder.mlmodelc", mlConfiguration_);
  joint_ = coreml::MLModel::load(folder / "joint.mlmodelc", mlConfiguration_);
  tokenizer_ = std::make_unique<Tokenizer>(folder / "tokenizer.json");
  // Has to follow the configuration step, because the cache and decoder shapes are taken from
  // config_.
  resetStates();
  logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::resetStates() {
  auto caches = EncoderCacheManager::createInitialCaches(
      {.channelShape = config_.cacheChannelShape, .timeShape = config_.cacheTimeShape, .lenShape = {1}});
  cacheChannel_ = caches.channel;
  cacheTime_ = caches.time;
  cacheLen_ = caches.len;
  // A null mel cache marks the start of a stream, with no earlier frames to prepend.
  melCache_.reset();
  const std::vector<std::int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
  hState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  cState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  // Before any token has been emitted, the decoder is fed the blank index as its previous token.
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

void StreamingNemotronAsrManager::appendAudio(const AudioPcmBuffer& buffer) {
  auto samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard guard(lock_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingNemotronAsrManager::requireModels() const {
  if (!preprocessor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
}

// Models are checked before conversion, so a call without them adds nothing to the buffer. The
// lock is released while converting, which is why processChunk checks again.
std::string StreamingNemotronAsrManager::process(const AudioPcmBuffer& buffer) {
  {
    std::lock_guard guard(lock_);
    requireModels();
  }
  auto samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard guard(lock_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  runChunkLoop();
  return "";
}

void StreamingNemotronAsrManager::processBufferedAudio() {
  std::lock_guard guard(lock_);
  requireModels();
  runChunkLoop();
}

// chunkSamples() must be positive, or the loop would never end. As samples are erased only after
// processChunk returns, a chunk whose model call threw stays at the front for the next attempt.
void StreamingNemotronAsrManager::runChunkLoop() {
  const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
  while (audioBuffer_.size() >= chunk) {
    processChunk(std::vector<float>(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk)));
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
  }
}

// Builds the fixed-width encoder input, stored as one row of total values per mel bin. With p = 9
// and total = 65, the cache fills columns 0 to 8 and the new mel columns 9 to 64; a 57th new frame
// would be cut off. Without a cache, the first p columns are not written here.
std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& mel,
                                                                           const MLMultiArray* melCache,
                                                                           const NemotronStreamingConfig& config) {
  detail::requireFloat3(mel, "mel", config.melFeatures);
  const std::int64_t bins = config.melFeatures, total = config.totalMelFrames, p = config.preEncodeCache;
  auto out = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, bins, total}, MLMultiArrayDataType::float32);
  auto* o = static_cast<float*>(out->dataPointer());
  if (melCache) {
    detail::requireFloat3(*melCache, "mel cache", bins);
    const std::int64_t c = std::min(melCache->shape()[2], p);
    for (std::int64_t bin = 0; bin < bins; ++bin)
      for (std::int64_t j = 0; j < c; ++j) o[bin * total + j] = at3(*melCache, bin, j);
  }
  const std::int64_t k = std::min(total - p, mel.shape()[2]);
  for (std::int64_t bin = 0; bin < bins; ++bin)
    for (std::int64_t j = 0; j < k; ++j) o[bin * total + p + j] = at3(mel, bin, j);
  return out;
}

// Keeps the last preEncodeCache frames as context for the next chunk. With 56 frames and a cache
// of 9, columns 47 to 55 are copied; a shorter mel is kept whole.
std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& mel,
                                                                           const NemotronStreamingConfig& config) {
  detail::requireFloat3(mel, "mel", config.melFeatures);
  const std::int64_t bins = config.melFeatures, t = mel.shape()[2], c = std::min(t, config.preEncodeCache);
  auto out = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, bins, c}, MLMultiArrayDataType::float32);
  auto* o = static_cast<float*>(out->dataPointer());
  for (std::int64_t bin = 0; bin < bins; ++bin)
    for (std::int64_t j = 0; j < c; ++j) o[bin * c + j] = at3(mel, bin, t - c + j);
  return out;
}

void StreamingNemotronAsrManager::processChunk(const std::vector<float>& chunk) {
  if (!preprocessor_ || !encoder_ || !decoder_ || !joint_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ ||
      !cState_)
    throw ASRError::notInitialized();
  // Decoding works on these locals. The assignments to h and c below only redirect pointers, so
  // the member arrays remain valid for another attempt if a later step throws.
  std::int32_t token = lastToken_;
  auto h = hState_, c = cState_;

  const auto n = static_cast<std::int64_t>(chunk.size());
  auto audio = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, n}, MLMultiArrayDataType::float32);
  audio->copyFrom(chunk.data());
  auto pre = preprocessor_->prediction(
      coreml::MLDictionaryFeatureProvider({{"audio", MLFeatureValue(audio)}, {"audio_length", MLFeatureValue(int32Scalar(n))}}));
  auto mel = detail::multiArray(*pre, "mel");
  if (!mel) throw ASRError::processingFailed("Preprocessor failed to produce mel output");

  auto encoderMel = prependMelCache(*mel, melCache_.get(), config_);
  auto encoded = encoder_->prediction(coreml::MLDictionaryFeatureProvider(
      {{"mel", MLFeatureValue(encoderMel)}, {"mel_length", MLFeatureValue(int32Scalar(config_.totalMelFrames))},
       {"cache_channel", MLFeatureValue(cacheChannel_)}, {"cache_time", MLFeatureValue(cacheTime_)},
       {"cache_len", MLFeatureValue(cacheLen_)}}));
  // An output the encoder does not return keeps the old cache; a returned one must have the form
  // of the array it replaces, since it becomes the next chunk's input.
  auto next = [&](const char* name, const std::shared_ptr<MLMultiArray>& old) {
    auto array = detail::multiArray(*encoded, name);
    if (!array) return old;
    detail::requireLike(*array, *old, name);
    return array;
  };
  auto newChannel = next("cache_channel_out", cacheChannel_);
  auto newTime = next("cache_time_out", cacheTime_);
  auto newLen = next("cache_len_out", cacheLen_);
  auto frames = detail::multiArray(*encoded, "encoded");
  if (!frames) throw ASRError::processingFailed("Encoder failed to produce output");
  detail::requireFloat3(*frames, "encoded");
  // Taken from the preprocessor's mel, not from encoderMel, so frames prepended for this chunk are
  // not carried on a second time.
  auto newMelCache = extractMelCache(*mel, config_);

  std::vector<std::int64_t> tokens;
  auto tokenLength = int32Scalar(1);
  const std::int64_t frameCount = frames->shape()[2];
  for (std::int64_t t = 0; t < frameCount; ++t) {
    auto step = frameOf(*frames, t);
    // One frame may yield several tokens. The limit ends the frame even if the joint model never
    // chooses blank, which would otherwise loop forever.
    for (int emitted = 0; emitted < maxSymbolsPerFrame;) {
      auto decoded = decoder_->prediction(coreml::MLDictionaryFeatureProvider(
          {{"token", MLFeatureValue(int32Scalar(token, {1, 1}))}, {"token_length", MLFeatureValue(tokenLength)},
           {"h_in", MLFeatureValue(h)}, {"c_in", MLFeatureValue(c)}}));
      auto decoderOut = detail::multiArray(*decoded, "decoder_out");
      auto hOut = detail::multiArray(*decoded, "h_out");
      auto cOut = detail::multiArray(*decoded, "c_out");
      if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
      detail::requireFloat3(*decoderOut, "decoder_out", 1, 1);
      detail::requireLike(*hOut, *h, "h_out");
      detail::requireLike(*cOut, *c, "c_out");
      auto joint = joint_->prediction(coreml::MLDictionaryFeatureProvider(
          {{"encoder", MLFeatureValue(step)}, {"decoder", MLFeatureValue(frameOf(*decoderOut, 0))}}));
      auto logits = detail::multiArray(*joint, "logits");
      if (!logits) throw ASRError::processingFailed("Joint failed");
      if (logits->dataType() != MLMultiArrayDataType::float32 || logits->count() < 1)
        throw ASRError::processingFailed("Model output \"logits\" is not float32 with at least one value");
      const std::int64_t k = argmax(*logits);
      // Blank ends the frame and discards hOut and cOut. Thus h and c are always the state before
      // token was fed. If a frame gives 17, 42 and then blank, token is 42 and the state is the
      // one after 17; the next frame feeds 42 again from there.
      if (k == config_.blankIdx) break;
      tokens.push_back(k);
      token = static_cast<std::int32_t>(k);
      h = hOut;
      c = cOut;
      ++emitted;
    }
  }

  // The chunk succeeded: only now does the stream advance.
  cacheChannel_ = newChannel;
  cacheTime_ = newTime;
  cacheLen_ = newLen;
  melCache_ = newMelCache;
  lastToken_ = token;
  hState_ = h;
  cState_ = c;
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), tokens.begin(), tokens.end());
  // Passes the whole text since the last finish() or reset(), not just the new part, and only when
  // this chunk produced tokens.
  if (!tokens.empty() && partialCallback_ && tokenizer_) partialCallback_(tokenizer_->decode(accumulatedTokenIds_));
  ++processedChunks_;
}

// Throws when models or vocabulary are absent, even if nothing is buffered. Emptying the token
// list does not restart the stream: caches, last token and decoder state continue until reset().
std::string StreamingNemotronAsrManager::finish() {
  std::lock_guard guard(lock_);
  if (!tokenizer_) throw ASRError::notInitialized();
  requireModels();
  // Every complete chunk first, then the rest as one zero-padded chunk, so nothing buffered
  // is dropped.
  runChunkLoop();
  StreamingAsrUtils::processRemainingAudio(audioBuffer_, config_.chunkSamples(),
                                           [this](const std::vector<float>& chunk) { processChunk(chunk); });
  auto text = tokenizer_->decode(accumulatedTokenIds_);
  accumulatedTokenIds_.clear();
  return text;
}

// Can be called before loading; without a vocabulary the text is empty.
std::string StreamingNemotronAsrManager::getPartialTranscript() const {
  std::lock_guard guard(lock_);
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

void StreamingNemotronAsrManager::setPartialCallback(TranscriptCallback callback) {
  std::lock_guard guard(lock_);
  partialCallback_ = std::move(callback);
}

// Needs lock_ held. A failure to create new arrays is logged rather than thrown, so cleanup()
// still goes on to release everything.
void StreamingNemotronAsrManager::resetLocked() {
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  processedChunks_ = 0;
  try {
    resetStates();
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to reset states: ") + error.what());
  }
}

void StreamingNemotronAsrManager::reset() {
  std::lock_guard guard(lock_);
  resetLocked();
}

// Later processing calls raise notInitialized until models are loaded again. The callback, config_
// and mlConfiguration_ are kept, so a new load uses the same settings unless told otherwise.
void StreamingNemotronAsrManager::cleanup() {
  std::lock_guard guard(lock_);
  resetLocked();
  preprocessor_.reset();
  encoder_.reset();
  decoder_.reset();
  joint_.reset();
  tokenizer_.reset();
  cacheChannel_.reset();
  cacheTime_.reset();
  cacheLen_.reset();
  melCache_.reset();
  hState_.reset();
  cState_.reset();
  logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

}  // namespace kelmora
