/*
 * Finds vocabulary terms in audio. Samples pass through a mel model and an encoder whose output
 * becomes per-frame log-probabilities; audio longer than one model window is cut into overlapping
 * chunks, computed in parallel and joined again. The spotter then aligns each eligible term's
 * tokens with that matrix and converts frames to seconds. Callers that already hold a matrix can
 * enter at the spotting step and skip the models.
 */
#include "speech/vocabulary/CtcKeywordSpotter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

#include "speech/recognition/ASRError.h"
#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The setter takes a double, which represents every int32 exactly.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
  auto a = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  a->setValue(static_cast<double>(value), 0);
  return a;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, std::int64_t blankId) : models_(std::move(models)), blankId_(blankId) {}

// Subtracting the maximum first keeps each exponent at or below 0. For {1000, 1000} the sum is 2
// and both results are about -0.693, where a direct exp would overflow to infinity. A temperature
// above 1 flattens the distribution.
std::vector<float> CtcKeywordSpotter::logSoftmax(const std::vector<float>& row, float temperature) {
  if (row.empty()) return {};
  std::vector<float> x = row;
  if (temperature != 1.0f)
    for (auto& v : x) v /= temperature;
  const float m = *std::max_element(x.begin(), x.end());
  float s = 0;
  for (float v : x) s += std::exp(v - m);
  const float ls = std::log(s);
  for (auto& v : x) v = v - m - ls;
  return x;
}

// The bias comes off after normalising, so a positive one makes the blank less likely without
// raising the other tokens, and the row no longer sums to one. A blankId outside the row leaves it
// unbiased.
LogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const LogProbMatrix& rawLogits, std::int64_t blankId, float temperature,
                                                 float blankBias) {
  LogProbMatrix out;
  out.reserve(rawLogits.size());
  for (const auto& row : rawLogits) {
    auto r = logSoftmax(row, temperature);
    if (blankBias != 0 && blankId >= 0 && blankId < static_cast<std::int64_t>(r.size()))
      r[static_cast<std::size_t>(blankId)] -= blankBias;
    out.push_back(std::move(r));
  }
  return out;
}

// Accepts [batch, T, V] or, with four dimensions, [batch, V, H, T], and reads batch 0 and H index
// 0. Wrong rank, element type or a negative dimension throws, whereas a zero dimension returns an
// empty matrix that callers take as no result.
LogProbMatrix CtcKeywordSpotter::makeLogProbs(const MLMultiArray& output) const {
  const auto& shape = output.shape();
  if (shape.size() != 3 && shape.size() != 4)
    throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(shape));
  const auto type = output.dataType();
  if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16 &&
      type != MLMultiArrayDataType::float64)
    throw ASRError::processingFailed("Unexpected CTC output type: " + coreml::toString(type));
  for (auto d : shape)
    if (d < 0) throw ASRError::processingFailed("Unexpected CTC output shape: " + shapeText(shape));
  // Checked before the copy below allocates one float per element.
  if (output.count() > maxOutputElements)
    throw ASRError::processingFailed("CTC output too large: " + shapeText(shape));
  const bool rank4 = shape.size() == 4;
  const std::int64_t T = rank4 ? shape[3] : shape[1], V = rank4 ? shape[1] : shape[2];
  if (T < 1 || V < 1 || shape[0] < 1 || (rank4 && shape[2] < 1)) return {};
  std::vector<float> values(static_cast<std::size_t>(output.count()));
  output.copyTo(values.data());  // row-major, through the strides, converted to float
  LogProbMatrix logProbs(static_cast<std::size_t>(T));
  std::vector<float> row(static_cast<std::size_t>(V));
  for (std::int64_t t = 0; t < T; ++t) {
    // The copied values are dense, so plain row-major offsets apply. For shape [1, 5, 1, 3], token
    // 2 at frame 1 sits at 2 * 1 * 3 + 1 = 7.
    for (std::int64_t v = 0; v < V; ++v)
      row[static_cast<std::size_t>(v)] =
          values[static_cast<std::size_t>(rank4 ? v * shape[2] * T + t : t * V + v)];
    auto r = logSoftmax(row, temperature_);
    if (blankBias_ != 0 && blankId_ >= 0 && blankId_ < V) r[static_cast<std::size_t>(blankId_)] -= blankBias_;
    logProbs[static_cast<std::size_t>(t)] = std::move(r);
  }
  return logProbs;
}

