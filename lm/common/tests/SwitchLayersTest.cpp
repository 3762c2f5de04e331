/*
 * Checks the mixture-of-experts layers against plain loops that multiply each token by its chosen
 * expert's weights, then the Gemma norm, the residual clipping and the parameter count. The loops
 * recompute what the layers do in batched form, for float and for quantized weights, and results
 * are compared within a small tolerance because the order of the sums may differ. Random inputs
 * come from fixed keys, so each run sees the same numbers.
 */
#include <gtest/gtest.h>

#include "lm/common/Gemma.h"
#include "lm/common/GemmaNorm.h"
#include "lm/common/SwitchLayers.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {
namespace {

// The same seed gives the same values, so arrays that should differ need different seeds.
mx::Array randn(const mx::Shape& shape, std::uint64_t seed) {
  return mx::random::normal(shape, mx::float32, std::nullopt, std::nullopt, mx::random::key(seed));
}

// Expert e applied to token t: x[t] @ w[e].T (+ bias[e]), looped in the test.
mx::Array naiveExperts(const mx::Array& x, const mx::Array& indices, const mx::Array& w) {
  // Here x is {b, t, in}, indices is {b, t, k} and w is {experts, out, in}.
  const int b = x.shape(0), t = x.shape(1), k = indices.shape(-1);
  std::vector<mx::Array> rows;
  auto idx = indices.astype(mx::int32).toVector<std::int32_t>();
  for (int i = 0; i < b * t; ++i) {
    auto token = mx::reshape(mx::take(mx::reshape(x, {b * t, -1}), i, 0), {1, -1});
    for (int j = 0; j < k; ++j) {
      // The flat index runs over tokens first and slots second: with k = 2, slot 0 of token 1 is
      // at 2.
      auto expert = mx::take(w, idx[static_cast<std::size_t>(i * k + j)], 0);
      rows.push_back(mx::matmul(token, mx::transpose(expert)));
    }
  }
  return mx::reshape(mx::concatenate(rows, 0), {b, t, k, -1});
}

TEST(SwitchLayersTest, GatherSortAndUnsort) {
  auto x = mx::reshape(mx::arange(0, 4, 1, mx::float32), {2, 1, 2});  // two tokens, features of 2
  auto indices = mx::Array({3, 0, 1, 2}, {2, 2}).astype(mx::uint32);
  // Two tokens with two experts each make four pairs, so each token's row appears twice in sx.
  auto [sx, si, inverse] = gatherSort(mx::expandDims(x, -2), indices);
  EXPECT_EQ(si.astype(mx::int32).toVector<std::int32_t>(), (std::vector<std::int32_t>{0, 1, 2, 3}));
  // Entry p tells where pair p went in the sorted order: pair 0 asked for expert 3 and now sits at
  // position 3. The indices are a permutation of 0 to 3, which is why the inverse equals them.
  EXPECT_EQ(inverse.astype(mx::int32).toVector<std::int32_t>(), (std::vector<std::int32_t>{3, 0, 1, 2}));
  EXPECT_EQ(sx.shape(0), 4);
  auto restored = scatterUnsort(sx, inverse);
  EXPECT_EQ(restored.shape(0), 4);
  // The shape splits only the first axis, 4 into 2 by 2; the trailing {1, 2} of each row stays.
  auto shaped = scatterUnsort(sx, inverse, mx::Shape{2, 2});
  EXPECT_EQ(shaped.shape(), (mx::Shape{2, 2, 1, 2}));
}

TEST(SwitchLayersTest, SortedAndUnsortedPathsAgreeWithNaiveExperts) {
  const int in = 32, hidden = 16, experts = 8, k = 2;
  SwitchGLU glu(in, hidden, experts, mx::nn::silu);
  for (int tokens : {31, 32}) {  // 62 pairs (direct) and 64 pairs (grouped by expert)
    SCOPED_TRACE(tokens);
    auto x = randn({1, tokens, in}, static_cast<std::uint64_t>(tokens));
    auto indices = mx::random::randint(0, experts, {1, tokens, k}, mx::int32, mx::random::key(5));
    auto y = glu(x, indices);
    EXPECT_EQ(y.shape(), (mx::Shape{1, tokens, k, in}));
    auto gate = naiveExperts(x, indices, glu.gateProj->weight);
    auto up = naiveExperts(x, indices, glu.upProj->weight);
    auto h = mx::multiply(mx::nn::silu(gate), up);  // [1, T, k, hidden]
    // down_proj per (token, expert) pair.
    auto idx = indices.toVector<std::int32_t>();
    // naiveExperts does not fit here: it gives the same row to all k slots of a token, while after
    // the gate each slot has a row of its own.
    std::vector<mx::Array> rows;
    auto flat = mx::reshape(h, {tokens * k, hidden});
    for (int p = 0; p < tokens * k; ++p) {
      auto row = mx::reshape(mx::take(flat, p, 0), {1, hidden});
      rows.push_back(mx::matmul(row, mx::transpose(mx::take(glu.downProj->weight, idx[static_cast<std::size_t>(p)], 0))));
    }
    auto expected = mx::reshape(mx::concatenate(rows, 0), {1, tokens, k, in});
    EXPECT_TRUE(mx::allclose(y, expected, 1e-4, 1e-4));
  }
}

// 4-bit banks with runs of one expert above the few-row kernels' limit (about 40 rows each):
// the gate and up products run as one pass, and the result is the per-pair one.
TEST(SwitchLayersTest, QuantizedBanksOnSortedRunsAgreeWithNaiveExperts) {
  const int in = 64, hidden = 32, experts = 8, k = 2, tokens = 160;
  // No activation is passed, and the expected value below is built with silu, so an empty one has
  // to act as silu.
  SwitchGLU glu(in, hidden, experts, SwitchGLU::Activation{});
  // The group size must divide the last axis of each bank. That axis is 64 for gate and up but 32
  // for down, which rules out groups of 64.
  glu.gateProj = glu.gateProj->toQuantized(32, 4);
  glu.upProj = glu.upProj->toQuantized(32, 4);
  glu.downProj = glu.downProj->toQuantized(32, 4);
  auto dequantized = [](const std::shared_ptr<SwitchLinear>& bank) {
    // The cast is unchecked, so the bank must already have been replaced by its quantized form.
    // Group size and bits below must match the toQuantized calls.
    auto& q = static_cast<const QuantizedSwitchLinear&>(*bank);
    return mx::dequantize(q.weight, q.scales, q.biases, 32, 4);
  };
  auto x = randn({1, tokens, in}, 11);
  auto indices = mx::random::randint(0, experts, {1, tokens, k}, mx::int32, mx::random::key(12));
  auto y = glu(x, indices);
  // The reference uses the dequantized weights, so the rounding from quantization is on both sides
  // and does not count as a difference.
  auto h = mx::multiply(mx::nn::silu(naiveExperts(x, indices, dequantized(glu.gateProj))),
                        naiveExperts(x, indices, dequantized(glu.upProj)));
  auto idx = indices.toVector<std::int32_t>();
  auto down = dequantized(glu.downProj);
  auto flat = mx::reshape(h, {tokens * k, hidden});
  std::vector<mx::Array> rows;
  for (int p = 0; p < tokens * k; ++p) {
    auto row = mx::reshape(mx::take(flat, p, 0), {1, hidden});
    rows.push_back(mx::matmul(row, mx::transpose(mx::take(down, idx[static_cast<std::size_t>(p)], 0))));
  }
  auto expected = mx::reshape(mx::concatenate(rows, 0), {1, tokens, k, in});
  EXPECT_TRUE(mx::allclose(y, expected, 1e-4, 1e-4));
}

TEST(SwitchLayersTest, QuantizedFormsAndParameters) {
  SwitchLinear plain(64, 8, 4, false);
  auto names = plain.parameters();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].first, "weight");
  SwitchLinear biased(64, 8, 4, true);
  // The absolute values are summed so that entries of opposite sign cannot cancel out.
  EXPECT_EQ(mx::sum(mx::abs(*biased.bias)).item<float>(), 0.0f);

  auto affine = std::dynamic_pointer_cast<QuantizedSwitchLinear>(biased.toQuantized(64, 4));
  ASSERT_TRUE(affine);
  EXPECT_EQ(affine->mode, mx::QuantizationMode::affine);
  EXPECT_TRUE(affine->biases);
  EXPECT_TRUE(affine->trainableParameters().empty());
  auto fp = std::dynamic_pointer_cast<QuantizedSwitchLinear>(biased.toQuantized(32, 4, mx::QuantizationMode::mxfp4));
  ASSERT_TRUE(fp);
  // These biases are the offsets of the affine quantization, not the layer's own bias; mxfp4 has
  // scales alone.
  EXPECT_FALSE(fp->biases);

  auto x = randn({1, 3, 1, 1, 64}, 4);
  auto indices = mx::Array({0, 3, 2}, {1, 3, 1}).astype(mx::int32);
  // The random bias makes a lost or wrongly indexed bias visible, which the zero bias of a new
  // layer would hide.
  auto withBias = std::make_shared<SwitchLinear>(64, 8, 4, plain.weight, randn({4, 8}, 6));
  auto q = std::dynamic_pointer_cast<QuantizedSwitchLinear>(withBias->toQuantized(64, 8));
  auto dequantizedWeight = mx::dequantize(q->weight, q->scales, q->biases, 64, 8);
  SwitchLinear reference(64, 8, 4, dequantizedWeight, withBias->bias);
  EXPECT_TRUE(mx::allclose((*q)(x, indices), reference(x, indices), 1e-4, 1e-4));
}

