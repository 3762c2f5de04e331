/*
 * Cuts the recording into fixed windows, scores each batch with the model and turns every frame's
 * class scores into normalised log-probabilities plus 0/1 activity for the local speakers. One
 * rolling buffer carries the overlapping samples from window to window, also across batches, so
 * windows must be prepared in ascending order. Each decoded window is copied into the result
 * before the chunk handler sees it, so the result is complete whatever the handler answers. The
 * histogram, threshold counts, probability sums and timings feed log lines and do not influence
 * the result.
 */
#include "speech/diarization-offline/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/tasks/Cancellation.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/detail/ModelOutput.h"
#include "speech/diarization/VDSPOperations.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/ZeroCopyFeatureProvider.h"

namespace kelmora {

using coreml::MLFeatureValue;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

// Formats for log text: fixed(0.12345, 3) gives "0.123". Longer text is cut to the 63 characters
// that fit, not written past the buffer.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Used in error messages: {32, 500, 7} becomes "[32, 500, 7]", and an empty shape "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Writes the line with one call and flushes it, so it appears at once. A failed write ends in a
// warning and not an exception, because losing a profile line must not cost the caller a finished
// segmentation.
void emitProfileLog(const std::string& message) {
  const std::string line = "[Profiling] " + message + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    static const AppLogger profilingLogger("OfflineSegmentation");
    profilingLogger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
  }
}

// The output array: "segments", else "log_probs", else the first multi-array feature.
std::shared_ptr<coreml::MLMultiArray> segmentationOutput(const coreml::MLFeatureProvider& result) {
  // The order is a preference: "log_probs" is looked at only when "segments" is absent or holds no
  // multi-array.
  for (const char* name : {"segments", "log_probs"}) {
    auto value = result.featureValue(name);
    if (value && value->multiArrayValue()) return value->multiArrayValue();
  }
  for (const auto& name : result.featureNames()) {
    auto value = result.featureValue(name);
    if (value && value->multiArrayValue()) return value->multiArrayValue();
  }
  // Reached only when no feature holds an array; the names found go into the error so a mismatched
  // model can be recognised.
  std::string names;
  for (const auto& name : result.featureNames()) names += (names.empty() ? "" : ", ") + name;
  throw OfflineDiarizationError::processingFailed(
      "Segmentation model missing expected multiarray output. Available: [" + names + "]");
}

}  // namespace

// The order must match the model's class order, since the winning class number indexes this table
// directly. Entry 0, nobody speaking, is relied on below as the silence class. The table is
// static, so the returned reference stays valid.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
  static const std::vector<std::vector<int>> table = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger("OfflineSegmentation"), memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {}

