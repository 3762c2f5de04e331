/*
 * Turns segmentation windows into one embedding per sufficiently active local speaker, each with
 * its time span and PLDA-transformed vector. Chunks are pulled from a stream, their audio is cut
 * out and queued, and a full queue goes through the FBANK model as a batch. Each window's features
 * then meet one weight mask per speaker in the embedding model, and the embeddings collect in a
 * second queue until the PLDA transform completes their records. Both queues must be flushed at
 * the end, FBANK first, because it feeds the other. The constructor derives input shapes and batch
 * limits from the model descriptions, and the later steps rely on them.
 */
#include "speech/diarization-offline/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/tasks/Cancellation.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/detail/ModelOutput.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/ZeroCopyFeatureProvider.h"

namespace kelmora {

using coreml::MLFeatureType;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayConstraint;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using E = OfflineDiarizationError;

namespace WeightInterpolation {

// Precomputes, for each of m outputs, the two inputs it blends and their shares, aligning sample
// centres. From 4 to 2 the positions are 0.5 and 2.5, so each output is the mean of a pair. From 2
// to 4 they are -0.25, 0.25, 0.75 and 1.25, and the clamp pulls the outer two to 0 and 1.
InterpolationCoefficients::InterpolationCoefficients(std::int64_t n, std::int64_t m) : outputLength(m) {
  if (n < 1 || m < 1)
    throw E::processingFailed("Weight interpolation needs positive lengths (input " + std::to_string(n) +
                              ", output " + std::to_string(m) + ")");
  const float scale = static_cast<float>(m) / static_cast<float>(n);
  for (std::int64_t i = 0; i < m; ++i) {
    float position = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    position = std::clamp(position, 0.0f, static_cast<float>(n - 1));
    const auto left = static_cast<std::int64_t>(std::floor(position));
    // At the last input there is no right neighbour, so the index stays at n - 1; the clamped
    // position makes its weight 0 there.
    const std::int64_t right = std::min(n - 1, left + 1);
    const float rightWeight = position - static_cast<float>(left);
    leftIndices.push_back(left);
    rightIndices.push_back(right);
    rightWeights.push_back(rightWeight);
    leftWeights.push_back(1.0f - rightWeight);
    maxSourceIndex = std::max(maxSourceIndex, right);
  }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& x) const {
  if (x.empty()) return {};
  // The test is against the highest index read, not the length the table was built for. A table
  // from 100 to 10 reads up to index 95, so 96 frames are enough and further ones are ignored.
  if (maxSourceIndex >= static_cast<std::int64_t>(x.size()))
    throw E::processingFailed("Weight interpolation needs " + std::to_string(maxSourceIndex + 1) +
                              " input frames, got " + std::to_string(x.size()));
  std::vector<float> out(static_cast<std::size_t>(outputLength));
  for (std::int64_t i = 0; i < outputLength; ++i)
    out[i] = x[leftIndices[i]] * leftWeights[i] + x[rightIndices[i]] * rightWeights[i];
  return out;
}

}  // namespace WeightInterpolation

namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void emitProfileLog(const std::string& message) {
  const std::string line = "[Profiling] " + message + "\n";
  // The line goes out in one write and is flushed at once. A failure here is only logged, so
  // profiling cannot abort an extraction.
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    static const AppLogger profilingLogger("OfflineEmbedding");
    profilingLogger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
  }
}

// Takes the last dimension as the element count, or the one before it when the last is not
// positive, as with a flexible size. {1, 160000} gives 160000, {1, 400, -1} gives 400, and {-1,
// -1} gives the fallback.
std::int64_t resolveElementCount(const std::optional<MLMultiArrayConstraint>& c, std::int64_t fallback) {
  if (!c || c->shape.empty()) return fallback;
  if (c->shape.back() >= 1) return c->shape.back();
  if (c->shape.size() >= 2 && c->shape[c->shape.size() - 2] >= 1) return c->shape[c->shape.size() - 2];
  return fallback;
}

