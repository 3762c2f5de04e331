#include <gtest/gtest.h>

#include "lm/common/MultiLinear.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Random.h"

namespace lm {
namespace {

mx::Array randn(const mx::Shape& shape, std::uint64_t seed) {
  return mx::random::normal(shape, mx::float32, std::nullopt, std::nullopt, mx::random::key(seed));
}

// Head h of the result is x[:, h] @ w[h].T, looped over the heads in the test.
mx::Array headByHead(const mx::Array& x, const mx::Array& w) {
  std::vector<mx::Array> heads;
  for (int h = 0; h < w.shape(0); ++h) {
    heads.push_back(mx::matmul(mx::take(x, h, 1), mx::transpose(mx::take(w, h, 0))));
  }
  return mx::stack(heads, 1);
}

TEST(MultiLinearTest, EachHeadUsesItsOwnMatrixAndTheQuantizedFormItsDequantizedOne) {
  const auto x = randn({2, 3, 5, 64}, 1);  // [B, H, L, in]
  MultiLinear layer(64, 8, 3);
  EXPECT_EQ(layer.weight.shape(), (mx::Shape{3, 8, 64}));
  layer.weight = randn({3, 8, 64}, 2);
  auto y = layer(x);
  EXPECT_EQ(y.shape(), (mx::Shape{2, 3, 5, 8}));
  EXPECT_TRUE(mx::allclose(y, headByHead(x, layer.weight), 1e-5, 1e-5));

  ASSERT_TRUE(layer.hasQuantizedForm());
  auto quantized = std::dynamic_pointer_cast<QuantizedMultiLinear>(layer.toQuantized(32, 4, mx::QuantizationMode::affine));
  ASSERT_NE(quantized, nullptr);
  EXPECT_FALSE(quantized->hasQuantizedForm());
  EXPECT_EQ(quantized->weight.dtype(), mx::uint32);
  ASSERT_TRUE(quantized->biases.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : quantized->parameters()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"weight", "scales", "biases"}));
  EXPECT_TRUE(quantized->trainableParameters().empty());
  const auto dequantized = mx::dequantize(quantized->weight, quantized->scales, quantized->biases, 32, 4);
  EXPECT_TRUE(mx::allclose((*quantized)(x), headByHead(x, dequantized), 1e-4, 1e-4));
  // One batch row (a decode step's shape) gives that row of the batched result.
  const auto first = mx::slice(x, {0, 0, 0, 0}, {1, 3, 5, 64});
  EXPECT_EQ((*quantized)(first).toVector<float>(), mx::slice((*quantized)(x), {0, 0, 0, 0}, {1, 3, 5, 8}).toVector<float>());
  // Four bits stay close to the float heads.
  EXPECT_LT(mx::max(mx::abs((*quantized)(x) - y)).item<float>(), 0.25f * mx::max(mx::abs(y)).item<float>());
}

}  // namespace
}  // namespace lm