TEST(GemmaTest, NormScalesByOnePlusWeightAndResidualClips) {
  Gemma::RMSNorm norm(4, 1e-6f);
  auto x = mx::Array({1.0f, -1.0f, 1.0f, -1.0f}, {1, 4});
  // The input has a root mean square of 1, so normalising leaves it as it is. The factor 2 is one
  // plus the initial weight of 1; with zero weights the factor is 1.
  EXPECT_TRUE(mx::allclose(norm(x), mx::multiply(x, 2.0f), 1e-4, 1e-4));
  norm.weight = mx::zeros({4});
  EXPECT_TRUE(mx::allclose(norm(x), x, 1e-4, 1e-4));

  // The sum is about 70000, above the largest float16 value of 65504, so plain addition would give
  // infinity.
  auto big = mx::full({2}, 35000.0f).astype(mx::float16);
  auto clipped = Gemma::clipResidual(big, big);
  EXPECT_EQ(clipped.dtype(), mx::float16);
  EXPECT_EQ(clipped.astype(mx::float32).toVector<float>(), (std::vector<float>{65504.0f, 65504.0f}));
  // A float32 second operand does not widen the result, while two float32 operands below keep the
  // full sum.
  auto mixed = Gemma::clipResidual(big, mx::full({2}, 35000.0f));
  EXPECT_EQ(mixed.dtype(), mx::float16);
  auto wide = Gemma::clipResidual(mx::full({1}, 35000.0f), mx::full({1}, 35000.0f));
  EXPECT_EQ(wide.item<float>(), 70000.0f);
}

TEST(GemmaTest, ParameterCountsQuantizedLayersByTheWeightsTheyStandFor) {
  auto linear = std::make_shared<mx::nn::Linear>(256, 128, true);
  EXPECT_EQ(numParameters(*linear), 256 * 128 + 128);
  auto quantized = linear->toQuantized(64, 4, mx::QuantizationMode::affine);
  // With 4 bits, each row of 256 weights is stored in 32 words of 32 bits. The count must be 32768
  // and not the 4096 stored words, and it leaves out the 128 bias values counted above.
  EXPECT_EQ(numParameters(*quantized), 256 * 128);
  auto quantized8 = linear->toQuantized(64, 8, mx::QuantizationMode::affine);
  EXPECT_EQ(numParameters(*quantized8), 256 * 128);
  Gemma::RMSNorm norm(16, 1e-6f);
  EXPECT_EQ(numParameters(norm), 16);
}

}  // namespace
}  // namespace lm
