/*
 * Supplies the zeroed arrays a stream's first encoder call starts from and picks the updated ones
 * out of a prediction's output by name.
 */
#include "speech/streaming/EncoderCacheManager.h"

#include <stdexcept>

#include "speech/infrastructure/ANEMemoryUtils.h"

namespace kelmora::EncoderCacheManager {

std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                      coreml::MLMultiArrayDataType dataType) {
  // Checked before the array is allocated. A dimension of 0 is accepted.
  for (auto d : shape)
    if (d < 0) throw std::invalid_argument("EncoderCacheManager: negative dimension in a cache shape");
  auto array = std::make_shared<coreml::MLMultiArray>(shape, dataType);
  kelmora::reset(*array, 0.0);
  return array;
}

Caches createInitialCaches(const CacheConfig& config) {
  // The order has to follow the fields of Caches: channel, time, len.
  return {createZeroArray(config.channelShape, coreml::MLMultiArrayDataType::float32),
          createZeroArray(config.timeShape, coreml::MLMultiArrayDataType::float32),
          createZeroArray(config.lenShape, coreml::MLMultiArrayDataType::int32)};
}

Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output, const std::string& channelKey,
                               const std::string& timeKey, const std::string& lenKey) {
  // A missing output becomes null and not an error, so callers must check each pointer before
  // using it as the next input.
  auto get = [&](const std::string& key) -> std::shared_ptr<coreml::MLMultiArray> {
    auto value = output.featureValue(key);
    return value ? value->multiArrayValue() : nullptr;
  };
  return {get(channelKey), get(timeKey), get(lenKey)};
}

}  // namespace kelmora::EncoderCacheManager
