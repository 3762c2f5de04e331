// Paths that skip a copy or a pass: a product of depth 1 without packing, broadcast rows walked
// as one long row, and contiguous slices that are views of their input. Each must give what the
// general path gives.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/coreml/detail/Gemm.h"
#include "platform/coreml/detail/Program.h"
#include "platform/coreml/detail/Tensor.h"
#include "platform/coreml/tests/OpHarness.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

// sgemm of depth 1 against the packed tiles it used to go through: the same bits, zeros' signs
// included, for upright and transposed operands, bias and accumulation.
TEST(ViewsAndOuterProductsTest, DepthOneProductsGiveTheTilesBits) {
  struct Size {
    std::int64_t m, n;
  } sizes[] = {{4, 1}, {7, 64}, {70, 100}};
  for (const auto& s : sizes)
    for (bool transA : {false, true})
      for (bool transB : {false, true})
        for (bool withBias : {false, true})
          for (bool accumulate : {false, true}) {
            const std::int64_t lda = transA ? s.m + 2 : 3, ldb = transB ? 5 : s.n + 1, ldc = s.n + 3;
            auto a = randomValues(static_cast<std::size_t>(transA ? lda : s.m * lda), 1);
            auto b = randomValues(static_cast<std::size_t>(transB ? s.n * ldb : ldb), 2);
            a[0] = -0.0f, b[0] = 0.0f;  // a product of -0
            if (a.size() > 3) a[3] = 0.0f;
            const auto bias = randomValues(static_cast<std::size_t>(s.n), 3);
            std::vector<float> got = randomValues(static_cast<std::size_t>(s.m * ldc), 4), want = got;
            detail::sgemm(transA, transB, s.m, s.n, 1, a.data(), lda, b.data(), ldb, got.data(), ldc,
                          withBias ? bias.data() : nullptr, accumulate);
            std::vector<float> upright(static_cast<std::size_t>(s.m));
            for (std::int64_t i = 0; i < s.m; ++i) upright[static_cast<std::size_t>(i)] = a[static_cast<std::size_t>(transA ? i : i * lda)];
            const detail::PackedB packed = detail::packB(b.data(), 1, s.n, ldb, transB);
            detail::gemmPacked(s.m, upright.data(), 1, packed, want.data(), ldc, withBias ? bias.data() : nullptr, accumulate);
            for (std::size_t q = 0; q < got.size(); ++q)
              ASSERT_EQ(std::signbit(got[q]), std::signbit(want[q])) << "m=" << s.m << " n=" << s.n << " at " << q;
            ASSERT_EQ(got, want) << "m=" << s.m << " n=" << s.n << " transA=" << transA << " transB=" << transB;
          }
}

// Broadcasts whose trailing dims merge into one row (a value per head against its block) and
// ones that do not, against the index formula.
TEST(ViewsAndOuterProductsTest, MergedBroadcastRowsMatchTheIndexFormula) {
  const Shape out{3, 4, 5};
  const std::vector<Shape> ys = {{3, 1, 1}, {1, 4, 5}, {3, 4, 1}, {1, 1, 5}, {3, 1, 5}, {4, 1}, {3, 4, 5}};
  const auto x = randomValues(60, 1);
  for (const auto& ys0 : ys) {
    const auto y = randomValues(static_cast<std::size_t>(count(ys0)), 2);
    std::vector<float> want(60);
    for (std::int64_t q = 0; q < 60; ++q) want[static_cast<std::size_t>(q)] = at(x, out, out, q) * at(y, ys0, out, q);
    for (bool swapped : {false, true}) {
      auto got = runOp("mul", {{"x", "fp32", out, x}, {"y", "fp32", ys0, y}},
                       [&](MilBuilder&) { return swapped ? Args{{"x", "y"}, {"y", "x"}} : Args{{"x", "x"}, {"y", "y"}}; },
                       {{"fp32", out, "z"}});
      EXPECT_EQ(got[0], want) << coreml::detail::shapeText(ys0);
    }
  }
}

