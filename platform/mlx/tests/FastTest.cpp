// Fused kernels against their plain-op compositions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/mlx/Half.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/kernels/Fast.h"
#include "platform/mlx/tests/GraphChecks.h"
#include "platform/testing/ExpectThrow.h"

namespace {

using mx::Array;

Array normal(const mx::Shape& shape, uint64_t seed, mx::Dtype dtype = mx::float32) {
  return mx::astype(
      mx::random::normal(shape, mx::float32, std::nullopt, 1.0f, mx::random::key(seed)), dtype);
}

void expectClose(const Array& got, const Array& want, double tol) {
  ASSERT_EQ(got.shape(), want.shape());
  ASSERT_EQ(got.dtype(), want.dtype());
  EXPECT_TRUE(mx::allclose(mx::astype(got, mx::float32), mx::astype(want, mx::float32), tol, tol))
      << "max abs diff "
      << mx::max(mx::abs(mx::subtract(mx::astype(got, mx::float32), mx::astype(want, mx::float32))))
             .item<float>();
}

// Runs `check` with the norm and attention kernels of every instruction set this processor
// has, then goes back to the best one.
template <class F>
void forEachFastKernelIsa(F check) {
  for (const char* isa : {"avx512", "avx2", "generic"}) {
    if (!mx::kernels::useFastKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    check();
  }
  for (const char* isa : {"avx512", "avx2", "generic"}) {
    if (mx::kernels::useFastKernelIsa(isa)) break;
  }
}

TEST(FastTest, NormsMatchReference) {
  forEachFastKernelIsa([] {
    // A strided [4, 33], and dense rows as a decoder has them (one hidden row, per-head rows).
    const mx::Shape shapes[] = {{33, 4}, {1, 1, 1024}, {1, 16, 128}};
    for (const auto& shape : shapes) {
      for (mx::Dtype t : {mx::float32, mx::float16, mx::bfloat16}) {
        double tol = t == mx::float32 ? 1e-5 : 1e-2;
        Array x = shape.size() == 2 ? mx::transpose(normal(shape, 1, t)) : normal(shape, 1, t);
        int d = x.shape().back();
        Array w = normal({d}, 2, t);
        Array b = normal({d}, 3, t);
        expectClose(mx::fast::rmsNorm(x, w, 1e-5f), mx::fast::reference::rmsNorm(x, w, 1e-5f), tol);
        expectClose(mx::fast::rmsNorm(x, std::nullopt, 1e-6f),
                    mx::fast::reference::rmsNorm(x, std::nullopt, 1e-6f), tol);
        expectClose(mx::fast::layerNorm(x, w, b, 1e-5f),
                    mx::fast::reference::layerNorm(x, w, b, 1e-5f), tol);
        expectClose(mx::fast::layerNorm(x, std::nullopt, std::nullopt, 1e-5f),
                    mx::fast::reference::layerNorm(x, std::nullopt, std::nullopt, 1e-5f), tol);
      }
    }
    // A float32 weight promotes a float16 input.
    EXPECT_EQ(mx::fast::rmsNorm(normal({2, 8}, 4, mx::float16), mx::ones({8}), 1e-5f).dtype(),
              mx::float32);
    // Exact value: x = [3, 4] has rms sqrt(12.5).
    auto v = mx::fast::rmsNorm(Array({3.0f, 4.0f}), std::nullopt, 0.0f).toVector<float>();
    EXPECT_NEAR(v[0], 3 / std::sqrt(12.5), 1e-6);
  });
}

TEST(FastTest, RopeVariantsMatchReference) {
  struct Case {
    mx::Shape shape;
    int dims;
    bool traditional;
    bool withFreqs;
    bool vectorOffset;
    mx::Dtype dtype;
  };
  const Case cases[] = {
      {{1, 2, 5, 16}, 16, false, false, false, mx::float32},
      {{1, 2, 5, 16}, 16, true, false, false, mx::float32},
      {{2, 3, 4, 12}, 8, false, false, true, mx::float32},
      {{2, 3, 4, 12}, 8, true, true, true, mx::float16},
      {{1, 7, 8}, 8, false, true, false, mx::bfloat16},
      {{3, 1, 1, 32}, 32, false, false, true, mx::float32},
      // Decode and prefill shapes: every head shares one table; the prefill one is threaded.
      {{1, 16, 1, 128}, 128, false, false, false, mx::float32},
      {{1, 16, 64, 64}, 64, false, false, false, mx::float32},
      {{2, 4, 33, 64}, 48, true, false, true, mx::float32},
  };
  uint64_t seed = 10;
  for (const auto& c : cases) {
    Array x = normal(c.shape, seed++, c.dtype);
    std::optional<Array> freqs;
    std::optional<float> base = 10000.0f;
    if (c.withFreqs) {
      freqs = mx::exp(
          mx::multiply(mx::astype(mx::arange(0, c.dims / 2, 1, mx::int32), mx::float32), 0.7f));
      base = std::nullopt;
    }
    Array offset =
        c.vectorOffset ? Array(std::vector<int32_t>{3, 17, 5}).astype(mx::int32) : Array(7);
    if (c.vectorOffset) offset = mx::slice(offset, {0}, {c.shape[0]});
    double tol = c.dtype == mx::float32 ? 1e-4 : 2e-2;
    expectClose(mx::fast::rope(x, c.dims, c.traditional, base, 0.5f, offset, freqs),
                mx::fast::reference::rope(x, c.dims, c.traditional, base, 0.5f, offset, freqs),
                tol);
    // An intermediate input held only by the rope gives its buffer to the output.
    Array twice = mx::multiply(x, Array(2.0, c.dtype));
    expectClose(mx::fast::rope(twice, c.dims, c.traditional, base, 0.5f, offset, freqs),
                mx::fast::reference::rope(mx::multiply(x, Array(2.0, c.dtype)), c.dims,
                                          c.traditional, base, 0.5f, offset, freqs),
                tol);
  }
  // Pairs: non-traditional rotates (x[i], x[i + dims/2]); position 0 leaves x unchanged.
  Array x = normal({1, 1, 1, 8}, 30);
  expectClose(mx::fast::rope(x, 8, false, 10000.0f, 1.0f, 0), x, 1e-6);
  Array one = mx::reshape(Array({1.0f, 0.0f, 0.0f, 0.0f}), {1, 1, 1, 4});
  auto r = mx::fast::rope(one, 4, false, 10000.0f, 1.0f, 1).toVector<float>();
  EXPECT_NEAR(r[0], std::cos(1.0), 1e-6);
  EXPECT_NEAR(r[2], std::sin(1.0), 1e-6);
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { mx::fast::rope(one, 3, false, 10000.0f, 1.0f, 0); },
      "[rope] dims must be positive, even and at most the last dimension, got 3.");
}

// A decode step rotates at one offset throughout, then the next step at the next offset: each
// call gives its own offset's rotation, whatever the calls before it.
TEST(FastTest, RopeAtChangingOffsetsMatchesReference) {
  Array x = normal({1, 4, 1, 32}, 60, mx::bfloat16);
  for (int offset : {511, 511, 512, 511, 3}) {
    for (float base : {10000.0f, 500.0f}) {
      SCOPED_TRACE(std::to_string(offset) + " base " + std::to_string(base));
      expectClose(mx::fast::rope(x, 32, false, base, 1.0f, offset),
                  mx::fast::reference::rope(x, 32, false, base, 1.0f, Array(offset)), 2e-2);
    }
  }
}

// Causal attention of more than kFewRows queries computes each query row alone: the queries of
// a window that continues a cache give the bits of the same rows in a longer window.
TEST(FastTest, AttentionOfManyQueriesGivesEachRowTheSameBitsWhateverTheWindow) {
  forEachFastKernelIsa([] {
    // Long enough a cache that few query tasks would split their keys.
    const int heads = 16, kvHeads = 8, d = 64, total = 300, first = 200;
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      SCOPED_TRACE(mx::toString(dtype));
      Array q = mx::random::normal({1, heads, total, d}, mx::float32, std::nullopt, 1.0f, mx::random::key(7));
      Array k = mx::astype(mx::random::normal({1, kvHeads, total, d}, mx::float32, std::nullopt, 1.0f, mx::random::key(8)), dtype);
      Array v = mx::astype(mx::random::normal({1, kvHeads, total, d}, mx::float32, std::nullopt, 1.0f, mx::random::key(9)), dtype);
      // Queries [q0, q1) against keys [0, q1), as a window at offset q0 sees its cache.
      auto window = [&](int q0, int q1) {
        Array qs = mx::slice(q, {0, 0, q0, 0}, {1, heads, q1, d});
        Array ks = mx::slice(k, {0, 0, 0, 0}, {1, kvHeads, q1, d});
        Array vs = mx::slice(v, {0, 0, 0, 0}, {1, kvHeads, q1, d});
        return mx::astype(mx::fast::scaledDotProductAttention(qs, ks, vs, 0.125f, "causal"), mx::float32);
      };
      const Array whole = window(first, total);
      for (auto [q0, q1] : {std::pair{first, first + 17}, {first + 17, total}, {230, 270}}) {
        SCOPED_TRACE(std::to_string(q0) + ".." + std::to_string(q1));
        const auto part = window(q0, q1).toVector<float>();
        const auto same = mx::slice(whole, {0, 0, q0 - first, 0}, {1, heads, q1 - first, d}).toVector<float>();
        EXPECT_EQ(part, same);
      }
    }
  });
}

