/*
 * Turns 16 kHz audio into log-mel features and runs a Core ML model on them together with the
 * spkcache and fifo context the caller passes in. Streamed audio goes through
 * SortformerFeatureStream, which keeps unfinished samples between calls. A whole recording goes
 * through SortformerFeatureLoader, which computes all features at once and cuts them into
 * overlapping chunks. Both use the same mel parameters, and their sample arithmetic depends on
 * those exact values. A SortformerModels object reuses its input arrays, so load it once and run
 * its predictions one at a time.
 */
#include "speech/diarization-streaming/SortformerModels.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/coreml/MLFeatureProvider.h"
#include "speech/diarization-streaming/CompiledModelCache.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/ModelNames.h"

namespace kelmora {

namespace {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const AppLogger& logger() {
  static const AppLogger l("SortformerModels");
  return l;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string seconds2(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", s);
  return text;
}

// Copies min(values, array) floats from the start and clears the rest.
void fill(MLMultiArray& array, std::span<const float> values) {
  if (array.dataType() != MLMultiArrayDataType::float32) return;
  auto* out = static_cast<float*>(array.dataPointer());
  const std::size_t n = std::min<std::size_t>(values.size(), std::size_t(array.count()));
  // The size check keeps memcpy away from the possibly null data pointer of an empty span.
  if (n) std::memcpy(out, values.data(), n * sizeof(float));
  // The arrays are reused between calls, so without this a short input would be followed by rows
  // left over from an earlier, longer one.
  std::fill(out + n, out + array.count(), 0.0f);
}

// Gives no value when the output is absent, is not an array or has another element type, which
// lets the caller try a second output name before it fails.
std::optional<std::vector<float>> floats(const coreml::MLFeatureProvider& out, const std::string& name) {
  const auto value = out.featureValue(name);
  if (!value || !value->multiArrayValue()) return std::nullopt;
  const auto& a = *value->multiArrayValue();
  if (a.dataType() != MLMultiArrayDataType::float32 && a.dataType() != MLMultiArrayDataType::float16)
    return std::nullopt;
  std::vector<float> v(std::size_t(a.count()));
  a.copyTo(v.data());
  return v;
}

// Reads a length that the model returns as an array. An empty array counts as missing, so element
// 0 is read only when it exists.
std::optional<std::int64_t> firstInt(const coreml::MLFeatureProvider& out, const std::string& name) {
  const auto value = out.featureValue(name);
  if (!value || !value->multiArrayValue() || value->multiArrayValue()->count() < 1) return std::nullopt;
  return std::int64_t(value->multiArrayValue()->valueAt(0));
}

}  // namespace

// At 16 kHz a hop of 160 samples gives 100 frames per second. The stream and the loader below
// repeat the hop, band count and padding as literal numbers, so a change here has to be made there
// as well.
AudioMelSpectrogram::Parameters sortformerMelParameters() {
  AudioMelSpectrogram::Parameters p;
  p.sampleRate = 16000;
  p.nMels = 128;
  p.nFFT = 512;
  p.hopLength = 160;
  p.winLength = 400;
  p.preemph = 0.97f;
  p.padTo = 1;
  p.logFloor = 0x1p-24f;
  p.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  p.windowPeriodic = false;
  return p;
}

// --- Feature stream ---

SortformerFeatureStream::SortformerFeatureStream()
    : mel_(std::make_unique<AudioMelSpectrogram>(sortformerMelParameters())) {}

void SortformerFeatureStream::append(std::span<const float> samples) {
  // Returning before started_ is set keeps empty() true for a stream that has received no samples.
  if (samples.empty()) return;
  if (!started_) {
    // 256 is half of the 512-point FFT, so frame 0 is centred on the first real sample.
    pending_.assign(256, 0.0f);  // the centre padding before the stream's first sample
    history_ = 0;
    started_ = true;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
}

void SortformerFeatureStream::appendSilence(std::int64_t count) {
  if (count <= 0) return;
  const std::vector<float> zeros(std::size_t(count), 0.0f);
  // Going through append means that silence can also open a stream and then gets the same padding
  // in front.
  append(zeros);
}

// A frame needs 456 samples: the 400-sample window sits in the middle of 512, so it ends at 56 +
// 400. With 615 samples held the result is 159 / 160 + 1 = 1, and with 616 it is 2.
std::int64_t SortformerFeatureStream::framesAvailable() const {
  const auto n = std::int64_t(pending_.size());
  return n < span_ ? 0 : (n - span_) / 160 + 1;
}

std::int64_t SortformerFeatureStream::samplesMissingFor(std::int64_t frames) const {
  if (frames <= 0) return 0;
  const std::int64_t needed = span_ + (frames - 1) * 160;
  // A stream that has not started counts the 256 padding samples it will get, so its first frame
  // needs 456 - 256 = 200 samples of audio.
  const std::int64_t held = started_ ? std::int64_t(pending_.size()) : 256;
  return std::max<std::int64_t>(0, needed - held);
}

// Consumes 160 samples per frame although each frame reads 456, so the overlap stays buffered for
// the next call. With 616 samples held, 2 frames come out, 320 samples go and 296 remain.
std::int64_t SortformerFeatureStream::convert(std::vector<float>& features) {
  const std::int64_t frames = framesAvailable();
  if (frames < 1) return 0;
  // The buffer already carries its padding and the history sample, so the transform must not pad
  // again; padding here would shift the frame grid at each call.
  const auto result = mel_->computeFlatTransposed(pending_, history_, AudioMelSpectrogram::PaddingMode::prePadded,
                                                  int(frames));
  features.insert(features.end(), result.mel.begin(), result.mel.begin() + frames * 128);
  const std::size_t used = std::size_t(frames * 160);
  // Pre-emphasis subtracts a share of the previous sample. The last dropped sample is saved before
  // the erase so that the next call continues as if the audio had never been split.
  history_ = pending_[used - 1];
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
  return frames;
}

// The next append then starts a new stream with fresh padding and no history. The mel front end
// itself is kept.
void SortformerFeatureStream::clear() {
  pending_.clear();
  history_ = 0;
  started_ = false;
}

// --- Models ---

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                                   double duration)
    : mainModel(std::move(main)), compilationDuration(duration), memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
  // The inputs are allocated once at the largest size the configuration allows. They are held by
  // shared pointers, so copies of this object write to the same arrays.
  chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures},
                                                   MLMultiArrayDataType::float32);
  fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, config.preEncoderDims},
                                                  MLMultiArrayDataType::float32);
  spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims},
                                                      MLMultiArrayDataType::float32);
  chunkLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
  fifoLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
  spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        const std::optional<coreml::MLModelConfiguration>&) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  const auto start = std::chrono::steady_clock::now();
  logger().info("Compiling main model...");
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = coreml::MLComputeUnits::all;
  auto model = CompiledModelCache::loadCompiled(mainModelPath, configuration);
  logger().info("Loaded main Sortformer model");
  // The time covers compiling or fetching from the cache as well as loading, and it is stored as
  // compilationDuration.
  const double elapsed = secondsSince(start);
  logger().info("Models loaded in " + seconds2(elapsed) + "s");
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       coreml::MLComputeUnits computeUnits,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
  logger().info("Loading Sortformer models from HuggingFace...");
  const auto start = std::chrono::steady_clock::now();
  const fs::path folder = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt);
  // Only a configuration with a known variant maps to a file name, so this fails before any
  // download starts.
  if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  const std::string file = ModelNames::Sortformer::fileName(*config.modelVariant);
  logger().info("Downloading Sortformer models from HuggingFace from bundle: " + file + "...");
  // The same file name is both the request and the key under which the loaded model is looked up
  // below.
  auto models = DownloadUtils::loadModels(Repo::sortformer, {file}, folder, computeUnits, file, progressHandler);
  const auto it = models.find(file);
  if (it == models.end() || !it->second)
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  // Here the stored duration includes the download time, if there was one.
  const double elapsed = secondsSince(start);
  logger().info("Sortformer models loaded from HuggingFace in " + seconds2(elapsed) + "s");
  return SortformerModels(config, it->second, elapsed);
}