// A contiguous slice (and a slice of it) is a view of its input: an update of that input
// written afterwards, which would otherwise take the input's buffer, must leave it as it was.
TEST(ViewsAndOuterProductsTest, SliceViewsKeepTheirValuesWhenTheInputIsUpdated) {
  const Shape shape{3, 4, 8};
  const auto x = iota(96);
  MilBuilder b;
  b.input("x", "fp32", shape);
  b.input("u", "fp32", {1, 2, 8});
  b.op("add", {{"fp32", shape, "owned"}}, {{"x", "x"}, {"y", b.constFloat("zero", 0.0)}});  // a buffer of the program's own
  b.op("slice_by_index", {{"fp32", {1, 4, 8}, "row"}},
       {{"begin", b.constInts("b0", {1, 0, 0})}, {"end", b.constInts("e0", {2, 4, 8})}, {"x", "owned"}});
  b.op("slice_by_index", {{"fp32", {1, 2, 8}, "part"}},
       {{"begin", b.constInts("b1", {0, 1, 0})}, {"end", b.constInts("e1", {1, 3, 8})}, {"x", "row"}});
  b.op("slice_update", {{"fp32", shape, "updated"}},
       {{"begin", b.constInts("b2", {1, 0, 0})}, {"end", b.constInts("e2", {2, 2, 8})}, {"update", "u"}, {"x", "owned"}});
  b.op("add", {{"fp32", {1, 4, 8}, "row_out"}}, {{"x", "row"}, {"y", "zero"}});
  b.output("row_out");
  b.output("part");
  b.output("updated");
  orvek::testing::TempDir dir;
  auto model = build(b, dir);
  const auto u = randomValues(16, 5);
  std::map<std::string, MLFeatureValue> in;
  in.emplace("x", MLFeatureValue(array(shape, x)));
  in.emplace("u", MLFeatureValue(array({1, 2, 8}, u)));
  const MLDictionaryFeatureProvider provider(std::move(in));
  for (int run = 0; run < 2; ++run) {  // the second run on the buffers the first gave back
    auto out = model->prediction(provider);
    const std::vector<float> row(x.begin() + 32, x.begin() + 64), part(x.begin() + 40, x.begin() + 56);
    std::vector<float> updated = x;
    std::copy(u.begin(), u.end(), updated.begin() + 32);
    EXPECT_EQ(values(*out->featureValue("row_out")->multiArrayValue()), row);
    EXPECT_EQ(values(*out->featureValue("part")->multiArrayValue()), part);
    EXPECT_EQ(values(*out->featureValue("updated")->multiArrayValue()), updated);
  }
}

// A batched product takes its epilogue too (a scale, a residual made before it); a residual
// made after the product (a retention's decayed state) keeps the addition apart. Bit for bit
// the unfused program's results either way.
TEST(ViewsAndOuterProductsTest, BatchedProductsTakeTheirEpilogue) {
  struct Case {
    std::int64_t m, k, n;
    bool scale, residualFirst;
  } cases[] = {{64, 1, 64, false, false}, {64, 1, 64, false, true}, {6, 32, 6, true, true}, {5, 16, 33, false, false}};
  for (const auto& c : cases)
    for (const char* dt : {"fp32", "fp16"}) {
      const Shape xs{3, c.m, c.k}, ys{3, c.k, c.n}, out{3, c.m, c.n};
      auto run = [&](bool fused) {
        coreml::detail::setFusionForTesting(fused);
        MilBuilder b;
        b.input("x", dt, xs);
        b.input("y", dt, ys);
        b.input("state", dt, out);
        const std::string decay = b.constFloat("decay", 0.96875, dt);
        if (c.residualFirst) b.op("mul", {{dt, out, "decayed"}}, {{"x", "state"}, {"y", decay}});
        b.op("matmul", {{dt, out, "p"}}, {{"transpose_x", b.constBool("tx", false)}, {"transpose_y", b.constBool("ty", false)},
                                          {"x", "x"}, {"y", "y"}});
        std::string v = "p";
        if (c.scale) {
          b.op("mul", {{dt, out, "scaled"}}, {{"x", "p"}, {"y", b.constFloat("c", 0.125, dt)}});
          v = "scaled";
        }
        if (!c.residualFirst) b.op("mul", {{dt, out, "decayed"}}, {{"x", "state"}, {"y", decay}});
        b.op("add", {{dt, out, "next"}}, {{"x", "decayed"}, {"y", v}});
        b.output("next");
        orvek::testing::TempDir dir;
        auto model = build(b, dir);
        coreml::detail::setFusionForTesting(true);
        const auto type = std::string(dt) == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        std::map<std::string, MLFeatureValue> in;
        in.emplace("x", MLFeatureValue(array(xs, randomValues(static_cast<std::size_t>(count(xs)), 1), type)));
        in.emplace("y", MLFeatureValue(array(ys, randomValues(static_cast<std::size_t>(count(ys)), 2), type)));
        in.emplace("state", MLFeatureValue(array(out, randomValues(static_cast<std::size_t>(count(out)), 3), type)));
        return values(*model->prediction(MLDictionaryFeatureProvider(std::move(in)))->featureValue("next")->multiArrayValue());
      };
      EXPECT_EQ(run(true), run(false)) << c.m << "x" << c.k << "x" << c.n << " " << dt;
    }
}