TEST(FastTest, AttentionMatchesReferenceAcrossMasksAndHeads) {
  forEachFastKernelIsa([] {
    struct Case {
      int b, hq, hkv, tq, tk, d, dv;
      std::string mode;
      int mask;
      bool sinks;
      mx::Dtype dtype;
      int cache = 0;  // > 0: k and v are the first tk positions of a [B, Hkv, cache, D] buffer
    };
    // mask: 0 none, 1 boolean [Tq, Tk], 2 additive [B, 1, Tq, Tk], 3 boolean dropping every key.
    // One key-value head with a long key range gets its keys split across workers at any pool
    // size; the splits and blocks of 64 keys are not multiples of these lengths.
    const Case cases[] = {
        {1, 4, 4, 6, 6, 16, 16, "", 0, false, mx::float32},
        {2, 8, 2, 5, 5, 8, 8, "causal", 0, false, mx::float32},
        {1, 4, 1, 1, 9, 16, 12, "causal", 0, false, mx::float32},
        {1, 6, 3, 3, 7, 8, 8, "", 1, false, mx::float32},
        {2, 4, 2, 3, 4, 8, 8, "", 2, false, mx::float32},
        {1, 4, 2, 4, 4, 8, 8, "causal", 0, true, mx::float32},
        {1, 4, 2, 2, 6, 16, 16, "causal", 0, false, mx::float16},
        {1, 2, 2, 3, 3, 8, 8, "", 1, false, mx::bfloat16},
        // Decode against a key-value cache: grouped heads, tq = 1, strided views.
        {1, 16, 8, 1, 513, 128, 128, "causal", 0, false, mx::float32, 640},
        {1, 4, 1, 1, 517, 128, 128, "", 0, false, mx::float32, 600},
        {1, 8, 1, 1, 333, 20, 36, "causal", 0, true, mx::float32, 400},
        {2, 6, 1, 1, 301, 16, 16, "", 2, false, mx::float32, 320},
        {1, 4, 1, 2, 290, 24, 24, "", 1, false, mx::float32},
        {1, 4, 1, 1, 260, 16, 16, "", 2, false, mx::float16, 300},
        // 16-bit keys and values read in place from a cache, rows not a multiple of the vector.
        {1, 8, 2, 1, 333, 40, 24, "causal", 0, false, mx::bfloat16, 400},
        {1, 4, 2, 1, 150, 24, 40, "", 0, false, mx::float16, 200},
        // Causal with tq < tk over split keys; rows that see no key (causal with tq > tk, or
        // every key dropped) average all keys uniformly, or give 0 next to a sink.
        {1, 4, 1, 3, 400, 40, 24, "causal", 0, false, mx::float32, 450},
        {1, 2, 1, 6, 3, 8, 8, "causal", 0, false, mx::float32},
        {1, 4, 1, 80, 40, 16, 16, "causal", 0, true, mx::float32},
        {1, 2, 1, 5, 300, 8, 8, "", 3, false, mx::float32},
        // Prefill: several query blocks per head group, causal keys skipped.
        {1, 4, 2, 70, 70, 12, 20, "causal", 0, false, mx::float32},
        {2, 8, 4, 40, 40, 16, 16, "causal", 0, true, mx::float32},
        {1, 16, 8, 129, 129, 128, 128, "causal", 0, false, mx::float32},
        {1, 4, 2, 33, 97, 16, 16, "causal", 2, false, mx::float32},
        {1, 16, 8, 129, 129, 128, 128, "causal", 0, false, mx::bfloat16},
        // Three query heads a key-value head, a sink and an additive mask, values of a width
        // the value tiles do not divide, 16-bit keys and values of a cache.
        {1, 6, 2, 40, 90, 24, 40, "causal", 2, true, mx::bfloat16, 100},
        // Query heads go through the keys in pairs: an odd number per key-value head leaves one.
        {1, 6, 2, 3, 70, 24, 24, "causal", 2, true, mx::bfloat16, 90},
        {1, 3, 1, 1, 200, 40, 40, "", 0, false, mx::float32},
    };
    uint64_t seed = 40;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "b " << c.b << " hq " << c.hq << " hkv " << c.hkv << " tq " << c.tq << " tk "
                   << c.tk << " mask " << c.mask << " cache " << c.cache);
      Array q = normal({c.b, c.hq, c.tq, c.d}, seed++, c.dtype);
      Array k = normal({c.b, c.hkv, std::max(c.tk, c.cache), c.d}, seed++, c.dtype);
      Array v = normal({c.b, c.hkv, std::max(c.tk, c.cache), c.dv}, seed++, c.dtype);
      if (c.cache > 0) {
        k = mx::slice(k, {0, 0, 0, 0}, {c.b, c.hkv, c.tk, c.d});
        v = mx::slice(v, {0, 0, 0, 0}, {c.b, c.hkv, c.tk, c.dv});
      }
      std::optional<Array> mask, sinks;
      if (c.mask == 1) mask = mx::greater(normal({c.tq, c.tk}, seed++), -0.5);
      if (c.mask == 2) mask = mx::astype(normal({c.b, 1, c.tq, c.tk}, seed++), c.dtype);
      if (c.mask == 3) mask = mx::zeros({c.tq, c.tk}, mx::bool_);
      if (c.sinks) sinks = normal({c.hq}, seed++, c.dtype);
      float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
      double tol = c.dtype == mx::float32 ? 1e-4 : 3e-2;
      expectClose(mx::fast::scaledDotProductAttention(q, k, v, scale, c.mode, mask, sinks),
                  mx::fast::reference::scaledDotProductAttention(q, k, v, scale, c.mode, mask, sinks),
                  tol);
    }
    // A fully masked row becomes a uniform average rather than NaN.
    Array q = normal({1, 1, 1, 4}, 90), k = normal({1, 1, 3, 4}, 91), v = normal({1, 1, 3, 4}, 92);
    Array none = mx::zeros({1, 3}, mx::bool_);
    expectClose(mx::fast::scaledDotProductAttention(q, k, v, 0.5f, "", none), mx::mean(v, 2, true),
                1e-5);
    orvek::testing::expectThrowWhat<mx::Error>(
        [&] {
          mx::fast::scaledDotProductAttention(q.astype(mx::float16), k.astype(mx::float16),
                                              v.astype(mx::float16), 0.5f, "",
                                              mx::zeros({1, 3}, mx::float32));
        },
        "[scaled_dot_product_attention] Mask type must promote to output type float16.");
  });
}

