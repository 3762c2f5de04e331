/*
 * Runs the voice model over 4,096-sample chunks and turns the resulting probabilities into speech
 * ranges, or into start and end events for a live stream. Both routes meet in processChunkLocked,
 * which fits the chunk, calls modelStep and returns a new VadState that has to be passed in with
 * the next chunk. Whole audio threads that state through a loop, then detectSpeechSampleRanges
 * works on the finished probability list without touching the model. Streaming keeps its progress
 * in the caller's state value and decides from one probability at a time. The public entry points
 * take the lock and the functions ending in Locked expect it to be held, since std::mutex cannot
 * be locked twice by one thread.
 */
#include "speech/streaming/VadManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "platform/coreml/MLFeatureProvider.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/ModelNames.h"

namespace kelmora {

namespace fs = std::filesystem;

namespace {

// The model reads 64 samples of context followed by the chunk: 64 + 4096 = 4160.
constexpr std::int64_t audioInputLength = VadManager::chunkSize + static_cast<std::int64_t>(VadState::contextLength);
constexpr std::int64_t stateLength = static_cast<std::int64_t>(VadState::stateLength);

// steady_clock never goes backwards, so a change of the system time cannot give a negative
// duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and a plain char may be negative.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An exact name first; then the first feature whose lower-cased name contains it.
std::shared_ptr<coreml::MLMultiArray> findOutput(const coreml::MLFeatureProvider& output, const std::string& name) {
  const auto names = output.featureNames();
  if (names.count(name)) {
    // A feature with the exact name but no array does not end the search; the looser match below
    // still gets its turn.
    auto value = output.featureValue(name);
    if (value && value->multiArrayValue()) return value->multiArrayValue();
  }
  const auto wanted = lower(name);
  for (const auto& feature : names) {
    if (lower(feature).find(wanted) == std::string::npos) continue;
    auto value = output.featureValue(feature);
    // The first name that matches decides. If it holds no array the result is null, and later
    // names are not tried.
    return value ? value->multiArrayValue() : nullptr;
  }
  return nullptr;
}

// The first `count` values of a 32-bit float output; a model whose output has another type or
// fewer values is refused rather than read past its end.
std::vector<float> readFloats(const coreml::MLMultiArray& array, std::int64_t count, const std::string& what) {
  if (array.dataType() != coreml::MLMultiArrayDataType::float32)
    throw VadError::modelProcessingFailed(what + " is not a 32-bit float array");
  if (array.count() < count)
    throw VadError::modelProcessingFailed(what + " holds " + std::to_string(array.count()) + " values, expected " +
                                          std::to_string(count));
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array.valueAt(i));
  return values;
}

// Zeroes the whole array before copying, so nothing from an earlier use remains. Values that do
// not fit behind `offset` are cut off, and an empty span leaves all zeros. The array must hold
// 32-bit floats, as the pointer is cast without a check.
void fillFloats(coreml::MLMultiArray& array, std::span<const float> values, std::int64_t offset) {
  auto* data = static_cast<float*>(array.dataPointer());
  std::fill(data, data + array.count(), 0.0f);
  const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), array.count() - offset);
  if (n > 0) std::copy_n(values.data(), n, data + offset);
}

}  // namespace

// Throws when the platform reports no Application Support folder, so a caller without one has to
// pass a base directory itself.
fs::path VadManager::defaultBaseDirectory() {
  auto support = MLModelConfigurationUtils::applicationSupportDirectory();
  if (!support) throw CocoaError::noApplicationSupportFolder();
  return *support / "Kelmora";
}

VadManager::VadManager(const VadConfig& config, const std::optional<fs::path>& baseDirectory,
                       const DownloadUtils::ProgressHandler& progressHandler)
    : config_(config) {
  const auto start = std::chrono::steady_clock::now();
  // "Models" is appended to a base given by the caller as well as to the default one.
  const fs::path modelsDirectory = (baseDirectory ? *baseDirectory : defaultBaseDirectory()) / "Models";
  const std::vector<std::string> names{ModelNames::VAD::sileroVadFile};
  auto models = DownloadUtils::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits, std::nullopt,
                                          progressHandler);
  auto found = models.find(ModelNames::VAD::sileroVadFile);
  // A missing entry and a null model are both treated as a failed load, so vadModel_ is not null
  // once this constructor has finished.
  if (found == models.end() || !found->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(start));
  logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
}

