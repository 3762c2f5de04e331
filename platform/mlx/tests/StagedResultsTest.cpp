// Quantized products with 16-bit results sum in float32 into a block from the allocator's
// cache and round each result once, alone or with the other products of one x evaluated
// together: either way gives the float32 product rounded, element for element, for short rows
// and long ones (an output layer's logits).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/mlx/MLX.h"

namespace {

using mx::Array;

struct Case {
  int rows;     // of x
  int outputs;  // rows of the weight
};

// Bits of a bfloat16 array as 16-bit words.
std::vector<std::uint16_t> words(const Array& a) {
  return mx::view(a, mx::uint16).toVector<std::uint16_t>();
}

TEST(StagedResultsTest, SixteenBitResultsAreTheFloatProductRounded) {
  const Case cases[] = {{1, 1000}, {1, 65536}, {1, 65537}, {1, 70001}, {3, 40000}, {3, 16385 * 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.outputs);
    const auto seed = static_cast<std::uint64_t>(c.outputs) * 2;
    auto w = mx::random::normal({c.outputs, 64}, mx::float32, std::nullopt, std::nullopt, mx::random::key(seed));
    auto q = mx::quantize(mx::astype(w, mx::bfloat16), 64, 4);
    auto x16 = mx::astype(mx::random::normal({c.rows, 64}, mx::float32, std::nullopt, std::nullopt,
                                             mx::random::key(seed + 1)),
                          mx::bfloat16);
    auto x32 = mx::astype(x16, mx::float32);
    auto y16 = mx::quantizedMatmul(x16, q[0], q[1], q[2], true, 64, 4);
    auto y32 = mx::quantizedMatmul(x32, q[0], q[1], q[2], true, 64, 4);
    ASSERT_EQ(y16.dtype(), mx::bfloat16);
    ASSERT_EQ(y32.dtype(), mx::float32);
    EXPECT_EQ(words(y16), words(mx::astype(y32, mx::bfloat16)));
  }
}

TEST(StagedResultsTest, ProductsOfOneXEvaluatedTogetherRoundLikeOneAlone) {
  auto x = mx::astype(mx::random::normal({1, 128}, mx::float32, std::nullopt, std::nullopt, mx::random::key(3)),
                      mx::bfloat16);
  mx::eval(x);
  std::vector<Array> alone, together;
  for (int outputs : {512, 70000}) {
    auto w = mx::random::normal({outputs, 128}, mx::float32, std::nullopt, std::nullopt,
                                mx::random::key(static_cast<std::uint64_t>(outputs)));
    auto q = mx::quantize(mx::astype(w, mx::bfloat16), 64, 4);
    mx::eval(q);
    auto one = mx::quantizedMatmul(x, q[0], q[1], q[2], true, 64, 4);
    mx::eval(one);
    alone.push_back(one);
    together.push_back(mx::quantizedMatmul(x, q[0], q[1], q[2], true, 64, 4));
  }
  mx::eval(together);
  for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(words(together[i]), words(alone[i])) << i;
}

}  // namespace
