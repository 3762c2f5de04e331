/*
 * Prompt caches of several kinds are filled with seeded random data, saved to a safetensors file
 * in a temporary directory and loaded back, and the result is compared with the originals. A
 * second test reads such a file with the plain safetensors loader to pin down its key scheme. The
 * last one writes files by hand that break this scheme and expects the loader to throw. The
 * helpers at the top build the arrays, feed them to a cache and compare state lists.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "lm/common/ArraysCache.h"
#include "lm/common/CacheList.h"
#include "lm/common/ChunkedKVCache.h"
#include "lm/common/PromptCache.h"
#include "lm/common/QuantizedKVCache.h"
#include "lm/common/RotatingKVCache.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;

// The same seed gives the same array, so a test can rebuild its input. The position count sits on
// axis 2 of [1, 2, positions, 32].
mx::Array kv(int positions, std::uint64_t seed) {
  return mx::random::normal({1, 2, positions, 32}, mx::float32, std::nullopt, std::nullopt, mx::random::key(seed));
}

void fill(KVCache& cache, int positions, std::uint64_t seed) {
  // Quantized caches are filled through updateQuantized, the others through update. Values take
  // seed + 1, which is why callers space their seeds by at least two for multi-position fills.
  if (auto* q = dynamic_cast<QuantizedKVCache*>(&cache)) {
    q->updateQuantized(kv(positions, seed), kv(positions, seed + 1));
  } else {
    cache.update(kv(positions, seed), kv(positions, seed + 1));
  }
}

bool sameArrays(const std::vector<mx::Array>& a, const std::vector<mx::Array>& b) {
  // The size check must come first, since the loop indexes b with a's range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Shape and dtype are compared as well as the contents, so a file that brought back equal
    // numbers in another type would still fail.
    if (a[i].shape() != b[i].shape() || a[i].dtype() != b[i].dtype() || !mx::arrayEqual(a[i], b[i])) return false;
  }
  return true;
}

TEST(PromptCacheFileTest, EveryKindRoundTrips) {
  TempDir dir;
  auto simple = std::make_shared<KVCacheSimple>();
  fill(*simple, 7, 1);
  // Six positions and then five single ones make 11, more than the 8 given to the constructor, so
  // the saved state is one whose write position has gone round.
  auto rotating = std::make_shared<RotatingKVCache>(8, 2, 4);
  fill(*rotating, 6, 3);
  for (int i = 0; i < 5; ++i) fill(*rotating, 1, 10 + static_cast<std::uint64_t>(i));  // wrapped ring
  auto quantized = std::make_shared<QuantizedKVCache>(32, 4);
  fill(*quantized, 5, 5);
  // The trim runs before the save, so the state it leaves behind is what has to survive the round
  // trip.
  auto chunked = std::make_shared<ChunkedKVCache>(4);
  fill(*chunked, 6, 7);
  chunked->maybeTrimFront();
  // Slot 1 is set and slot 0 stays empty. The file has to keep that gap rather than move the array
  // down to slot 0.
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(1, kv(1, 9));
  auto arrays = std::make_shared<ArraysCache>(3, std::vector<int>{1});
  arrays->setSlot(0, kv(2, 11));
  auto childSimple = std::make_shared<KVCacheSimple>();
  fill(*childSimple, 3, 13);
  // A nested list mixes a child without arrays and a filled one, so the loader must hand the
  // arrays back to the right child.
  auto list = std::make_shared<CacheList>(std::make_shared<MambaCache>(), childSimple);
  // This cache contributes no tensors. Placed last, it would vanish if the number of caches were
  // taken from the tensor keys alone.
  auto emptyLast = std::make_shared<KVCacheSimple>();  // has seen no tokens
  KVCacheList caches{simple, rotating, quantized, chunked, mamba, arrays, list, emptyLast};

  auto path = dir / "cache.safetensors";
  savePromptCache(path, caches, {{"a.b", "1"}, {"a..b", "2"}});
  auto [loaded, metadata] = loadPromptCache(path);
  // ASSERT rather than EXPECT, because the loop below indexes loaded by the size of caches.
  ASSERT_EQ(loaded.size(), caches.size());
  for (std::size_t i = 0; i < caches.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cacheClassName(*loaded[i]), cacheClassName(*caches[i]));
    EXPECT_EQ(loaded[i]->metaState(), caches[i]->metaState());
    EXPECT_EQ(loaded[i]->offset(), caches[i]->offset());
    EXPECT_TRUE(sameArrays(loaded[i]->state(), caches[i]->state()));
  }
  EXPECT_EQ(metadata.size(), 1u);  // "a..b" comes back as "a.b"
  EXPECT_TRUE(metadata.count("a.b"));
  EXPECT_TRUE(loaded.back()->state().empty());
  // Index 4 is the mamba cache, whose slot 0 was never set.
  EXPECT_FALSE((*dynamic_cast<MambaCache*>(loaded[4].get()))[0]);

  // The restored caches continue as the originals do.
  auto next = kv(1, 99);
  // Index 1 is the wrapped rotating cache. One more position goes into both copies, so a wrong
  // restored write position would show up in the returned keys.
  auto [k1, v1] = caches[1]->update(next, next);
  auto [k2, v2] = loaded[1]->update(next, next);
  EXPECT_TRUE(mx::arrayEqual(k1, k2));

  // An empty cache list is valid, and the save replaces the earlier file at the same path.
  savePromptCache(path, {}, {{"only", "metadata"}});
  auto [none, onlyMetadata] = loadPromptCache(path);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(onlyMetadata.at("only"), "metadata");
  // No temporary file is left beside the target.
  int entries = 0;
  // Both saves went to one path, so exactly one regular file may exist here.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(savePromptCache(dir / "cache.bin", {}, {}), std::invalid_argument);
}

// Tensor keys are "cache.array". Metadata keys start with 0 for metaState values
// ("0.cache.value"), 1 for user entries and 2 for class names, which gives 2 + 1 + 2 = 5 entries
// here. KVCacheSimple is stored under the name "KVCache".
TEST(PromptCacheFileTest, FileLayout) {
  TempDir dir;
  auto a = std::make_shared<KVCacheSimple>();
  auto b = std::make_shared<KVCacheSimple>();
  fill(*a, 3, 1);
  fill(*b, 3, 2);
  savePromptCache(dir / "c.safetensors", {a, b}, {{"user", "x"}});
  auto [tensors, metadata] = mx::loadSafetensors(dir / "c.safetensors");
  std::set<std::string> keys;
  for (auto& [k, v] : tensors) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"0.0", "0.1", "1.0", "1.1"}));
  EXPECT_EQ(metadata.at("0.0.0"), "");
  EXPECT_EQ(metadata.at("0.1.0"), "");
  EXPECT_EQ(metadata.at("2.0"), "KVCache");
  EXPECT_EQ(metadata.at("2.1"), "KVCache");
  EXPECT_EQ(metadata.at("1.user"), "x");
  EXPECT_EQ(metadata.size(), 5u);
}

TEST(PromptCacheFileTest, MalformedFilesAreRefused) {
  TempDir dir;
  // Writes straight through saveSafetensors, so layouts that savePromptCache would not produce can
  // be tested. Calls share one path and replace the previous file.
  auto write = [&](const std::unordered_map<std::string, mx::Array>& tensors,
                   const std::unordered_map<std::string, std::string>& metadata) {
    auto path = dir / "bad.safetensors";
    mx::saveSafetensors(path, tensors, metadata);
    return path;
  };
  auto a = kv(2, 1);
  // The tensor keys describe caches 0 and 1, but there is just one class name.
  expectThrowWhat<KVCacheError>([&] { loadPromptCache(write({{"0.0", a}, {"0.1", a}, {"1.0", a}}, {{"2.0", "KVCache"}})); },
                                "Mismatch in cache counts");
  expectThrowWhat<KVCacheError>([&] { loadPromptCache(write({}, {{"2.0", "Foo"}})); }, "Unknown cache class: Foo");
  expectThrowWhat<KVCacheError>([&] { loadPromptCache(write({{"0.0", a}}, {{"2.0", "KVCache"}, {"0.0.0", ""}})); },
                                "KVCacheSimple state must have exactly 2 arrays (keys, values)");
  expectThrowWhat<KVCacheError>(
      [&] { loadPromptCache(write({}, {{"2.0", "RotatingKVCache"}, {"0.0.0", "0"}, {"0.0.1", "8"}})); },
      "Invalid RotatingKVCache metaState - expected 5 values");
  // Indices far beyond the entries present are refused rather than allocated.
  EXPECT_THROW(loadPromptCache(write({{"123456789.0", a}}, {{"2.0", "KVCache"}})), KVCacheError);
  EXPECT_THROW(loadPromptCache(write({}, {{"2.0", "ArraysCache"}, {"0.0.0", "99999999"}, {"0.0.1", ""}})),
               KVCacheError);
  // A ring position outside the buffers.
  EXPECT_THROW(loadPromptCache(write({{"0.0", a}, {"0.1", a}}, {{"2.0", "RotatingKVCache"},
                                                                 {"0.0.0", "0"},
                                                                 {"0.0.1", "8"},
                                                                 {"0.0.2", "256"},
                                                                 {"0.0.3", "9"},
                                                                 {"0.0.4", "7"}})),
               KVCacheError);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the load below. The failure is then mx::Error from reading the file, not
  // KVCacheError.
  std::ofstream(dir / "junk.safetensors") << "not a safetensors file";
  EXPECT_THROW(loadPromptCache(dir / "junk.safetensors"), mx::Error);
}

}  // namespace
}  // namespace lm
