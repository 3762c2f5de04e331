/*
 * Builds the recognizer's configuration value and the default that is shared by reference.
 */
#include "speech/recognition/ASRConfig.h"

#include <algorithm>

namespace kelmora {

ASRConfig::ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
                     std::int64_t parallelChunkConcurrency, bool streamingEnabled,
                     std::int64_t streamingThreshold)
    : sampleRate_(sampleRate),
      tdtConfig_(std::move(tdtConfig)),
      encoderHiddenSize_(encoderHiddenSize),
      parallelChunkConcurrency_(std::max<std::int64_t>(1, parallelChunkConcurrency)),
      streamingEnabled_(streamingEnabled),
      streamingThreshold_(streamingThreshold) {}

const ASRConfig& ASRConfig::defaultConfig() {
  // Being a function-local static, the object is built on the first call, even with threads
  // racing. At 16000 samples per second the threshold of 480000 is 30 seconds.
  static const ASRConfig config(16000, TdtConfig::defaultConfig(), 1024, 4, true, 480000);
  return config;
}

}  // namespace kelmora
