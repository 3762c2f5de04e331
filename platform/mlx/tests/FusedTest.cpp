// Fused element-wise chains against the plain chains they replace: the same bits on every
// instruction set, the chain's result where a fused node does not apply, and the chain's
// derivative.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/mlx/Fused.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/mlx/kernels/Fast.h"
#include "platform/mlx/tests/GraphChecks.h"

namespace {

using mx::Array;

Array normal(const mx::Shape& shape, uint64_t seed, mx::Dtype dtype, float scale = 2.0f) {
  return mx::astype(
      mx::random::normal(shape, mx::float32, std::nullopt, scale, mx::random::key(seed)), dtype);
}

using mx::testing::expectSameBits;
using mx::testing::nodeName;

// Runs `check` with the exp and the norm kernels of every instruction set this processor has,
// then goes back to the best ones.
template <class F>
void forEachIsa(F check) {
  const char* isas[] = {"avx512", "avx2", "generic"};
  for (const char* isa : isas) {
    if (!mx::kernels::useExpKernelIsa(isa) || !mx::kernels::useFastKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    check();
  }
  for (const char* isa : isas) {
    if (mx::kernels::useExpKernelIsa(isa)) break;
  }
  for (const char* isa : isas) {
    if (mx::kernels::useFastKernelIsa(isa)) break;
  }
}

const mx::Dtype kTypes[] = {mx::float32, mx::bfloat16, mx::float16};

TEST(FusedTest, SiluMultiplyHasTheChainsBits) {
  forEachIsa([] {
    // A decoder's row, odd tails, rows of a prompt window, and more than one pass of the pool.
    const mx::Shape shapes[] = {{1, 1, 3072}, {7}, {3, 517}, {70001}};
    for (const auto& shape : shapes) {
      for (mx::Dtype t : kTypes) {
        SCOPED_TRACE(std::to_string(shape.back()) + " " + mx::toString(t));
        Array gate = normal(shape, 1, t, 6.0f), up = normal(shape, 2, t);
        Array fused = mx::fused::siluMultiply(gate, up);
        EXPECT_EQ(nodeName(fused), "SiluMultiply");
        expectSameBits(fused, mx::fused::reference::siluMultiply(gate, up));
      }
    }
  });
}

TEST(FusedTest, SiluMultiplyHasTheChainsBitsOnInfinitiesNaNsAndSubnormals) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // 19 values: every vector tail sees some of them.
  const std::vector<float> g = {inf, -inf, nan, 0.0f, -0.0f, 1e-40f, -1e-40f, 88.7f, -88.7f, 104.0f,
                                -104.0f, 3e38f, -3e38f, 0.5f, -0.5f, 20.0f, -20.0f, 1.0f, -1.0f};
  std::vector<float> u(g.rbegin(), g.rend());
  forEachIsa([&] {
    for (mx::Dtype t : kTypes) {
      SCOPED_TRACE(mx::toString(t));
      const int n = static_cast<int>(g.size());
      Array gate = mx::astype(Array(g.data(), g.size(), {n}, mx::float32), t);
      Array up = mx::astype(Array(u.data(), u.size(), {n}, mx::float32), t);
      expectSameBits(mx::fused::siluMultiply(gate, up), mx::fused::reference::siluMultiply(gate, up));
    }
  });
}

TEST(FusedTest, SiluMultiplyReadsStridedInputsAndLendsItsOutputAnInputsBuffer) {
  for (mx::Dtype t : kTypes) {
    SCOPED_TRACE(mx::toString(t));
    Array gate = mx::transpose(normal({33, 5}, 3, t)), up = normal({5, 33}, 4, t);
    expectSameBits(mx::fused::siluMultiply(gate, up),
                   mx::fused::reference::siluMultiply(gate, up));
    // Inputs that only the node holds: the output takes over one of their buffers.
    Array g = normal({2, 700}, 5, t, 6.0f), u = normal({2, 700}, 6, t);
    expectSameBits(mx::fused::siluMultiply(mx::negative(g), mx::negative(u)),
                   mx::fused::reference::siluMultiply(mx::negative(g), mx::negative(u)));
  }
}

// Offsets with one entry rotate every sequence of the batch alike; with one per sequence each
// its own; a 0-d offset is a scalar.
struct RopeCase {
  const char* what;
  int batch, heads, d, dims;
  std::vector<int32_t> offsets;
  bool scalar = false;
};

TEST(FusedTest, RmsNormRopeHasTheChainsBits) {
  const RopeCase cases[] = {
      {"queries", 1, 16, 128, 128, {511}},
      {"keys at the first position", 1, 8, 128, 128, {0}},
      {"partial rotation, an offset per sequence", 2, 3, 64, 32, {5, 9}},
      {"one offset for a batch", 3, 2, 64, 64, {17}},
      {"odd sizes, one head, a far position", 3, 1, 10, 6, {70000, 3, 123456}},
      {"a scalar offset", 2, 4, 32, 16, {42}, true},
  };
  forEachIsa([&] {
    for (const auto& c : cases) {
      for (bool traditional : {false, true}) {
        for (mx::Dtype t : kTypes) {
          SCOPED_TRACE(std::string(c.what) + (traditional ? " traditional " : " ") +
                       mx::toString(t));
          Array x = normal({c.batch, 1, c.heads * c.d}, 5, t);
          Array w = normal({c.d}, 6, t, 0.5f);
          Array offset = c.scalar ? Array(c.offsets[0])
                                  : Array(c.offsets.data(), c.offsets.size(),
                                          {static_cast<int>(c.offsets.size())}, mx::int32);
          Array fused = mx::fused::rmsNormRope(x, c.heads, w, 1e-6f, c.dims, traditional,
                                               10000.0f, 0.5f, offset);
          EXPECT_EQ(nodeName(fused), "RmsNormRope");
          expectSameBits(fused, mx::fused::reference::rmsNormRope(x, c.heads, w, 1e-6f, c.dims,
                                                                  traditional, 10000.0f, 0.5f,
                                                                  offset));
        }
      }
    }
  });
}

TEST(FusedTest, RmsNormRopeOfStridedInputs) {
  // The projection a view of a wider row, the weight and the offsets views too.
  for (mx::Dtype t : kTypes) {
    SCOPED_TRACE(mx::toString(t));
    Array wide = normal({2, 1, 2 * 4 * 16}, 7, t);
    Array x = mx::slice(wide, {0, 0, 0}, {2, 1, 4 * 16 * 2}, {1, 1, 2});
    Array w = mx::slice(normal({32}, 8, t, 0.5f), {1}, {32}, {2});
    const int32_t at[] = {3, 100, 8, 1};
    Array offset = mx::slice(Array(at, 4, {4}, mx::int32), {0}, {4}, {2});
    expectSameBits(mx::fused::rmsNormRope(x, 4, w, 1e-5f, 16, false, 500.0f, 1.0f, offset),
                   mx::fused::reference::rmsNormRope(x, 4, w, 1e-5f, 16, false, 500.0f, 1.0f,
                                                     offset));
  }
}

// A position's queries and keys normed and rotated by one node: each output has the bits of its
// chain, with query and key heads of their own counts and norms, rotations that leave a tail
// of each head or end between vector widths, and offsets per sequence.
TEST(FusedTest, RmsNormRopePairHasTheChainsBits) {
  struct PairCase {
    const char* what;
    int batch, qHeads, kHeads, d, dims;
    std::vector<int32_t> offsets;
    bool scalar = false;
  };
  const PairCase cases[] = {
      {"grouped heads of a decoder", 1, 16, 8, 128, 128, {511}},
      {"as many key heads as query heads, the first position", 1, 4, 4, 64, 64, {0}},
      {"a rotation ending between vector widths", 2, 3, 1, 24, 20, {7, 70000}},
      {"partial rotation, one offset for a batch", 3, 2, 2, 64, 32, {17}},
      {"odd head size, a scalar offset", 2, 6, 3, 10, 6, {42}, true},
      // Enough float16 rows that a product contracted into a fused multiply-add would round
      // some element otherwise.
      {"many heads", 4, 32, 32, 128, 128, {1000, 2, 33, 4097}},
  };
  forEachIsa([&] {
    for (const auto& c : cases) {
      for (bool traditional : {false, true}) {
        for (mx::Dtype t : kTypes) {
          SCOPED_TRACE(std::string(c.what) + (traditional ? " traditional " : " ") + mx::toString(t));
          Array q = normal({c.batch, 1, c.qHeads * c.d}, 31, t), k = normal({c.batch, 1, c.kHeads * c.d}, 32, t);
          Array qw = normal({c.d}, 33, t, 0.5f), kw = normal({c.d}, 34, t, 0.5f);
          Array offset = c.scalar ? Array(c.offsets[0])
                                  : Array(c.offsets.data(), c.offsets.size(),
                                          {static_cast<int>(c.offsets.size())}, mx::int32);
          auto [gotQ, gotK] = mx::fused::rmsNormRopePair(q, c.qHeads, qw, 1e-6f, k, c.kHeads, kw, 1e-5f, c.dims,
                                                         traditional, 10000.0f, 0.5f, offset);
          EXPECT_EQ(nodeName(gotQ), "RmsNormRopePair");
          expectSameBits(gotQ, mx::fused::reference::rmsNormRope(q, c.qHeads, qw, 1e-6f, c.dims, traditional,
                                                                 10000.0f, 0.5f, offset));
          expectSameBits(gotK, mx::fused::reference::rmsNormRope(k, c.kHeads, kw, 1e-5f, c.dims, traditional,
                                                                 10000.0f, 0.5f, offset));
        }
      }
    }
  });
}

// Rows whose squares overflow or vanish, and rows holding infinities and NaNs, go through the
// one-pass norm and rotation as through the chain.
TEST(FusedTest, RmsNormRopeHasTheChainsBitsOnExtremeRows) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const int heads = 6, d = 32;
  std::vector<float> v(heads * d);
  for (int i = 0; i < d; ++i) {
    const float s = static_cast<float>(i % 7) - 3.0f;
    v[0 * d + i] = s * 6e4f;            // squares beyond float16 and sums beyond float32 for bfloat16
    v[1 * d + i] = s * 1e-30f;          // squares below the subnormals
    v[2 * d + i] = i == 5 ? inf : s;    // one infinity
    v[3 * d + i] = i == 20 ? nan : s;   // a NaN in the rotated half
    v[4 * d + i] = i == 3 ? -inf : s * 3e38f;
    v[5 * d + i] = 0.0f;                // a zero row: eps alone
  }
  forEachIsa([&] {
    for (mx::Dtype t : kTypes) {
      SCOPED_TRACE(mx::toString(t));
      Array x = mx::astype(Array(v.data(), v.size(), {1, 1, heads * d}, mx::float32), t);
      Array w = normal({d}, 35, t, 0.5f);
      Array offset(int32_t{9});
      expectSameBits(mx::fused::rmsNormRope(x, heads, w, 1e-6f, d, false, 10000.0f, 1.0f, offset),
                     mx::fused::reference::rmsNormRope(x, heads, w, 1e-6f, d, false, 10000.0f, 1.0f, offset));
      auto both = mx::fused::rmsNormRopePair(x, heads, w, 1e-6f, x, heads, w, 1e-6f, d, true, 10000.0f, 1.0f, offset);
      expectSameBits(both.second,
                     mx::fused::reference::rmsNormRope(x, heads, w, 1e-6f, d, true, 10000.0f, 1.0f, offset));
    }
  });
}

