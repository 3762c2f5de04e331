#pragma once
// Fixed numbers of the transducer recognizer and the timing record of one recognition.
//
//   auto frames = ASRConstants::calculateEncoderFrames(samples.size());   // 1280 samples each
//
// ASRPerformanceMetrics travels inside a recognition result's JSON form: keys in field order,
// "gpuUtilization" only when present; reading requires the first six keys.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelmora {

struct ASRConstants {
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr double maxDurationSeconds = 15.0;
  static constexpr std::int64_t maxModelSamples = 240000;
  static constexpr double minimumAudioDurationSeconds = 0.3;
  static constexpr std::int64_t melHopSize = 160;
  static constexpr std::int64_t encoderSubsampling = 8;
  static constexpr std::int64_t encoderHiddenSize = 1024;
  static constexpr std::int64_t decoderHiddenSize = 640;
  static constexpr std::int64_t samplesPerEncoderFrame = 1280;
  static constexpr double secondsPerEncoderFrame = 0.08;
  static constexpr double highWERThreshold = 0.15;
  static constexpr std::int64_t standardOverlapFrames = 25;
  static constexpr float minConfidence = 0.1f;
  static constexpr float maxConfidence = 1.0f;
  // Vocabulary ids of punctuation tokens: 7883, 7952, 7948.
  static const std::vector<std::int64_t>& punctuationTokens();

  // Encoder frames covering `samples` samples (rounded up); 0 for a count of 0 or less.
  static std::int64_t calculateEncoderFrames(std::int64_t samples);
  // The sample rate times 0.3 s, truncated towards zero.
  static std::int64_t minimumRequiredSamples(std::int64_t forSampleRate);
};

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;     // seconds
  double encoderTime = 0;          // seconds
  double decoderTime = 0;          // seconds
  double totalProcessingTime = 0;  // seconds
  float rtfx = 0;                  // seconds of audio per second of processing
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization;  // percent

  // Eight lines: "Performance Metrics:", then one per field ("- GPU Utilization: N/A" when
  // absent), without a line feed after the last.
  std::string summary() const;

  nlohmann::ordered_json toJson() const;
  // Throws nlohmann::json::exception when a required key is missing or not a number.
  static ASRPerformanceMetrics fromJson(const nlohmann::json& json);

  bool operator==(const ASRPerformanceMetrics&) const = default;
};

}  // namespace kelmora