coreml::MLModelConfiguration SortformerModels::defaultConfiguration() {
  coreml::MLModelConfiguration c;
  c.allowLowPrecisionAccumulationOnGPU = true;
  // It is enough that CI is set, even to an empty value; the GPU is then left out of the compute
  // units.
  c.computeUnits = std::getenv("CI") ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::all;
  return c;
}

// Copies the inputs into the shared arrays, runs one prediction and copies the outputs out, so the
// result stays valid after the next call. The method is const but still changes those arrays.
SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 const SortformerConfig&) const {
  fill(*chunkArray, chunk);
  fill(*fifoArray, fifo);
  fill(*spkcacheArray, spkcache);
  // The arrays have a fixed size, so these lengths tell the model how many leading rows are real
  // and how many are zero fill. The int32 pointer matches the type the constructor allocated.
  static_cast<std::int32_t*>(chunkLengthArray->dataPointer())[0] = std::int32_t(chunkLength);
  static_cast<std::int32_t*>(fifoLengthArray->dataPointer())[0] = std::int32_t(fifoLength);
  static_cast<std::int32_t*>(spkcacheLengthArray->dataPointer())[0] = std::int32_t(spkcacheLength);
  const coreml::MLDictionaryFeatureProvider input({{"chunk", MLFeatureValue(chunkArray)},
                                                   {"chunk_lengths", MLFeatureValue(chunkLengthArray)},
                                                   {"spkcache", MLFeatureValue(spkcacheArray)},
                                                   {"spkcache_lengths", MLFeatureValue(spkcacheLengthArray)},
                                                   {"fifo", MLFeatureValue(fifoArray)},
                                                   {"fifo_lengths", MLFeatureValue(fifoLengthArray)}});
  const auto out = mainModel->prediction(input);
  MainModelOutput result;
  // Each output may carry one of two names. The one ending in _out is tried first, and the call
  // throws only when both are absent.
  auto preds = floats(*out, "speaker_preds_out");
  if (!preds) preds = floats(*out, "speaker_preds");
  if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
  result.predictions = std::move(*preds);
  auto length = firstInt(*out, "chunk_pre_encoder_lengths_out");
  if (!length) length = firstInt(*out, "chunk_pre_encoder_lengths");
  if (!length) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  result.chunkLength = *length;
  auto embs = floats(*out, "chunk_pre_encoder_embs_out");
  if (!embs) embs = floats(*out, "chunk_pre_encoder_embs");
  if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
  result.chunkEmbeddings = std::move(*embs);
  return result;
}

