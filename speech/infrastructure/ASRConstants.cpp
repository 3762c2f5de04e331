/*
 * Converts sample counts to frame counts and turns a timing record into text or JSON and back. The
 * writer and the reader of the JSON form use the same key names, so a key must be changed in both.
 */
#include "speech/infrastructure/ASRConstants.h"

#include <cstdio>

namespace kelmora {

const std::vector<std::int64_t>& ASRConstants::punctuationTokens() {
  // Built on the first call, with thread-safe initialisation, and then shared by reference for the
  // rest of the program.
  static const std::vector<std::int64_t> tokens{7883, 7952, 7948};
  return tokens;
}

std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t samples) {
  if (samples <= 0) return 0;
  // Adding 1279 before dividing counts a partial frame as a whole one: 1280 samples give 1, 1281
  // give 2, and 240000 give 188.
  return (samples + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame;
}

std::int64_t ASRConstants::minimumRequiredSamples(std::int64_t forSampleRate) {
  // A rate of 16000 gives 4800 samples; 11025 gives 3307.5, which is cut to 3307.
  return static_cast<std::int64_t>(static_cast<double>(forSampleRate) * 0.3);
}

std::string ASRPerformanceMetrics::summary() const {
  char buffer[512];
  char gpu[64];
  if (gpuUtilization)
    std::snprintf(gpu, sizeof gpu, "%.1f%%", static_cast<double>(*gpuUtilization));
  else
    std::snprintf(gpu, sizeof gpu, "N/A");
  // snprintf stops at the buffer size, so extremely large values shorten the text instead of
  // overrunning it.
  std::snprintf(buffer, sizeof buffer,
                "Performance Metrics:\n- Preprocessor: %.3fs\n- Encoder: %.3fs\n- Decoder: "
                "%.3fs\n- Total: %.3fs\n- RTFx: %.1fx real-time\n- Peak Memory: %.1f MB\n- GPU "
                "Utilization: %s",
                preprocessorTime, encoderTime, decoderTime, totalProcessingTime,
                static_cast<double>(rtfx), static_cast<double>(peakMemoryMB), gpu);
  return buffer;
}

nlohmann::ordered_json ASRPerformanceMetrics::toJson() const {
  nlohmann::ordered_json json;
  json["preprocessorTime"] = preprocessorTime;
  json["encoderTime"] = encoderTime;
  json["decoderTime"] = decoderTime;
  json["totalProcessingTime"] = totalProcessingTime;
  json["rtfx"] = rtfx;
  json["peakMemoryMB"] = peakMemoryMB;
  if (gpuUtilization) json["gpuUtilization"] = *gpuUtilization;
  return json;
}

namespace {
template <class T>
T requiredNumber(const nlohmann::json& json, const char* key) {
  const auto& value = json.at(key);
  // Checked explicitly because get<float>() on its own would accept a boolean as 0 or 1. A missing
  // key has already thrown in at().
  if (!value.is_number())
    throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", &value);
  return value.get<T>();
}
}  // namespace

ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(const nlohmann::json& json) {
  ASRPerformanceMetrics m;
  m.preprocessorTime = requiredNumber<double>(json, "preprocessorTime");
  m.encoderTime = requiredNumber<double>(json, "encoderTime");
  m.decoderTime = requiredNumber<double>(json, "decoderTime");
  m.totalProcessingTime = requiredNumber<double>(json, "totalProcessingTime");
  m.rtfx = requiredNumber<float>(json, "rtfx");
  m.peakMemoryMB = requiredNumber<float>(json, "peakMemoryMB");
  auto gpu = json.find("gpuUtilization");
  // A missing key and an explicit null both leave the field empty, while any other non-number is
  // an error.
  if (gpu != json.end() && !gpu->is_null()) {
    if (!gpu->is_number())
      throw nlohmann::json::type_error::create(302, "gpuUtilization is not a number", &*gpu);
    m.gpuUtilization = gpu->get<float>();
  }
  return m;
}

}  // namespace kelmora