// A cache's step: keys and values written at a position and their used rows read, in one node,
// with the four ops' contents; targets held elsewhere too (a copied cache's state) are left as
// they were, and targets that are views are written into a copy.
TEST(FusedTest, WriteRowsPairHasTheUpdatesAndSlicesContents) {
  struct WriteCase {
    const char* what;
    mx::Shape a, b;
    int rows, start, keep;
    bool shared, transposed;
  };
  const WriteCase cases[] = {
      {"a decode step into a growing cache", {1, 8, 16, 32}, {1, 8, 16, 24}, 1, 5, 6, false, false},
      {"a prompt window, every row kept", {2, 2, 12, 8}, {2, 2, 12, 8}, 4, 8, 12, false, false},
      {"the first row", {1, 3, 8, 16}, {1, 3, 8, 16}, 1, 0, 1, false, false},
      {"targets another array also holds", {1, 4, 10, 8}, {1, 4, 10, 8}, 1, 9, 10, true, false},
      {"targets that are transposed views", {1, 4, 10, 8}, {1, 4, 10, 8}, 2, 3, 5, false, true},
  };
  for (const auto& c : cases) {
    for (mx::Dtype t : kTypes) {
      SCOPED_TRACE(std::string(c.what) + " " + mx::toString(t));
      auto target = [&](const mx::Shape& shape, uint64_t seed) {
        if (!c.transposed) return normal(shape, seed, t);
        mx::Shape swapped = shape;
        std::swap(swapped[1], swapped[2]);
        return mx::swapaxes(normal(swapped, seed, t), 1, 2);
      };
      Array a = target(c.a, 41), b = target(c.b, 42);
      mx::Shape ua = c.a, ub = c.b;
      ua[2] = ub[2] = c.rows;
      Array u = normal(ua, 43, t), v = normal(ub, 44, t);
      mx::eval({a, b, u, v});
      const Array aBefore = target(c.a, 41), bBefore = target(c.b, 42);  // the same contents
      mx::eval({aBefore, bBefore});
      auto want = mx::fused::reference::writeRowsPair(a, u, b, v, 2, c.start, c.keep);
      mx::eval({want[0], want[1], want[2], want[3]});
      // The node's targets: held by the node alone (a cache's buffers), or by others too.
      std::array<Array, 4> got = [&] {
        if (c.shared) return mx::fused::writeRowsPair(a, u, b, v, 2, c.start, c.keep);
        Array ownA = target(c.a, 41), ownB = target(c.b, 42);
        mx::eval({ownA, ownB});
        return mx::fused::writeRowsPair(std::move(ownA), u, std::move(ownB), v, 2, c.start, c.keep);
      }();
      EXPECT_EQ(nodeName(got[0]), "WriteRowsPair");
      for (int i = 0; i < 4; ++i) expectSameBits(got[i], want[i]);
      expectSameBits(a, aBefore);
      expectSameBits(b, bBefore);
    }
  }
}