// Yields the number of dimensions, not a size, or 0 when the constraint reveals none. The
// constructor uses it to make its fallback shape long enough for the model's input.
std::int64_t dimensionHint(const std::optional<MLMultiArrayConstraint>& c) {
  if (!c) return 0;
  const auto& sc = c->shapeConstraint;
  if (!sc.enumeratedShapes.empty() && !sc.enumeratedShapes[0].empty())
    return static_cast<std::int64_t>(sc.enumeratedShapes[0].size());
  if (!c->shape.empty()) return static_cast<std::int64_t>(c->shape.size());
  return static_cast<std::int64_t>(sc.sizeRangeForDimension.size());
}

// Past its end the fallback repeats its last entry, and an empty one stands for 1, so any index
// has an answer.
std::int64_t fallbackAt(const std::vector<std::int64_t>& fallback, std::size_t i) {
  if (fallback.empty()) return 1;
  return i < fallback.size() ? fallback[i] : fallback.back();
}

// Replaces each size below 1, so that the result can be allocated. {1, -1, 160000} with the
// fallback {1, 1, 160000} becomes {1, 1, 160000}. Without values the fallback itself is used, also
// raised to at least 1.
std::vector<std::int64_t> sanitizedShape(const std::vector<std::int64_t>& values, const std::vector<std::int64_t>& fallback) {
  std::vector<std::int64_t> out;
  if (values.empty()) {
    for (auto v : fallback) out.push_back(std::max<std::int64_t>(1, v));
    return out;
  }
  for (std::size_t i = 0; i < values.size(); ++i)
    out.push_back(values[i] >= 1 ? values[i] : std::max<std::int64_t>(1, fallbackAt(fallback, i)));
  return out;
}

// Looks for a concrete shape in order of preference: the first enumerated shape, the plain shape,
// the lower bounds of the size ranges, then the fallback. dimensionHint follows the same order, so
// the rank it reports fits the shape chosen here.
std::vector<std::int64_t> sanitizedShape(const std::optional<MLMultiArrayConstraint>& c,
                                         const std::vector<std::int64_t>& fallback) {
  if (c) {
    const auto& sc = c->shapeConstraint;
    if (!sc.enumeratedShapes.empty() && !sc.enumeratedShapes[0].empty())
      return sanitizedShape(sc.enumeratedShapes[0], fallback);
    if (!c->shape.empty()) return sanitizedShape(c->shape, fallback);
    if (!sc.sizeRangeForDimension.empty()) {
      std::vector<std::int64_t> out;
      for (std::size_t i = 0; i < sc.sizeRangeForDimension.size(); ++i) {
        const auto lower = sc.sizeRangeForDimension[i].lowerBound;
        out.push_back(std::max<std::int64_t>(1, lower >= 1 ? lower : fallbackAt(fallback, i)));
      }
      return out;
    }
  }
  return sanitizedShape(std::vector<std::int64_t>{}, fallback);
}

std::string joined(const std::vector<std::int64_t>& shape) {
  std::string s;
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? "\u00d7" : "") + std::to_string(shape[i]);
  return s;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Dividing by zero yields 0, which keeps the per-item averages in the timing line readable when