// A decode step's key ranges run on several threads at once and their sums are merged row by
// row by the parts that finish last, each row by one of them: every run gives the same bits,
// close to the reference, whichever threads merge which rows. One key-value head of 256 (its
// keys split the most), several heads each split, two batch entries.
TEST(FastTest, SplitDecodeAttentionGivesTheSameBitsOnEveryRun) {
  forEachFastKernelIsa([] {
    struct Case {
      int b, hq, hkv, tk, d;
      mx::Dtype dtype;
    };
    const Case cases[] = {{1, 4, 1, 512, 256, mx::bfloat16},
                          {1, 16, 8, 513, 128, mx::bfloat16},
                          {2, 6, 1, 301, 16, mx::float32}};
    uint64_t seed = 300;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "b " << c.b << " hq " << c.hq << " hkv " << c.hkv);
      Array q = normal({c.b, c.hq, 1, c.d}, seed++, c.dtype);
      Array k = normal({c.b, c.hkv, c.tk, c.d}, seed++, c.dtype);
      Array v = normal({c.b, c.hkv, c.tk, c.d}, seed++, c.dtype);
      mx::eval({q, k, v});
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
      auto run = [&] {
        Array o = mx::fast::scaledDotProductAttention(q, k, v, scale, "");
        return mx::astype(o, mx::float32).toVector<float>();
      };
      const std::vector<float> first = run();
      expectClose(mx::fast::scaledDotProductAttention(q, k, v, scale, ""),
                  mx::fast::reference::scaledDotProductAttention(q, k, v, scale, ""),
                  c.dtype == mx::float32 ? 1e-4 : 3e-2);
      for (int i = 0; i < 200; ++i) {
        if (run() != first) {
          ADD_FAILURE() << "run " << i << " differs from the first";
          break;
        }
      }
    }
  });
}