// Drops the frames that cover only padding, n being the real sample count. If a full window gives
// 100 frames and n is a third of it, 33.3 rounds up to 34, so a partly filled frame is kept. At
// least one frame remains even for n = 0.
LogProbMatrix CtcKeywordSpotter::trimLogProbs(LogProbMatrix logProbs, std::int64_t n) {
  if (logProbs.empty() || n >= maxModelSamples) return logProbs;
  const double samplesPerFrame = double(maxModelSamples) / double(logProbs.size());
  const auto T = static_cast<std::int64_t>(logProbs.size());
  const std::int64_t valid = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(double(n) / samplesPerFrame)), 1, T);
  logProbs.resize(static_cast<std::size_t>(valid));
  return logProbs;
}

// Handles one window: samples beyond maxModelSamples are ignored and a shorter input is padded
// with zeros. The real length goes to the mel model as audio_length and is used again at the end
// to trim the frames.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(const std::vector<float>& audio) const {
  const auto& mel = *models_.melSpectrogram;
  const auto& description = mel.modelDescription().inputDescriptionsByName;
  std::vector<std::int64_t> shape{maxModelSamples};
  MLMultiArrayDataType type = MLMultiArrayDataType::float32;
  // The input array follows the model's own description where there is one, in rank and in half
  // precision; otherwise it is a flat float32 array.
  if (auto it = description.find("audio"); it != description.end() && it->second.multiArrayConstraint) {
    if (it->second.multiArrayConstraint->shape.size() == 2) shape = {1, maxModelSamples};
    if (it->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16) type = MLMultiArrayDataType::float16;
  }
  const std::int64_t used = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), maxModelSamples);
  std::vector<float> padded(static_cast<std::size_t>(maxModelSamples), 0.0f);
  std::copy_n(audio.begin(), used, padded.begin());
  auto audioArray = std::make_shared<MLMultiArray>(shape, type);
  audioArray->copyFrom(padded.data());
  const MLDictionaryFeatureProvider melInput(
      {{"audio", MLFeatureValue(audioArray)}, {"audio_length", MLFeatureValue(int32Scalar(used))}});
  const auto melOutput = mel.prediction(melInput);
  const auto features = melOutput->featureValue("melspectrogram_features");
  if (!features || !features->multiArrayValue())
    throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
  const auto melArray = features->multiArrayValue();
  const auto& melShape = melArray->shape();
  std::optional<std::int64_t> melLength;
  if (const auto length = melOutput->featureValue("mel_length"); length && length->multiArrayValue() &&
                                                                  length->multiArrayValue()->count() > 0)
    melLength = static_cast<std::int64_t>(length->multiArrayValue()->valueAt(0));
  else if (!melShape.empty())
    melLength = melShape.back();
  // For a rank 4 mel array the third dimension replaces whatever length the model reported, so
  // this must come after the lookup above.
  if (melShape.size() == 4) melLength = melShape[2];
  if (!melLength && !melShape.empty()) melLength = melShape.back();
  if (!melLength || *melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

  std::map<std::string, MLFeatureValue> encoderFeatures{{"melspectrogram_features", MLFeatureValue(melArray)},
                                                        {"mel_length", MLFeatureValue(int32Scalar(*melLength))}};
  auto one = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, 1}, MLMultiArrayDataType::float16);
  one->setValue(1.0, 0);
  encoderFeatures.emplace("input_1", MLFeatureValue(one));
  const auto encoderOutput = models_.encoder->prediction(MLDictionaryFeatureProvider(std::move(encoderFeatures)));
  // The raw head is preferred and the other is a fallback. Both go through the same log-softmax,
  // which leaves rows that are already log-normalised unchanged at temperature 1.
  auto head = encoderOutput->featureValue("ctc_head_raw_output");
  if (!head || !head->multiArrayValue()) head = encoderOutput->featureValue("ctc_head_output");
  if (!head || !head->multiArrayValue())
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  auto logProbs = trimLogProbs(makeLogProbs(*head->multiArrayValue()), used);
  const auto frames = static_cast<std::int64_t>(logProbs.size());
  // Seconds per kept frame: 3 seconds of real samples over 60 frames give 0.05. It has to use the
  // trimmed count, since used excludes the padding.
  const double frameDuration = frames == 0 ? 0.0 : double(used) / double(frames) / double(sampleRate);
  return {std::move(logProbs), frameDuration, frames, used};
}

