/*
 * Checks voice segmentation settings and derives thresholds and 16 kHz sample counts from them.
 * `make` fills the fields and runs `validate`, which throws on the first bad one; fields set
 * directly are checked only when a caller runs `validate`. The sample getters convert without
 * checking, so they count on durations that have passed it: turning NaN or an oversized double
 * into an integer is undefined.
 */
#include "speech/streaming/VadTypes.h"

#include <cmath>

namespace kelmora {

namespace {
constexpr double rate = 16000.0;
// Largest sample count the derived quantities may reach (fits in a signed 64-bit integer).
constexpr double sampleLimit = 9.0e18;

void requireDuration(double seconds, const char* field) {
  // The finite test covers NaN, which would pass both comparisons after it.
  if (!std::isfinite(seconds) || seconds < 0 || seconds * rate >= sampleLimit)
    throw std::invalid_argument(std::string(field) + " must be a finite number of seconds, at least 0");
}
void requireProbability(float value, const char* field) {
  if (!(value >= 0.0f && value <= 1.0f)) throw std::invalid_argument(std::string(field) + " must be between 0 and 1");
}
std::int64_t samples(double seconds) { return static_cast<std::int64_t>(seconds * rate); }
}  // namespace

VadError VadError::modelProcessingFailed(const std::string& message) {
  return {Kind::modelProcessingFailed, "Model processing failed: " + message};
}
VadError VadError::notInitialized() { return {Kind::notInitialized, "VAD system not initialized"}; }
VadError VadError::modelLoadingFailed() { return {Kind::modelLoadingFailed, "Failed to load VAD model"}; }

VadSegmentationConfig VadSegmentationConfig::make(double minSpeechDuration, double minSilenceDuration,
                                                  double maxSpeechDuration, double speechPadding,
                                                  float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                                  float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                                  bool useMaxPossibleSilenceAtMaxSpeech) {
  VadSegmentationConfig c{minSpeechDuration,        minSilenceDuration, maxSpeechDuration,
                          speechPadding,            silenceThresholdForSplit, negativeThreshold,
                          negativeThresholdOffset,  minSilenceAtMaxSpeech, useMaxPossibleSilenceAtMaxSpeech};
  c.validate();
  return c;
}

void VadSegmentationConfig::validate() const {
  requireDuration(minSpeechDuration, "minSpeechDuration");
  requireDuration(minSilenceDuration, "minSilenceDuration");
  requireDuration(speechPadding, "speechPadding");
  requireDuration(minSilenceAtMaxSpeech, "minSilenceAtMaxSpeech");
  // Infinity is a legal value here, so the size limit applies to finite values only. NaN needs its
  // own test because `NaN <= 0` is false.
  if (std::isnan(maxSpeechDuration) || maxSpeechDuration <= 0 ||
      (std::isfinite(maxSpeechDuration) && maxSpeechDuration * rate >= sampleLimit))
    throw std::invalid_argument("maxSpeechDuration must be a positive number of seconds or infinity");
  requireProbability(silenceThresholdForSplit, "silenceThresholdForSplit");
  if (negativeThreshold) requireProbability(*negativeThreshold, "negativeThreshold");
  if (!(negativeThresholdOffset >= 0.0f) || !std::isfinite(negativeThresholdOffset))
    throw std::invalid_argument("negativeThresholdOffset must be a finite number, at least 0");
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  const float value = baseThreshold - negativeThresholdOffset;
  return value <= 0.01f ? 0.01f : value;
}

std::pair<float, float> VadSegmentationConfig::thresholds(float defaultThreshold) const {
  // Without a fixed silence threshold, speech keeps the default and silence is derived from it.
  // With one, the derivation runs upward and `defaultThreshold` is ignored: at offset 0.15, 0.5
  // gives speech 0.65, and 0.9 would give 1.05 and is capped at 1.
  if (!negativeThreshold) return {defaultThreshold, effectiveNegativeThreshold(defaultThreshold)};
  const float speech = *negativeThreshold + negativeThresholdOffset;
  return {speech > 1.0f ? 1.0f : speech, *negativeThreshold};
}

std::int64_t VadSegmentationConfig::minSpeechSamples() const { return samples(minSpeechDuration); }
std::int64_t VadSegmentationConfig::minSilenceSamples() const { return samples(minSilenceDuration); }
std::int64_t VadSegmentationConfig::speechPadSamples() const { return samples(speechPadding); }
std::int64_t VadSegmentationConfig::minSilenceAtMaxSpeechSamples() const { return samples(minSilenceAtMaxSpeech); }
std::optional<std::int64_t> VadSegmentationConfig::maxSpeechSamples() const {
  // Has to come before `samples`, since infinity has no integer value.
  if (std::isinf(maxSpeechDuration)) return std::nullopt;
  // Padding on both sides and a further 4096 samples come off the limit. The defaults give 224000
  // - 4096 - 2 * 1600 = 216704; a limit of 0.25 s gives 4000 - 4096 - 3200, which becomes 0 and
  // not a negative count.
  const std::int64_t value = samples(maxSpeechDuration) - 4096 - 2 * speechPadSamples();
  return value < 0 ? 0 : value;
}

}  // namespace kelmora