// A step's few 16-bit queries are read by the tasks of the attention that use them, each
// widening its own rows; queries whose rows are strided are widened into one float32 copy
// first. Both give the same bits: one position and a few (causal, the redo of rows that see
// little), one to three query heads a key-value head, keys split across the pool or not, an
// additive mask, a sink, two batch entries.
TEST(FastTest, FewSixteenBitQueriesGiveTheBitsOfTheirStridedCopy) {
  forEachFastKernelIsa([] {
    struct Case {
      int b, hq, hkv, tq, tk, d;
      std::string mode;
      bool mask, sinks;
      mx::Dtype dtype;
    };
    const Case cases[] = {
        {1, 16, 8, 1, 513, 128, "causal", false, false, mx::bfloat16},
        {1, 6, 2, 1, 300, 40, "", false, true, mx::bfloat16},
        {2, 4, 4, 1, 90, 24, "", true, false, mx::float16},
        {1, 8, 2, 3, 200, 32, "causal", false, false, mx::bfloat16},
        {1, 4, 1, 16, 70, 16, "causal", true, true, mx::float16},
        {1, 2, 1, 5, 3, 8, "causal", false, false, mx::bfloat16},
    };
    uint64_t seed = 500;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "b " << c.b << " hq " << c.hq << " hkv " << c.hkv << " tq " << c.tq
                                        << " tk " << c.tk);
      // Every other element of a row twice as long: rows of stride 2.
      Array wide = normal({c.b, c.hq, c.tq, 2 * c.d}, seed++, c.dtype);
      Array strided = mx::slice(wide, {0, 0, 0, 0}, {c.b, c.hq, c.tq, 2 * c.d}, {1, 1, 1, 2});
      Array dense = mx::contiguous(strided);
      Array k = normal({c.b, c.hkv, c.tk, c.d}, seed++, c.dtype);
      Array v = normal({c.b, c.hkv, c.tk, c.d}, seed++, c.dtype);
      std::optional<Array> mask, sinks;
      if (c.mask) mask = normal({c.b, 1, c.tq, c.tk}, seed++, c.dtype);
      if (c.sinks) sinks = normal({c.hq}, seed++, c.dtype);
      mx::eval({strided, dense, k, v});
      ASSERT_FALSE(strided.rowContiguous());
      ASSERT_TRUE(dense.rowContiguous());
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
      auto bits = [&](const Array& q) {
        Array o = mx::fast::scaledDotProductAttention(q, k, v, scale, c.mode, mask, sinks);
        return mx::view(o, mx::uint16).toVector<uint16_t>();
      };
      EXPECT_EQ(bits(dense), bits(strided));
    }
  });
}

