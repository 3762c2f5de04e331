/*
 * Random keys and values go into quantized caches, and the tests follow the position count, array
 * shapes and settings through conversion, growth, trimming, copying and restoring. Two ways of
 * restoring are covered: setState followed by setMetaState on an existing object, and
 * restoreCacheFromMetaState, which builds the cache from its class name. They treat an unreadable
 * offset differently.
 */
#include <gtest/gtest.h>

#include "lm/common/QuantizedKVCache.h"
#include "lm/common/PromptCache.h"
#include "lm/common/RotatingKVCache.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;

// The seed is the position count, so two calls with equal counts return equal arrays. The last
// dimension of 64 is divisible by both group sizes used here, 32 and 64, as MLX quantization
// requires.
mx::Array randomKV(int positions, int dims = 64) {
  return mx::random::normal({1, 2, positions, dims}, mx::float32, std::nullopt, std::nullopt,
                            mx::random::key(static_cast<std::uint64_t>(positions)));
}

TEST(QuantizedKVCacheTest, ConversionGrowthAndState) {
  KVCacheSimple simple;
  simple.update(randomKV(300), randomKV(300));
  auto q = simple.toQuantized(64, 4);
  EXPECT_EQ(q->offset(), 300);
  EXPECT_EQ(q->mode(), QuantizationMode::affine);
  auto state = q->state();
  // Affine mode keeps weights, scales and biases, so keys and values together make 2 * 3 = 6
  // arrays.
  ASSERT_EQ(state.size(), 6u);
  EXPECT_EQ(state[0].shape(2), 300);
  q->updateQuantized(randomKV(1), randomKV(1));
  EXPECT_EQ(q->innerState()[0].shape(2), 556);  // cut to 300, then one step of 256
  EXPECT_EQ(q->offset(), 301);

  QuantizedKVCache fresh(64, 8);
  EXPECT_EQ(fresh.metaState(), (std::vector<std::string>{"256", "0", "64", "8"}));
  QuantizedKVCache restored(64, 4);
  restored.setState(q->state());
  restored.setMetaState(q->metaState());
  EXPECT_EQ(restored.offset(), 301);
  // Setting an unparsable offset directly falls back to 0, whereas restoreCacheFromMetaState
  // throws for one.
  restored.setMetaState({"256", "x", "64", "4"});
  EXPECT_EQ(restored.offset(), 0);
  expectThrowWhat<KVCacheError>([&] { restored.setMetaState({"1"}); },
                                "QuantizedKVCache metaState must have exactly 4 values");
  expectThrowWhat<KVCacheError>([&] { restored.setState({state[0]}); },
                                "QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");

  EXPECT_EQ(q->trim(4), 4);
  EXPECT_EQ(q->offset(), 297);
  // After the trim, 301 - 4 = 297 positions count as used, and the converted keys have that length
  // rather than the longer allocated one.
  auto back = q->toUnquantized();
  EXPECT_EQ(back->offset(), 297);
  EXPECT_EQ(back->keys()->shape(), (mx::Shape{1, 2, 297, 64}));
  auto copy = std::dynamic_pointer_cast<QuantizedKVCache>(q->copy());
  EXPECT_EQ(copy->offset(), 297);
  EXPECT_EQ(copy->groupSize(), 64);
  EXPECT_EQ(copy->bits(), 4);
}

TEST(QuantizedKVCacheTest, MaybeQuantizeLeavesOtherCachesAlone) {
  auto simple = std::make_shared<KVCacheSimple>();
  auto rotating = std::make_shared<RotatingKVCache>(32, 4);
  KVCacheList list{simple, rotating};
  maybeQuantizeKVCache(list, 4, 64, 100);
  EXPECT_EQ(list[0], simple);  // offset 0 is not past the threshold
  // The list shares this object, so the update is visible through it. 101 positions are past the
  // threshold of 100, and the list entry is replaced by a new object.
  simple->update(randomKV(101), randomKV(101));
  maybeQuantizeKVCache(list, 4, 64, 100);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(list[0]));
  EXPECT_EQ(list[1], rotating);
}

TEST(QuantizedKVCacheTest, RestoresWithItsOwnGroupSizeAndBits) {
  QuantizedKVCache cache(32, 4);
  cache.updateQuantized(randomKV(5), randomKV(5));
  // The group size and bits can come just from the metaState here, as the call passes no other
  // settings.
  auto restored = restoreCacheFromMetaState("QuantizedKVCache", cache.state(), cache.metaState());
  auto* q = dynamic_cast<QuantizedKVCache*>(restored.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->groupSize(), 32);
  EXPECT_EQ(q->bits(), 4);
  EXPECT_EQ(q->offset(), 5);
  expectThrowWhat<KVCacheError>(
      [&] { restoreCacheFromMetaState("QuantizedKVCache", cache.state(), {"256", "five", "32", "4"}); },
      "QuantizedKVCache offset 'five' is not a valid number");

  // The mxfp4 mode has no biases, so the state shrinks to 2 * 2 = 4 arrays, and the restored cache
  // must still report this mode.
  QuantizedKVCache fp(32, 4, QuantizationMode::mxfp4);
  fp.updateQuantized(randomKV(3), randomKV(3));
  ASSERT_EQ(fp.state().size(), 4u);
  auto restoredFp = restoreCacheFromMetaState("QuantizedKVCache", fp.state(), fp.metaState());
  EXPECT_EQ(dynamic_cast<QuantizedKVCache*>(restoredFp.get())->mode(), QuantizationMode::mxfp4);
}

}  // namespace
}  // namespace lm
