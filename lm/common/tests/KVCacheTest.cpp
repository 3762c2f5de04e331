/*
 * Drives the key/value caches, the masks built from them and the code that saves, restores and
 * trims them. Arrays whose values name their own position go in, so the keys that come back show
 * which position sits in which slot after growth, wrapping or trimming. Many cases keep updating
 * one cache, so an expectation often depends on the offset and storage left by the steps before
 * it, and inserting a step shifts the numbers that follow. Failures are checked by message text,
 * so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "lm/common/ArraysCache.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/CacheList.h"
#include "lm/common/ChunkedKVCache.h"
#include "lm/common/KVCache.h"
#include "lm/common/PromptCache.h"
#include "lm/common/RotatingKVCache.h"
#include "platform/mlx/MLX.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;

// [1, 1, count, 2] whose position p holds the values (first + p, -(first + p)).
mx::Array positions(int first, int count) {
  std::vector<float> v;
  for (int p = 0; p < count; ++p) {
    v.push_back(static_cast<float>(first + p));
    v.push_back(-static_cast<float>(first + p));
  }
  // Axis 2 is the sequence, which is why the tests read shape(2) for lengths.
  return mx::Array(v.data(), v.size(), {1, 1, count, 2}, mx::float32);
}

// The first feature of every position, in storage order.
std::vector<float> firstFeature(const mx::Array& a) {
  auto v = a.toVector<float>();
  std::vector<float> out;
  // Steps by the size of the last axis. For arrays from positions that is 2, so the negated second
  // feature is skipped.
  for (std::size_t i = 0; i < v.size(); i += static_cast<std::size_t>(a.shape(-1))) out.push_back(v[i]);
  return out;
}

std::vector<float> range(int first, int count) {
  std::vector<float> v(static_cast<std::size_t>(count));
  std::iota(v.begin(), v.end(), static_cast<float>(first));
  return v;
}

std::vector<bool> boolValues(const mx::Array& a) {
  // Goes through int32 so that the values can be read out as plain numbers; anything non-zero
  // becomes true.
  auto v = a.astype(mx::int32).toVector<std::int32_t>();
  return std::vector<bool>(v.begin(), v.end());
}

TEST(KVCacheSimpleTest, GrowsByWholeSteps) {
  KVCacheSimple cache;
  auto [k1, v1] = cache.update(positions(0, 5), positions(0, 5));
  EXPECT_EQ(k1.shape(2), 5);
  // Storage is reserved in steps of 256, while the returned keys cover only the 5 positions in
  // use.
  EXPECT_EQ(cache.keys()->shape(2), 256);
  EXPECT_EQ(cache.offset(), 5);
  // 5 + 251 fills the step exactly, so nothing may grow yet. The single position after it needs a
  // second step, and the first 256 must survive the move.
  cache.update(positions(5, 251), positions(5, 251));
  EXPECT_EQ(cache.keys()->shape(2), 256);
  auto [k3, v3] = cache.update(positions(256, 1), positions(256, 1));
  EXPECT_EQ(cache.keys()->shape(2), 512);
  EXPECT_EQ(firstFeature(k3), range(0, 257));
  EXPECT_EQ(firstFeature(v3).back(), 256.0f);
}

TEST(KVCacheSimpleTest, TrimStateAndCopy) {
  KVCacheSimple cache;
  cache.update(positions(0, 10), positions(0, 10));
  EXPECT_EQ(cache.trim(3), 3);
  EXPECT_EQ(cache.offset(), 7);
  // Trimming only moves the offset back, so this update writes over positions 7 and 8. The result
  // is 0 to 6 followed by the new 100 and 101.
  auto [k, v] = cache.update(positions(100, 2), positions(100, 2));
  auto expected = range(0, 7);
  expected.push_back(100);
  expected.push_back(101);
  EXPECT_EQ(firstFeature(k), expected);
  // 7 + 2 = 9 positions are held, so a request for 20 removes 9 and reports that number.
  EXPECT_EQ(cache.trim(20), 9);
  EXPECT_EQ(cache.offset(), 0);

  KVCacheSimple empty;
  EXPECT_TRUE(empty.state().empty());
  // The meta state of a simple cache is one empty string, not an empty list. Setting it accepts
  // the first form and refuses the second.
  EXPECT_EQ(empty.metaState(), std::vector<std::string>{""});
  empty.setMetaState({""});
  expectThrowWhat<KVCacheError>([&] { empty.setMetaState({}); },
                                "This cache has no meta_state but a meta_state was set.");
  expectThrowWhat<KVCacheError>([&] { empty.setState({positions(0, 1)}); },
                                "KVCacheSimple state must have exactly 2 arrays (keys, values)");
  EXPECT_NE(empty.debugDescription().find(", keys: -, values: -"), std::string::npos);

  KVCacheSimple seven;
  seven.update(positions(0, 7), positions(0, 7));
  auto state = seven.state();
  ASSERT_EQ(state.size(), 2u);
  // The saved state is cut to the used positions, so it has length 7 although the storage has room
  // for 256.
  EXPECT_EQ(state[0].shape(2), 7);
  auto copy = std::dynamic_pointer_cast<KVCacheSimple>(seven.copy());
  EXPECT_EQ(copy->offset(), 7);
  EXPECT_EQ(copy->keys()->shape(2), 7);
  // Updating the copy must leave the source alone, in its offset as well as its contents.
  copy->update(positions(50, 1), positions(50, 1));
  EXPECT_EQ(seven.offset(), 7);
  EXPECT_EQ(firstFeature(seven.state()[0]), range(0, 7));

  KVCacheSimple restored;
  restored.setState({positions(0, 42), positions(0, 42)});
  EXPECT_EQ(restored.offset(), 42);
  restored.update(positions(42, 1), positions(42, 1));
  // The restored arrays have no spare room, so one more position adds a whole step: 42 + 256 =
  // 298.
  EXPECT_EQ(restored.keys()->shape(2), 42 + 256);
}

TEST(KVCacheSimpleTest, CutsPartialStepBeforeGrowing) {
  KVCacheSimple cache;
  cache.update(positions(0, 300), positions(0, 300));
  EXPECT_EQ(cache.keys()->shape(2), 512);
  auto [k, v] = cache.update(positions(300, 300), positions(300, 300));
  // 300 more positions don't fit in the 212 spare ones. The storage is first cut to the 300 in use
  // and then grows by two steps of 256, giving 812 with no gap between old and new positions.
  EXPECT_EQ(cache.keys()->shape(2), 812);
  EXPECT_EQ(firstFeature(k), range(0, 600));
}

TEST(RotatingKVCacheTest, FillsWrapsAndReorders) {
  RotatingKVCache cache(8, 2, 256);
  // The order is keep, maximum size, step, offset and write index. Saved caches rely on it.
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", "8", "256", "0", "0"}));
  EXPECT_EQ(cache.debugDescription(), "RotatingKVCache offset: 0, maxSize: 8, keep: 2, idx: 0");
  auto [k5, v5] = cache.update(positions(0, 5), positions(0, 5));
  EXPECT_EQ(k5.shape(2), 5);
  EXPECT_EQ(cache.idx(), 5);
  auto [k6, v6] = cache.update(positions(5, 1), positions(5, 1));
  // A single position reserves room ahead, but the step of 256 is capped by the maximum size: 5
  // used positions get 3 more slots, not 256.
  EXPECT_EQ(cache.keys()->shape(2), 8);
  EXPECT_EQ(k6.shape(2), 6);
  EXPECT_TRUE(cache.isTrimmable());
  cache.update(positions(6, 1), positions(6, 1));
  auto [k8, v8] = cache.update(positions(7, 1), positions(7, 1));
  EXPECT_EQ(k8.shape(2), 8);
  // Once 8 positions are in, the next write may replace an old one, so trimming back is no longer
  // offered.
  EXPECT_FALSE(cache.isTrimmable());
  auto [k9, v9] = cache.update(positions(8, 1), positions(8, 1));  // wraps onto position 2
  // The first two positions are kept for good, so position 8 replaces position 2, the oldest one
  // outside the kept part.
  EXPECT_EQ(firstFeature(k9), (std::vector<float>{0, 1, 8, 3, 4, 5, 6, 7}));
  EXPECT_EQ(cache.idx(), 3);
  EXPECT_EQ(cache.offset(), 9);
  cache.update(positions(9, 1), positions(9, 1));
  // offset 10, idx 4: temporal order restores 0 1 | 4 5 6 7 | 8 9.
  EXPECT_EQ(firstFeature(cache.temporalOrder(*cache.keys())), (std::vector<float>{0, 1, 4, 5, 6, 7, 8, 9}));
  auto [kc, vc] = cache.update(positions(10, 3), positions(10, 3));
  // A longer update first puts the ring in temporal order, 0 1 4 5 6 7 8 9, then drops 4 and
  // appends 10 to 12. The storage is now 10 long, which is allowed to exceed the maximum of 8
  // until the next update.
  EXPECT_EQ(firstFeature(kc), (std::vector<float>{0, 1, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(cache.idx(), 10);
  EXPECT_EQ(cache.offset(), 13);
  auto [kn, vn] = cache.update(positions(13, 1), positions(13, 1));
  EXPECT_EQ(cache.keys()->shape(2), 8);
  // The surplus goes first: 5 and 6 are dropped, leaving 0 1 7 8 9 10 11 12. The index then wraps
  // to slot 2, and 13 replaces 7.
  EXPECT_EQ(firstFeature(kn), (std::vector<float>{0, 1, 13, 8, 9, 10, 11, 12}));
}

TEST(RotatingKVCacheTest, TrimMetaStateAndCopy) {
  RotatingKVCache cache(8, 2, 256);
  cache.update(positions(0, 7), positions(0, 7));
  EXPECT_EQ(cache.trim(3), 3);
  EXPECT_EQ(cache.offset(), 4);
  // Before wrapping, trimming moves the offset and the write index back together.
  EXPECT_EQ(cache.idx(), 4);

  expectThrowWhat<KVCacheError>([&] { cache.setMetaState({"2", "8", "256", "0"}); },
                                "RotatingKVCache metaState must have exactly 5 values");
  expectThrowWhat<KVCacheError>([&] { cache.setMetaState({"2", "None", "256", "0", "0"}); },
                                "RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  expectThrowWhat<KVCacheError>([&] { cache.setMetaState({"2", "x", "256", "0", "0"}); },
                                "Failed to convert maxCacheSize 'x' to integer");
  expectThrowWhat<KVCacheError>([&] { cache.setMetaState({"2", "8", "2.5", "0", "0"}); },
                                "Failed to convert metaState values to integers");
  // Values that parse can still be refused: a write index of 99 has no place in a cache of size 8.
  expectThrowWhat<KVCacheError>([&] { cache.setMetaState({"2", "8", "256", "4", "99"}); },
                                "RotatingKVCache metaState values are out of range");

  auto copy = std::dynamic_pointer_cast<RotatingKVCache>(cache.copy());
  EXPECT_EQ(copy->metaState(), cache.metaState());
  copy->update(positions(40, 1), positions(40, 1));
  // Neither the copy's update nor the refused meta states above may have changed the source.
  EXPECT_EQ(cache.offset(), 4);
}

TEST(RotatingKVCacheTest, RefusesAMaximumSizeWithoutRoom) {
  EXPECT_THROW(RotatingKVCache(4, 4), KVCacheError);
  EXPECT_THROW(RotatingKVCache(0, 0), KVCacheError);
  EXPECT_THROW(RotatingKVCache(8, 0, 0), KVCacheError);
  // One slot beyond the kept ones is enough to rotate in. With keep equal to the maximum there
  // would be nowhere to write, and a step of zero could never add room.
  EXPECT_NO_THROW(RotatingKVCache(5, 4));
}

TEST(RotatingKVCacheTest, SingleTokenWindowMaskOverTheRing) {
  RotatingKVCache cache(8, 0, 256);
  cache.update(positions(0, 8), positions(0, 8));
  cache.update(positions(8, 1), positions(8, 1));
  cache.update(positions(9, 1), positions(9, 1));  // offset 10, idx 2
  ASSERT_EQ(cache.idx(), 2);
  auto mask = cache.makeMask(1, 4, false);
  ASSERT_EQ(mask.kind, AttentionMask::Kind::array);
  // The mask is made before position 10 is stored, and that position will go to slot 2. A window
  // of 4 covers positions 7, 8, 9 and 10, which sit in slots 7, 0, 1 and 2.
  EXPECT_EQ(boolValues(mask.masks[0]), (std::vector<bool>{true, true, true, false, false, false, false, true}));
  // A window as large as the cache hides nothing, so no mask is needed. The same holds for the
  // young cache below, where 3 stored positions and the new one just fill a window of 4.
  EXPECT_EQ(cache.makeMask(1, 8, false).kind, AttentionMask::Kind::none);
  RotatingKVCache young(8, 0, 256);
  young.update(positions(0, 3), positions(0, 3));
  EXPECT_EQ(young.makeMask(1, 4, false).kind, AttentionMask::Kind::none);
}

TEST(AttentionMaskTest, CausalMaskArrays) {
  auto plain = createCausalMask(3, 2);
  EXPECT_EQ(plain.shape(), (mx::Shape{3, 5}));
  // The rows are the 3 new tokens and the columns the 2 cached plus 3 new positions. Row 0 sees
  // columns 0 to 2, and each later row sees one more.
  EXPECT_EQ(boolValues(plain), (std::vector<bool>{1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1}));
  // The window of 2 counts the token itself, so row 0, at position 2, sees only columns 1 and 2.
  EXPECT_EQ(boolValues(createCausalMask(3, 2, 2)), (std::vector<bool>{0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1}));
  auto withLengths = createCausalMask(3, 2, std::nullopt, mx::Array({4}));
  EXPECT_EQ(withLengths.shape(), (mx::Shape{1, 1, 3, 5}));
  // A length of 4 hides column 4 as padding, which shows only in the last row. The shape gains
  // batch and head axes because lengths are given per sequence.
  EXPECT_EQ(boolValues(withLengths), (std::vector<bool>{1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0}));
  // An offset of 2^31 doesn't fit the 32-bit positions, and it must throw, not wrap around.
  EXPECT_THROW(createCausalMask(2, std::int64_t{1} << 31), std::out_of_range);
}

TEST(AttentionMaskTest, ModesByCache) {
  // Stands for the hidden states; axis 1 gives the number of new tokens.
  auto h = [](int n) { return mx::zeros({1, n, 4}); };
  KVCacheSimple simple;
  simple.update(positions(0, 6), positions(0, 6));
  EXPECT_EQ(createAttentionMask(h(1), &simple).kind, AttentionMask::Kind::none);
  // Several tokens get the symbolic causal mode unless an array is asked for. The array then has 8
  // rows and 6 + 8 = 14 columns.
  EXPECT_EQ(createAttentionMask(h(8), &simple).kind, AttentionMask::Kind::causal);
  auto explicitMask = createAttentionMask(h(8), &simple, std::nullopt, true);
  ASSERT_EQ(explicitMask.kind, AttentionMask::Kind::array);
  EXPECT_EQ(explicitMask.masks[0].shape(), (mx::Shape{8, 14}));

  // This overload returns an optional array, so no mask is an empty value and not a mode.
  EXPECT_FALSE(createAttentionMask(h(1), static_cast<const KVCacheList*>(nullptr)));
  auto lower = createAttentionMask(h(4), static_cast<const KVCacheList*>(nullptr));
  ASSERT_TRUE(lower);
  EXPECT_EQ(boolValues(*lower), (std::vector<bool>{1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1}));

  auto rotating = std::make_shared<RotatingKVCache>(16, 0);
  rotating->update(positions(0, 20), positions(0, 20));
  KVCacheList list{rotating};
  auto r = createAttentionMask(h(4), &list, false);
  ASSERT_EQ(r.kind, AttentionMask::Kind::array);
  // 20 positions went into a cache of 16. A multi-token update keeps 15 of the old ones, so the
  // mask is 15 + 4 = 19 wide, not 24.
  EXPECT_EQ(r.masks[0].shape(), (mx::Shape{4, 19}));

  // Without a cache, a window of 4 is shorter than the 10 tokens. The symbolic causal mode can't
  // express that, so an array is needed.
  auto banded = makeAttentionMask(10, nullptr, 4, false);
  ASSERT_EQ(banded.kind, AttentionMask::Kind::array);
  EXPECT_EQ(banded.masks[0].shape(), (mx::Shape{10, 10}));
}

TEST(ChunkedKVCacheTest, GrowsTrimsFrontAndRestores) {
  ChunkedKVCache cache(4);
  EXPECT_EQ(ChunkedKVCache(std::nullopt).metaState(), (std::vector<std::string>{"None", "0"}));
  cache.update(positions(0, 3), positions(0, 3));
  // The chunk size of 4 doesn't limit the storage, which still grows by 256. It takes effect only
  // when the front is trimmed.
  EXPECT_EQ(cache.keys()->shape(2), 256);
  auto [k5, v5] = cache.update(positions(3, 2), positions(3, 2));
  EXPECT_EQ(k5.shape(2), 5);
  EXPECT_EQ(cache.keys()->shape(2), 256);

  // The front trim works on the used positions, not on the spare room after them.
  cache.maybeTrimFront();
  // 5 used positions and a chunk of 4 leave one to drop. The start moves to 1, while the offset
  // keeps counting from the beginning of the sequence, so the cache holds offset minus start
  // positions.
  EXPECT_EQ(cache.startPosition, 1);
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_EQ(firstFeature(cache.state()[0]), (std::vector<float>{1, 2, 3, 4}));
  auto [k6, v6] = cache.update(positions(5, 1), positions(5, 1));
  // The new position must go right after the four held ones, at slot 4. Writing at the offset,
  // slot 5, would leave a gap.
  EXPECT_EQ(firstFeature(k6), (std::vector<float>{1, 2, 3, 4, 5}));

  auto copy = std::dynamic_pointer_cast<ChunkedKVCache>(cache.copy());
  EXPECT_EQ(copy->offset(), 6);
  EXPECT_EQ(copy->startPosition, 1);
  EXPECT_EQ(firstFeature(copy->state()[0]), (std::vector<float>{1, 2, 3, 4, 5}));

  auto restored = restoreCacheFromMetaState("ChunkedKVCache", cache.state(), cache.metaState());
  EXPECT_EQ(restored->offset(), 6);
  EXPECT_EQ(restored->metaState(), cache.metaState());

  // Only 6 - 1 = 5 positions are held after the front trim, so the offset can't be taken below the
  // start.
  EXPECT_EQ(cache.trim(10), 5);
  expectThrowWhat<KVCacheError>([&] { cache.setMetaState({"4"}); },
                                "ChunkedKVCache metaState must have exactly 2 values");
  // Unlike the rotating cache, this one takes unreadable values without throwing: the chunk size
  // becomes unset and the start 0.
  cache.setMetaState({"x", "y"});
  EXPECT_FALSE(cache.chunkSize);
  EXPECT_EQ(cache.startPosition, 0);

  ChunkedKVCache big(std::nullopt);
  big.update(positions(0, 300), positions(0, 300));
  EXPECT_EQ(big.keys()->shape(2), 512);
}

TEST(ArraysCacheTest, SlotsMasksAndRestore) {
  MambaCache fresh;
  EXPECT_TRUE(fresh.state().empty());
  // The first value is the number of slots and the second lists the filled ones, here none.
  EXPECT_EQ(fresh.metaState(), (std::vector<std::string>{"2", ""}));
  EXPECT_FALSE(fresh.makeMask(4));

  ArraysCache padded(2, std::vector<int>{2, 0});
  auto mask = padded.makeMask(4);
  ASSERT_TRUE(mask);
  // Two sequences of length 4 with left padding 2 and 0: the first hides its two leading columns
  // and the second hides nothing.
  EXPECT_EQ(boolValues(*mask), (std::vector<bool>{0, 0, 1, 1, 1, 1, 1, 1}));
  padded.setSlot(0, mx::zeros({2, 3}));
  // Padding matters only for the first pass. Once slot 0 is filled, no mask is made.
  EXPECT_FALSE(padded.makeMask(4));

  MambaCache half;
  half.setSlot(1, positions(0, 2));
  EXPECT_EQ(half.state().size(), 1u);
  // Only filled slots are saved, so the index list is what puts the single array back in slot 1
  // and not in slot 0.
  EXPECT_EQ(half.metaState(), (std::vector<std::string>{"2", "1"}));
  MambaCache back;
  back.restoreFromMetaState(half.state(), half.metaState());
  EXPECT_FALSE(back[0]);
  ASSERT_TRUE(back[1]);
  auto copy = std::dynamic_pointer_cast<MambaCache>(half.copy());
  ASSERT_TRUE(copy);
  EXPECT_FALSE((*copy)[0]);

  ArraysCache restored(0);
  // Entries of the index list that aren't numbers or lie outside the 2 slots are skipped, leaving
  // 0 and 1 for the two arrays.
  restored.restoreFromMetaState({positions(0, 1), positions(1, 1)}, {"2", "0,x,1,5"});
  EXPECT_EQ(restored.presentSlotIndices(), (std::vector<int>{0, 1}));
  // With an unreadable slot count, the number of arrays decides.
  restored.restoreFromMetaState({positions(0, 1), positions(1, 1)}, {"abc", "0"});
  EXPECT_EQ(restored.slotCount(), 2);
  // A third value means that padding is set, even when it is empty. With two values there is no
  // padding at all, so the two cases must stay distinct.
  restored.restoreFromMetaState({}, {"2", "", ""});
  ASSERT_TRUE(restored.leftPaddingValues());
  EXPECT_TRUE(restored.leftPaddingValues()->empty());
  restored.restoreFromMetaState({}, {"2", ""});
  EXPECT_FALSE(restored.leftPaddingValues());
  // Counts that parse but are negative or far too large are refused, unlike the unreadable one
  // above.
  EXPECT_THROW(restored.restoreFromMetaState({}, {"-1", ""}), KVCacheError);
  EXPECT_THROW(restored.restoreFromMetaState({}, {"100000000000", ""}), KVCacheError);

  ArraysCache three(2);
  three.setState({positions(0, 1), positions(0, 1), positions(0, 1)});
  // Setting a state replaces the slots, so the count follows the number of arrays.
  EXPECT_EQ(three.slotCount(), 3);

  ArraysCache left(2), right(2);
  left.setSlot(0, positions(0, 1));
  right.setSlot(0, positions(5, 1));
  right.setSlot(1, positions(7, 1));
  left.extend(right);
  // Slots filled on both sides are joined along the batch axis. A slot empty on the left takes
  // over the right one as it is.
  EXPECT_EQ(left[0]->shape(0), 2);
  EXPECT_EQ(firstFeature(*left[1]), std::vector<float>{7});
}

TEST(CacheListTest, StateMetaStateAndRestore) {
  CacheList none{KVCacheList{}};
  EXPECT_TRUE(none.state().empty());
  EXPECT_EQ(none.metaState(), std::vector<std::string>{"0"});
  // An empty list has no child that could refuse, so it counts as trimmable and trims nothing.
  EXPECT_TRUE(none.isTrimmable());
  EXPECT_EQ(none.trim(3), 0);
  EXPECT_EQ(CacheList::fromState({}, {"0"})->children().size(), 0u);

  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(0, positions(0, 1));
  mamba->setSlot(1, positions(1, 1));
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(positions(0, 3), positions(0, 3));
  CacheList mixed(mamba, simple);
  // The child count comes first, then for each child its class name, its number of arrays, its
  // number of meta values and those values. A simple cache is saved under the name KVCache.
  EXPECT_EQ(mixed.metaState(),
            (std::vector<std::string>{"2", "MambaCache", "2", "2", "2", "0,1", "KVCache", "2", "1", ""}));
  // One child that can't be trimmed is enough to rule out trimming the whole list.
  EXPECT_FALSE(mixed.isTrimmable());

  // The arrays of all children lie in one flat list, so the saved counts are needed to split it:
  // two go to the first child and two to the second.
  auto restored = CacheList::fromState(mixed.state(), mixed.metaState());
  ASSERT_EQ(restored->children().size(), 2u);
  EXPECT_EQ(cacheClassName(*(*restored)[0]), "MambaCache");
  EXPECT_EQ(cacheClassName(*(*restored)[1]), "KVCache");
  EXPECT_EQ((*restored)[1]->offset(), 3);

  auto a = std::make_shared<KVCacheSimple>();
  auto b = std::make_shared<KVCacheSimple>();
  a->update(positions(0, 5), positions(0, 5));
  b->update(positions(0, 2), positions(0, 2));
  CacheList two(a, b);
  EXPECT_TRUE(two.isTrimmable());
  // The second child holds only 2 positions, so that is what a request for 3 reports.
  EXPECT_EQ(two.trim(3), 2);

  expectThrowWhat<KVCacheError>([] { CacheList::fromState({}, {}); }, "CacheList metaState missing child count");
  expectThrowWhat<KVCacheError>([] { CacheList::fromState({}, {"x"}); }, "CacheList metaState missing child count");
  // The count promises two children, but the values end after the first.
  expectThrowWhat<KVCacheError>([] { CacheList::fromState({}, {"2", "KVCache", "0", "1", ""}); },
                                "CacheList metaState truncated");
  expectThrowWhat<KVCacheError>([] { CacheList::fromState({}, {"1", "KVCache", "x", "1", ""}); },
                                "CacheList: invalid stateCount for child");
  expectThrowWhat<KVCacheError>([] { CacheList::fromState({}, {"1", "KVCache", "0", "y", ""}); },
                                "CacheList: invalid metaStateCount for child");
  expectThrowWhat<KVCacheError>([] { CacheList::fromState({}, {"1", "Foo", "0", "0"}); }, "Unknown cache class: Foo");
}

TEST(PromptCacheTest, RestoreTableAndKeyParsing) {
  expectThrowWhat<KVCacheError>([] { restoreCacheFromMetaState("Foo", {}, {}); }, "Unknown cache class: Foo");
  expectThrowWhat<KVCacheError>([] { restoreCacheFromMetaState("RotatingKVCache", {}, {"0", "8", "256", "0"}); },
                                "Invalid RotatingKVCache metaState - expected 5 values");
  expectThrowWhat<KVCacheError>(
      [] { restoreCacheFromMetaState("RotatingKVCache", {}, {"0", "None", "256", "0", "0"}); },
      "RotatingKVCache with maxSize=None is not supported.");
  expectThrowWhat<KVCacheError>([] { restoreCacheFromMetaState("RotatingKVCache", {}, {"0", "z", "256", "0", "0"}); },
                                "Failed to parse RotatingKVCache maxSize from: z");
  // The name KVCacheSimple is accepted as well as KVCache. An empty state must leave the cache
  // unfilled and not be refused for lacking two arrays.
  auto emptySimple = restoreCacheFromMetaState("KVCacheSimple", {}, {""});
  EXPECT_EQ(emptySimple->offset(), 0);
  EXPECT_TRUE(emptySimple->state().empty());

  // The first number of a key selects the section: 0 for meta states by cache and index, 1 for
  // user metadata and 2 for class names. Entries of an unknown section or with an unreadable class
  // index are skipped.
  std::map<std::string, std::string> metadata{{"0.0.0", ""},   {"0.1.1", "b"}, {"1.a.b", "x"}, {"1.a..b", "y"},
                                              {"1.", "gone"},  {"2.0", "KVCache"}, {"2.x", "bad"}, {"3.0", "?"}};
  auto meta = detail::unflattenMetadata(metadata, 100);
  EXPECT_EQ(meta.classNames, std::vector<std::string>{"KVCache"});
  ASSERT_EQ(meta.metaStates.size(), 2u);
  // The second cache has a value only at index 1, so index 0 is filled with an empty string to
  // keep the value in its place.
  EXPECT_EQ(meta.metaStates[1], (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(meta.userMetadata.size(), 1u);  // "a.b" and "a..b" are the same key; "1." has none
  EXPECT_EQ(meta.userMetadata.count("a.b"), 1u);
  // The second argument bounds the indices, so that a stray key can't make the result huge. Too
  // large and negative indices throw, while unreadable ones are passed over.
  EXPECT_THROW(detail::unflattenMetadata({{"2.1000", "KVCache"}}, 10), KVCacheError);
  EXPECT_THROW(detail::unflattenMetadata({{"0.-1.0", ""}}, 10), KVCacheError);

  std::map<std::string, mx::Array> tensors{{"0.0", positions(0, 1)}, {"0.3", positions(3, 1)},
                                           {"2.0", positions(9, 1)}, {"junk", positions(0, 1)}};
  auto arrays = detail::unflattenArrays(tensors, 100);
  ASSERT_EQ(arrays.size(), 3u);
  // Gaps inside a cache close up, so 0.0 and 0.3 become two neighbouring arrays. A missing cache
  // instead stays as an empty entry, which keeps the later caches at their own index.
  EXPECT_EQ(arrays[0].size(), 2u);
  EXPECT_TRUE(arrays[1].empty());
  EXPECT_THROW(detail::unflattenArrays({{"99999999999.0", positions(0, 1)}}, 10), KVCacheError);
}

TEST(PromptCacheTest, TrimWholeLists) {
  auto a = std::make_shared<KVCacheSimple>();
  auto b = std::make_shared<KVCacheSimple>();
  a->update(positions(0, 5), positions(0, 5));
  b->update(positions(0, 5), positions(0, 5));
  KVCacheList list{a, b};
  EXPECT_TRUE(canTrimPromptCache(list));
  EXPECT_EQ(trimPromptCache(list, 2), 2);
  EXPECT_EQ(b->offset(), 3);
  list.push_back(std::make_shared<MambaCache>());
  EXPECT_FALSE(canTrimPromptCache(list));
  // Trimming is all or nothing. If the simple caches were cut while the last one couldn't follow,
  // the layers would disagree on their position, so nothing moves and 0 is returned.
  EXPECT_EQ(trimPromptCache(list, 2), 0);
  EXPECT_EQ(a->offset(), 3);
  EXPECT_TRUE(makePromptCacheWithLayerCount(0, std::nullopt).empty());
  auto rotating = makePromptCacheWithLayerCount(3, 64);
  ASSERT_EQ(rotating.size(), 3u);
  EXPECT_EQ(rotating[0]->maxSize(), 64);
  // Giving a maximum size selects rotating caches, one for each layer, and these keep the first 4
  // positions.
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(rotating[0])->keep(), 4);
}

}  // namespace
}  // namespace lm
