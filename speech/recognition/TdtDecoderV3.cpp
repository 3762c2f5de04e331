/*
 * Decodes one encoder window by alternating two networks: the joint network judges a frame against
 * the current prediction-network projection, and an emitted token moves the prediction network one
 * step on. The projection is cached in the state, so a run of blanks costs joint calls alone.
 * Order matters because a prediction run overwrites the recurrent arrays: prime, prepare the
 * projection, ask the joint, emit, then advance. After the main loop a last window gets a flush,
 * and the write-back prepares the state for the next window.
 */
#include "speech/recognition/TdtDecoderV3.h"

#include <algorithm>
#include <cmath>

#include "platform/tasks/Cancellation.h"
#include "speech/infrastructure/ANEMemoryUtils.h"
#include "speech/infrastructure/ASRConstants.h"
#include "speech/recognition/ASRError.h"

namespace kelmora {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// NaN would pass through std::clamp and spoil the running score, so it is caught first. Infinity
// also becomes 0, not 1, while a finite 1.2 becomes 1.
float clampProbability(float p) {
  if (!std::isfinite(p)) return 0.0f;
  return std::clamp(p, 0.0f, 1.0f);
}

bool isPunctuation(std::int64_t token) {
  const auto& p = ASRConstants::punctuationTokens();
  return std::find(p.begin(), p.end(), token) != p.end();
}

std::string withoutWordMarks(std::string text) {
  static const std::string mark = "\xE2\x96\x81";
  // The search resumes where the erased mark stood, so two marks in a row are both removed.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
  return text;
}

// Replaces a token written in another script than the language's by the best top-K candidate
// of that script.
void tokenLanguageFilter(std::int64_t& label, float& score, const TdtJointDecision& decision,
                         const std::optional<Language>& language, const Vocabulary* vocabulary, std::int64_t blankId) {
  // If any piece is missing, label and score stay as the joint gave them. The top-K lists are
  // requested through needsTopK, which the decoder derives from the same language.
  if (label == blankId || !language || !vocabulary || !decision.topKIds || !decision.topKLogits) return;
  if (decision.topKIds->empty() || vocabulary->empty()) return;
  auto entry = vocabulary->find(label);
  if (entry == vocabulary->end()) return;
  const std::string text = withoutWordMarks(entry->second);
  if (text.empty()) return;
  const Script script = Languages::script(*language);
  if (TokenLanguageFilter::matches(text, script)) return;
  auto pick = TokenLanguageFilter::filterTopK(*decision.topKIds, *decision.topKLogits, *vocabulary, script);
  if (!pick) return;
  // Label and score change together, so the confidence belongs to the substitute; the duration
  // stays the one the joint chose for the original token.
  label = pick->tokenId;
  score = clampProbability(pick->probability);
}

std::shared_ptr<MLMultiArray> decoderProjection(const coreml::MLFeatureProvider& output) {
  auto value = output.featureValue("decoder");
  if (!value || !value->multiArrayValue()) throw ASRError::processingFailed("Invalid decoder output");
  return value->multiArrayValue();
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                              const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                                              TdtDecoderState& state, std::int64_t contextFrameAdjustment,
                                              bool isLastChunk, std::int64_t globalFrameOffset,
                                              const std::optional<Language>& language, const Vocabulary* vocabulary) {
  const TdtConfig& tdt = config_.tdtConfig();
  const std::int64_t blankId = tdt.blankId;

  TdtHypothesis hypothesis;
  hypothesis.decState = state;
  // 1. Window checks.
  if (encoderSequenceLength < 2) return hypothesis;
  EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize());

  // 2. Start frame and effective length.
  const std::int64_t a = contextFrameAdjustment;
  // Without a carried jump, decoding starts at the adjustment. Otherwise the jump is added to it:
  // 3 with adjustment 0 starts at frame 3, and -20 with adjustment 5 is held at 0. A zero jump
  // with zero adjustment has a start frame of its own.
  std::int64_t t;
  if (!state.timeJump) {
    t = a;
  } else if (*state.timeJump == 0 && a == 0) {
    t = 25;
  } else {
    t = std::max<std::int64_t>(0, *state.timeJump + a);
  }
  // The frames the array holds bound decoding too: a model may report a length past them.
  const std::int64_t T = std::min(frames.count(), actualAudioFrames);
  if (t >= T) return hypothesis;
  const std::int64_t lastFrame = T - 1;
  hypothesis.lastToken = state.lastToken;

