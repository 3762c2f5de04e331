/*
 * Keeps returned CoreML arrays in stacks keyed by shape and element type, so that a later request
 * can reuse one. getArray() pops from a stack or allocates, and returnArray() zeroes an array
 * before pushing it, which is why a pooled array can be handed out without clearing. One mutex
 * guards the map.
 */
#include "speech/infrastructure/MLArrayCache.h"

#include <algorithm>

#include "speech/infrastructure/ANEMemoryUtils.h"

namespace kelmora {

MLArrayCache::MLArrayCache(std::int64_t maxCacheSize) : maxCacheSize_(maxCacheSize) {}

std::shared_ptr<coreml::MLMultiArray> MLArrayCache::getArray(const std::vector<std::int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
      auto array = std::move(it->second.back());
      it->second.pop_back();
      return array;  // cleared when it was given back
    }
  }
  // Allocation happens after the lock is released, so a slow one does not hold up other callers.
  return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(std::shared_ptr<coreml::MLMultiArray> array) {
  if (!array) return;
  std::lock_guard lock(mutex_);
  const CacheKey key{array->shape(), array->dataType()};
  // Keys with empty stacks count too, while a key not yet present does not. With a budget of 100
  // and 4 keys the limit is 25; the floor of 1 avoids dividing by zero on an empty cache.
  const auto keys = static_cast<std::int64_t>(std::max<std::size_t>(1, cache_.size()));
  const std::int64_t limit = maxCacheSize_ / keys;
  auto it = cache_.find(key);
  const std::size_t held = it == cache_.end() ? 0 : it->second.size();
  if (static_cast<std::int64_t>(held) >= limit) return;
  reset(*array, 0.0);
  if (array->dataType() != coreml::MLMultiArrayDataType::float32 &&
      array->dataType() != coreml::MLMultiArrayDataType::int32) {
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(0.0, i);
  }
  cache_[key].push_back(std::move(array));
}

void MLArrayCache::prewarm(
    const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>& shapes) {
  if (shapes.empty()) return;
  std::lock_guard lock(mutex_);
  // With a budget of 100, 10 shapes get 5 arrays each and 30 shapes get 3.
  const std::int64_t perShape =
      std::min<std::int64_t>(5, maxCacheSize_ / static_cast<std::int64_t>(shapes.size()));
  for (const auto& [shape, dataType] : shapes) {
    // Filled aside and moved in only when complete, so a failed allocation leaves no partial pool.
    std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays;
    try {
      for (std::int64_t i = 0; i < perShape; ++i)
        arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
    } catch (...) {
      continue;  // this key stays as it was
    }
    cache_[CacheKey{shape, dataType}] = std::move(arrays);
  }
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

std::size_t MLArrayCache::pooledCount(const CacheKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  return it == cache_.end() ? 0 : it->second.size();
}

bool MLArrayCache::hasKey(const CacheKey& key) const {
  std::lock_guard lock(mutex_);
  return cache_.count(key) != 0;
}

MLArrayCache& sharedMLArrayCache() {
  static MLArrayCache cache(100);
  return cache;
}

}  // namespace kelmora