// A decode layer's products, its key-value cache written in place and its attention, in one
// evaluation: the attention's cache is named to the pool's threads while the products run,
// which may change what is cached and nothing else. The same graph evaluated in two parts
// (nothing to name across them) gives the same bits, for caches of several heads, of one, of
// two batch entries and of float32 and bfloat16.
TEST(FastTest, AttentionWhoseCacheIsNamedAheadGivesTheBitsOfOneRunAlone) {
  forEachFastKernelIsa([] {
    struct Case {
      int b, hq, hkv, d, positions, room;
      mx::Dtype dtype;
    };
    const Case cases[] = {{1, 16, 8, 128, 512, 768, mx::bfloat16},
                          {1, 4, 1, 256, 512, 512 + 1, mx::bfloat16},
                          {2, 8, 2, 64, 300, 320, mx::float32}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.hq * 1000 + c.positions);
      const int hidden = 256;
      auto weights = [&](int n, int k, uint64_t seed) {
        auto w = mx::quantize(mx::astype(normal({n, k}, seed) * 0.05f, c.dtype), 64, 4);
        mx::eval(w);
        return w;
      };
      const auto wq = weights(c.hq * c.d, hidden, 1), wk = weights(c.hkv * c.d, hidden, 2),
                 wv = weights(c.hkv * c.d, hidden, 3), wo = weights(hidden, c.hq * c.d, 4);
      Array x = normal({c.b, 1, hidden}, 5, c.dtype);
      mx::eval({x});
      auto product = [](const Array& a, const std::vector<Array>& w) {
        return mx::quantizedMatmul(a, w[0], w[1], w[2], true, 64, 4);
      };
      auto heads = [&](const Array& a, int h) {
        return mx::transpose(mx::reshape(a, {c.b, 1, h, c.d}), {0, 2, 1, 3});
      };
      auto run = [&](bool split) {
        Array keys = normal({c.b, c.hkv, c.room, c.d}, 6, c.dtype);
        Array values = normal({c.b, c.hkv, c.room, c.d}, 7, c.dtype);
        mx::eval({keys, values});
        Array q = heads(product(x, wq), c.hq);
        const mx::Shape at{0, 0, c.positions, 0}, to{c.b, c.hkv, c.positions + 1, c.d};
        keys = mx::sliceUpdate(keys, heads(product(x, wk), c.hkv), at, to);
        values = mx::sliceUpdate(values, heads(product(x, wv), c.hkv), at, to);
        if (split) mx::eval({q, keys, values});
        const mx::Shape from{0, 0, 0, 0};
        Array o = mx::fast::scaledDotProductAttention(q, mx::slice(keys, from, to), mx::slice(values, from, to),
                                                      1.0f / std::sqrt(static_cast<float>(c.d)), "");
        Array y = product(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {c.b, 1, c.hq * c.d}), wo);
        mx::eval({y, keys, values});
        return std::vector<std::vector<float>>{mx::astype(y, mx::float32).toVector<float>(),
                                               mx::astype(keys, mx::float32).toVector<float>()};
      };
      EXPECT_EQ(run(false), run(true));
    }
  });
}