// Windows are decoded a whole batch at a time, so the handler receives its first window after the
// first batch's prediction and not after the entire recording. The exceptions thrown here or by
// the handler leave no partial result.
SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& source,
                                                         const coreml::MLModel& model,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler) {
  const std::int64_t totalSamples = source.sampleCount();
  // Besides rejecting empty audio, this guarantees that the window starting at sample 0 has
  // something to read.
  if (totalSamples < 1) throw OfflineDiarizationError::noSpeechDetected();
  const std::int64_t window = config.samplesPerWindow();
  // Checked before the window size is used to allocate the buffer and to shape the model input.
  if (window < 1 || window > OfflineDiarizerConfig::maxSamplesPerWindow)
    throw OfflineDiarizationError::invalidConfiguration("segmentation window of " + std::to_string(window) +
                                                        " samples is out of range");
  const std::int64_t step = config.samplesPerStep();
  const double rate = static_cast<double>(config.segmentation.sampleRate);
  const double windowSeconds = config.segmentation.windowDurationSeconds;
  const float onset = config.segmentation.speechOnsetThreshold;
  logger.debug("Offline segmentation: chunkSize=" + std::to_string(window) + ", stepSize=" + std::to_string(step) +
               ", totalSamples=" + std::to_string(totalSamples));
  std::vector<float> buffer(static_cast<std::size_t>(window), 0.0f);
  const auto& table = powerset();
  std::vector<std::int64_t> histogram(table.size(), 0);
  std::vector<double> probabilitySums(table.size(), 0.0);
  // Counts are cumulative: a winning probability of 0.93 raises the counters for 0.5, 0.7, 0.8 and
  // 0.9.
  static constexpr double thresholds[] = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};
  std::vector<std::int64_t> thresholdCounts(std::size(thresholds), 0);
  std::int64_t maskSpeechFrames = 0, speechFrames = 0;
  // The minimum starts at the highest possible probability and the maximum at the lowest, so the
  // first speech frame replaces both.
  double winningSum = 0, winningMin = 1.0, winningMax = 0.0, emptySum = 0;
  Clock::duration prepare{}, predict{};
  bool handlerActive = static_cast<bool>(chunkHandler);

  // Warm-up on silence.
  try {
    // A failure here is logged and ignored; a model that really cannot run fails again in the loop
    // below, where the error reaches the caller. The warm-up stays out of the prediction timing.
    auto warm = memoryOptimizer->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(window),
                                                 {1, 1, window}, MLMultiArrayDataType::float32);
    std::memset(warm->dataPointer(), 0, static_cast<std::size_t>(window) * sizeof(float));
    compatPrediction(model, std::make_shared<ZeroCopyDiarizerFeatureProvider>(
                                std::map<std::string, MLFeatureValue>{{"audio", MLFeatureValue(warm)}}));
  } catch (const std::exception& e) {
    logger.debug(std::string("Segmentation warmup skipped due to error: ") + e.what());
  }

  SegmentationOutput output;
  output.numSpeakers = localSpeakers;
  std::int64_t chunkIndex = 0;
  // -1 means the buffer holds no window yet, which forces a full read for the first one.
  std::int64_t previousStart = -1;
  tasks::checkCancellation();
  std::int64_t nextStart = 0;
  bool more = true;
  while (more) {
    std::vector<std::int64_t> starts;
    // A window is taken for each start that lies inside the recording, even if its end does not.
    // With 100 samples and a step of 10 the starts are 0, 10, ..., 90, and the tail of the later
    // windows is silence.
    while (more && static_cast<std::int64_t>(starts.size()) < maxWindowsPerBatch) {
      starts.push_back(nextStart);
      // Tested before adding, because signed overflow is undefined behaviour.
      if (nextStart > std::numeric_limits<std::int64_t>::max() - step) {
        more = false;
      } else {
        nextStart += step;
        more = nextStart < totalSamples;
      }
    }
    const std::int64_t count = static_cast<std::int64_t>(starts.size());
    const auto prepareBegin = Clock::now();
    // The key carries the batch and window sizes, so a shorter last batch does not ask for the
    // full batch's buffer.
    auto input = memoryOptimizer->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(count) + "_" + std::to_string(window), {count, 1, window},
        MLMultiArrayDataType::float32);
    float* inputData = static_cast<float*>(input->dataPointer());
    for (std::int64_t w = 0; w < count; ++w) {
      const std::int64_t start = starts[w];
      // When the buffer still holds the preceding window, its overlap is shifted to the front and
      // just the new step is read from the source. Source and destination may overlap, hence
      // memmove and not memcpy.
      if (step < window && previousStart >= 0 && start == previousStart + step) {
        std::memmove(buffer.data(), buffer.data() + step, static_cast<std::size_t>(window - step) * sizeof(float));
        const std::int64_t from = start + window - step;
        // Near the end fewer than step samples remain. With window 50, step 20 and 100 samples in
        // total, the window at 60 needs samples from 90 on: 10 are copied to positions 30 to 39
        // and positions 40 to 49 are zeroed. Without the fill, samples of the preceding window
        // would stay there.
        const std::int64_t available = std::clamp<std::int64_t>(totalSamples - from, 0, step);
        if (available > 0) source.copySamples(buffer.data() + (window - step), from, available);
        std::fill(buffer.begin() + (window - step) + available, buffer.end(), 0.0f);
      } else {
        // Full read, for the first window and for steps that leave no overlap.
        const std::int64_t available = std::min(totalSamples - start, window);
        if (available > 0) source.copySamples(buffer.data(), start, available);
        std::fill(buffer.begin() + std::max<std::int64_t>(available, 0), buffer.end(), 0.0f);
      }
      previousStart = start;
      // A strided array has gaps between its elements, so a block copy would misplace samples;
      // there each logical index is translated to its storage position.
      if (input->isContiguous()) {
        std::memcpy(inputData + w * window, buffer.data(), static_cast<std::size_t>(window) * sizeof(float));
      } else {
        for (std::int64_t k = 0; k < window; ++k) inputData[input->storageOffset(w * window + k)] = buffer[k];
      }
    }
    prepare += Clock::now() - prepareBegin;

    tasks::checkCancellation();
    const auto predictBegin = Clock::now();
    const auto result = compatPrediction(model, std::make_shared<ZeroCopyDiarizerFeatureProvider>(
                                                    std::map<std::string, MLFeatureValue>{{"audio", MLFeatureValue(input)}}));
    predict += Clock::now() - predictBegin;
    if (!result) throw OfflineDiarizationError::processingFailed("Segmentation model returned no result");
    const auto array = segmentationOutput(*result);
    const auto& shape = array->shape();
    std::int64_t batch, frames, classes;
    // Two dimensions are read as frames by classes of a single window.
    if (shape.size() == 2) {
      batch = 1, frames = shape[0], classes = shape[1];
    } else if (shape.size() == 3) {
      batch = shape[0], frames = shape[1], classes = shape[2];
    } else {
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
    }
    // Every window sent must come back: a smaller batch (or a 2-D output for several windows)
    // would leave windows silently undecoded.
    if (batch < count)
      throw OfflineDiarizationError::processingFailed("Segmentation output " + shapeText(shape) + " holds " +
                                                      std::to_string(batch) + " windows, expected " +
                                                      std::to_string(count));
    // The decoding below divides by the frame count and reads class 0 of each row, so both must be
    // at least 1.
    if (frames < 1 || classes < 1)
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
    if (classes > static_cast<std::int64_t>(table.size()))
      logger.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                   std::to_string(table.size()) + " powerset entries available");
    // Asks for the windows that were sent; surplus ones in a larger output batch are not decoded.
    const auto scores = offline_detail::readFloats(*array, count * frames * classes, "Segmentation");
    // A 10 s window with 500 frames gives 0.02 s per frame.
    output.frameDuration = windowSeconds / static_cast<double>(frames);
    output.numFrames = frames;
    for (std::int64_t w = 0; w < count; ++w) {
      SegmentationChunk chunk;
      chunk.chunkIndex = chunkIndex;
      chunk.chunkOffsetSeconds = static_cast<double>(starts[w]) / rate;
      chunk.frameDuration = output.frameDuration;
      chunk.logProbs.reserve(frames);
      chunk.speakerWeights.reserve(frames);
      for (std::int64_t f = 0; f < frames; ++f) {
        // Scores lie by window, then frame, then class: with 500 frames of 7 classes, frame 2 of
        // window 1 is row 502 and starts at value 3514.
        const float* row = scores.data() + (w * frames + f) * classes;
        // The comparison is strict, so a tie goes to the lower class, and silence wins a tie
        // against any speaker.
        std::int64_t winner = 0;
        for (std::int64_t c = 1; c < classes; ++c)
          if (row[c] > row[winner]) winner = c;
        // Subtracting the log of the summed exponentials makes the row's probabilities add up to
        // 1, whether the model returns raw scores or log-probabilities. Scores 0 and ln 3 give ln
        // 4 here, hence 0.25 and 0.75.
        const float lse = VDSPOperations::logSumExp(std::span<const float>(row, static_cast<std::size_t>(classes)));
        std::vector<float> logProbs(row, row + classes);
        std::vector<double> probabilities(classes);
        for (std::int64_t c = 0; c < classes; ++c) {
          logProbs[c] -= lse;
          probabilities[c] = std::exp(static_cast<double>(logProbs[c]));
        }
        const std::int64_t used = std::min<std::int64_t>(winner, 7);
        // Weights are hard decisions, not probabilities: class 4, speakers 0 and 1, yields {1, 1,
        // 0}.
        std::vector<float> weights(localSpeakers, 0.0f);
        for (int speaker : table[used])
          if (speaker < localSpeakers) weights[speaker] = 1.0f;
        if (winner < static_cast<std::int64_t>(table.size())) ++histogram[winner];
        for (std::int64_t c = 0; c < std::min<std::int64_t>(classes, table.size()); ++c)
          probabilitySums[c] += probabilities[c];
        // Counts frames by total speech probability, not by winner. With silence at 0.4 and three
        // speakers at 0.2 each, silence wins, yet speech totals 0.6 and passes an onset of 0.5.
        // This count can therefore exceed speechFrames.
        if (std::clamp(1.0 - probabilities[0], 0.0, 1.0) >= onset) ++maskSpeechFrames;
        if (!table[used].empty()) {
          const double p = probabilities[used];
          ++speechFrames;
          winningSum += p;
          winningMin = std::min(winningMin, p);
          winningMax = std::max(winningMax, p);
          emptySum += probabilities[0];
          for (std::size_t t = 0; t < std::size(thresholds); ++t)
            if (p >= thresholds[t]) ++thresholdCounts[t];
        }
        chunk.logProbs.push_back(std::move(logProbs));
        chunk.speakerWeights.push_back(std::move(weights));
      }
      // The three lists grow together, so one index names the same window in each. The frames are
      // copied because the handler still needs the chunk.
      output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
      output.logProbs.push_back(chunk.logProbs);
      output.speakerWeights.push_back(chunk.speakerWeights);
      // A stop ends the callbacks for the rest of this call; the remaining windows are still
      // decoded and returned.
      if (handlerActive && chunkHandler(chunk) == SegmentationChunkContinuation::stop) handlerActive = false;
      if (chunkIndex == 0) {
        std::string counts;
        for (int s = 0; s < localSpeakers; ++s) {
          std::int64_t n = 0;
          for (const auto& weights : chunk.speakerWeights) n += weights[s] >= onset;
          counts += (s ? ", " : "") + std::to_string(n);
        }
        logger.debug("Chunk 0 speaker frame counts: [" + counts + "]");
      }
      ++chunkIndex;
    }
    // Also catches a cancellation that arrives while the last batch is decoded, so a cancelled
    // call does not return as if it had succeeded.
    tasks::checkCancellation();
  }
  output.numChunks = chunkIndex;

  std::int64_t total = 0;
  for (auto n : histogram) total += n;
  if (total > 0)
    logger.debug("Segmentation histogram: speechFrames=" + std::to_string(total - histogram[0]) +
                 " totalFrames=" + std::to_string(total) + " speechRatio=" +
                 fixed(double(total - histogram[0]) / double(total), 3) +
                 " avgNonSpeechProb=" + fixed(probabilitySums[0] / double(total), 3));
  const double allFrames = double(output.numChunks) * double(output.numFrames);
  if (allFrames > 0)
    logger.debug("Segmentation mask speech frames = " + std::to_string(maskSpeechFrames) + " / " +
                 std::to_string(static_cast<std::int64_t>(allFrames)) + " (ratio=" +
                 fixed(double(maskSpeechFrames) / allFrames, 3) + ", speechSeconds\u2248" +
                 fixed(double(maskSpeechFrames) * output.frameDuration, 1) + "s)");
  // Without speech frames the averages would divide by zero and the minimum would still show its
  // starting value.
  if (speechFrames > 0) {
    logger.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames) +
                 ", avg=" + fixed(winningSum / double(speechFrames), 3) + ", min=" + fixed(winningMin, 3) +
                 ", max=" + fixed(winningMax, 3));
    std::string items;
    for (std::size_t t = 0; t < std::size(thresholds); ++t)
      items += (t ? ", " : "") + std::string("\u2265") + fixed(thresholds[t], 3) + ":" + std::to_string(thresholdCounts[t]);
    logger.debug("Winning probability distribution " + items);
    logger.debug("Empty-class probability on speech frames: avg=" + fixed(emptySum / double(speechFrames), 3));
  }
  // Covers filling the input and the model calls; decoding and the handler's own time are in
  // neither figure.
  if (output.numChunks > 0) {
    const double prepareMs = std::chrono::duration<double, std::milli>(prepare).count();
    const double predictMs = std::chrono::duration<double, std::milli>(predict).count();
    const double windows = double(output.numChunks);
    const std::string line = "Segmentation timings: windows=" + std::to_string(output.numChunks) +
                             " prepareTotal=" + fixed(prepareMs, 2) + "ms (perWindow=" + fixed(prepareMs / windows, 4) +
                             "ms) predictionTotal=" + fixed(predictMs, 2) + "ms (perWindow=" +
                             fixed(predictMs / windows, 4) + "ms)";
    logger.debug(line);
    emitProfileLog(line);
  }
  return output;
}

}  // namespace kelmora
