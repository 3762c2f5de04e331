#pragma once
// Values of the voice activity detector: its configuration, the recurrent state carried from
// chunk to chunk, per-chunk results, segmentation settings and streaming events.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coreml/MLModelConfiguration.h"

namespace kelmora {

struct VadConfig {
  float defaultThreshold = 0.85f;  // a chunk at or above it is voice; also the speech threshold
  bool debugMode = false;
  coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;

  static VadConfig defaultConfig() { return {}; }
};

// The model's recurrent state and the last 64 samples of the previous chunk. Lengths are not
// checked: a model step copies at most 128, 128 and 64 values and zero-fills the rest.
struct VadState {
  static constexpr std::size_t stateLength = 128;
  static constexpr std::size_t contextLength = 64;
  std::vector<float> hiddenState;
  std::vector<float> cellState;
  std::vector<float> context;

  static VadState initial() {
    return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
            std::vector<float>(contextLength, 0.0f)};
  }
};

struct VadResult {
  float probability = 0;
  bool isVoiceActive = false;
  double processingTime = 0;  // seconds, from the start of the chunk to the end of the model call
  VadState outputState;
};

class VadError : public std::runtime_error {
 public:
  enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };
  static VadError modelProcessingFailed(const std::string& message);  // "Model processing failed: " + message
  static VadError notInitialized();                                    // "VAD system not initialized"
  static VadError modelLoadingFailed();                                // "Failed to load VAD model"
  Kind kind() const { return kind_; }

 private:
  VadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// Segmentation settings. `make` accepts only the allowed values and throws
// std::invalid_argument naming the first field out of range.
struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;    // seconds, >= 0
  double minSilenceDuration = 0.75;   // seconds, >= 0
  double maxSpeechDuration = 14.0;    // seconds, > 0; infinity means no limit
  double speechPadding = 0.1;         // seconds, >= 0
  float silenceThresholdForSplit = 0.3f;  // 0 ... 1
  std::optional<float> negativeThreshold;  // 0 ... 1
  float negativeThresholdOffset = 0.15f;  // >= 0
  double minSilenceAtMaxSpeech = 0.098;   // seconds, >= 0
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  static VadSegmentationConfig defaultConfig() { return {}; }
  static VadSegmentationConfig make(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                                    double speechPadding, float silenceThresholdForSplit,
                                    std::optional<float> negativeThreshold, float negativeThresholdOffset,
                                    double minSilenceAtMaxSpeech, bool useMaxPossibleSilenceAtMaxSpeech);
  // Throws std::invalid_argument when a field is outside its range.
  void validate() const;

  // `negativeThreshold` when set, else base − offset, raised to 0.01 when at or below it.
  float effectiveNegativeThreshold(float baseThreshold) const;
  // (speech threshold, silence threshold) for a manager's default threshold.
  std::pair<float, float> thresholds(float defaultThreshold) const;

  // Sample counts at 16 kHz, truncated toward zero.
  std::int64_t minSpeechSamples() const;
  std::int64_t minSilenceSamples() const;
  std::int64_t speechPadSamples() const;
  std::optional<std::int64_t> maxSpeechSamples() const;  // none without a limit
  std::int64_t minSilenceAtMaxSpeechSamples() const;
};

struct VadSegment {
  double startTime = 0;
  double endTime = 0;
  double duration() const { return endTime - startTime; }
  std::int64_t startSample(double sampleRate = 16000) const { return static_cast<std::int64_t>(startTime * sampleRate); }
  std::int64_t endSample(double sampleRate = 16000) const { return static_cast<std::int64_t>(endTime * sampleRate); }
  std::int64_t sampleCount(double sampleRate = 16000) const { return endSample(sampleRate) - startSample(sampleRate); }
};

struct VadStreamState {
  VadState modelState = VadState::initial();
  bool triggered = false;
  std::optional<std::int64_t> tempEndSample;
  std::int64_t processedSamples = 0;

  static VadStreamState initial() { return {}; }
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };
  Kind kind = Kind::speechStart;
  std::int64_t sampleIndex = 0;
  std::optional<double> time;
  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
  bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

}  // namespace kelmora
