#pragma once
// Zero-filled encoder cache arrays for the cache-aware streaming encoders, and the cache
// outputs of an encoder prediction. Stateless.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"

namespace kelmora::EncoderCacheManager {

struct CacheConfig {
  std::vector<std::int64_t> channelShape, timeShape, lenShape;
};

struct Caches {
  std::shared_ptr<coreml::MLMultiArray> channel, time, len;
};

// A new array of the shape and type, every element 0. A negative dimension throws.
std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                      coreml::MLMultiArrayDataType dataType);
// channel and time float32, len int32, all zero.
Caches createInitialCaches(const CacheConfig& config);
// The three named outputs, each null when missing or not a multi-array.
Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output, const std::string& channelKey,
                               const std::string& timeKey, const std::string& lenKey);

}  // namespace kelmora::EncoderCacheManager