// nothing was counted.
double quotient(double a, double b) { return b == 0 ? 0 : a / b; }

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel,
                                                     std::shared_ptr<coreml::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // Logs the message and returns the error rather than throwing it, so each call site reads as a
  // throw and the compiler sees that control ends there.
  auto fail = [&](const std::string& message) {
    logger_.error(message);
    return E::processingFailed(message);
  };
  if (!fbankModel_ || !embeddingModel_) throw fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  const auto& fin = fbankModel_->modelDescription().inputDescriptionsByName;
  auto audio = fin.find("audio");
  if (audio == fin.end() || !audio->second.multiArrayConstraint)
    throw fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  const std::int64_t samplesPerWindow = std::max<std::int64_t>(1, config_.samplesPerWindow());
  // The smaller of the model's input length and the configured window wins. With a window of
  // 160000 samples, a model taking 80000 gets 80000, while one taking 240000 still gets 160000.
  audioSampleCount = std::max<std::int64_t>(
      1, std::min(resolveElementCount(audio->second.multiArrayConstraint, samplesPerWindow), samplesPerWindow));
  // The fallback has at least three dimensions, all 1 but the last, which carries the samples: {1,
  // 1, 160000} for an audioSampleCount of 160000. The weights below get the same treatment with at
  // least two.
  std::vector<std::int64_t> fallback(std::max<std::int64_t>(3, dimensionHint(audio->second.multiArrayConstraint)), 1);
  fallback.back() = audioSampleCount;
  fbankInputShape = sanitizedShape(audio->second.multiArrayConstraint, fallback);
  const auto& fout = fbankModel_->modelDescription().outputDescriptionsByName;
  auto features = fout.find("fbank_features");
  if (features == fout.end() || features->second.type != MLFeatureType::multiArray)
    throw fail("FBANK model missing `fbank_features` multiarray output");
  const auto& ein = embeddingModel_->modelDescription().inputDescriptionsByName;
  auto fbankInput = ein.find("fbank_features");
  if (fbankInput == ein.end() || fbankInput->second.type != MLFeatureType::multiArray)
    throw fail("Embedding model missing `fbank_features` multiarray input");
  auto weights = ein.find("weights");
  if (weights == ein.end() || !weights->second.multiArrayConstraint)
    throw fail("Embedding model missing `weights` multiarray input");
  weightFrameCount = std::max<std::int64_t>(1, resolveElementCount(weights->second.multiArrayConstraint, 589));
  std::vector<std::int64_t> weightFallback(std::max<std::int64_t>(2, dimensionHint(weights->second.multiArrayConstraint)), 1);
  weightFallback.back() = weightFrameCount;
  weightInputShape = sanitizedShape(weights->second.multiArrayConstraint, weightFallback);
  // Kept between 1 and 32 whatever the configuration says: a batch size of 0 becomes 1, and 100
  // becomes 32.
  modelBatchLimit = std::min<std::int64_t>(32, std::max<std::int64_t>(1, config_.embedding.batchSize));
  if (!embeddingModel_->modelDescription().outputDescriptionsByName.count("embedding"))
    throw fail("Embedding model missing `embedding` multiarray output");
  logger_.debug("Offline embedding configured with FBANK input audio[" + joined(fbankInputShape) +
                "] \u2192 fbank_features; embedding consumes fbank_features + weights[" + joined(weightInputShape) +
                "] (frames=" + std::to_string(weightFrameCount) + "), maxBatch=" + std::to_string(modelBatchLimit) +
                ", output=embedding");
}

