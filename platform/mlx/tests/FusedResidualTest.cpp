// The fused nodes of a four-norm decoder block (the residual step between two RMS norms, the
// tanh-GELU gated product) against the plain chains they replace: the same bits on every
// instruction set, for both outputs, and the chain's derivative.
#include <gtest/gtest.h>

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

namespace {

using mx::Array;

// Values are drawn in float32 and cast last, so a given seed yields the same draw rounded to each
// dtype, and every run sees the same inputs. Operands of one test take different seeds so that
// they are not copies of each other.
Array normal(const mx::Shape& shape, uint64_t seed, mx::Dtype dtype, float scale = 2.0f) {
  return mx::astype(mx::random::normal(shape, mx::float32, std::nullopt, scale, mx::random::key(seed)), dtype);
}

// Gives an empty string for an array with no graph node. The tests that use it ask before
// expectSameBits reads the data.
std::string nodeName(const Array& a) {
  const auto& node = a.desc().node;
  return node ? node->primitive->name() : "";
}

// Compares bytes instead of floats: 0.0f and -0.0f count as different, and a NaN matches a NaN
// with the same bits, where == would say the opposite of both. The shape and dtype checks come
// first because the byte count depends on them; a failed one returns from this helper only, so the
// calling test goes on.
void expectSameBits(const Array& got, const Array& want) {
  ASSERT_EQ(got.shape(), want.shape());
  ASSERT_EQ(got.dtype(), want.dtype());
  const auto bytes = [](const Array& a) {
    // A transposed or strided array is laid out densely first, so that size times item size bytes
    // from the start are exactly its elements in order. The local array keeps that buffer alive
    // while it is copied out.
    Array dense = mx::contiguous(a);
    const auto* p = static_cast<const unsigned char*>(dense.rawData());
    return std::vector<unsigned char>(p, p + a.size() * mx::size(a.dtype()));
  };
  EXPECT_TRUE(bytes(got) == bytes(want));
}

// Runs `check` with the exp and norm kernels of every instruction set this processor has, then
// goes back to the best ones.
template <class F>
void forEachIsa(F check) {
  // The order matters: widest first, so that the loops after the checks stop at the best set the
  // processor accepts.
  const char* isas[] = {"avx512", "avx2", "generic"};
  for (const char* isa : isas) {
    // An instruction set is skipped unless both kernel families take it. The exp kernels may
    // already have switched when the norm kernels refuse, which the restoring loops below also
    // undo.
    if (!mx::kernels::useExpKernelIsa(isa) || !mx::kernels::useFastKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    check();
  }
  // Each family is restored by its own loop, since the best set for one need not be available for
  // the other.
  for (const char* isa : isas) {
    if (mx::kernels::useExpKernelIsa(isa)) break;
  }
  for (const char* isa : isas) {
    if (mx::kernels::useFastKernelIsa(isa)) break;
  }
}

const mx::Dtype kTypes[] = {mx::float32, mx::bfloat16, mx::float16};

TEST(FusedResidualTest, GeluApproxMultiplyHasTheChainsBits) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Covers infinities, NaN, signed zeros, subnormals and both flat ends of the GELU. The cast
  // changes some of them: in float16, 3e38f becomes infinity and 1e-40f becomes zero.
  const std::vector<float> special = {inf, -inf, nan, 0.0f, -0.0f, 1e-40f, -1e-40f, 9.0f, -9.0f, 40.0f, -40.0f,
                                      3e38f, -3e38f, 0.5f, -0.5f, 1.0f, -1.0f};
  forEachIsa([&] {
    // A decoder's row, odd tails, a prompt's rows, and more than one pass of the pool.
    const mx::Shape shapes[] = {{1, 1, 6912}, {7}, {3, 517}, {70001}};
    for (mx::Dtype t : kTypes) {
      for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.back()) + " " + mx::toString(t));
        // With a deviation of 4 about a third of the gates lie beyond 4 in size, where the tanh is
        // nearly saturated, and the rest fall on the curve.
        Array gate = normal(shape, 1, t, 4.0f), up = normal(shape, 2, t);
        Array fused = mx::fused::geluApproxMultiply(gate, up);
        // Without this check a call that fell back to the chain would compare the chain with
        // itself and pass.
        EXPECT_EQ(nodeName(fused), "GeluApproxMultiply");
        expectSameBits(fused, mx::fused::reference::geluApproxMultiply(gate, up));
      }
      SCOPED_TRACE("special values " + mx::toString(t));
      const int n = static_cast<int>(special.size());
      // Reversing pairs each special gate with a different kind of factor: infinity meets -1, 0.0f
      // meets 0.5f, and 1e-40f meets 3e38f.
      std::vector<float> reversed(special.rbegin(), special.rend());
      Array gate = mx::astype(Array(special.data(), special.size(), {n}, mx::float32), t);
      Array up = mx::astype(Array(reversed.data(), reversed.size(), {n}, mx::float32), t);
      expectSameBits(mx::fused::geluApproxMultiply(gate, up), mx::fused::reference::geluApproxMultiply(gate, up));
      // Strided and transposed inputs are read as the chain reads them.
      Array g = mx::transpose(normal({33, 5}, 3, t)), u = normal({5, 33}, 4, t);
      expectSameBits(mx::fused::geluApproxMultiply(g, u), mx::fused::reference::geluApproxMultiply(g, u));
    }
  });
}

