/*
 * Checks that attention run piece by piece through a key/value cache gives the same output as one
 * masked pass over the whole sequence. Seeded random queries, keys and values are cut along the
 * sequence axis, fed in order through one cache, and the joined outputs are compared with a
 * reference implementation by largest absolute difference. The later tests compare attention over
 * quantized keys and values with the reference run on the dequantized arrays, so that the rounding
 * loss is the same on both sides.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/ChunkedKVCache.h"
#include "lm/common/KVCache.h"
#include "lm/common/QuantizedKVCache.h"
#include "lm/common/RotatingKVCache.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Random.h"

namespace lm {
namespace {

// Arrays are shaped [kB, heads, kT, kD]. Four query heads share two key/value heads, so the
// grouped path is exercised. kD equals the quantization group size of 32 used below, and kT is
// larger than the small rings, so those overflow.
constexpr int kB = 1, kHq = 4, kHkv = 2, kD = 32, kT = 21;

struct Sequence {
  mx::Array q, k, v;
};

// The seed key is split in three, so q, k and v are independent of each other yet identical on
// every run with the same seed.
Sequence randomSequence(std::uint64_t seed) {
  auto key = mx::random::key(seed);
  auto keys = mx::random::split(key, 3);
  auto part = [&](int i, int heads) {
    return mx::random::normal({kB, heads, kT, kD}, mx::float32, std::nullopt, std::nullopt,
                              mx::take(keys, i, 0));
  };
  return {part(0, kHq), part(1, kHkv), part(2, kHkv)};
}

// Axis 2 holds the positions; the range is half-open, so adjacent slices share no position.
mx::Array seq(const mx::Array& a, int start, int stop) { return detail::sliceAxis(a, 2, start, stop); }

// Feeds positions [0, 7), [7, 12), then one token at a time, through the cache.
mx::Array cachedPass(const Sequence& s, KVCache& cache, float scale, std::optional<int> window) {
  // The pieces must be contiguous and in order because the cache appends them: 7 + 5 + 9 single
  // tokens make the 21 positions.
  std::vector<std::pair<int, int>> pieces = {{0, 7}, {7, 12}};
  for (int t = 12; t < kT; ++t) pieces.push_back({t, t + 1});
  std::vector<mx::Array> outputs;
  for (auto [a, b] : pieces) {
    // The mask is requested before the update, while the cache holds earlier positions only: for
    // the piece [7, 12) it has taken in 7 and 5 are about to follow. Swapping the two calls would
    // build the mask from the wrong offset.
    auto mask = cache.makeMask(b - a, window, false);
    outputs.push_back(attentionWithCacheUpdate(seq(s.q, a, b), seq(s.k, a, b), seq(s.v, a, b), &cache, scale, mask));
  }
  return mx::concatenate(outputs, 2);
}

mx::Array referencePass(const Sequence& s, float scale, std::optional<int> window) {
  // The whole sequence is present at once, so the offset is 0. Without a window this is the plain
  // causal mask.
  auto mask = createCausalMask(kT, 0, window ? std::optional<std::int64_t>(*window) : std::nullopt);
  return mx::fast::reference::scaledDotProductAttention(s.q, s.k, s.v, scale, "array", mask);
}

// Subtraction broadcasts, so a small result does not prove equal shapes; where shape matters it is
// checked separately. A NaN fails EXPECT_LT, since comparisons with NaN are false.
double maxAbsDiff(const mx::Array& a, const mx::Array& b) {
  return mx::max(mx::abs(mx::subtract(a, b))).item<float>();
}

TEST(AttentionTest, CachedPassesEqualOneCausalPass) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(kD));
  auto s = randomSequence(7);
  auto reference = referencePass(s, scale, std::nullopt);

  struct Case {
    const char* name;
    // A factory rather than an instance, so that each case starts with an empty cache.
    std::function<std::shared_ptr<KVCache>()> make;
  };
  const Case cases[] = {
      {"simple, small step",
       [] {
         auto c = std::make_shared<KVCacheSimple>();
         // The step is smaller than the first piece of 7, and the total of 21 is not a multiple of
         // it.
         c->step = 4;
         return c;
       }},
      {"simple", [] { return std::make_shared<KVCacheSimple>(); }},
      {"chunked", [] { return std::make_shared<ChunkedKVCache>(std::nullopt); }},
      {"rotating, room for all", [] { return std::make_shared<RotatingKVCache>(64, 4, 8); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = c.make();
    auto out = cachedPass(s, *cache, scale, std::nullopt);
    EXPECT_EQ(out.shape(), reference.shape());
    EXPECT_LT(maxAbsDiff(out, reference), 1e-5);
    EXPECT_EQ(cache->offset(), kT);
  }
}

TEST(AttentionTest, RotatingCachesEqualSlidingWindowAttention) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(kD));
  auto s = randomSequence(11);
  // A ring of the window's size, and a larger ring with the window given to the mask.
  for (auto [maxSize, window] : {std::pair<int, std::optional<int>>{5, std::nullopt}, {9, 4}, {6, 6}}) {
    SCOPED_TRACE(maxSize);
    // The first piece of 7 is already larger than the rings of 5 and 6; the ring of 9 is exceeded
    // by the second piece, at 12 positions.
    RotatingKVCache cache(maxSize, 0, 3);
    auto out = cachedPass(s, cache, scale, window);
    // Without an explicit window the ring itself limits what a position can see, so the reference
    // windows are 5, 4 and 6 for the three cases.
    auto reference = referencePass(s, scale, window.value_or(maxSize));
    EXPECT_LT(maxAbsDiff(out, reference), 1e-5);
  }
}

TEST(AttentionTest, QuantizedCacheEqualsAttentionOverQuantizedKeys) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(kD));
  auto s = randomSequence(3);
  // Gives the reference the same rounding error that the cache introduces, leaving the attention
  // computation as the thing compared.
  auto roundTrip = [](const mx::Array& a) {
    auto q = mx::quantize(a, 32, 8);
    return mx::dequantize(q[0], q[1], q[2], 32, 8);
  };
  Sequence quantized{s.q, roundTrip(s.k), roundTrip(s.v)};
  auto reference = referencePass(quantized, scale, std::nullopt);
  // The cache quantizes each piece separately while roundTrip handles all positions at once. Both
  // agree because groups run along the last axis, so cutting axis 2 never splits a group.
  QuantizedKVCache cache(32, 8);
  auto out = cachedPass(s, cache, scale, std::nullopt);
  EXPECT_LT(maxAbsDiff(out, reference), 1e-4);

  // The simple cache's conversion continues where the simple cache stopped.
  KVCacheList list{std::make_shared<KVCacheSimple>()};
  // The output is dropped; this call serves to put 7 positions into the simple cache.
  attentionWithCacheUpdate(seq(s.q, 0, 7), seq(s.k, 0, 7), seq(s.v, 0, 7), list[0].get(), scale,
                           AttentionMask::causal());
  // Without a bit count the list stays as it is, which the next line checks.
  maybeQuantizeKVCache(list, std::nullopt, 32, 0);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(list[0]));
  maybeQuantizeKVCache(list, 8, 32, 0);
  // Conversion replaces the list's element, so the pointer has to be fetched again afterwards.
  auto* q = dynamic_cast<QuantizedKVCache*>(list[0].get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->offset(), 7);
  // A single new token needs no mask, as everything in the cache precedes it. Its output matches
  // row 7 of the full pass because causal row 7 depends on positions 0 to 7 alone.
  auto tail = attentionWithCacheUpdate(seq(s.q, 7, 8), seq(s.k, 7, 8), seq(s.v, 7, 8), q, scale,
                                       AttentionMask::noMask());
  EXPECT_LT(maxAbsDiff(tail, seq(reference, 7, 8)), 1e-4);
}

TEST(AttentionTest, QuantizedAttentionMasks) {
  const float scale = 0.5f;
  auto s = randomSequence(5);
  auto qk = quantizeTriple(s.k, 32, 8, QuantizationMode::affine);
  auto qv = quantizeTriple(s.v, 32, 8, QuantizationMode::affine);
  auto k = dequantizeTriple(qk, 32, 8, QuantizationMode::affine);
  auto v = dequantizeTriple(qv, 32, 8, QuantizationMode::affine);
  // Three queries meet 21 keys, so the causal mask is aligned to the end: the first query,
  // position 18, sees keys 0 to 18.
  auto q3 = seq(s.q, kT - 3, kT);
  auto causal = quantizedScaledDotProductAttention(q3, qk, qv, scale, AttentionMask::causal(), 32, 8,
                                                   QuantizationMode::affine);
  auto expected = mx::fast::reference::scaledDotProductAttention(q3, k, v, scale, "causal");
  EXPECT_EQ(causal.shape(), (mx::Shape{kB, kHq, 3, kD}));
  EXPECT_LT(maxAbsDiff(causal, expected), 1e-4);

  // An all-false column removes that key; a float mask of zeros changes nothing.
  auto keep = mx::less(mx::arange(0, kT, 1, mx::int32), kT - 1);  // [kT], last key hidden
  // The one-dimensional mask broadcasts over batch, heads and queries. Hiding key 20 must equal
  // cutting it out of both keys and values, as the next call does.
  auto masked = quantizedScaledDotProductAttention(q3, qk, qv, scale, AttentionMask::array(keep), 32, 8,
                                                   QuantizationMode::affine);
  auto withoutLast = mx::fast::reference::scaledDotProductAttention(q3, seq(k, 0, kT - 1), seq(v, 0, kT - 1), scale);
  EXPECT_LT(maxAbsDiff(masked, withoutLast), 1e-4);
  // A float mask is added to the scores, whereas a boolean one selects keys, so zeros here mean no
  // change rather than everything hidden.
  auto zeros = quantizedScaledDotProductAttention(q3, qk, qv, scale, AttentionMask::array(mx::zeros({kT})), 32, 8,
                                                  QuantizationMode::affine);
  auto unmasked = quantizedScaledDotProductAttention(q3, qk, qv, scale, AttentionMask::noMask(), 32, 8,
                                                     QuantizationMode::affine);
  EXPECT_LT(maxAbsDiff(zeros, unmasked), 1e-6);
}

TEST(AttentionTest, GroupedQuantizedAttentionKeepsTheValueHeadSize) {
  // Values wider than queries and keys: the grouped output is reshaped with the value size.
  auto q = mx::random::normal({1, 4, 3, 32}, mx::float32, std::nullopt, std::nullopt, mx::random::key(1));
  auto k = mx::random::normal({1, 2, 6, 32}, mx::float32, std::nullopt, std::nullopt, mx::random::key(2));
  auto v = mx::random::normal({1, 2, 6, 64}, mx::float32, std::nullopt, std::nullopt, mx::random::key(3));
  auto qk = quantizeTriple(k, 32, 8, QuantizationMode::affine);
  // A value row of 64 splits into two quantization groups of 32, a key row into one.
  auto qv = quantizeTriple(v, 32, 8, QuantizationMode::affine);
  auto out = quantizedScaledDotProductAttention(q, qk, qv, 0.2f, AttentionMask::causal(), 32, 8,
                                                QuantizationMode::affine);
  // The last dimension follows the values, 64, and not the queries' 32.
  EXPECT_EQ(out.shape(), (mx::Shape{1, 4, 3, 64}));
  auto expected = mx::fast::reference::scaledDotProductAttention(
      q, dequantizeTriple(qk, 32, 8, QuantizationMode::affine), dequantizeTriple(qv, 32, 8, QuantizationMode::affine),
      0.2f, "causal");
  EXPECT_LT(maxAbsDiff(out, expected), 1e-4);
}

}  // namespace
}  // namespace lm
