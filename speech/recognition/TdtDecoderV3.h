#pragma once
// Greedy token-and-duration transducer decoding of one encoder window.
//
//   TdtDecoderV3 decoder(config);
//   auto hypothesis = decoder.decodeWithTimings(encoder, encoderLength, audioFrames, *decoderModel,
//                                               *jointModel, state, 0, true, 0, std::nullopt, nullptr);
//
// For each encoder frame the joint network picks a token (or blank) and a duration bin, and the
// frame index advances by the mapped duration. The prediction network ("decoder" model, inputs
// "targets", "target_length", "h_in", "c_in"; outputs "decoder", "h_out", "c_out") runs only
// after an emitted token; its recurrent state is written in place into the state's arrays. The
// state carries the recurrent state, the last token and the overshoot past the window's end to
// the next window. Timestamps are globalFrameOffset + the window's frame index.
//
// Cancellation (tasks::checkCancellation) is checked at every main-loop, blank-skipping and
// flush iteration. One decoder value must not run two decodes at once (its prediction options
// are rewritten before every prediction). TdtDecoderV2 configures the same decoder for the
// models whose blank id is 1024.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/TokenLanguageFilter.h"
#include "speech/recognition/ASRConfig.h"
#include "speech/recognition/TdtDecoderState.h"
#include "speech/recognition/TdtModelInference.h"

namespace kelmora {

using Vocabulary = std::unordered_map<std::int64_t, std::string>;

class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config);

  // encoderOutput: the encoder's "encoder" array, [1, H, T] or [1, T, H] float32.
  // contextFrameAdjustment: frames of left context to skip; actualAudioFrames: frames with audio.
  // `language` enables the script filter (needs `vocabulary`) and the joint's top-K outputs.
  TdtHypothesis decodeWithTimings(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput,
                                  std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                  const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                                  TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                  bool isLastChunk, std::int64_t globalFrameOffset,
                                  const std::optional<Language>& language, const Vocabulary* vocabulary);

  const ASRConfig& config() const { return config_; }

 private:
  AppLogger logger_{"TDT"};
  ASRConfig config_;
  TdtModelInference modelInference_;
};

class TdtDecoderV2 {
 public:
  // Keeps `config` when its blank id is 1024, else a copy with blank id 1024.
  explicit TdtDecoderV2(const ASRConfig& config);
  const ASRConfig& config() const { return config_; }

 private:
  ASRConfig config_;
};

}  // namespace kelmora