TEST(FusedTest, InputsWriteRowsPairDoesNotTakeGetTheFourOps) {
  Array a = normal({1, 2, 6, 4}, 45, mx::bfloat16), b = normal({1, 2, 6, 4}, 46, mx::bfloat16);
  Array u = normal({1, 2, 1, 4}, 47, mx::bfloat16);
  struct Case {
    const char* what;
    Array ua;
    int start, keep;
  };
  const Case cases[] = {
      {"an update of another dtype", normal({1, 2, 1, 4}, 48, mx::float32), 2, 3},
      {"an update of another head count", normal({1, 1, 1, 4}, 49, mx::bfloat16), 2, 3},
      {"nothing kept", u, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = mx::fused::writeRowsPair(a, c.ua, b, u, 2, c.start, c.keep);
    auto want = mx::fused::reference::writeRowsPair(a, c.ua, b, u, 2, c.start, c.keep);
    EXPECT_NE(nodeName(got[0]), "WriteRowsPair");
    for (int i = 0; i < 4; ++i) expectSameBits(got[i], want[i]);
  }
}

TEST(FusedTest, InputsANodeDoesNotTakeGetTheChain) {
  Array gate = normal({4, 9}, 9, mx::bfloat16), up = normal({4, 9}, 10, mx::float32);
  Array bcast = normal({9}, 11, mx::bfloat16);
  Array x = normal({1, 1, 32}, 12, mx::bfloat16), w = normal({16}, 13, mx::float32);
  Array offset(int32_t{2});
  struct Case {
    const char* what;
    Array fused, chain;
  };
  const Case cases[] = {
      {"mixed dtypes", mx::fused::siluMultiply(gate, up),
       mx::fused::reference::siluMultiply(gate, up)},
      {"broadcast", mx::fused::siluMultiply(gate, bcast),
       mx::fused::reference::siluMultiply(gate, bcast)},
      {"mixed dtypes, squared relu", mx::fused::reluSquaredMultiply(gate, up),
       mx::fused::reference::reluSquaredMultiply(gate, up)},
      {"a weight of another dtype",
       mx::fused::rmsNormRope(x, 2, w, 1e-5f, 16, false, 10000.0f, 1.0f, offset),
       mx::fused::reference::rmsNormRope(x, 2, w, 1e-5f, 16, false, 10000.0f, 1.0f, offset)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(nodeName(c.fused), "SiluMultiply");
    EXPECT_NE(nodeName(c.fused), "RmsNormRope");
    EXPECT_NE(nodeName(c.fused), "ReluSquaredMultiply");
    expectSameBits(c.fused, c.chain);
  }
  // Queries and keys the pair's node does not take: each gets its own node or its chain.
  Array q = normal({2, 1, 4 * 16}, 19, mx::bfloat16), qw = normal({16}, 20, mx::bfloat16);
  struct PairCase {
    const char* what;
    Array k, kw;
    int kHeads;
    const char* keyNode;
  };
  const PairCase pairs[] = {
      {"keys of another dtype", normal({2, 1, 2 * 16}, 21, mx::float16), normal({16}, 22, mx::float16), 2,
       "RmsNormRope"},
      {"keys of another head size", normal({2, 1, 2 * 8}, 23, mx::bfloat16), normal({8}, 24, mx::bfloat16), 2,
       "RmsNormRope"},
      {"keys of another batch", normal({1, 1, 2 * 16}, 25, mx::bfloat16), normal({16}, 26, mx::bfloat16), 2,
       "RmsNormRope"},
      {"a key weight of another dtype", normal({2, 1, 2 * 16}, 27, mx::bfloat16), normal({16}, 28, mx::float32),
       2, nullptr},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.what);
    auto [gotQ, gotK] = mx::fused::rmsNormRopePair(q, 4, qw, 1e-5f, c.k, c.kHeads, c.kw, 1e-5f, 8, false, 10000.0f,
                                                   1.0f, offset);
    EXPECT_EQ(nodeName(gotQ), "RmsNormRope");
    if (c.keyNode) {
      EXPECT_EQ(nodeName(gotK), c.keyNode);
    }
    EXPECT_NE(nodeName(gotK), "RmsNormRopePair");
    expectSameBits(gotQ, mx::fused::reference::rmsNormRope(q, 4, qw, 1e-5f, 8, false, 10000.0f, 1.0f, offset));
    expectSameBits(gotK,
                   mx::fused::reference::rmsNormRope(c.k, c.kHeads, c.kw, 1e-5f, 8, false, 10000.0f, 1.0f, offset));
  }
}

// The derivatives with respect to each input, alone and together, and under a cotangent that
// weighs every output element differently, are the chain's.
TEST(FusedTest, DerivativesAreTheChains) {
  using Fn = std::function<Array(const std::vector<Array>&, bool fused)>;
  const Array offset(int32_t{4});
  const Fn silu = [](const std::vector<Array>& in, bool fused) {
    return fused ? mx::fused::siluMultiply(in[0], in[1])
                 : mx::fused::reference::siluMultiply(in[0], in[1]);
  };
  const Fn normRope = [&](const std::vector<Array>& in, bool fused) {
    return fused ? mx::fused::rmsNormRope(in[0], 2, in[1], 1e-5f, 8, false, 10000.0f, 1.0f, offset)
                 : mx::fused::reference::rmsNormRope(in[0], 2, in[1], 1e-5f, 8, false, 10000.0f,
                                                     1.0f, offset);
  };
  // Both outputs of the pair, so that each pulls back into its own inputs.
  const Fn normRopePair = [&](const std::vector<Array>& in, bool fused) {
    auto [q, k] = fused ? mx::fused::rmsNormRopePair(in[0], 2, in[1], 1e-5f, in[2], 1, in[3], 1e-6f, 8, false,
                                                     10000.0f, 1.0f, offset)
                        : mx::fused::reference::rmsNormRopePair(in[0], 2, in[1], 1e-5f, in[2], 1, in[3], 1e-6f, 8,
                                                                false, 10000.0f, 1.0f, offset);
    return mx::concatenate({mx::flatten(q), mx::flatten(mx::multiply(k, Array(3.0f, k.dtype())))}, 0);
  };
  for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
    SCOPED_TRACE(mx::toString(t));
    struct Case {
      const char* what;
      Fn f;
      std::vector<Array> in;
    };
    const Case cases[] = {
        {"siluMultiply", silu, {normal({2, 12}, 14, t), normal({2, 12}, 15, t)}},
        {"rmsNormRope", normRope, {normal({3, 1, 2 * 8}, 16, t), normal({8}, 17, t)}},
        {"rmsNormRopePair", normRopePair,
         {normal({3, 1, 2 * 8}, 36, t), normal({8}, 37, t), normal({3, 1, 8}, 38, t), normal({8}, 39, t)}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      for (const std::vector<int>& argnums : {std::vector<int>{0, 1}, {0}, {1}}) {
        auto grads = [&](bool fused) {
          return mx::grad(
              [&](const std::vector<Array>& in) {
                return std::vector<Array>{mx::sum(mx::square(c.f(in, fused)))};
              },
              argnums)(c.in);
        };
        auto got = grads(true), want = grads(false);
        ASSERT_EQ(got.size(), argnums.size());
        for (std::size_t i = 0; i < got.size(); ++i) expectSameBits(got[i], want[i]);
      }
      const Array cotangent = normal(c.f(c.in, false).shape(), 18, t);
      auto pullback = [&](bool fused) {
        return mx::vjp(
            [&](const std::vector<Array>& in) { return std::vector<Array>{c.f(in, fused)}; },
            c.in, {cotangent});
      };
      auto [gotOut, got] = pullback(true);
      auto [wantOut, want] = pullback(false);
      expectSameBits(gotOut[0], wantOut[0]);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) expectSameBits(got[i], want[i]);
    }
  }
}

}  // namespace