// The 16-bit row norm of each instruction set against the portable element loops, bit for bit:
// widths around the vector widths, one and several rows, with and without weight, and rows
// whose values are NaN, infinite, subnormal or overflow once weighted.
TEST(FastTest, SixteenBitRowNormGivesThePortableBits) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (mx::Dtype type : {mx::bfloat16, mx::float16}) {
    auto bits = [type](float f) {
      return type == mx::bfloat16 ? mx::bfloat16_t(f).bits : mx::float16_t(f).bits;
    };
    for (std::size_t d : {1, 7, 8, 15, 16, 17, 31, 33, 1029}) {
      // Row 0: plain values; row 1: a wide spread, so some outputs round to subnormals and
      // large weights overflow; row 2: one NaN; row 3: an infinity; row 4: a float16 subnormal
      // input alone; row 5: all zero.
      const std::size_t rows = 6;
      std::mt19937 gen(static_cast<uint32_t>(d));
      std::normal_distribution<float> normal;
      std::vector<uint16_t> x(rows * d), w(d);
      for (std::size_t i = 0; i < d; ++i) {
        x[i] = bits(normal(gen));
        x[d + i] = bits(i % 3 == 0 ? 3e4f : normal(gen) * 1e-9f);
        x[2 * d + i] = bits(i == d / 2 ? (i % 2 ? -nan : nan) : normal(gen));
        x[3 * d + i] = bits(i == d - 1 ? -inf : normal(gen));
        x[4 * d + i] = i == 0 ? 0x0001 : 0;
        x[5 * d + i] = 0;
        const float special[] = {6e4f, -1e30f, 1e-7f, nan, inf, 0.0f};
        w[i] = bits(i % 5 == 4 ? special[(i / 5) % 6] : normal(gen));
      }
      for (bool weighted : {true, false}) {
        for (std::size_t n : {std::size_t{1}, rows}) {
          ASSERT_TRUE(mx::kernels::useFastKernelIsa("generic"));
          std::vector<float> buf(d);
          std::vector<uint16_t> want(n * d);
          mx::kernels::rmsNormRows16(x.data(), weighted ? w.data() : nullptr, want.data(), n, d,
                                     1e-6f, type, buf.data());
          for (const char* isa : {"avx512", "avx2"}) {
            if (!mx::kernels::useFastKernelIsa(isa)) continue;
            std::vector<uint16_t> got(n * d, 0xDEAD);
            mx::kernels::rmsNormRows16(x.data(), weighted ? w.data() : nullptr, got.data(), n, d,
                                       1e-6f, type, buf.data());
            // A float16 NaN keeps its sign, which a product of two NaNs takes from either one
            // as the compiler orders the operands: two NaNs count as the same.
            auto isNan = [type](uint16_t b) { return type == mx::float16 && (b & 0x7FFF) > 0x7C00; };
            for (std::size_t i = 0; i < n * d; ++i) {
              if (isNan(got[i]) && isNan(want[i])) continue;
              ASSERT_EQ(got[i], want[i]) << isa << (type == mx::bfloat16 ? " bfloat16" : " float16")
                                         << " d " << d << " rows " << n << " weighted "
                                         << weighted << " at " << i;
            }
          }
        }
      }
    }
  }
  for (const char* isa : {"avx512", "avx2", "generic"}) {
    if (mx::kernels::useFastKernelIsa(isa)) break;
  }
}

