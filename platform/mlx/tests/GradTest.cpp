// Gradients against central finite differences, one table row per differentiated family.
// Families the stand-in computes in float64 are checked in float64 (tolerance 1e-6); the
// fused kernels and the quantized product compute in float32 and are checked there with a
// relative tolerance of 2e-2 (step 1e-2), and against the gradient of their plain-op
// composition to 1e-4.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/mlx/Grad.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/nn/Losses.h"
#include "platform/mlx/nn/ValueAndGrad.h"
#include "platform/mlx/optimizers/Optimizers.h"
#include "platform/testing/ExpectThrow.h"

namespace {

using mx::Array;
using Fn = std::function<Array(const std::vector<Array>&)>;

// Draws are made in float32 and cast afterwards, so one seed gives the same underlying values
// whatever the dtype. The key makes every run repeat the same inputs.
Array random(const mx::Shape& shape, uint64_t seed, mx::Dtype t) {
  return mx::astype(mx::random::normal(shape, mx::float32, std::nullopt, 1.0f, mx::random::key(seed)), t);
}

// One table row: `f` takes one array per entry of `shapes` and returns a single array of any
// shape. The dtype chosen here also picks the step and tolerance in checkCase.
struct Case {
  std::string name;
  std::vector<mx::Shape> shapes;
  Fn f;
  mx::Dtype dtype = mx::float64;
  bool positive = false;  // inputs shifted to |x| + 0.5 (logs, roots, powers)
};

// Reduces the output to the scalar sum(f(in) * w), whose gradient in the inputs is what a vjp with
// cotangent w returns. For outputs (y0, y1) and w = (2, -1) that scalar is 2*y0 - y1. Summing in
// float64 keeps the reduction from adding float32 rounding to the differences.
double weighted(const Fn& f, const std::vector<Array>& in, const Array& w) {
  Array y = f(in);
  return mx::sum(mx::astype(y, mx::float64) * mx::astype(w, mx::float64)).item<double>();
}

// Takes one vjp with a random cotangent, then moves each input element on its own and compares the
// slope of `weighted` with the matching gradient element. The function is evaluated twice per
// input element, so the shapes in the table stay small.
void checkCase(const Case& c) {
  SCOPED_TRACE(c.name);
  const bool f64 = c.dtype == mx::float64;
  // A smaller step cuts the truncation error but magnifies rounding, which is divided by the step.
  // Float32 resolves about 1e-7 near 1, so a step of 1e-6 would leave mostly noise there, hence
  // 1e-2 and the looser tolerance.
  const double step = f64 ? 1e-6 : 1e-2, tol = f64 ? 1e-6 : 2e-2;
  std::vector<Array> in;
  for (std::size_t i = 0; i < c.shapes.size(); ++i) {
    Array x = random(c.shapes[i], 10 + i, c.dtype);
    // Every element ends up at 0.5 or more, so neither step can carry a log, root or divisor to
    // zero or below.
    if (c.positive) x = mx::abs(x) + 0.5;
    mx::eval(x);
    in.push_back(x);
  }
  Array y = c.f(in);
  // The cotangent has to match the output's shape and dtype, so `f` runs once beforehand to learn
  // them. Random weights keep errors in different output elements from cancelling as they could
  // under a plain sum.
  Array w = random(y.shape(), 99, y.dtype());
  auto [outs, grads] = mx::vjp([&](const std::vector<Array>& a) { return std::vector<Array>{c.f(a)}; }, in, {w});
  ASSERT_EQ(grads.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(grads[i].shape(), in[i].shape());
    ASSERT_EQ(grads[i].dtype(), in[i].dtype());
    auto host = in[i].toVector<double>();
    auto got = grads[i].toVector<double>();
    for (std::size_t k = 0; k < host.size(); ++k) {
      // Starts again from the untouched host copy on each call, so shifts never add up, and
      // replaces input i only. The shift is applied in float64 and then rounded to the case's
      // dtype.
      auto at = [&](double delta) {
        auto h = host;
        h[k] += delta;
        std::vector<Array> moved = in;
        moved[i] = mx::astype(Array(h.data(), h.size(), in[i].shape(), mx::float64), c.dtype);
        return weighted(c.f, moved, w);
      };
      // Central difference: for x*x at 3 with step 0.01 it gives (9.0601 - 8.9401) / 0.02 = 6, the
      // exact slope.
      double numeric = (at(step) - at(-step)) / (2 * step);
      // The bound is absolute near zero and relative for large slopes: a float32 slope of 100 may
      // be off by 0.02 * 101 = 2.02.
      EXPECT_NEAR(got[k], numeric, tol * (1 + std::abs(numeric))) << "input " << i << " element " << k;
    }
  }
}

TEST(GradTest, PrimitiveFamiliesMatchFiniteDifferences) {
  const std::vector<Case> cases = {
      // Element-wise, with broadcasting between the operands.
      {"add", {{2, 3}, {3}}, [](auto& a) { return a[0] + a[1]; }},
      {"subtract", {{2, 1}, {1, 3}}, [](auto& a) { return a[0] - a[1]; }},
      {"multiply", {{2, 3}, {2, 3}}, [](auto& a) { return a[0] * a[1]; }},
      {"divide", {{2, 3}, {3}}, [](auto& a) { return a[0] / a[1]; }, mx::float64, true},
      {"power", {{4}, {4}}, [](auto& a) { return mx::power(a[0], a[1]); }, mx::float64, true},
      {"maximum/minimum", {{5}, {5}}, [](auto& a) { return mx::maximum(a[0], a[1]) * 2.0 + mx::minimum(a[0], a[1]); }},
      {"logaddexp", {{2, 2}, {2, 2}}, [](auto& a) { return mx::logaddexp(a[0], a[1]); }},
      {"arctan2", {{3}, {3}}, [](auto& a) { return mx::arctan2(a[0], a[1]); }},
      {"where", {{2, 3}, {2, 3}}, [](auto& a) { return mx::where(mx::greater(a[0], a[1]), a[0] * 3.0, a[1]); }},
      {"exp/log/sqrt/rsqrt", {{6}}, [](auto& a) { return mx::exp(a[0]) + mx::log(a[0]) + mx::sqrt(a[0]) + mx::rsqrt(a[0]); }, mx::float64, true},
      {"reciprocal/log1p/log2/log10", {{4}}, [](auto& a) { return mx::reciprocal(a[0]) + mx::log1p(a[0]) + mx::log2(a[0]) + mx::log10(a[0]); }, mx::float64, true},
      {"trigonometric", {{5}}, [](auto& a) { return mx::sin(a[0]) * mx::cos(a[0]) + mx::tanh(a[0]) + mx::arctan(a[0]) + mx::tan(a[0] * 0.3); }},
      {"sigmoid/silu/erf/expm1", {{5}}, [](auto& a) { return mx::nn::silu(a[0]) + mx::sigmoid(a[0]) + mx::erf(a[0]) + mx::expm1(a[0]); }},
      {"abs/square/negative", {{5}}, [](auto& a) { return mx::abs(a[0]) + mx::square(a[0]) - a[0]; }},
      {"comparison and rounding are flat", {{4}}, [](auto& a) { return mx::astype(mx::greater(a[0], 0.0), mx::float64) + mx::floor(a[0]) + a[0]; }},
      {"astype float32 to float64", {{3}}, [](auto& a) { return mx::astype(a[0], mx::float64) * mx::astype(a[0], mx::float64); }, mx::float32},
      // Reductions.
      {"sum/mean", {{2, 3, 4}}, [](auto& a) { return mx::sum(a[0], {0, 2}) + mx::take(mx::mean(a[0], 2, false), 0, 0); }},
      {"sum keepdims", {{2, 3}}, [](auto& a) { return mx::sum(a[0], 1, true) * a[0]; }},
      {"max/min", {{3, 4}}, [](auto& a) { return mx::max(a[0], 1) + mx::take(mx::min(a[0], 0, false), 1, 0); }},
      {"logsumexp", {{3, 5}}, [](auto& a) { return mx::logsumexp(a[0], -1); }},
      {"logsumexp over axis 0", {{3, 2}}, [](auto& a) { return mx::logsumexp(a[0], 0, true); }},
      {"softmax", {{2, 5}}, [](auto& a) { return mx::softmax(a[0], -1); }},
      {"softmax over axis 0", {{3, 2}}, [](auto& a) { return mx::softmax(a[0], 0); }},
      // Matrix products.
      {"matmul", {{3, 4}, {4, 2}}, [](auto& a) { return mx::matmul(a[0], a[1]); }},
      {"batched matmul with broadcast", {{2, 3, 4}, {4, 5}}, [](auto& a) { return mx::matmul(a[0], a[1]); }},
      {"matmul of vectors", {{4}, {4, 3}}, [](auto& a) { return mx::matmul(a[0], a[1]); }},
      {"addmm", {{2}, {3, 4}, {4, 2}}, [](auto& a) { return mx::addmm(a[0], a[1], a[2], 0.5f, 2.0f); }},
      // Gather.
      {"take rows (repeated index)", {{5, 3}}, [](auto& a) { return mx::take(a[0], Array({0, 3, 3, -1}, {2, 2}), 0); }},
      {"take along axis 1", {{2, 4}}, [](auto& a) { return mx::take(a[0], Array({2, 0}), 1); }},
      {"takeAlongAxis", {{3, 4}}, [](auto& a) { return mx::takeAlongAxis(a[0], Array({1, 1, 3, 0, 2, 2}, {3, 2}), 1); }},
      // Shapes and views.
      {"reshape/transpose", {{2, 3, 4}}, [](auto& a) { return mx::reshape(mx::transpose(a[0], {2, 0, 1}), {4, 6}) * Array(std::vector<double>(24, 0.5), {4, 6}); }},
      {"broadcastTo", {{3, 1}}, [](auto& a) { return mx::broadcastTo(a[0], {2, 3, 4}); }},
      {"slice with steps", {{6, 5}}, [](auto& a) { return mx::slice(a[0], {1, 0}, {6, 5}, {2, 2}); }},
      {"negative-step slice", {{5}}, [](auto& a) { return mx::slice(a[0], {4}, {-6}, {-2}); }},
      {"concatenate", {{2, 3}, {2, 1}}, [](auto& a) { return mx::concatenate({a[0], a[1], a[0]}, 1); }},
      {"split", {{4, 2}}, [](auto& a) { auto p = mx::split(a[0], 2, 0); return p[0] * p[1]; }},
      {"pad", {{2, 2}, {1}}, [](auto& a) { return mx::pad(a[0], {0, 1}, {1, 0}, {2, 1}, mx::reshape(a[1], {})); }},
      {"sliceUpdate", {{4, 3}, {2, 3}}, [](auto& a) { return mx::sliceUpdate(a[0], a[1], {1, 0}, {3, 3}); }},
      {"sliceDynamic", {{5, 2}}, [](auto& a) { return mx::sliceDynamic(a[0], Array({2}), {0}, {2, 2}); }},
      {"sliceUpdateDynamic", {{5, 2}, {2, 2}}, [](auto& a) { return mx::sliceUpdateDynamic(a[0], a[1], Array({1}), {0}); }},
      {"expandDims/squeeze/moveaxis", {{2, 3}}, [](auto& a) { return mx::moveaxis(mx::squeeze(mx::expandDims(a[0], 0)), 0, 1); }},
      // Fused kernels and the quantized product (float32).
      {"rmsNorm", {{2, 3, 8}, {8}}, [](auto& a) { return mx::fast::rmsNorm(a[0], a[1], 1e-5f); }, mx::float32},
      {"layerNorm", {{3, 6}, {6}, {6}}, [](auto& a) { return mx::fast::layerNorm(a[0], a[1], a[2], 1e-5f); }, mx::float32},
      {"rope", {{1, 2, 3, 8}}, [](auto& a) { return mx::fast::rope(a[0], 8, false, 10000.0f, 1.0f, 2); }, mx::float32},
      {"rope traditional, partial", {{1, 1, 3, 6}}, [](auto& a) { return mx::fast::rope(a[0], 4, true, 100.0f, 0.5f, 0); }, mx::float32},
      {"attention causal, grouped heads", {{1, 4, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}}, [](auto& a) { return mx::fast::scaledDotProductAttention(a[0], a[1], a[2], 0.5f, "causal"); }, mx::float32},
      {"attention with additive mask", {{1, 2, 2, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {2, 3}}, [](auto& a) { return mx::fast::scaledDotProductAttention(a[0], a[1], a[2], 0.5f, "array", a[3]); }, mx::float32},
      {"quantizedMatmul input", {{2, 64}}, [](auto& a) {
         // The matrix is rebuilt on each call from a fixed seed, so every evaluation sees the same
         // weights, and only the input a[0] is differentiated.
         auto q = mx::quantize(random({3, 64}, 5, mx::float32), 64, 4);
         return mx::quantizedMatmul(a[0], q[0], q[1], q[2], true, 64, 4); }, mx::float32},
      {"cross-entropy", {{2, 3, 5}}, [](auto& a) { return mx::nn::losses::crossEntropy(a[0], Array({1, 4, 0, 2, 2, 3}, {2, 3})); }},
      {"cross-entropy, probabilities and smoothing", {{2, 4}, {2, 4}}, [](auto& a) { return mx::nn::losses::crossEntropy(a[0], mx::softmax(a[1], -1), std::nullopt, -1, 0.1f, "sum"); }},
  };
  // A failed ASSERT inside checkCase returns from that call only, so the remaining rows still run.
  for (const auto& c : cases) checkCase(c);
}

TEST(GradTest, FusedKernelsMatchTheirCompositionsGradient) {
  Array x = random({2, 2, 5, 8}, 1, mx::float32), w = random({8}, 2, mx::float32);
  // Keys and values have one head against the two of x, so the attention check below also covers
  // sums of cotangents over query heads that share a key/value head.
  Array k = random({2, 1, 5, 8}, 3, mx::float32), v = random({2, 1, 5, 8}, 4, mx::float32);
  struct Pair {
    const char* name;
    Fn fused, plain;
  };
  // Both arguments must matter in each row, since gradients are taken for 0 and 1. layerNorm
  // derives its bias from a[1], so that gradient adds a weight path and a bias path, and rope
  // multiplies its result by a[1] because it has no weight of its own.
  const Pair pairs[] = {
      {"rmsNorm", [](auto& a) { return mx::fast::rmsNorm(a[0], a[1], 1e-6f); },
       [](auto& a) { return mx::fast::reference::rmsNorm(a[0], a[1], 1e-6f); }},
      {"layerNorm", [](auto& a) { return mx::fast::layerNorm(a[0], a[1], a[1] * 0.5f, 1e-5f); },
       [](auto& a) { return mx::fast::reference::layerNorm(a[0], a[1], a[1] * 0.5f, 1e-5f); }},
      {"rope", [](auto& a) { return mx::fast::rope(a[0], 8, false, 1e4f, 1.0f, 3) * a[1]; },
       [](auto& a) { return mx::fast::reference::rope(a[0], 8, false, 1e4f, 1.0f, Array(3)) * a[1]; }},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    // grad needs a scalar first output, hence the sum. The inner lambda holds `fn` by value
    // because it is returned and outlives the reference parameter.
    auto f = [](const Fn& fn) { return [fn](const std::vector<Array>& a) { return std::vector<Array>{mx::sum(fn(a))}; }; };
    auto g1 = mx::grad(f(p.fused), {0, 1})({x, w});
    auto g2 = mx::grad(f(p.plain), {0, 1})({x, w});
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(mx::allclose(g1[i], g2[i], 1e-4, 1e-4));
  }
  // Squaring before the sum sends the cotangent 2*o into the attention, which differs per element,
  // instead of a constant one.
  auto attention = [&](bool fused) {
    return mx::grad([fused](const std::vector<Array>& a) {
      auto o = fused ? mx::fast::scaledDotProductAttention(a[0], a[1], a[2], 0.3f, "causal")
                     : mx::fast::reference::scaledDotProductAttention(a[0], a[1], a[2], 0.3f, "causal");
      return std::vector<Array>{mx::sum(mx::square(o))};
    }, {0, 1, 2})({x, k, v});
  };
  auto a1 = attention(true), a2 = attention(false);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mx::allclose(a1[i], a2[i], 1e-4, 1e-4));
}

TEST(GradTest, CastsAndStopGradientPassCotangentsAsMlxDoes) {
  // Through 16-bit casts the cotangent comes back in the primal's dtype, unchanged in value.
  Array x({0.5f, -1.25f, 2.0f});
  // Two cast paths lead from `a` to the sum, one scaled by 3 and one by 1, so the cotangents add
  // to 3 + 1 = 4 for each element.
  auto g = mx::grad([](const Array& a) {
    return mx::sum(mx::astype(mx::astype(a, mx::bfloat16), mx::float32) * 3.0f +
                   mx::astype(mx::astype(a, mx::float16), mx::float32));
  })(x);
  EXPECT_EQ(g.dtype(), mx::float32);
  EXPECT_EQ(g.toVector<float>(), (std::vector<float>{4.0f, 4.0f, 4.0f}));
  // Here the primal itself is bfloat16 while the arithmetic runs in float32, so the gradient must
  // be cast back on its way out.
  auto gh = mx::grad([](const Array& a) { return mx::sum(mx::astype(a, mx::float32) * 2.0f); })(
      mx::astype(x, mx::bfloat16));
  EXPECT_EQ(gh.dtype(), mx::bfloat16);
  EXPECT_EQ(gh.toVector<float>(), (std::vector<float>{2.0f, 2.0f, 2.0f}));
  // x * stopGradient(x) differentiates as if the second factor were a constant.
  auto gs = mx::grad([](const Array& a) { return mx::sum(a * mx::stopGradient(a)); })(x);
  // The element -1.25 gets gradient -1.25; without the stop it would be 2 * -1.25 = -2.5.
  EXPECT_EQ(gs.toVector<float>(), x.toVector<float>());
}

TEST(GradTest, BackwardGraphKeepsNothingOnceEvaluated) {
  // A chain of 1 MiB intermediates: after the gradient is evaluated and the handles go, every
  // buffer of the forward and backward pass is released.
  Array x = random({512, 512}, 3, mx::float32);
  // Evaluating x first puts its own buffer into the `before` reading. Otherwise that buffer would
  // appear later and the final equality would fail.
  mx::eval(x);
  const std::size_t before = mx::getActiveMemory();
  {
    auto g = mx::grad([](const Array& a) {
      Array h = a;
      // The derivative of sin needs the value of h at each step, so the backward pass has a reason
      // to hold on to the forward intermediates.
      for (int i = 0; i < 8; ++i) h = mx::sin(h) * 1.5f;
      return mx::sum(h);
    })(x);
    mx::eval(g);
    // While `g` is alive, its 512 * 512 * 4 byte result still counts. It goes at the closing
    // brace, before the last reading.
    EXPECT_GT(mx::getActiveMemory(), before);
  }
  EXPECT_EQ(mx::getActiveMemory(), before);
}

TEST(GradTest, ValueAndGradReturnsValuesAndChecksArguments) {
  // Only argument 1 is differentiated, and only through the first output; the second output is
  // handed back as a plain value.
  auto vg = mx::valueAndGrad([](const std::vector<Array>& a) {
    return std::vector<Array>{mx::sum(a[0] * a[1]), a[0] + 1.0f};
  }, {1});
  Array x({1.0f, 2.0f}), y({3.0f, 5.0f});
  auto [values, grads] = vg({x, y});
  ASSERT_EQ(values.size(), 2u);
  // 1*3 + 2*5 = 13, and the gradient in y is x, (1, 2).
  EXPECT_FLOAT_EQ(values[0].item<float>(), 13.0f);
  EXPECT_EQ(values[1].toVector<float>(), (std::vector<float>{2.0f, 3.0f}));
  ASSERT_EQ(grads.size(), 1u);
  EXPECT_EQ(grads[0].toVector<float>(), (std::vector<float>{1.0f, 2.0f}));
  // An argument the output does not depend on gets zeros.
  auto unused = mx::grad([](const std::vector<Array>& a) { return std::vector<Array>{mx::sum(a[0])}; }, {1})({x, y});
  EXPECT_EQ(unused[0].toVector<float>(), (std::vector<float>{0.0f, 0.0f}));
  // The lambda both builds and calls the function, so the check holds whichever of the two throws.
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { vg = mx::valueAndGrad([](const std::vector<Array>& a) { return std::vector<Array>{a[0]}; }); vg({x}); },
      "[value_and_grad] The function must return a scalar as its first output, got shape (2).");
  // The gradient is never evaluated here, so the error has to come while the backward graph is
  // being built.
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { mx::grad([](const std::vector<Array>& a) { return std::vector<Array>{mx::sum(mx::sort(a[0]))}; })({x}); },
      "The gradient of Sort is not implemented on this backend.");
}