  // 3. Working arrays, reused for every step of this call.
  auto targets = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::int32);
  auto targetLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  targetLength->setValue(1, 0);
  auto encoderStep = ANEMemoryUtils::createAlignedArray({1, config_.encoderHiddenSize(), 1},
                                                        MLMultiArrayDataType::float32, true);
  auto decoderStep = ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1},
                                                        MLMultiArrayDataType::float32, true);
  auto tokenIdBacking = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
  auto tokenProbBacking = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::float32);
  auto durationBacking = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
  ReusableJointInputProvider jointInput(encoderStep, decoderStep);
  if (encoderStep->strides().size() < 2) throw ASRError::processingFailed("Invalid encoder step strides");
  float* encoderDest = static_cast<float*>(encoderStep->dataPointer());
  const std::int64_t encoderDestStride = encoderStep->strides()[1];
  const bool needsTopK = language.has_value();

  // One prediction-network step on `token`; the new recurrent state lands in the state's arrays.
  auto runDecoder = [&](std::int64_t token) {
    targets->setValue(static_cast<double>(token), 0);
    coreml::MLDictionaryFeatureProvider input({{"targets", coreml::MLFeatureValue(targets)},
                                               {"target_length", coreml::MLFeatureValue(targetLength)},
                                               {"h_in", coreml::MLFeatureValue(state.hiddenState)},
                                               {"c_in", coreml::MLFeatureValue(state.cellState)}});
    // Input and output name the same arrays, which makes the update in place. The options are
    // shared with the joint, whose backings would otherwise still be set here.
    modelInference_.predictionOptions.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    auto output = decoderModel.prediction(input, modelInference_.predictionOptions);
    state.update(*output);
    return output;
  };
  auto joint = [&](std::int64_t frame) {
    return modelInference_.runJointPrepared(frames, frame, *decoderStep, jointModel, *encoderStep, encoderDest,
                                            encoderDestStride, jointInput, tokenIdBacking, tokenProbBacking,
                                            durationBacking, needsTopK);
  };
  // The projection for the current token: the cached one, else a prediction-network run that
  // is cached in turn, since each run advances the recurrent state in place.
  auto prepareDecoderStep = [&](std::int64_t token) {
    // The token counts only when nothing is cached, for instance in the first step after a window
    // that ended on a punctuation token.
    if (!state.predictorOutput) state.predictorOutput = decoderProjection(*runDecoder(token));
    TdtModelInference::normalizeDecoderProjection(*state.predictorOutput, decoderStep);
  };
  auto emit = [&](std::int64_t label, float score, std::int64_t frame, std::int64_t duration) {
    hypothesis.ySequence.push_back(label);
    hypothesis.score += score;
    hypothesis.timestamps.push_back(globalFrameOffset + frame);
    hypothesis.tokenConfidences.push_back(score);
    hypothesis.tokenDurations.push_back(duration);
    hypothesis.lastToken = label;
  };
  auto advanceDecoder = [&](std::int64_t label) {
    auto output = runDecoder(label);
    // This copy still holds the previous projection; the write-back replaces it with the final
    // one.
    hypothesis.decState = state;
    state.predictorOutput = decoderProjection(*output);
  };

  // 4. Priming.
  if (!state.lastToken && !state.predictorOutput) {
    // Blank serves as the start token on zeroed arrays. A non-last window of blanks alone leaves
    // no lastToken but a cached projection, so the next window skips this and keeps its recurrent
    // state.
    kelmora::reset(*state.hiddenState, 0);
    kelmora::reset(*state.cellState, 0);
    auto output = runDecoder(blankId);
    auto projection = decoderProjection(*output);
    hypothesis.decState = state;
    state.predictorOutput = projection;
  }

  std::optional<std::int64_t> runningLabel = state.lastToken;
  std::int64_t emittedCount = 0;
  std::int64_t symbolsAtFrame = 0;
  std::int64_t lastEmissionFrame = -1;
  std::int64_t stopFrame = t;

  // 5. Main loop.
  bool stoppedByLimit = false;
  while (t < T) {
    tasks::checkCancellation();
    prepareDecoderStep(runningLabel.value_or(blankId));
    auto decision = joint(std::min(t, lastFrame));
    std::int64_t label = decision.tokenId;
    float score = clampProbability(decision.probability);
    tokenLanguageFilter(label, score, decision, language, vocabulary, blankId);
    std::int64_t duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
    // A second zero-duration token at the same frame is made to move on: at frame 5 the first
    // leaves t at 5, the second gives next = 6.
    if (label != blankId && duration == 0 && t == lastEmissionFrame && symbolsAtFrame > 0) duration = 1;
    // A blank moves at least one frame, which keeps the skipping loop below advancing; a token may
    // stay at its frame with 0.
    auto stepOf = [&](std::int64_t l, std::int64_t d) { return l == blankId ? (d > 1 ? d : 1) : d; };
    std::int64_t step = stepOf(label, duration);
    std::int64_t next = t + step;

    // Blanks do not change the projection, so it need not be prepared again here. t has moved past
    // lastEmissionFrame, so the zero-duration rule above has no case to handle.
    while (next < T && label == blankId) {
      t = next;
      tasks::checkCancellation();
      decision = joint(std::min(t, lastFrame));
      label = decision.tokenId;
      score = clampProbability(decision.probability);
      tokenLanguageFilter(label, score, decision, language, vocabulary, blankId);
      duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
      step = stepOf(label, duration);
      next = t + step;
    }
    // A step that reaches T ends the loop without emitting, even for a token. With T = 100, t = 98
    // and step 4, t becomes 102 and the overshoot is 2.
    if (label == blankId || next >= T) {
      t = next;
      continue;
    }
    emittedCount += 1;
    // The token over the limit is counted but not emitted: with a limit of 3, the fourth stops
    // decoding. next is below T here, so the carried jump is negative.
    if (tdt.maxTokensPerChunk < emittedCount) {
      stoppedByLimit = true;
      stopFrame = next;
      break;
    }
    emit(label, score, t, step);
    runningLabel = label;
    advanceDecoder(label);

    const std::int64_t M = tdt.maxSymbolsPerStep;
    if (t == lastEmissionFrame) {
      symbolsAtFrame += 1;
      if (symbolsAtFrame < M) {
        t = next;
        continue;
      }
    } else if (M > 1) {
      symbolsAtFrame = 1;
      lastEmissionFrame = t;
      t = next;
      continue;
    }
    // The frame has reached its token limit, so the counters restart and one extra frame is
    // skipped. With a limit of 2, a second token at frame 5 with step 1 gives next = 6 and t = 7,
    // unless lastFrame is lower.
    symbolsAtFrame = 0;
    lastEmissionFrame = -1;
    t = std::min(lastFrame, next + 1);
  }
  if (!stoppedByLimit) stopFrame = t;

  // 6. Last-window flush: a second chance for tokens dropped at the window's end.
  if (isLastChunk && tdt.maxSymbolsPerStep >= 1) {
    std::int64_t p = stopFrame;
    // The budget caps all flush passes, blank or not. The condition above makes it start at 1 or
    // more, which the test against 0 after the decrement relies on.
    std::int64_t blanks = 0, iteration = 0, budget = tdt.maxSymbolsPerStep;
    std::int64_t flushLabel = runningLabel.value_or(blankId);
    while (blanks < tdt.consecutiveBlankLimit) {
      tasks::checkCancellation();
      prepareDecoderStep(flushLabel);
      const std::int64_t n = frames.count() - 1;
      // Passes take turns on the current position, the last frame and the one before it. With T =
      // 100, p = 102 and 100 frames in the array, these are 99, 99 and 98; the bound n keeps
      // copyFrame in range.
      const std::int64_t candidates[3] = {std::min(n, p), std::min(n, lastFrame),
                                          std::min(n, std::max<std::int64_t>(0, T - 2))};
      auto decision = joint(candidates[iteration % 3]);
      const std::int64_t label = decision.tokenId;
      const float score = clampProbability(decision.probability);
      const std::int64_t duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
      if (label == blankId) {
        blanks += 1;
      } else {
        emit(label, score, std::min(lastFrame, p), duration);
        runningLabel = label;
        flushLabel = label;
        advanceDecoder(label);
        blanks = 0;
      }
      // p moves at least one frame but stops at T. Reaching T does not end the flush, which runs
      // until the blank limit or the budget is met.
      p = std::min(T, p + (duration > 1 ? duration : 1));
      iteration += 1;
      budget -= 1;
      if (budget == 0) break;
    }
  }

  // 8. Write-back. The state keeps the projection of its last token, which belongs with the
  // recurrent state it carries; a last window and a punctuation token leave none.
  if (hypothesis.decState) {
    state.hiddenState = hypothesis.decState->hiddenState;
    state.cellState = hypothesis.decState->cellState;
  }
  state.lastToken = runningLabel;
  if (isLastChunk || (state.lastToken && isPunctuation(*state.lastToken))) state.predictorOutput.reset();
  if (isLastChunk) {
    // An emitted lastToken outlives a last window, so a new utterance on the same state needs
    // reset() first; otherwise it would skip priming.
    state.timeJump.reset();
  } else {
    // With T = 100, a stop at 102 carries 2, and a token-limit stop at 80 carries -20.
    state.timeJump = stopFrame - T;
  }
  hypothesis.decState->predictorOutput = state.predictorOutput;
  return hypothesis;
}

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config_(config) {
  if (config.tdtConfig().blankId != 1024) {
    TdtConfig tdt = config.tdtConfig();
    tdt.blankId = 1024;
    // ASRConfig is rebuilt from its parts, so a setting not passed on here would be lost from the
    // copy. The caller's config stays as it was.
    config_ = ASRConfig(config.sampleRate(), tdt, config.encoderHiddenSize(), config.parallelChunkConcurrency(),
                        config.streamingEnabled(), config.streamingThreshold());
  }
}

}  // namespace kelmora
