/*
 * Checks that arithmetic on an array is lazy: shape is known at once, while values are computed
 * when toVector reads them.
 */
#include <gtest/gtest.h>

#include "platform/mlx/MLX.h"
#include "platform/testing/ExpectThrow.h"

namespace {

TEST(ArrayTest, LazyArithmeticEvaluatesOnDemand) {
  mx::Array a({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
  mx::Array b = a * 2 + 1;
  EXPECT_FALSE(b.isEvaluated());
  EXPECT_EQ(b.shape(), (mx::Shape{2, 2}));
  EXPECT_EQ(b.toVector<float>(), (std::vector<float>{3, 5, 7, 9}));
  EXPECT_TRUE(b.isEvaluated());
}

}  // namespace
