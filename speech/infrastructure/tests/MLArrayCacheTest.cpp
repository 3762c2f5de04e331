/*
 * Checks how MLArrayCache pools arrays by shape and element type: reuse, clearing, the shared
 * budget and prewarming. Every cache here has a budget of 100, and the expected pool sizes follow
 * from dividing it among the keys.
 */
#include "speech/infrastructure/MLArrayCache.h"

#include "speech/infrastructure/ANEMemoryUtils.h"

#include <gtest/gtest.h>

namespace kelmora {
namespace {

using coreml::MLMultiArrayDataType;
using Key = MLArrayCache::CacheKey;

TEST(MLArrayCacheTest, ReturnedArraysAreClearedAndHandedOutLastInFirstOut) {
  MLArrayCache cache(100);
  auto a = cache.getArray({2, 3}, MLMultiArrayDataType::float32);
  // A row of 3 floats is padded to 16 element slots, which is 64 bytes of float32.
  EXPECT_EQ(a->strides(), (std::vector<std::int64_t>{16, 1}));
  a->setValue(5.0, 4);
  cache.returnArray(a);
  auto b = cache.getArray({2, 3}, MLMultiArrayDataType::float32);
  // Pointer equality: the same array comes back, not an equal new one.
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->valueAt(4), 0.0);
  // Another dimension or another element type is another pool.
  EXPECT_NE(cache.getArray({2, 4}, MLMultiArrayDataType::float32), a);
  cache.returnArray(b);
  // b is back in the float32 pool, so a float16 request with the same shape must not find it.
  EXPECT_NE(cache.getArray({2, 3}, MLMultiArrayDataType::float16), b);
}

TEST(MLArrayCacheTest, BudgetIsSharedBetweenKeys) {
  MLArrayCache cache(100);
  const Key a{{3}, MLMultiArrayDataType::float32};
  auto fresh = [](const Key& key) {
    return ANEMemoryUtils::createAlignedArray(key.shape, key.dataType, false);
  };
  cache.returnArray(fresh(a));
  cache.returnArray(fresh(Key{{4}, MLMultiArrayDataType::float32}));
  // One array of this key is already pooled, so 49 more bring it to exactly 50.
  for (int i = 0; i < 49; ++i) cache.returnArray(fresh(a));
  EXPECT_EQ(cache.pooledCount(a), 50u);  // two keys: 100 / 2 each
  // The 51st is over the key's share, so the cache does not keep it.
  cache.returnArray(fresh(a));
  EXPECT_EQ(cache.pooledCount(a), 50u);
}

TEST(MLArrayCacheTest, PrewarmSplitsTheBudgetAndReplacesPools) {
  MLArrayCache cache(100);
  cache.prewarm({{{1, 8}, MLMultiArrayDataType::float32}});
  // A single key could claim all 100, yet prewarming makes just 5.
  EXPECT_EQ(cache.pooledCount(Key{{1, 8}, MLMultiArrayDataType::float32}), 5u);
  cache.prewarm({{{1, 8}, MLMultiArrayDataType::float32}});  // replaced, not added
  EXPECT_EQ(cache.pooledCount(Key{{1, 8}, MLMultiArrayDataType::float32}), 5u);

  std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> thirty, many;
  for (std::int64_t i = 1; i <= 30; ++i) thirty.push_back({{i}, MLMultiArrayDataType::float32});
  for (std::int64_t i = 1; i <= 101; ++i) many.push_back({{i}, MLMultiArrayDataType::int32});
  MLArrayCache a(100), b(100);
  a.prewarm(thirty);
  // 100 / 30 is 3 in integer division, below the 5 made for one key.
  EXPECT_EQ(a.pooledCount(Key{{30}, MLMultiArrayDataType::float32}), 3u);
  b.prewarm(many);
  // 100 / 101 is 0: the key is registered, but its pool is empty.
  EXPECT_TRUE(b.hasKey(Key{{101}, MLMultiArrayDataType::int32}));
  EXPECT_EQ(b.pooledCount(Key{{101}, MLMultiArrayDataType::int32}), 0u);
  // A negative dimension cannot be allocated: that key is left out, the others are filled.
  MLArrayCache c(100);
  c.prewarm({{{-1}, MLMultiArrayDataType::float32}, {{2}, MLMultiArrayDataType::float32}});
  EXPECT_FALSE(c.hasKey(Key{{-1}, MLMultiArrayDataType::float32}));
  EXPECT_EQ(c.pooledCount(Key{{2}, MLMultiArrayDataType::float32}), 5u);
}

}  // namespace
}  // namespace kelmora