// Runs all windows in one prediction and returns their features in input order. Each entry is a
// checked, non-null array, and there are exactly as many as inputs; the caller pairs them with
// window data by index.
std::vector<std::shared_ptr<MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<MLMultiArray>>& audioArrays) const {
  if (audioArrays.empty()) return {};
  std::vector<std::shared_ptr<const coreml::MLFeatureProvider>> providers;
  for (const auto& a : audioArrays)
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"audio", MLFeatureValue(a)}}));
  const auto results = fbankModel_->predictions(coreml::MLArrayBatchProvider(providers));
  if (!results || results->count() != static_cast<std::int64_t>(audioArrays.size()))
    throw E::processingFailed("FBANK batch produced " + std::to_string(results ? results->count() : 0) +
                              " outputs for " + std::to_string(audioArrays.size()) + " inputs");
  std::vector<std::shared_ptr<MLMultiArray>> out;
  for (std::int64_t i = 0; i < results->count(); ++i) {
    const auto value = results->features(i)->featureValue("fbank_features");
    if (!value || !value->multiArrayValue())
      throw E::processingFailed("FBANK model missing fbank_features output at batch index " + std::to_string(i));
    out.push_back(value->multiArrayValue());
  }
  return out;
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::runFbankModel(const std::shared_ptr<MLMultiArray>& audio) const {
  auto out = runFbankBatch({audio});
  if (out.empty()) throw E::processingFailed("FBANK model produced no output");
  return out[0];
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
  auto array = memoryOptimizer_->createAlignedArray(weightInputShape, MLMultiArrayDataType::float32);
  // A mask longer than the model's input is cut and a shorter one fills only the front. Callers in
  // this class resample to weightFrameCount beforehand, so normally the lengths agree.
  const std::int64_t n = std::min({array->count(), weightFrameCount, static_cast<std::int64_t>(weights.size())});
  float* data = static_cast<float*>(array->dataPointer());
  // storageOffset translates the element number, since an aligned array need not store its
  // elements without gaps.
  for (std::int64_t i = 0; i < n; ++i) data[array->storageOffset(i)] = weights[i];
  return array;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const std::shared_ptr<MLMultiArray>& fbankFeatures,
                                                                const std::shared_ptr<MLMultiArray>& weights) const {
  const auto result = compatPrediction(
      *embeddingModel_, std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, MLFeatureValue>{
                            {"fbank_features", MLFeatureValue(fbankFeatures)}, {"weights", MLFeatureValue(weights)}}));
  const auto value = result ? result->featureValue(embeddingOutputName) : std::nullopt;
  if (!value || !value->multiArrayValue()) throw E::processingFailed("Embedding model missing " + embeddingOutputName + " output");
  const auto& array = *value->multiArrayValue();
  return offline_detail::readFloats(array, array.count(), "Embedding");
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation) const {
  return extractEmbeddings(ArrayAudioSampleSource(audio), segmentation);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& source,
                                                                         const SegmentationOutput& segmentation) const {
  // Replays a finished segmentation through the streaming overload. All chunks are yielded and the
  // stream is closed on this thread before anything reads it, so yield must not wait for a reader.
  // The weights are copied, leaving the caller's segmentation untouched.
  SegmentationChunkStream stream;
  for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
    if (i >= static_cast<std::int64_t>(segmentation.speakerWeights.size()) || segmentation.speakerWeights[i].empty()) continue;
    SegmentationChunk chunk;
    chunk.chunkIndex = i;
    // Without a stored offset the windows are taken to lie end to end: with windows of 10 seconds,
    // chunk 3 starts at 30.
    chunk.chunkOffsetSeconds = i < static_cast<std::int64_t>(segmentation.chunkOffsets.size())
                                   ? segmentation.chunkOffsets[i]
                                   : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
    chunk.frameDuration = segmentation.frameDuration;
    if (i < static_cast<std::int64_t>(segmentation.logProbs.size())) chunk.logProbs = segmentation.logProbs[i];
    chunk.speakerWeights = segmentation.speakerWeights[i];
    stream.yield(std::move(chunk));
  }
  stream.finish();
  return extractEmbeddings(source, stream);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& source,
                                                                         SegmentationChunkStream& stream) const {
  const auto& cfg = config_;
  const std::int64_t pldaBatchSize = std::max<std::int64_t>(1, std::min(modelBatchLimit, cfg.embedding.batchSize));
  // modelBatchLimit is already at most 32 and at most a positive configured batch size, so both
  // batch sizes come out equal to it.
  const std::int64_t fbankBatchSize = std::min<std::int64_t>(modelBatchLimit, 32);
  const std::int64_t samplesPerWindow = std::max<std::int64_t>(1, cfg.samplesPerWindow());
  const double windowSeconds = cfg.segmentation.windowDurationSeconds;
  const double rate = static_cast<double>(cfg.segmentation.sampleRate);
  const bool maskSimilarity = cfg.embedding.skipStrategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Case::maskSimilarity;
  const float similarityThreshold = cfg.embedding.skipStrategy.threshold;
  std::vector<TimedEmbedding> results;
  results.reserve(static_cast<std::size_t>(8 * std::max<std::int64_t>(cfg.embedding.batchSize, 1)));
  std::vector<float> buffer(static_cast<std::size_t>(samplesPerWindow), 0.0f);
  const std::int64_t sampleCount = source.sampleCount();
  std::int64_t windowsEvaluated = 0, masksExamined = 0, masksGenerated = 0, fallbackMasks = 0, emptyMasks = 0,
               skippedMasks = 0, fbankBatches = 0, pldaBatches = 0, pldaOutputs = 0;
  double activeFrameSum = 0;
  Clock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};
  // The last mask that went through the embedding model for a local speaker index, with its
  // result. It is filled and read only under the maskSimilarity strategy.
  struct Cached {
    std::vector<float> mask, embedding;
  };
  std::map<std::int64_t, Cached> cache;
  struct Info {
    std::int64_t chunkIndex;
    double offset, frameDuration;
    std::vector<std::vector<float>> speakerWeights;
  };
  // Two pairs of parallel queues: entry k of pendingAudio belongs to entry k of pendingInfo, and
  // likewise for pendingEmbeddings and pendingRecords. Each pair must be filled and cleared
  // together, or results land on the wrong window or speaker.
  std::vector<std::shared_ptr<MLMultiArray>> pendingAudio;
  std::vector<Info> pendingInfo;
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<TimedEmbedding> pendingRecords;

  // One trial run through both models, so that first-use costs fall before the timed work. Its
  // output is discarded, and a failure is only logged here; a lasting fault shows up again in the
  // real calls.
  try {
    auto audio = memoryOptimizer_->createAlignedArray(fbankInputShape, MLMultiArrayDataType::float32);
    const auto features = runFbankModel(audio);
    runEmbeddingModel(features, prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount), 0.0f)));
  } catch (const std::exception& e) {
    logger_.debug(std::string("Embedding warmup skipped due to error: ") + e.what());
  }

  // Sends the queued embeddings through the PLDA transform, completes their records and moves them
  // to results. Records enter results only here, in the order they were queued. An empty queue is
  // a no-op, which lets the final flush call it unconditionally.
  auto runPlda = [&] {
    if (pendingEmbeddings.empty()) return;
    const auto begin = Clock::now();
    const auto rho = pldaTransform_.transform(pendingEmbeddings);
    pldaTime += Clock::now() - begin;
    ++pldaBatches;
    pldaOutputs += static_cast<std::int64_t>(rho.size());
    // Checked before any record is touched, because the loop below pairs vectors and records by
    // index.
    if (rho.size() != pendingEmbeddings.size())
      throw E::processingFailed("PldaRho batch size mismatch (expected " + std::to_string(pendingEmbeddings.size()) +
                                ", got " + std::to_string(rho.size()) + ")");
    for (std::size_t k = 0; k < rho.size(); ++k) {
      pendingRecords[k].rho128 = rho[k];
      results.push_back(std::move(pendingRecords[k]));
    }
    pendingEmbeddings.clear();
    pendingRecords.clear();
  };

  // Handles one window: for each local speaker it builds a mask, decides whether it is worth
  // embedding, computes or reuses the embedding and queues a record. The features must be those of
  // the same window as info.
  auto processChunk = [&](const Info& info, const std::shared_ptr<MLMultiArray>& fbank) {
    const std::int64_t numFrames = static_cast<std::int64_t>(info.speakerWeights.size());
    const std::int64_t numSpeakers = numFrames ? static_cast<std::int64_t>(info.speakerWeights[0].size()) : 0;
    if (numFrames == 0 || numSpeakers == 0) return;
    for (const auto& row : info.speakerWeights)
      if (static_cast<std::int64_t>(row.size()) != numSpeakers)
        throw E::processingFailed("Segmentation window " + std::to_string(info.chunkIndex) +
                                  " has frames of unequal speaker counts");
    // ceil(minimum duration / frame duration), clamped before the cast.
    double minFrames = 1;
    // With a minimum of 1 second and frames of 0.017 seconds the ratio 58.8 rounds up to 59
    // frames. Without a usable frame duration the minimum stays at 1.
    if (info.frameDuration > 0) {
      const double ratio = std::ceil(cfg.embedding.minSegmentDurationSeconds / info.frameDuration);
      minFrames = std::max(1.0, std::min(std::isfinite(ratio) ? ratio : 1e9, 1e9));
    }
    const float minActiveFrames = static_cast<float>(minFrames);
    // Marks the frames where two or more speakers are active. It is computed once per window,
    // since the answer is the same for each speaker in the loop below.
    std::vector<char> overlapped(static_cast<std::size_t>(numFrames), 0);
    if (cfg.embedding.excludeOverlap)
      for (std::int64_t f = 0; f < numFrames; ++f) {
        int active = 0;
        for (float w : info.speakerWeights[f]) active += w > 0.001f;
        overlapped[f] = active >= 2;
      }
    for (std::int64_t j = 0; j < numSpeakers; ++j) {
      const auto maskBegin = Clock::now();
      std::vector<float> mask(static_cast<std::size_t>(numFrames));
      for (std::int64_t f = 0; f < numFrames; ++f) mask[f] = info.speakerWeights[f][j];
      float rawSum = 0;
      for (float v : mask) rawSum += v;
      // Written as a negation so that a NaN sum is rejected along with zero; a plain comparison
      // with <= would let it through.
      if (!(rawSum > 0)) {
        ++emptyMasks;
        maskTime += Clock::now() - maskBegin;
        continue;
      }
      std::vector<float> clean = mask;
      if (cfg.embedding.excludeOverlap)
        for (std::int64_t f = 0; f < numFrames; ++f)
          if (overlapped[f]) clean[f] = 0;
      float cleanSum = 0;
      for (float v : clean) cleanSum += v;
      // The mask without overlap must cover at least a fifth of the window. With 500 frames of
      // weight 0 or 1, a speaker alone in 99 of them is dropped and one with 100 goes on, however
      // long the speech with overlap is.
      if (cleanSum < 0.2f * static_cast<float>(numFrames)) {
        ++emptyMasks;
        maskTime += Clock::now() - maskBegin;
        continue;
      }
      std::vector<float> chosen;
      float active;
      // The mask without overlap is preferred; if it is shorter than the minimum, the full mask,
      // overlap included, takes its place. Because of the test above, this happens only when the
      // minimum exceeds a fifth of the window: with 500 frames and a minimum of 150, sums from 100
      // up to 150 fall back.
      if (cleanSum >= minActiveFrames) {
        chosen = std::move(clean), active = cleanSum;
      } else {
        chosen = mask, active = rawSum, ++fallbackMasks;
      }
      maskTime += Clock::now() - maskBegin;
      if (!(active > 0)) {
        ++emptyMasks;
        continue;
      }
      const auto resampleBegin = Clock::now();
      std::vector<float> weights;
      // The model expects weightFrameCount weights, so a mask of another length is stretched or
      // shrunk. chosen itself stays in segmentation frames, which the mask comparison and the time
      // span below depend on.
      if (!chosen.empty() && weightFrameCount > 0) {
        weights = static_cast<std::int64_t>(chosen.size()) == weightFrameCount
                      ? chosen
                      : WeightInterpolation::InterpolationCoefficients(static_cast<std::int64_t>(chosen.size()),
                                                                       weightFrameCount)
                            .interpolate(chosen);
      }
      resampleTime += Clock::now() - resampleBegin;
      float weightSum = 0;
      for (float v : weights) weightSum += v;
      if (weights.empty() || !(weightSum > 0)) {
        ++emptyMasks;
        continue;
      }
      std::vector<float> embedding;
      bool reused = false;
      if (maskSimilarity) {
        auto it = cache.find(j);
        if (it != cache.end()) {
          const auto& cached = it->second.mask;
          // Cosine similarity between this mask and the cached one. {1, 1, 0, 0} against {1, 1, 1,
          // 0} gives 2 / (1.414 * 1.732), about 0.82, so a threshold of 0.8 reuses the embedding
          // and 0.9 does not. Masks of different length leave the norms at 0, and then only a
          // threshold of 0 or less allows reuse.
          double dot = 0, a = 0, b = 0;
          if (!chosen.empty() && chosen.size() == cached.size()) {
            for (std::size_t k = 0; k < chosen.size(); ++k) dot += chosen[k] * cached[k], a += chosen[k] * chosen[k], b += cached[k] * cached[k];
          }
          const double norms = std::sqrt(a) * std::sqrt(b);
          reused = norms > 0 ? dot / norms >= similarityThreshold : similarityThreshold <= 0;
          if (reused) embedding = it->second.embedding, ++skippedMasks;
        }
      }
      if (!reused) {
        const auto embeddingBegin = Clock::now();
        embedding = runEmbeddingModel(fbank, prepareWeightsInput(weights));
        embeddingTime += Clock::now() - embeddingBegin;
        // Stored only after a real model run, so later masks are compared with the one that
        // produced the embedding, and small changes cannot add up over a chain of reuses.
        if (maskSimilarity) cache[j] = {chosen, embedding};
      }
      std::int64_t startFrame = 0, endFrame = 0;
      bool any = false;
      // Finds the first and last active frame; pauses between them stay inside the span and show
      // up only in frameWeights.
      for (std::int64_t f = 0; f < numFrames; ++f)
        if (chosen[f] > 0.001f) {
          if (!any) startFrame = f, any = true;
          endFrame = f;
        }
      if (!any) endFrame = startFrame;
      TimedEmbedding record;
      record.chunkIndex = info.chunkIndex;
      record.speakerIndex = j;
      record.startFrame = startFrame;
      record.endFrame = endFrame;
      record.frameWeights = chosen;
      record.startTime = info.offset + info.frameDuration * static_cast<double>(startFrame);
      // endFrame is inclusive, hence the + 1: with an offset of 10 seconds, frames of 0.02 seconds
      // and active frames 5 to 9, the record runs from 10.1 to 10.2.
      record.endTime = info.offset + info.frameDuration * static_cast<double>(endFrame + 1);
      record.embedding256 = embedding;
      ++masksGenerated;
      activeFrameSum += active;
      // The embedding moves into the queue last, after the cache and the record have taken their
      // copies.
      pendingEmbeddings.push_back(std::move(embedding));
      pendingRecords.push_back(std::move(record));
      // The queue fills across speakers and windows, so a PLDA batch may mix several of them; each
      // record carries its own indices.
      if (static_cast<std::int64_t>(pendingEmbeddings.size()) >= pldaBatchSize) runPlda();
    }
    masksExamined += numSpeakers;
  };

  // Computes features for the queued windows in one batch and processes the windows in the order
  // they were queued. Like runPlda it does nothing on an empty queue.
  auto runFbank = [&] {
    if (pendingAudio.empty()) return;
    const auto begin = Clock::now();
    const auto features = runFbankBatch(pendingAudio);
    fbankTime += Clock::now() - begin;
    ++fbankBatches;
    if (features.size() != pendingAudio.size())
      throw E::processingFailed("FBANK batch produced mismatched output count (" + std::to_string(features.size()) +
                                " vs " + std::to_string(pendingAudio.size()) + ")");
    for (std::size_t k = 0; k < features.size(); ++k) processChunk(pendingInfo[k], features[k]);
    // Cached embeddings live for one FBANK batch, so a mask is compared only with those of windows
    // in the same batch. The batch size therefore influences which embeddings are reused.
    if (maskSimilarity) cache.clear();
    pendingAudio.clear();
    pendingInfo.clear();
  };

  while (auto chunk = stream.next()) {
    tasks::checkCancellation();
    const std::int64_t numFrames = static_cast<std::int64_t>(chunk->speakerWeights.size());
    if (numFrames == 0) continue;
    // A missing frame duration is derived from the window: 10 seconds over 500 frames give 0.02
    // seconds each.
    const double frameDuration = chunk->frameDuration > 0 ? chunk->frameDuration : windowSeconds / double(numFrames);
    const double offset = std::isfinite(chunk->chunkOffsetSeconds) ? chunk->chunkOffsetSeconds
                                                                   : windowSeconds * double(chunk->chunkIndex);
    const double startExact = std::round(offset * rate);
    // Converting a double outside the integer range is undefined in C++, so extreme values are
    // replaced first; 9.2e18 lies just below the largest 64-bit integer.
    const std::int64_t startSample = startExact >= 9.2e18 ? INT64_MAX : startExact <= -9.2e18 ? INT64_MIN
                                                                                               : static_cast<std::int64_t>(startExact);
    // Start and end are held inside the recording. With 400000 samples at 16000 per second, a
    // window of 160000 at 20 seconds covers 320000 to 400000, half its length. A window starting
    // at or after the end has nothing to read and is skipped.
    const std::int64_t start = std::max<std::int64_t>(0, std::min(sampleCount, startSample));
    const std::int64_t end = std::min(sampleCount, start + samplesPerWindow);
    if (end - start <= 0) continue;
    // The buffer is shared by all windows, so it is cleared first: anything the source does not
    // write reads as silence and not as the previous window.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    source.copySamples(buffer.data(), start, samplesPerWindow);
    auto input = memoryOptimizer_->createAlignedArray(fbankInputShape, MLMultiArrayDataType::float32);
    // Only samples that exist in the recording are copied, and no more than the input array or
    // audioSampleCount allows.
    const std::int64_t n = std::min({input->count(), audioSampleCount, end - start});
    float* data = static_cast<float*>(input->dataPointer());
    for (std::int64_t i = 0; i < n; ++i) data[input->storageOffset(i)] = buffer[i];
    ++windowsEvaluated;
    pendingAudio.push_back(std::move(input));
    // The weights are moved, not copied, so the chunk must not be used for them after this line.
    pendingInfo.push_back({chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
    if (static_cast<std::int64_t>(pendingAudio.size()) >= fbankBatchSize) runFbank();
  }
  // The order is essential: the last FBANK batch may queue new embeddings, which the PLDA flush
  // then completes. Reversed, those records would be missing from results.
  runFbank();
  runPlda();

  if (masksGenerated == 0) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger_.debug("Embedding masks generated: " + std::to_string(results.size()) + " (meanActiveFrames=" +
                  fixed(activeFrameSum / double(masksGenerated), 2) + ", fallbackMasks=" +
                  std::to_string(fallbackMasks) + ", emptyMasks=" + std::to_string(emptyMasks) + ")");
  }
  if (windowsEvaluated || masksExamined || pldaOutputs) {
    // The three per-mask averages divide by the masks that yielded a record. Those with a reused
    // embedding are included, so reuse lowers the embedding average.
    const double g = double(masksGenerated);
    std::string line = "Embedding timings: fbankTotal=" + fixed(milliseconds(fbankTime), 2) + "ms (perWindow=" +
                       fixed(quotient(milliseconds(fbankTime), double(windowsEvaluated)), 3) + "ms), maskPrepTotal=" +
                       fixed(milliseconds(maskTime), 2) + "ms (perEval=" +
                       fixed(quotient(milliseconds(maskTime), double(masksExamined)), 3) + "ms), resampleTotal=" +
                       fixed(milliseconds(resampleTime), 2) + "ms (perValid=" +
                       fixed(quotient(milliseconds(resampleTime), g), 3) + "ms), embeddingTotal=" +
                       fixed(milliseconds(embeddingTime), 2) + "ms (perValid=" +
                       fixed(quotient(milliseconds(embeddingTime), g), 3) + "ms), pldaTotal=" +
                       fixed(milliseconds(pldaTime), 2) + "ms (perValid=" + fixed(quotient(milliseconds(pldaTime), g), 3) +
                       "ms), batches(fbank=" + std::to_string(fbankBatches) + ", plda=" + std::to_string(pldaBatches) + ")";
    // Skipped masks are a part of the generated ones, not an addition: 3/10 means ten records,
    // three of them with a reused embedding.
    if (skippedMasks > 0) line += ", skipped=" + std::to_string(skippedMasks) + "/" + std::to_string(masksGenerated);
    logger_.debug(line);
    emitProfileLog(line);
  }
  return results;
}

}  // namespace kelmora