// --- Offline loader ---

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio,
                                                 bool padToCompleteChunk)
    : lc(std::int64_t(config.chunkLeftContext) * config.subsamplingFactor),
      rc(std::int64_t(config.chunkRightContext) * config.subsamplingFactor),
      chunkLen(config.coreFrames()),
      melFeatures(config.melFeatures) {
  AudioMelSpectrogram mel(sortformerMelParameters());
  // Declared outside the block because samples may view it until the features are computed.
  std::vector<float> padded;
  std::span<const float> samples = audio;
  if (padToCompleteChunk && !audio.empty()) {
    // Frames that cover the audio, rounded up to whole cores, plus the right context.
    const std::int64_t covered = std::int64_t(audio.size() + 159) / 160;
    // For example, 16000 samples cover 100 frames. With a chunkLen of 48 and an rc of 56 that
    // rounds up to 3 cores, so wanted is 144 + 56 = 200 frames and need is 199 * 160 - 112 = 31728
    // samples.
    const std::int64_t cores = (covered + chunkLen - 1) / chunkLen;
    const std::int64_t wanted = cores * chunkLen + rc;
    // Taking the larger value means the resize below can only add zeros and cannot cut the
    // recording.
    const std::int64_t need = std::max<std::int64_t>(std::int64_t(audio.size()), (wanted - 1) * 160 - 112);
    padded.assign(audio.begin(), audio.end());
    padded.resize(std::size_t(need), 0.0f);
    samples = padded;
  }
  const auto result = mel.computeFlatTransposed(samples, 0.0f);
  featLength = result.melLength;
  featSeq.assign(result.mel.begin(), result.mel.begin() + featLength * melFeatures);
  featSeqLength = featLength;
  // Each chunk needs its whole right context, so those frames are taken off first: 200 frames with
  // an rc of 56 and a chunkLen of 48 give 3. A recording shorter than the context gives 0.
  numChunks = std::max<std::int64_t>(0, (featLength - rc) / chunkLen);
}

// Returns the next core with its context. Once a core cannot get its full right context, startFeat
// stays where it is, so later calls also return no value.
std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  endFeat = std::min(featLength, startFeat + chunkLen);
  if (startFeat >= endFeat) return std::nullopt;
  if (featLength < endFeat + rc) return std::nullopt;
  // The first chunk has no left context, and early ones may have less than lc, so the caller must
  // read leftOffset from the chunk. With an lc of 8 and a chunkLen of 48, the offsets are 0 and
  // then 8.
  const std::int64_t leftOffset = std::min(startFeat, lc);
  const std::int64_t from = startFeat - leftOffset, to = endFeat + rc;
  Chunk c;
  c.chunkFeatures.assign(featSeq.begin() + from * melFeatures, featSeq.begin() + to * melFeatures);
  c.chunkLength = std::max<std::int64_t>(0, std::min(to - from, featSeqLength - startFeat + leftOffset));
  c.leftOffset = leftOffset;
  c.rightOffset = rc;
  // Advances by the core only, so the right context of this chunk is handed out again as part of
  // later chunks.
  startFeat = endFeat;
  return c;
}

}  // namespace kelmora
