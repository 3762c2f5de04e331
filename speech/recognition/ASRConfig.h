#pragma once
// The recognizer's configuration: an immutable value.
//
//   ASRConfig config = ASRConfig::defaultConfig();   // 16 kHz, 4 chunk recognizers
//
// A parallelChunkConcurrency below 1 is stored as 1; nothing else is checked (the recognizer
// relies on sampleRate being positive).

#include <cstdint>

#include "speech/recognition/TdtConfig.h"

namespace kelmora {

class ASRConfig {
 public:
  ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
            std::int64_t parallelChunkConcurrency, bool streamingEnabled,
            std::int64_t streamingThreshold);

  // (16000, TdtConfig::defaultConfig(), 1024, 4, true, 480000), built once.
  static const ASRConfig& defaultConfig();

  std::int64_t sampleRate() const { return sampleRate_; }
  const TdtConfig& tdtConfig() const { return tdtConfig_; }
  std::int64_t encoderHiddenSize() const { return encoderHiddenSize_; }
  std::int64_t parallelChunkConcurrency() const { return parallelChunkConcurrency_; }
  bool streamingEnabled() const { return streamingEnabled_; }
  // Estimated samples (at sampleRate) above which a file takes the disk-backed path.
  std::int64_t streamingThreshold() const { return streamingThreshold_; }

  bool operator==(const ASRConfig&) const = default;

 private:
  std::int64_t sampleRate_;
  TdtConfig tdtConfig_;
  std::int64_t encoderHiddenSize_;
  std::int64_t parallelChunkConcurrency_;
  bool streamingEnabled_;
  std::int64_t streamingThreshold_;
};

}  // namespace kelmora
