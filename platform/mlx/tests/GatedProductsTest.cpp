// An MLP's gate and up products with their activation in one node, against the chain of two
// quantized products and the fused activation: the same bits on every kernel set, the chain
// itself where the node does not apply, the chain's derivative, and the look-ahead that names
// the pair's weights before its loop and the down projection's during it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/mlx/Fused.h"
#include "platform/mlx/Grad.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/mlx/kernels/Quantized.h"
#include "platform/mlx/tests/GraphChecks.h"
#include "platform/tasks/WorkerPool.h"

namespace {

using mx::Array;
using mx::QuantizationMode;
using mx::fused::GateActivation;
using mx::fused::QuantizedWeights;

using mx::testing::nodeName;

std::vector<unsigned char> bytesOf(const Array& a) {
  const auto* p = static_cast<const unsigned char*>(a.rawData());
  return std::vector<unsigned char>(p, p + a.nbytes());
}

Array normal(const mx::Shape& shape, uint64_t seed, mx::Dtype dtype, float scale) {
  return mx::astype(mx::random::normal(shape, mx::float32, std::nullopt, scale, mx::random::key(seed)), dtype);
}

// A quantized [n, k] layer from weights of `dtype` (its scales and biases take that dtype).
QuantizedWeights layer(int n, int k, int group, int bits, QuantizationMode mode, mx::Dtype dtype, uint64_t seed) {
  auto q = mx::quantize(normal({n, k}, seed, dtype, 0.5f), group, bits, mode);
  QuantizedWeights w{q[0], q[1], std::nullopt, group, bits, mode};
  if (q.size() > 2) w.biases = q[2];
  mx::eval(q);
  return w;
}

// Runs `check` on every quantized kernel set this processor has, with the matching element-wise
// kernels, then goes back to the chosen ones.
void forEachKernelSet(const std::function<void()>& check) {
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  const std::string exp = mx::kernels::expKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    const std::string family = std::string(isa).rfind("avx512", 0) == 0 ? "avx512" : isa;
    ASSERT_TRUE(mx::kernels::useExpKernelIsa(family));
    SCOPED_TRACE(isa);
    check();
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
  mx::kernels::useExpKernelIsa(exp);
}

struct Case {
  int rows, n, k, group, bits;
  mx::Dtype dtype;
  GateActivation activation;
};

TEST(GatedProductsTest, OneNodeHasTheBitsOfTheChainOnEveryKernelSet) {
  const Case cases[] = {
      {1, 3072, 1024, 64, 4, mx::bfloat16, GateActivation::silu},        // a decode step's shape
      {1, 1000, 640, 64, 4, mx::bfloat16, GateActivation::geluApprox},   // columns past the last 8
      {1, 40, 128, 64, 4, mx::bfloat16, GateActivation::silu},           // small enough to run inline
      {3, 700, 256, 128, 4, mx::float16, GateActivation::silu},          // several rows, float16
      {16, 300, 256, 32, 4, mx::bfloat16, GateActivation::geluApprox},   // the most rows it takes
      {1, 520, 2176, 64, 8, mx::bfloat16, GateActivation::silu},         // 8-bit codes
      {2, 200, 384, 64, 3, mx::bfloat16, GateActivation::geluApprox},    // codes of no fast kernel
      {1, 600, 1024, 128, 4, mx::float16, GateActivation::geluApprox},
  };
  uint64_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) + " bits " +
                 std::to_string(c.bits));
    const QuantizedWeights gate = layer(c.n, c.k, c.group, c.bits, QuantizationMode::affine, c.dtype, seed++);
    const QuantizedWeights up = layer(c.n, c.k, c.group, c.bits, QuantizationMode::affine, c.dtype, seed++);
    // Gates of both signs and beyond the activation's saturation.
    Array x = normal({1, c.rows, c.k}, seed++, c.dtype, 1.5f);
    mx::eval(x);
    forEachKernelSet([&] {
      Array chain = mx::fused::reference::gatedQuantizedProducts(x, gate, up, c.activation);
      mx::eval(chain);
      Array fused = mx::fused::gatedQuantizedProducts(x, gate, up, c.activation);
      EXPECT_EQ(nodeName(fused), "GatedQuantizedProducts");
      mx::eval(fused);
      ASSERT_EQ(fused.shape(), chain.shape());
      ASSERT_EQ(fused.dtype(), c.dtype);
      EXPECT_TRUE(bytesOf(fused) == bytesOf(chain));
    });
  }
}