// A tiny two-layer model with a frozen layer and a trainable one.
class TwoLayer : public mx::nn::Module {
 public:
  // The member initializers below run before this body, so both layers exist when they are
  // registered. The names given to `child` become the prefixes of parameter paths such as
  // "second.weight".
  TwoLayer() {
    child("first", first);
    child("second", second);
    first->freeze();
  }
  Array operator()(const Array& x) const { return (*second)(mx::nn::silu((*first)(x))); }
  std::shared_ptr<mx::nn::Linear> first = std::make_shared<mx::nn::Linear>(4, 6);
  std::shared_ptr<mx::nn::Linear> second = std::make_shared<mx::nn::Linear>(6, 3);
};

TEST(GradTest, ModuleGradientsCoverExactlyTheTrainableParameters) {
  TwoLayer model;
  mx::eval(model.parameters()[0].second);
  Array x = random({5, 4}, 7, mx::float32);
  Array targets({0, 2, 1, 1, 0}, {5});
  // The loss takes data and targets as arguments but reads the weights through `model`, so
  // whatever arrays the module holds at the time of the call are the ones used.
  auto loss = [&](const std::vector<Array>& a) {
    return std::vector<Array>{mx::mean(mx::nn::losses::crossEntropy(model(a[0]), a[1]))};
  };
  auto vg = mx::nn::valueAndGrad(model, loss);
  auto [values, grads] = vg({x, targets});
  ASSERT_EQ(grads.size(), 2u);
  EXPECT_EQ(grads[0].first, "second.weight");
  EXPECT_EQ(grads[1].first, "second.bias");
  // Parameters are the originals again after the call.
  EXPECT_EQ(model.parameters()[2].second.descPtr(), model.second->weight.descPtr());
  // Against finite differences of the loss in the weight.
  auto w = model.second->weight.toVector<float>();
  auto g = grads[0].second.toVector<float>();
  // The weight has 3 * 6 = 18 elements; a stride of 5 tests 0, 5, 10 and 15, which touches all
  // three rows.
  for (std::size_t k = 0; k < w.size(); k += 5) {
    auto at = [&](float d) {
      auto h = w;
      h[k] += d;
      // Replaces the module's weight for this evaluation. `w` and `g` were copied out beforehand,
      // so each shift starts from the original values.
      model.second->weight = Array(h, {3, 6});
      return loss({x, targets})[0].item<float>();
    };
    float numeric = (at(1e-2f) - at(-1e-2f)) / 2e-2f;
    EXPECT_NEAR(g[k], numeric, 2e-2f * (1 + std::abs(numeric)));
  }
}

