#pragma once
// A pool of aligned CoreML arrays (ANEMemoryUtils.h) by shape and element type, so the
// recognizer's per-call inputs need no allocation or clearing on the hot path.
//
//   auto a = sharedMLArrayCache().getArray({1, 240000}, MLMultiArrayDataType::float32);
//   ... fill and predict ...
//   sharedMLArrayCache().returnArray(a);   // cleared and kept while the pool has room
//
// Each key's pool is a stack (last given back, first handed out). The budget `maxCacheSize`
// is shared between keys: a key keeps at most maxCacheSize / number of keys arrays, checked
// when an array is given back. One operation runs at a time (one mutex); the arrays
// themselves are not protected: after returnArray() the caller must not touch the array.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/coreml/MLMultiArray.h"

namespace kelmora {

class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<std::int64_t> shape;
    coreml::MLMultiArrayDataType dataType;
    bool operator==(const CacheKey&) const = default;
    bool operator<(const CacheKey& other) const {
      return std::tie(shape, dataType) < std::tie(other.shape, other.dataType);
    }
  };

  explicit MLArrayCache(std::int64_t maxCacheSize);

  // A pooled array of that shape and type, else a new zero-filled aligned one.
  // Throws ANEMemoryError (or coreml::MLModelError) when a new array cannot be made.
  std::shared_ptr<coreml::MLMultiArray> getArray(const std::vector<std::int64_t>& shape,
                                                 coreml::MLMultiArrayDataType dataType);
  // Clears the array and keeps it when its key's pool is below the per-key limit.
  void returnArray(std::shared_ptr<coreml::MLMultiArray> array);
  // Fills each pair's pool with min(5, maxCacheSize / pairs) new arrays, replacing its pool.
  void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>& shapes);
  // Empties every pool and forgets every key.
  void clear();

  // Arrays pooled under a key (0 when the key is absent), and whether the key exists.
  std::size_t pooledCount(const CacheKey& key) const;
  bool hasKey(const CacheKey& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<CacheKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>> cache_;
  std::int64_t maxCacheSize_;
};

// The process-wide pool of every recognizer, budget 100, made on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace kelmora