// A null model is accepted here; isAvailable() then returns false and processing a chunk throws
// notInitialized.
VadManager::VadManager(const VadConfig& config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  std::lock_guard guard(lock_);
  return processChunkLocked(chunk, inputState ? *inputState : VadState::initial());
}

// The caller must hold lock_. `state` is only read and the new state is returned in the result, so
// after an exception the same state can be used again.
VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& state) {
  if (!vadModel_) throw VadError::notInitialized();
  const auto start = std::chrono::steady_clock::now();
  std::vector<float> fitted(static_cast<std::size_t>(chunkSize), 0.0f);
  const auto n = std::min<std::size_t>(chunk.size(), fitted.size());
  std::copy_n(chunk.begin(), n, fitted.begin());
  // Repeating the last sample avoids a sudden jump to zero. With 1,000 samples, positions 1000 to
  // 4095 take the value of chunk[999]. An empty chunk has no last sample and stays all zeros.
  if (n > 0 && n < fitted.size()) std::fill(fitted.begin() + static_cast<std::ptrdiff_t>(n), fitted.end(), chunk[n - 1]);
  // The context for the next chunk comes from the fitted copy, so after a short chunk it holds
  // padding samples.
  std::vector<float> nextContext(fitted.end() - static_cast<std::ptrdiff_t>(VadState::contextLength), fitted.end());

  float probability = 0;
  std::vector<float> hidden, cell;
  try {
    std::tie(probability, hidden, cell) = modelStep(fitted, state);
  } catch (const std::exception& failure) {
    logger_.error(std::string("Model processing failed: ") + failure.what());
    throw VadError::modelProcessingFailed(failure.what());
  }
  VadResult result;
  result.probability = probability;
  // This flag uses only the manager's default threshold. Segmentation and streaming ignore it and
  // compare the probability with thresholds from their own configuration.
  result.isVoiceActive = probability >= config_.defaultThreshold;
  result.processingTime = secondsSince(start);
  result.outputState = VadState{std::move(hidden), std::move(cell), std::move(nextContext)};
  return result;
}

// `chunk` must hold exactly chunkSize samples, because it is copied behind the context without a
// bounds check. processChunkLocked ensures this.
std::tuple<float, std::vector<float>, std::vector<float>> VadManager::modelStep(const std::vector<float>& chunk,
                                                                                const VadState& state) {
  using coreml::MLMultiArrayDataType;
  auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, audioInputLength}, MLMultiArrayDataType::float32);
  auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, stateLength}, MLMultiArrayDataType::float32);
  auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, stateLength}, MLMultiArrayDataType::float32);
  // This must come before the chunk is copied, since fillFloats clears the whole buffer. A context
  // shorter than 64 samples leaves zeros between its end and the chunk.
  fillFloats(*audio, std::span<const float>(state.context).first(std::min(state.context.size(), VadState::contextLength)), 0);
  std::copy(chunk.begin(), chunk.end(), static_cast<float*>(audio->dataPointer()) + VadState::contextLength);
  fillFloats(*hidden, state.hiddenState, 0);
  fillFloats(*cell, state.cellState, 0);

  coreml::MLDictionaryFeatureProvider inputs({{"audio_input", coreml::MLFeatureValue(audio)},
                                              {"hidden_state", coreml::MLFeatureValue(hidden)},
                                              {"cell_state", coreml::MLFeatureValue(cell)}});
  auto output = vadModel_->prediction(inputs);
  auto probability = findOutput(*output, "vad_output");
  if (!probability) {
    logger_.error("No vad output found");
    throw VadError::modelProcessingFailed("No VAD output");
  }
  auto nextHidden = findOutput(*output, "new_hidden_state");
  if (!nextHidden) {
    logger_.error("No new hidden state output found");
    throw VadError::modelProcessingFailed("No new hidden state output");
  }
  auto nextCell = findOutput(*output, "new_cell_state");
  if (!nextCell) {
    logger_.error("No new cell state output found");
    throw VadError::modelProcessingFailed("No new cell state output");
  }
  // Copies the outputs into vectors owned by the caller, so the next state does not depend on the
  // model's output arrays.
  return {readFloats(*probability, 1, "VAD output")[0], readFloats(*nextHidden, stateLength, "New hidden state"),
          readFloats(*nextCell, stateLength, "New cell state")};
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  return processAudioLocked(samples);
}