// Where the node does not apply the chain is built: the same nodes, so the same bits.
TEST(GatedProductsTest, TheChainIsBuiltWhereTheNodeDoesNotApply) {
  struct Unfit {
    const char* what;
    int rows;
    mx::Dtype x, weights;
    QuantizationMode mode;
    int group, upBits;
  };
  const Unfit cases[] = {
      {"more rows than a decode step's", 17, mx::bfloat16, mx::bfloat16, QuantizationMode::affine, 64, 4},
      {"float32 x", 1, mx::float32, mx::float32, QuantizationMode::affine, 64, 4},
      {"float32 scales promote the products", 1, mx::bfloat16, mx::float32, QuantizationMode::affine, 64, 4},
      {"codes of another mode", 1, mx::bfloat16, mx::bfloat16, QuantizationMode::mxfp4, 32, 4},
      {"gate and up of other layouts", 1, mx::bfloat16, mx::bfloat16, QuantizationMode::affine, 64, 8},
  };
  uint64_t seed = 50;
  for (const Unfit& c : cases) {
    SCOPED_TRACE(c.what);
    const QuantizedWeights gate = layer(256, 256, c.group, 4, c.mode, c.weights, seed++);
    const QuantizedWeights up = layer(256, 256, c.group, c.upBits, c.mode, c.weights, seed++);
    Array x = normal({1, c.rows, 256}, seed++, c.x, 1.0f);
    for (GateActivation a : {GateActivation::silu, GateActivation::geluApprox}) {
      Array fused = mx::fused::gatedQuantizedProducts(x, gate, up, a);
      EXPECT_NE(nodeName(fused), "GatedQuantizedProducts");
      Array chain = mx::fused::reference::gatedQuantizedProducts(x, gate, up, a);
      mx::eval(chain);
      mx::eval(fused);
      EXPECT_TRUE(bytesOf(fused) == bytesOf(chain));
    }
  }
}

// The kernel on its own: float32 results (no rounding between the products and the
// combination) and more rows than the one-row kernels take, against the two products and the
// combination run one after the other.
TEST(GatedProductsTest, TheKernelCombinesWhatTheProductsGiveForAnyRowsAndType) {
  const QuantizedWeights g = layer(500, 512, 64, 4, QuantizationMode::affine, mx::bfloat16, 71);
  const QuantizedWeights u = layer(500, 512, 64, 4, QuantizationMode::affine, mx::bfloat16, 72);
  auto matrix = [](const QuantizedWeights& w) {
    mx::kernels::QuantizedMatrix m;
    m.w = w.w.data<uint32_t>();
    m.scales = w.scales.rawData();
    m.biases = w.biases->rawData();
    m.scaleType = mx::bfloat16;
    m.n = w.w.shape(0);
    m.k = w.w.shape(1) * 8;
    return m;
  };
  const mx::kernels::QuantizedMatrix gate = matrix(g), up = matrix(u);
  // y = g * u in the given type (elementwise, as the combinations are).
  const mx::kernels::GatedCombineFn product = [](const char* a, const char* b, char* y, std::size_t n, mx::Dtype t) {
    if (t == mx::bfloat16) {
      mx::kernels::multiplyBf16(reinterpret_cast<const uint16_t*>(a), reinterpret_cast<const uint16_t*>(b),
                                reinterpret_cast<uint16_t*>(y), n);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      reinterpret_cast<float*>(y)[i] = reinterpret_cast<const float*>(a)[i] * reinterpret_cast<const float*>(b)[i];
    }
  };
  for (int rows : {1, 5, 20}) {
    for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
      SCOPED_TRACE(std::to_string(rows) + (t == mx::float32 ? " float32" : " bfloat16"));
      Array x = normal({rows, 512}, 80 + static_cast<uint64_t>(rows), mx::float32, 1.0f);
      mx::eval(x);
      const std::size_t count = static_cast<std::size_t>(rows) * 500, es = mx::size(t);
      std::vector<float> gf(count), uf(count);
      std::vector<char> gn(count * es), un(count * es), want(count * es), got(count * es, 0);
      const mx::kernels::NarrowedOutput toG{gn.data(), t}, toU{un.data(), t};
      mx::kernels::quantizedMatmul(gate, x.data<float>(), rows, gf.data(), 500, t == mx::float32 ? mx::kernels::NarrowedOutput{} : toG);
      mx::kernels::quantizedMatmul(up, x.data<float>(), rows, uf.data(), 500, t == mx::float32 ? mx::kernels::NarrowedOutput{} : toU);
      const char* a = t == mx::float32 ? reinterpret_cast<const char*>(gf.data()) : gn.data();
      const char* b = t == mx::float32 ? reinterpret_cast<const char*>(uf.data()) : un.data();
      product(a, b, want.data(), count, t);
      mx::kernels::quantizedGatedMatmul(gate, up, x.data<float>(), nullptr, rows, got.data(), t, product);
      EXPECT_TRUE(got == want);
    }
  }
}

