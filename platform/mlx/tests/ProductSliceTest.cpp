// A slice of a matrix product not yet computed computes only the rows it keeps (a prompt
// window's last position through the output layer), with the values of the whole product.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/mlx/MLX.h"
#include "platform/mlx/detail/ArrayDesc.h"

namespace {

using mx::Array;

// The rows the product node of `a` multiplies (its left operand's second-last axis), or -1.
int productRows(const Array& a, const std::string& primitive) {
  const auto& node = a.desc().node;
  if (!node || primitive != node->primitive->name()) return -1;
  const Array& x = node->inputs[0];
  return x.shape(x.ndim() - 2);
}

void expectClose(const Array& got, const Array& want) {
  ASSERT_EQ(got.shape(), want.shape());
  auto g = mx::astype(got, mx::float32).toVector<float>();
  auto w = mx::astype(want, mx::float32).toVector<float>();
  for (std::size_t i = 0; i < g.size(); ++i) {
    ASSERT_NEAR(g[i], w[i], 1e-3f * (1.0f + std::fabs(w[i]))) << "element " << i;
  }
}

struct Case {
  int batch, rows, k, n;
  int first, last;  // rows kept: [first, last)
};

class ProductSliceTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProductSliceTest, FloatAndQuantizedProductsComputeOnlyTheKeptRows) {
  const Case c = GetParam();
  mx::random::seed(7);
  Array x = mx::random::normal({c.batch, c.rows, c.k});
  Array w = mx::random::normal({c.n, c.k});
  auto q = mx::quantize(w, 32, 4);
  const mx::Shape start{0, c.first, 0};

  Array full = mx::matmul(x, mx::transpose(w));
  mx::Array expected = mx::slice(mx::contiguous(full), start, {c.batch, c.last, c.n});
  mx::eval(full, expected);
  Array lazy = mx::slice(mx::matmul(x, mx::transpose(w)), start, {c.batch, c.last, c.n});
  EXPECT_EQ(productRows(lazy, "Matmul"), c.last - c.first);
  expectClose(lazy, expected);

  Array qfull = mx::quantizedMatmul(x, q[0], q[1], q[2], true, 32, 4);
  mx::Array qexpected = mx::slice(mx::contiguous(qfull), start, {c.batch, c.last, c.n});
  mx::eval(qfull, qexpected);
  Array qlazy = mx::slice(mx::quantizedMatmul(x, q[0], q[1], q[2], true, 32, 4), start,
                          {c.batch, c.last, c.n});
  EXPECT_EQ(productRows(qlazy, "QuantizedMatmul"), c.last - c.first);
  expectClose(qlazy, qexpected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ProductSliceTest,
                         ::testing::Values(Case{1, 9, 64, 33, 8, 9}, Case{1, 64, 96, 70, 63, 64},
                                           Case{2, 17, 64, 5, 3, 11}, Case{1, 1, 32, 7, 0, 1}));

TEST(ProductSliceLimitsTest, TheSliceMovesThroughABiasAndAScale) {
  mx::random::seed(3);
  Array x = mx::random::normal({1, 12, 64});
  Array w = mx::random::normal({40, 64});
  Array bias = mx::random::normal({40});
  auto head = [&] { return mx::multiply(mx::add(mx::matmul(x, mx::transpose(w)), bias), Array(0.5f)); };
  Array full = head();
  Array expected = mx::slice(mx::contiguous(full), {0, 11, 0}, {1, 12, 40});
  mx::eval(full, expected);
  Array lazy = mx::slice(head(), {0, 11, 0}, {1, 12, 40});
  const Array& added = lazy.desc().node->inputs[0];
  EXPECT_STREQ(lazy.desc().node->primitive->name(), "Binary");
  EXPECT_EQ(productRows(added.desc().node->inputs[0], "Matmul"), 1);
  expectClose(lazy, expected);
  // A product another node also uses is not computed a second time for the slice.
  Array held = mx::matmul(x, mx::transpose(w));
  Array alsoUsed = mx::add(held, Array(1.0f));
  EXPECT_STREQ(mx::slice(held, {0, 11, 0}, {1, 12, 40}).desc().node->primitive->name(), "Slice");
}

TEST(ProductSliceLimitsTest, SlicesThatCannotMoveIntoTheProductStayPlainSlices) {
  Array x = mx::ones({1, 6, 32});
  Array w = mx::ones({32, 10});
  // Columns sliced, a negative step, an evaluated product: an ordinary slice each.
  Array columns = mx::slice(mx::matmul(x, w), {0, 0, 2}, {1, 6, 5});
  EXPECT_STREQ(columns.desc().node->primitive->name(), "Slice");
  Array reversed = mx::slice(mx::matmul(x, w), {0, 5, 0}, {1, -7, 10}, {1, -1, 1});
  EXPECT_STREQ(reversed.desc().node->primitive->name(), "Slice");
  EXPECT_EQ(reversed.shape(), (mx::Shape{1, 6, 10}));
  Array done = mx::matmul(x, w);
  mx::eval(done);
  Array kept = mx::slice(done, {0, 5, 0}, {1, 6, 10});
  EXPECT_STREQ(kept.desc().node->primitive->name(), "Slice");
  EXPECT_FLOAT_EQ(kept.toVector<float>()[0], 32.0f);
}

}  // namespace