// The lock is held by the caller for the whole run. 10,000 samples give chunks at 0, 4096 and
// 8192, the last with 1,808 samples before padding. Empty input gives an empty list.
std::vector<VadResult> VadManager::processAudioLocked(std::span<const float> samples) {
  std::vector<VadResult> results;
  VadState state = VadState::initial();
  for (std::size_t at = 0; at < samples.size(); at += static_cast<std::size_t>(chunkSize)) {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(chunkSize), samples.size() - at);
    results.push_back(processChunkLocked(samples.subspan(at, n), state));
    state = results.back().outputState;
  }
  return results;
}

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
  const auto samples = audioConverter_.resampleAudioFile(audioFile);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const AudioPcmBuffer& buffer) {
  const auto samples = audioConverter_.resampleBuffer(buffer);
  return processAudioSamples(samples);
}

// --- Segmentation ---

std::vector<std::pair<std::int64_t, std::int64_t>> VadManager::detectSpeechSampleRanges(
    const std::vector<float>& probabilities, std::int64_t length, float threshold, const VadSegmentationConfig& config) {
  using Range = std::pair<std::int64_t, std::int64_t>;
  // A pause inside running speech, kept as a possible place to split if the speech grows too long.
  struct CandidateSilence {
    std::int64_t start, duration;
    float minProbability;
  };
  std::vector<Range> ranges;
  if (probabilities.empty()) return ranges;
  // Two thresholds keep the state from flickering: `threshold` starts speech and ends a pause,
  // while only a value below `silence` begins a pause or lets one close the range.
  const float silence = config.effectiveNegativeThreshold(threshold);
  const auto minSpeech = config.minSpeechSamples();
  const auto minSilence = config.minSilenceSamples();
  const auto pad = config.speechPadSamples();
  const auto maxSpeech = config.maxSpeechSamples();
  const auto minSplitSilence = config.minSilenceAtMaxSpeechSamples();

  bool triggered = false;
  std::int64_t speechStart = 0;
  // -1: no pause under way; pauseMin is meaningful only while hasPauseMin.
  std::int64_t pauseStart = -1;
  float pauseMin = 1.0f;
  bool hasPauseMin = false;
  auto clearPause = [&] {
    pauseStart = -1;
    pauseMin = 1.0f;
    hasPauseMin = false;
  };
  std::vector<CandidateSilence> candidates;
  // Drops ranges shorter than the minimum speech length, and empty ones even when that minimum is
  // zero. The length is tested before padding is added.
  auto closeAt = [&](std::int64_t end) {
    if (speechStart < end && end - speechStart >= minSpeech) ranges.push_back({speechStart, std::min(end, length)});
  };

  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    const std::int64_t c = static_cast<std::int64_t>(i) * chunkSize;
    if (p >= threshold) {
      // A pause becomes a candidate only once speech has returned, so its full duration is known.
      // Quiet from 20480 with speech back at 28672 gives a duration of 8192.
      if (pauseStart >= 0 && c - pauseStart > minSplitSilence)
        candidates.push_back({pauseStart, c - pauseStart, hasPauseMin ? pauseMin : 1.0f});
      clearPause();
      if (!triggered) {
        triggered = true;
        speechStart = c;
        continue;
      }
    } else if (!triggered) {
      continue;
    }

    bool silenceStep = true;
    // Tested on voiced and quiet chunks alike. With a limit of 20,000 samples the fourth chunk
    // after the start (16384) passes and the fifth (20480) triggers the split.
    if (maxSpeech && c - speechStart > *maxSpeech) {
      std::int64_t resume = -1;  // none
      std::int64_t split = c;
      if (!candidates.empty()) {
        auto longest = [](const std::vector<const CandidateSilence*>& list) {
          const CandidateSilence* best = list.front();
          for (const auto* candidate : list)
            if (candidate->duration > best->duration) best = candidate;
          return best;
        };
        std::vector<const CandidateSilence*> quiet, all;
        for (const auto& candidate : candidates) {
          all.push_back(&candidate);
          if (candidate.minProbability <= config.silenceThresholdForSplit) quiet.push_back(&candidate);
        }
        // Prefers the longest pause that was quiet enough, then, by configuration, the longest of
        // all or the most recent. On equal durations the earlier pause wins.
        const CandidateSilence* chosen = !quiet.empty()                         ? longest(quiet)
                                         : config.useMaxPossibleSilenceAtMaxSpeech ? longest(all)
                                                                                   : &candidates.back();
        // The pause belongs to neither side: one starting at 40960 and lasting 8192 ends the first
        // range at 40960 and resumes at 49152. Both values are copied before `candidates` is
        // cleared, because `chosen` points into it.
        split = chosen->start;
        resume = chosen->start + chosen->duration;
      }
      closeAt(split);
      candidates.clear();
      if (resume >= 0 && resume < c) {
        speechStart = resume;
        clearPause();
        if (p >= silence) continue;
        pauseStart = c;
        pauseMin = p;
        hasPauseMin = true;
        silenceStep = false;  // straight to the minimum-silence check
      } else {
        // Without a pause that ended before this chunk, detection starts afresh. This chunk is not
        // examined again, so the next range begins at c + 4096 at the earliest.
        triggered = false;
        clearPause();
        continue;
      }
    }

    if (silenceStep) {
      // A value between the two thresholds neither starts a pause nor cancels one, and the time it
      // covers still counts towards a pause under way.
      if (p >= silence) continue;
      if (pauseStart < 0) pauseStart = c;
      pauseMin = hasPauseMin ? std::min(pauseMin, p) : p;
      hasPauseMin = true;
    }
    // Measures from the start of the first quiet chunk to the start of this one. With a minimum of
    // 12,000 and a pause from 40960, the range closes at c = 53248 (12288) and ends at 40960.
    if (c - pauseStart < minSilence) continue;
    closeAt(pauseStart);
    triggered = false;
    clearPause();
    candidates.clear();
  }
  // Speech still open at the end runs to the last sample, including a final pause too short to
  // have closed it.
  if (triggered && speechStart < length && length - speechStart >= minSpeech) ranges.push_back({speechStart, length});

  for (std::size_t k = 0; k < ranges.size(); ++k) {
    if (k == 0) ranges[k].first = std::max<std::int64_t>(0, ranges[k].first - pad);
    if (k + 1 < ranges.size()) {
      const std::int64_t gap = ranges[k + 1].first - ranges[k].second;
      // Neighbours share a narrow gap so that padding cannot make them overlap. With a pad of
      // 3,000, a gap of 5,000 moves each side by 2,500, while a gap of 8,000 gives both the full
      // 3,000.
      const std::int64_t shift = gap < 2 * pad ? gap / 2 : pad;
      ranges[k].second = std::min(length, ranges[k].second + shift);
      // Sets the next range's start here, which is why only the first range pads its own start
      // above.
      ranges[k + 1].first = std::max<std::int64_t>(0, ranges[k + 1].first - shift);
    } else {
      ranges[k].second = std::min(length, ranges[k].second + pad);
    }
  }
  std::vector<Range> clamped;
  for (auto [start, end] : ranges) {
    start = std::clamp<std::int64_t>(start, 0, length);
    end = std::clamp<std::int64_t>(end, start, length);
    if (start < end) clamped.push_back({start, end});
  }
  return clamped;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  config.validate();
  std::vector<VadSegment> segments;
  if (results.empty() || totalSamples < 1) return segments;
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const auto& r : results) probabilities.push_back(r.probability);
  // Starts from the manager's default threshold and lets the segmentation configuration derive the
  // speech threshold from it.
  const float threshold = config.thresholds(config_.defaultThreshold).first;
  for (auto [start, end] : detectSpeechSampleRanges(probabilities, totalSamples, threshold, config)) {
    start = std::clamp<std::int64_t>(start, 0, totalSamples);
    end = std::clamp<std::int64_t>(end, start, totalSamples);
    segments.push_back({double(start) / double(sampleRate), double(end) / double(sampleRate)});
  }
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
  // Checked first so that a bad configuration fails before the model has run over all the audio.
  config.validate();
  const auto results = processAudioSamples(samples);
  // Passes the real sample count, so padding in the last chunk cannot lengthen a segment.
  return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  const auto count = static_cast<std::int64_t>(samples.size());
  std::vector<std::vector<float>> audio;
  for (const auto& segment : segmentSpeech(samples, config)) {
    const auto start = std::clamp<std::int64_t>(static_cast<std::int64_t>(segment.startTime * sampleRate), 0, count);
    // Clamping to [start, count] keeps both iterators within `samples` and in order after the
    // conversion from seconds.
    const auto end = std::clamp<std::int64_t>(static_cast<std::int64_t>(segment.endTime * sampleRate), start, count);
    audio.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return audio;
}