namespace {

// Row by row, the chosen experts as a sorted list of (index, weight).
std::vector<std::vector<std::pair<uint32_t, float>>> choices(const Array& indices, const Array& weights) {
  const auto ids = indices.toVector<uint32_t>();
  const auto ws = mx::astype(weights, mx::float32).toVector<float>();
  const std::size_t k = static_cast<std::size_t>(indices.shape(-1));
  std::vector<std::vector<std::pair<uint32_t, float>>> rows(ids.size() / k);
  for (std::size_t i = 0; i < ids.size(); ++i) rows[i / k].push_back({ids[i], ws[i]});
  for (auto& r : rows) std::sort(r.begin(), r.end());
  return rows;
}

}  // namespace

// The routers of the families: softmax over all experts (precise on 16 bits), sigmoid with a
// correction bias steering the choice, weights from the biased scores, by the raw logits,
// normalised with and without an epsilon, scaled, K = 1.
TEST(FusedTest, TopKRouteChoosesAndWeighsAsTheChain) {
  struct Case {
    const char* what;
    mx::Dtype dtype;
    bool bias;
    mx::fused::TopKRoute r;
  };
  const Case cases[] = {
      {"softmax", mx::float32, false, {.k = 8}},
      {"precise softmax, bfloat16, by logits, normalised", mx::bfloat16, false,
       {.k = 8, .preciseSoftmax = true, .chooseByLogits = true, .normalize = true}},
      {"sigmoid, bias for the choice, scaled", mx::float32, true,
       {.k = 4, .sigmoid = true, .normalize = true, .epsilon = 1e-20f, .scale = 2.5f}},
      {"sigmoid, weights from the biased scores", mx::float32, true,
       {.k = 2, .sigmoid = true, .weightsFromBiased = true, .normalize = true}},
      {"K = 1 unnormalised", mx::float32, false, {.k = 1, .scale = 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Array logits = normal({3, 2, 64}, 21, c.dtype);
    std::optional<Array> bias;
    if (c.bias) bias = normal({64}, 22, c.dtype, 0.5f);
    auto [indices, weights] = mx::fused::topKRoute(logits, bias, c.r);
    EXPECT_EQ(nodeName(indices), "TopKRoute");
    auto [wantIndices, wantWeights] = mx::fused::reference::topKRoute(logits, bias, c.r);
    ASSERT_EQ(indices.shape(), wantIndices.shape());
    EXPECT_EQ(indices.dtype(), mx::uint32);
    EXPECT_EQ(weights.dtype(), wantWeights.dtype());
    const auto got = choices(indices, weights), want = choices(wantIndices, wantWeights);
    ASSERT_EQ(got.size(), want.size());
    const float tolerance = c.dtype == mx::float32 ? 1e-6f : 8e-3f;
    for (std::size_t r = 0; r < got.size(); ++r) {
      for (std::size_t j = 0; j < got[r].size(); ++j) {
        EXPECT_EQ(got[r][j].first, want[r][j].first) << "row " << r;
        EXPECT_NEAR(got[r][j].second, want[r][j].second, tolerance * std::abs(want[r][j].second)) << "row " << r;
      }
    }
  }
}

// The combine of K expert outputs: the chain's bits for each dtype pair; where the fused node
// does not apply (weights that broadcast), the chain itself.
TEST(FusedTest, WeightedSumHasTheChainsBits) {
  const std::pair<mx::Dtype, mx::Dtype> types[] = {
      {mx::float32, mx::float32}, {mx::bfloat16, mx::bfloat16}, {mx::bfloat16, mx::float32}, {mx::float16, mx::float16}};
  for (auto [yt, wt] : types) {
    SCOPED_TRACE(mx::toString(yt) + " x " + mx::toString(wt));
    for (const mx::Shape& shape : {mx::Shape{1, 1, 8, 1024}, mx::Shape{3, 5, 2, 300}, mx::Shape{64, 4, 4, 256}}) {
      Array y = normal(shape, 31, yt);
      Array w = normal(mx::Shape(shape.begin(), shape.end() - 1), 32, wt, 0.3f);
      Array got = mx::fused::weightedSum(y, w);
      EXPECT_EQ(nodeName(got), "WeightedSum");
      expectSameBits(got, mx::fused::reference::weightedSum(y, w));
    }
  }
  Array y = normal({2, 4, 16}, 33, mx::float32), w = normal({1, 4}, 34, mx::float32);
  Array got = mx::fused::weightedSum(y, w);
  EXPECT_NE(nodeName(got), "WeightedSum");
  expectSameBits(got, mx::fused::reference::weightedSum(y, w));
}

namespace {

// The fused nodes of a four-norm decoder block (the residual step between two RMS norms and the
// tanh-GELU gated product) and the squared-ReLU gated product.
TEST(FusedTest, GeluAndSquaredReluProductsHaveTheChainsBits) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Squares that overflow (3e38) or fall to subnormals and zero (1e-20, 1e-40) in every dtype.
  const std::vector<float> special = {inf, -inf, nan, 0.0f, -0.0f, 1e-40f, -1e-40f, 9.0f, -9.0f, 40.0f, -40.0f,
                                      3e38f, -3e38f, 0.5f, -0.5f, 1.0f, -1.0f, 1e-20f};
  using Gated = Array (*)(const Array&, const Array&);
  struct Product {
    const char* node;
    Gated fused, chain;
  };
  const Product products[] = {
      {"GeluApproxMultiply", mx::fused::geluApproxMultiply, mx::fused::reference::geluApproxMultiply},
      {"ReluSquaredMultiply", mx::fused::reluSquaredMultiply, mx::fused::reference::reluSquaredMultiply},
  };
  forEachIsa([&] {
    for (const Product& p : products) {
      SCOPED_TRACE(p.node);
      // A decoder's row, odd tails, a prompt's rows, and more than one pass of the pool.
      const mx::Shape shapes[] = {{1, 1, 6912}, {7}, {3, 517}, {70001}};
      for (mx::Dtype t : kTypes) {
        for (const auto& shape : shapes) {
          SCOPED_TRACE(std::to_string(shape.back()) + " " + mx::toString(t));
          Array gate = normal(shape, 1, t, 4.0f), up = normal(shape, 2, t);
          Array fused = p.fused(gate, up);
          EXPECT_EQ(nodeName(fused), p.node);
          expectSameBits(fused, p.chain(gate, up));
        }
        SCOPED_TRACE("special values " + mx::toString(t));
        const int n = static_cast<int>(special.size());
        std::vector<float> reversed(special.rbegin(), special.rend());
        Array gate = mx::astype(Array(special.data(), special.size(), {n}, mx::float32), t);
        Array up = mx::astype(Array(reversed.data(), reversed.size(), {n}, mx::float32), t);
        expectSameBits(p.fused(gate, up), p.chain(gate, up));
        // Strided and transposed inputs are read as the chain reads them.
        Array g = mx::transpose(normal({33, 5}, 3, t)), u = normal({5, 33}, 4, t);
        expectSameBits(p.fused(g, u), p.chain(g, u));
      }
    }
  });
}

TEST(FusedTest, RmsNormAddRmsNormHasTheChainsBitsInBothOutputs) {
  forEachIsa([] {
    // Decode rows of a model's width, odd widths (vector tails), prompt rows split over the pool.
    const mx::Shape shapes[] = {{1, 1, 1152}, {2, 1, 37}, {3, 517}, {1, 64, 1152}, {5}};
    for (mx::Dtype t : kTypes) {
      for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.back()) + " rows " + std::to_string(shape.size()) + " " + mx::toString(t));
        const int d = shape.back();
        // A branch of large values against a small residual, and the reverse, round differently.
        Array y = normal(shape, 5, t, 30.0f), x = normal(shape, 6, t, 0.5f);
        Array w1 = normal({d}, 7, t, 1.0f), w2 = normal({d}, 8, t, 1.0f);
        auto [h, n] = mx::fused::rmsNormAddRmsNorm(y, w1, 1e-6f, x, w2, 1e-5f);
        EXPECT_EQ(nodeName(h), "RmsNormAddRmsNorm");
        auto [wantH, wantN] = mx::fused::reference::rmsNormAddRmsNorm(y, w1, 1e-6f, x, w2, 1e-5f);
        expectSameBits(h, wantH);
        expectSameBits(n, wantN);
      }
    }
  });
}