TEST(GradTest, AdamAndAdamWFollowTheirUpdateRules) {
  // One parameter, two steps, by hand: m, v and w after each step.
  auto run = [](mx::optimizers::Optimizer& opt, float decay) {
    TwoLayer model;
    // With every weight and every gradient element equal, all entries follow the same scalar
    // recurrence, and w, m and v can be tracked as single numbers.
    model.second->weight = mx::full({3, 6}, 1.0f);
    const auto bias = model.second->bias->toVector<float>();
    double w = 1.0, m = 0, v = 0;
    const double lr = 0.1, b1 = 0.9, b2 = 0.999, eps = 1e-8;
    for (int step = 1; step <= 2; ++step) {
      double g = step == 1 ? 0.5 : -2.0;
      opt.update(model, {{"second.weight", mx::full({3, 6}, static_cast<float>(g))}});
      mx::eval(opt.state());
      // Decay shrinks the weight before the gradient step and never enters m or v. With decay 0
      // the factor is 1, which is plain Adam.
      w *= 1 - lr * decay;
      m = b1 * m + (1 - b1) * g;
      v = b2 * v + (1 - b2) * g * g;
      // The moments are used without bias correction. In Adam's first step m = 0.05 and v =
      // 0.00025, so w falls by 0.1 * 0.05 / 0.01581 = 0.3162 to 0.6838; with correction it would
      // fall by 0.1. The second step has m = -0.155 and v = 0.00424975 and brings w to about
      // 0.9215.
      w -= lr * m / (std::sqrt(v) + eps);
      EXPECT_NEAR(model.second->weight.toVector<float>()[7], w, 1e-5);
    }
    EXPECT_EQ(opt.step().item<uint64_t>(), 2u);
    // Only the named leaf changed.
    EXPECT_EQ(model.second->bias->toVector<float>(), bias);
  };
  mx::optimizers::Adam adam(0.1f);
  run(adam, 0.0f);
  // The betas, epsilon and decay must agree with the constants in `run` and the decay passed to
  // it, as the expected values are computed from those.
  mx::optimizers::AdamW adamw(0.1f, {0.9f, 0.999f}, 1e-8f, 0.01f);
  run(adamw, 0.01f);
  mx::optimizers::Adam adam2(0.1f);
  TwoLayer model;
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { adam2.update(model, {{"third.weight", mx::zeros({1})}}); },
      "[Module::update] Unhandled key \"third.weight\": no parameter of the module has this path.");
}

TEST(GradTest, CrossEntropyValuesAndErrors) {
  Array logits({1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f}, {2, 3});
  // No reduction is asked for, so one loss per row comes back. Row 0 has logit 3 at its target,
  // giving log(e + e^2 + e^3) - 3, about 0.4076; row 1 has equal logits, so any target gives log
  // 3, about 1.0986.
  auto loss = mx::nn::losses::crossEntropy(logits, Array({2, 0}, {2})).toVector<float>();
  EXPECT_NEAR(loss[0], std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0)) - 3.0, 1e-5);
  EXPECT_NEAR(loss[1], std::log(3.0), 1e-5);
  // Three targets for two rows must be refused rather than broadcast or cut short.
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { mx::nn::losses::crossEntropy(logits, Array({1, 2, 0}, {3})); },
      "[cross_entropy] Targets shape (3) does not match logits shape (2,3).");
}

}  // namespace