// --- Streaming ---

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  config.validate();
  if (timeResolution < 0 || timeResolution > 9) throw std::invalid_argument("timeResolution must be 0 to 9");
  VadResult chunkResult;
  {
    // Only the model step needs the lock; what follows works on local values and the caller's
    // state.
    std::lock_guard guard(lock_);
    chunkResult = processChunkLocked(chunk, state.modelState);
  }
  const float p = chunkResult.probability;
  const auto n = static_cast<std::int64_t>(chunk.size());
  // Counts the samples actually passed in, not the fitted 4,096, so positions follow the real
  // stream.
  const std::int64_t processed = state.processedSamples + n;
  const auto [speech, silence] = config.thresholds(config_.defaultThreshold);
  const auto pad = config.speechPadSamples();
  const auto minSilence = config.minSilenceSamples();

  bool triggered = state.triggered;
  std::optional<std::int64_t> tempEnd = state.tempEndSample;
  std::optional<VadStreamEvent> event;
  if (p >= speech) {
    // The event is sent only on the change to speech. With 40,960 samples already processed and a
    // pad of 1,600, it reports 39360.
    if (!triggered)
      event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(0, processed - n - pad), {}};
    triggered = true;
    tempEnd.reset();
  } else if (p < silence && triggered) {
    // tempEnd remembers the end of the first quiet chunk. Later quiet chunks keep that value, and
    // only a return to speech or the end event clears it.
    const std::int64_t pauseStart = tempEnd ? *tempEnd : processed;
    if (processed - pauseStart < minSilence) {
      tempEnd = pauseStart;
    } else {
      // Subtracting n moves from the end of the first quiet chunk back to its start when chunks
      // are of equal size: 45056 + 1600 - 4096 = 42560.
      event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(0, pauseStart + pad - n), {}};
      triggered = false;
      tempEnd.reset();
    }
  }
  if (event && returnSeconds) {
    // Rounds only the time in seconds; sampleIndex stays exact. Sample 39360 is 2.46 s and becomes
    // 2.5 with a resolution of 1.
    const double scale = std::pow(10.0, timeResolution);
    event->time = std::round(double(event->sampleIndex) / double(sampleRate) * scale) / scale;
  }
  return {VadStreamState{std::move(chunkResult.outputState), triggered, tempEnd, processed}, event, p};
}

}  // namespace kelmora