TEST(FusedResidualTest, RmsNormAddRmsNormHasTheChainsBitsInBothOutputs) {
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
        // The two epsilons differ, so a node that used one of them for both norms can show up in
        // the bits.
        auto [h, n] = mx::fused::rmsNormAddRmsNorm(y, w1, 1e-6f, x, w2, 1e-5f);
        EXPECT_EQ(nodeName(h), "RmsNormAddRmsNorm");
        auto [wantH, wantN] = mx::fused::reference::rmsNormAddRmsNorm(y, w1, 1e-6f, x, w2, 1e-5f);
        expectSameBits(h, wantH);
        expectSameBits(n, wantN);
      }
    }
  });
}

TEST(FusedResidualTest, RmsNormAddRmsNormOfStridedInputsAndInputsItDoesNotTake) {
  for (mx::Dtype t : kTypes) {
    SCOPED_TRACE(mx::toString(t));
    // After the transpose, neighbours in a row of y lie 3 elements apart in memory, while x is
    // dense. The node's name is not checked here, only the bits.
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
  // Each case breaks one condition and leaves the rest alone: the first has a float32 w1 among
  // bfloat16 inputs, the second a residual of shape {16} against a y of {2, 16} with equal dtypes.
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

// Gradients must match to the bit too, so the fused nodes' derivative has to round as the chain's
// does, not merely come close.
TEST(FusedResidualTest, DerivativesAreTheChains) {
  using Fn = std::function<std::vector<Array>(const std::vector<Array>&, bool fused)>;
  const Fn gelu = [](const std::vector<Array>& in, bool fused) {
    return std::vector<Array>{fused ? mx::fused::geluApproxMultiply(in[0], in[1])
                                    : mx::fused::reference::geluApproxMultiply(in[0], in[1])};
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
    // The inputs stand in the order in which the function indexes them; for the residual step that
    // is y, w1, x, w2.
    const Case cases[] = {
        {"geluApproxMultiply", gelu, {normal({2, 12}, 20, t), normal({2, 12}, 21, t)}},
        {"rmsNormAddRmsNorm", residual,
         {normal({3, 12}, 22, t), normal({12}, 23, t), normal({3, 12}, 24, t), normal({12}, 25, t)}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<int> all(c.in.size());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
      // For the residual step this means {0, 1, 2, 3}, then y alone, then w1 alone. Asking for a
      // single argument checks that its gradient does not depend on the others being requested.
      for (const std::vector<int>& argnums : {all, std::vector<int>{0}, std::vector<int>{1}}) {
        auto grads = [&](bool fused) {
          return mx::grad(
              [&](const std::vector<Array>& in) {
                // The gradient needs a scalar loss, and starting from a zero of dtype t keeps the
                // sum in that dtype. Squaring makes the gradient flowing into each output depend
                // on its value, instead of being one everywhere.
                Array loss = mx::zeros({}, t);
                for (const Array& o : c.f(in, fused)) loss = loss + mx::sum(mx::square(o));
                return std::vector<Array>{loss};
              },
              argnums)(c.in);
        };
        auto got = grads(true), want = grads(false);
        // Stops before the loop indexes want if the fused side returned an unexpected number of
        // gradients.
        ASSERT_EQ(got.size(), argnums.size());
        for (std::size_t i = 0; i < got.size(); ++i) expectSameBits(got[i], want[i]);
      }
    }
  }
}

}  // namespace
