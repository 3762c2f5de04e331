#pragma once
// A recognition result and its per-token timings: immutable values, safe to pass between
// threads.
//
// JSON form: "text", "confidence", "duration", "processingTime" always; "tokenTimings",
// "performanceMetrics", "ctcDetectedTerms", "ctcAppliedTerms" only when present, in this
// order. Reading requires the first four keys (and all five of a token timing) and throws
// nlohmann::json::exception when one is missing or of the wrong type; unknown keys are ignored.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "speech/infrastructure/ASRConstants.h"

namespace kelmora {

struct TokenTiming {
  std::string token;  // the token's text, the word-boundary mark already turned into a space
  std::int64_t tokenId = 0;
  double startTime = 0;  // seconds from the start of the audio
  double endTime = 0;    // seconds
  float confidence = 0;

  nlohmann::ordered_json toJson() const;
  static TokenTiming fromJson(const nlohmann::json& json);
  bool operator==(const TokenTiming&) const = default;
};

class ASRResult {
 public:
  ASRResult(std::string text, float confidence, double duration, double processingTime,
            std::optional<std::vector<TokenTiming>> tokenTimings = std::nullopt,
            std::optional<ASRPerformanceMetrics> performanceMetrics = std::nullopt,
            std::optional<std::vector<std::string>> ctcDetectedTerms = std::nullopt,
            std::optional<std::vector<std::string>> ctcAppliedTerms = std::nullopt);

  const std::string& text() const { return text_; }
  float confidence() const { return confidence_; }
  double duration() const { return duration_; }              // seconds of input audio
  double processingTime() const { return processingTime_; }  // wall-clock seconds
  const std::optional<std::vector<TokenTiming>>& tokenTimings() const { return tokenTimings_; }
  const std::optional<ASRPerformanceMetrics>& performanceMetrics() const {
    return performanceMetrics_;
  }
  const std::optional<std::vector<std::string>>& ctcDetectedTerms() const {
    return ctcDetectedTerms_;
  }
  const std::optional<std::vector<std::string>>& ctcAppliedTerms() const {
    return ctcAppliedTerms_;
  }

  // duration / processingTime in single precision (infinite for a processing time of 0).
  float rtfx() const;
  // A copy with the text replaced and both term lists set to the given ones.
  ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;

  nlohmann::ordered_json toJson() const;
  static ASRResult fromJson(const nlohmann::json& json);

  bool operator==(const ASRResult&) const = default;

 private:
  std::string text_;
  float confidence_;
  double duration_;
  double processingTime_;
  std::optional<std::vector<TokenTiming>> tokenTimings_;
  std::optional<ASRPerformanceMetrics> performanceMetrics_;
  std::optional<std::vector<std::string>> ctcDetectedTerms_;
  std::optional<std::vector<std::string>> ctcAppliedTerms_;
};

}  // namespace kelmora