TEST(FusedTest, RmsNormAddRmsNormOfStridedInputsAndInputsItDoesNotTake) {
  for (mx::Dtype t : kTypes) {
    SCOPED_TRACE(mx::toString(t));
    Array y = mx::transpose(normal({24, 3}, 9, t)), x = normal({3, 24}, 10, t);
    Array w1 = normal({24}, 11, t), w2 = normal({24}, 12, t);
    auto [h, n] = mx::fused::rmsNormAddRmsNorm(y, w1, 1e-6f, x, w2, 1e-6f);
    auto [wantH, wantN] = mx::fused::reference::rmsNormAddRmsNorm(y, w1, 1e-6f, x, w2, 1e-6f);
    expectSameBits(h, wantH);
    expectSameBits(n, wantN);
  }
  // Mixed dtypes and a broadcast residual build the chain.
  Array y = normal({2, 16}, 13, mx::bfloat16), w = normal({16}, 14, mx::float32);
  struct Case {
    const char* what;
    Array x, w1;
  };
  const Case cases[] = {
      {"float32 weight", normal({2, 16}, 15, mx::bfloat16), w},
      {"broadcast residual", normal({16}, 16, mx::bfloat16), mx::astype(w, mx::bfloat16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Array w2 = mx::astype(w, mx::bfloat16);
    auto [h, n] = mx::fused::rmsNormAddRmsNorm(y, c.w1, 1e-6f, c.x, w2, 1e-6f);
    EXPECT_NE(nodeName(h), "RmsNormAddRmsNorm");
    auto [wantH, wantN] = mx::fused::reference::rmsNormAddRmsNorm(y, c.w1, 1e-6f, c.x, w2, 1e-6f);
    expectSameBits(h, wantH);
    expectSameBits(n, wantN);
  }
}

TEST(FusedTest, FourNormBlockDerivativesAreTheChains) {
  using Fn = std::function<std::vector<Array>(const std::vector<Array>&, bool fused)>;
  const Fn gelu = [](const std::vector<Array>& in, bool fused) {
    return std::vector<Array>{fused ? mx::fused::geluApproxMultiply(in[0], in[1])
                                    : mx::fused::reference::geluApproxMultiply(in[0], in[1])};
  };
  const Fn squaredRelu = [](const std::vector<Array>& in, bool fused) {
    return std::vector<Array>{fused ? mx::fused::reluSquaredMultiply(in[0], in[1])
                                    : mx::fused::reference::reluSquaredMultiply(in[0], in[1])};
  };
  // Both outputs reach the loss, as the sum and its norm do in a block.
  const Fn residual = [](const std::vector<Array>& in, bool fused) {
    auto [h, n] = fused ? mx::fused::rmsNormAddRmsNorm(in[0], in[1], 1e-6f, in[2], in[3], 1e-6f)
                        : mx::fused::reference::rmsNormAddRmsNorm(in[0], in[1], 1e-6f, in[2], in[3], 1e-6f);
    return std::vector<Array>{h, n};
  };
  for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
    SCOPED_TRACE(mx::toString(t));
    struct Case {
      const char* what;
      Fn f;
      std::vector<Array> in;
    };
    const Case cases[] = {
        {"geluApproxMultiply", gelu, {normal({2, 12}, 20, t), normal({2, 12}, 21, t)}},
        {"reluSquaredMultiply", squaredRelu, {normal({2, 12}, 26, t), normal({2, 12}, 27, t)}},
        {"rmsNormAddRmsNorm", residual,
         {normal({3, 12}, 22, t), normal({12}, 23, t), normal({3, 12}, 24, t), normal({12}, 25, t)}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<int> all(c.in.size());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
      for (const std::vector<int>& argnums : {all, std::vector<int>{0}, std::vector<int>{1}}) {
        auto grads = [&](bool fused) {
          return mx::grad(
              [&](const std::vector<Array>& in) {
                Array loss = mx::zeros({}, t);
                for (const Array& o : c.f(in, fused)) loss = loss + mx::sum(mx::square(o));
                return std::vector<Array>{loss};
              },
              argnums)(c.in);
        };
        auto got = grads(true), want = grads(false);
        ASSERT_EQ(got.size(), argnums.size());
        for (std::size_t i = 0; i < got.size(); ++i) expectSameBits(got[i], want[i]);
      }
    }
  }
}

}  // namespace