TEST(GatedProductsTest, TheDerivativeIsTheChains) {
  const QuantizedWeights gate = layer(128, 256, 64, 4, QuantizationMode::affine, mx::bfloat16, 91);
  const QuantizedWeights up = layer(128, 256, 64, 4, QuantizationMode::affine, mx::bfloat16, 92);
  Array x = normal({1, 2, 256}, 93, mx::bfloat16, 1.0f);
  for (GateActivation a : {GateActivation::silu, GateActivation::geluApprox}) {
    ASSERT_EQ(nodeName(mx::fused::gatedQuantizedProducts(x, gate, up, a)), "GatedQuantizedProducts");
    auto loss = [&](bool fused) {
      return [&, fused](const std::vector<Array>& in) {
        Array y = fused ? mx::fused::gatedQuantizedProducts(in[0], gate, up, a)
                        : mx::fused::reference::gatedQuantizedProducts(in[0], gate, up, a);
        return std::vector<Array>{mx::sum(mx::astype(y, mx::float32))};
      };
    };
    Array got = mx::grad(loss(true))({x})[0], want = mx::grad(loss(false))({x})[0];
    mx::eval({got, want});
    EXPECT_TRUE(bytesOf(got) == bytesOf(want));
  }
}

// Before the product ahead of the pair runs, the pair's weights are named, both matrices' rows
// as one item of its loop; before the pair runs, the product of its result (the down
// projection). What was found is found again the next time, as in a replayed step.
TEST(GatedProductsTest, ThePairIsNamedBeforeItsLoopAndNamesTheProductAfterIt) {
  const int h = 1024, i = 2048;
  const QuantizedWeights o = layer(h, h, 64, 4, QuantizationMode::affine, mx::bfloat16, 101);
  const QuantizedWeights gate = layer(i, h, 64, 4, QuantizationMode::affine, mx::bfloat16, 102);
  const QuantizedWeights up = layer(i, h, 64, 4, QuantizationMode::affine, mx::bfloat16, 103);
  const QuantizedWeights down = layer(h, i, 64, 4, QuantizationMode::affine, mx::bfloat16, 104);
  Array x = normal({1, 1, h}, 105, mx::bfloat16, 1.0f);
  mx::eval(x);
  auto product = [](const Array& in, const QuantizedWeights& w) {
    return mx::quantizedMatmul(in, w.w, w.scales, w.biases, true, w.groupSize, w.bits, w.mode);
  };
  const Array ahead = product(x, o);
  const Array between = mx::multiply(ahead, 2.0f);  // a residual step, say: no product
  const Array input = mx::astype(between, mx::bfloat16);
  const Array pair = mx::fused::gatedQuantizedProducts(input, gate, up, GateActivation::silu);
  ASSERT_EQ(nodeName(pair), "GatedQuantizedProducts");
  const Array after = product(pair, down);
  auto node = [](const Array& a) { return a.desc().node; };
  const std::vector<std::shared_ptr<mx::detail::Node>> tape{node(ahead), node(between), node(input), node(pair),
                                                            node(after)};
  struct Named {
    std::size_t before;                        // the tape entry about to run
    std::vector<const QuantizedWeights*> weights;  // the matrices named, in span order
    std::size_t items;                         // the named loop's length
  };
  const Named cases[] = {{0, {&gate, &up}, static_cast<std::size_t>(i)},
                         {3, {&down}, static_cast<std::size_t>(h)}};
  for (int again = 0; again < 2; ++again) {
    for (const Named& c : cases) {
      SCOPED_TRACE(std::to_string(c.before) + (again ? " again" : ""));
      mx::detail::expectProductsAfter(tape, c.before);
      tasks::NextLoop loop;
      ASSERT_TRUE(mx::kernels::takeExpectedLoop(loop));
      EXPECT_EQ(loop.begin, 0u);
      EXPECT_EQ(loop.end, c.items);
      ASSERT_EQ(loop.spanCount, 3 * c.weights.size());
      for (std::size_t m = 0; m < c.weights.size(); ++m) {
        const QuantizedWeights& w = *c.weights[m];
        const void* bases[] = {w.w.rawData(), w.scales.rawData(), w.biases->rawData()};
        for (std::size_t s = 0; s < 3; ++s) {
          EXPECT_EQ(loop.spans[3 * m + s].base, bases[s]);
          // The pair's matrices cover the same items: row j of both is item j.
          EXPECT_EQ(loop.spans[3 * m + s].first, c.weights.size() == 2 ? 0u : m * c.items);
          EXPECT_EQ(loop.spans[3 * m + s].count, c.items);
        }
      }
    }
  }
}

}  // namespace