using mx::testing::expectSameBits;
using mx::testing::nodeName;

// The residual sum and its norm in one node give the bits of the add and the norm: a decode
// row, odd widths (vector tails), prompt rows split over the pool, strided inputs, and inputs
// held by nobody else (whose buffer the sum takes over).
TEST(FastTest, AddRmsNormHasTheBitsOfTheSumAndItsNorm) {
  forEachFastKernelIsa([] {
    const mx::Shape shapes[] = {{1, 1, 1024}, {2, 1, 37}, {3, 517}, {1, 64, 1152}, {5}};
    for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
      for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.back()) + " rows " + std::to_string(shape.size()) + " " + mx::toString(t));
        const int d = shape.back();
        // A large branch on a small residual rounds the sum away from either term.
        Array x = mx::multiply(normal(shape, 5, t), Array(0.5f, t));
        Array y = mx::multiply(normal(shape, 6, t), Array(30.0f, t));
        Array w = normal({d}, 7, t);
        auto [h, n] = mx::fast::addRmsNorm(x, y, w, 1e-6f);
        EXPECT_EQ(nodeName(h), "AddRmsNorm");
        auto [wantH, wantN] = mx::fast::reference::addRmsNorm(x, y, w, 1e-6f);
        expectSameBits(h, wantH);
        expectSameBits(n, wantN);
      }
      SCOPED_TRACE(mx::toString(t));
      Array w = normal({24}, 8, t);
      {
        Array x = mx::transpose(normal({24, 3}, 9, t)), y = normal({3, 24}, 10, t);
        auto [h, n] = mx::fast::addRmsNorm(x, y, w, 1e-5f);
        auto [wantH, wantN] = mx::fast::reference::addRmsNorm(x, y, w, 1e-5f);
        expectSameBits(h, wantH);
        expectSameBits(n, wantN);
      }
      {
        // A fresh operand is held by the node alone and gives the sum its buffer; the operand
        // held outside keeps its values.
        Array held = normal({3, 24}, 12, t);
        const std::vector<float> before = mx::astype(held, mx::float32).toVector<float>();
        const auto fresh = [&] { return mx::exp(normal({3, 24}, 11, t)); };
        for (bool freshResidual : {true, false}) {
          SCOPED_TRACE(freshResidual ? "fresh residual" : "fresh branch");
          auto [h, n] = freshResidual ? mx::fast::addRmsNorm(fresh(), held, w, 1e-5f)
                                      : mx::fast::addRmsNorm(held, fresh(), w, 1e-5f);
          mx::eval({h, n});
          auto [wantH, wantN] = freshResidual ? mx::fast::reference::addRmsNorm(fresh(), held, w, 1e-5f)
                                              : mx::fast::reference::addRmsNorm(held, fresh(), w, 1e-5f);
          expectSameBits(h, wantH);
          expectSameBits(n, wantN);
          EXPECT_EQ(mx::astype(held, mx::float32).toVector<float>(), before);
        }
      }
    }
  });
  // Mixed dtypes and a broadcast branch build the add and the norm.
  struct Case {
    const char* what;
    Array x, y, w;
  };
  const Case cases[] = {
      {"float32 weight", normal({2, 16}, 13, mx::bfloat16), normal({2, 16}, 14, mx::bfloat16), normal({16}, 15)},
      {"broadcast branch", normal({2, 16}, 13, mx::bfloat16), normal({16}, 14, mx::bfloat16), normal({16}, 15, mx::bfloat16)},
      {"float16 branch", normal({2, 16}, 13, mx::bfloat16), normal({2, 16}, 14, mx::float16), normal({16}, 15, mx::bfloat16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [h, n] = mx::fast::addRmsNorm(c.x, c.y, c.w, 1e-6f);
    EXPECT_NE(nodeName(h), "AddRmsNorm");
    auto [wantH, wantN] = mx::fast::reference::addRmsNorm(c.x, c.y, c.w, 1e-6f);
    expectSameBits(h, wantH);
    expectSameBits(n, wantN);
  }
}

// Both outputs reach the loss, as the sum and its norm do in a block: the derivative is the
// plain chain's with respect to each input and to all of them.
TEST(FastTest, AddRmsNormDerivativesAreTheChains) {
  for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
    SCOPED_TRACE(mx::toString(t));
    const std::vector<Array> in{normal({3, 12}, 20, t), normal({3, 12}, 21, t), normal({12}, 22, t)};
    for (const std::vector<int>& argnums : {std::vector<int>{0, 1, 2}, std::vector<int>{1}, std::vector<int>{2}}) {
      auto grads = [&](bool fused) {
        return mx::grad(
            [&](const std::vector<Array>& a) {
              auto [h, n] = fused ? mx::fast::addRmsNorm(a[0], a[1], a[2], 1e-6f)
                                  : mx::fast::reference::addRmsNorm(a[0], a[1], a[2], 1e-6f);
              return std::vector<Array>{mx::add(mx::sum(mx::square(h)), mx::sum(mx::square(n)))};
            },
            argnums)(in);
      };
      auto got = grads(true), want = grads(false);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) expectSameBits(got[i], want[i]);
    }
  }
}

}  // namespace