// Consecutive chunks share chunkOverlapSamples, which must be smaller than the window or start
// would not advance. With a window of 10, an overlap of 2 and 18 samples the result is (0, 10),
// (8, 18).
std::vector<std::pair<std::int64_t, std::int64_t>> CtcKeywordSpotter::chunkLayout(std::int64_t count) {
  std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
  const std::int64_t stride = maxModelSamples - chunkOverlapSamples;
  for (std::int64_t start = 0; start < count; start += stride) {
    chunks.emplace_back(start, std::min(count, start + maxModelSamples));
    // Stops once the end is covered; the example above would otherwise gain a chunk (16, 18) made
    // only of overlap.
    if (start + maxModelSamples >= count) break;
  }
  return chunks;
}

// Averages the shared frames and appends the rest. With an overlap of 2, joining 4 frames to 5
// blends the last two with the first two and adds two more, 7 in all. Empty chunks are passed
// over, and the overlap is capped by both lengths.
LogProbMatrix CtcKeywordSpotter::joinChunks(const std::vector<LogProbMatrix>& chunks, std::int64_t overlapFrames) {
  LogProbMatrix joined;
  bool started = false;
  for (const auto& chunk : chunks) {
    if (!started) {
      if (chunk.empty()) continue;
      joined = chunk;
      started = true;
      continue;
    }
    if (chunk.empty()) continue;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>({static_cast<std::int64_t>(joined.size()), std::max<std::int64_t>(overlapFrames, 0),
                                static_cast<std::int64_t>(chunk.size())}));
    for (std::size_t j = 0; j < n; ++j) {
      auto& a = joined[joined.size() - n + j];
      const auto& b = chunk[j];
      // Frames of unequal length keep the values only one of them has.
      const std::size_t common = std::min(a.size(), b.size());
      for (std::size_t v = 0; v < common; ++v) a[v] = (a[v] + b[v]) * 0.5f;
    }
    joined.insert(joined.end(), chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end());
  }
  return joined;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(const std::vector<float>& audio) const {
  // The chunks are independent model passes: they run on up to chunkConcurrency threads (a
  // model takes concurrent predictions), and are joined in order once all are done. The first
  // failure, in chunk order, ends the operation.
  const auto layout = chunkLayout(static_cast<std::int64_t>(audio.size()));
  std::vector<CtcLogProbResult> results(layout.size());
  std::vector<std::exception_ptr> failures(layout.size());
  // Hands each chunk index to exactly one thread, so every slot in results and failures has a
  // single writer and needs no lock.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < layout.size(); k = next++) {
      try {
        const auto [start, end] = layout[k];
        results[k] = computeWithStagedModels(std::vector<float>(audio.begin() + start, audio.begin() + end));
      } catch (...) {
        // An exception leaving a thread function would terminate the process, so it is stored and
        // rethrown after the join.
        failures[k] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(chunkConcurrency, layout.size());
    // Starts at 1 because the calling thread does its share through work() below. Joining before
    // the scope ends makes the slots readable.
    for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  if (results.empty() || !(results.front().frameDuration > 0)) return {};
  // The first chunk's frame duration stands for the whole result. For audio longer than a window
  // that chunk is full, so its frames were not trimmed and rounded as those of a short last chunk
  // can be.
  const double firstDuration = results.front().frameDuration;
  std::vector<LogProbMatrix> matrices;
  for (auto& r : results) matrices.push_back(std::move(r.logProbs));
  // Converts the overlap to whole frames, rounding down: 1 second at 0.3 seconds per frame gives
  // 3.
  const auto overlapFrames =
      static_cast<std::int64_t>(std::floor((double(chunkOverlapSamples) / double(sampleRate)) / firstDuration));
  auto joined = joinChunks(matrices, overlapFrames);
  const auto frames = static_cast<std::int64_t>(joined.size());
  return {std::move(joined), firstDuration, frames, static_cast<std::int64_t>(audio.size())};
}

// Terms shorter than the minimum length or without tokens are passed over silently, those with too
// many tokens with a warning. Detections come in vocabulary order, and by start frame within a
// term.
std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::spot(const LogProbMatrix& logProbs,
                                                                          double frameDuration,
                                                                          const CustomVocabularyContext& vocabulary,
                                                                          std::optional<float> minScore) const {
  std::vector<KeywordDetection> detections;
  const auto total = static_cast<std::int64_t>(logProbs.size());
  for (const auto& term : vocabulary.terms) {
    if (vocabtext::characterCount(term.text) < vocabulary.minTermLength) continue;
    const auto* tokens = term.spottingTokens();
    if (!tokens) continue;
    const auto count = static_cast<std::int64_t>(tokens->size());
    if (count > ContextBiasingConstants::maxTermTokens) {
      logger_.warning("Term '" + term.text + "' has " + std::to_string(count) + " tokens (more than " +
                      std::to_string(ContextBiasingConstants::maxTermTokens) + "), skipping");
      continue;
    }
    // A caller's minimum is relaxed for long terms: a count two above the baseline lowers it by
    // two relaxation steps, and a count at or below the baseline leaves it alone. The default
    // minimum is used as it is.
    const float threshold =
        minScore ? *minScore - ContextBiasingConstants::thresholdRelaxationPerToken *
                                   static_cast<float>(std::max<std::int64_t>(
                                       0, count - ContextBiasingConstants::baselineTokenCountForThreshold))
                 : ContextBiasingConstants::defaultMinSpotterScore;
    for (const auto& m : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true))
      detections.push_back({term, m.score, total, m.startFrame, m.endFrame, frameDuration * double(m.startFrame),
                            frameDuration * double(m.endFrame)});
  }
  return detections;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  if (audioSamples.empty()) return {};
  // Exactly one full window still takes the single pass; only longer audio is chunked.
  auto computed = static_cast<std::int64_t>(audioSamples.size()) > maxModelSamples
                      ? computeLogProbsChunked(audioSamples)
                      : computeWithStagedModels(audioSamples);
  if (computed.logProbs.empty()) return {};
  SpotKeywordsResult result;
  // Spotting needs the matrix, so it must run before the move below empties it.
  result.detections = spot(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
  result.frameDuration = computed.frameDuration;
  result.totalFrames = computed.totalFrames;
  result.logProbs = std::move(computed.logProbs);
  return result;
}

// Takes log-probabilities computed earlier, so one matrix can be searched with another vocabulary
// or minimum score without running the models. frameDuration must belong to that matrix, as the
// reported times are frame numbers multiplied by it.
CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const LogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  if (logProbs.empty()) return {};
  SpotKeywordsResult result;
  result.detections = spot(logProbs, frameDuration, customVocabulary, minScore);
  result.logProbs = logProbs;
  result.frameDuration = frameDuration;
  result.totalFrames = static_cast<std::int64_t>(logProbs.size());
  return result;
}

}  // namespace kelmora
