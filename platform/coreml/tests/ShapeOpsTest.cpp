/*
 * Runs single tensor-shaping ops through the op harness and compares the values that come back
 * with lists written out by hand or computed by a plain loop. A case supplies the input shapes and
 * values, a setup lambda that adds the op's constant arguments to the builder, and the declared
 * type and shape of each output. Many inputs are iota ramps (0, 1, 2, ...), so a value in a result
 * names the flat position it was read from. The last test instead chains several ops into one
 * program and predicts with it at two input lengths.
 */
#include <gtest/gtest.h>

#include "platform/coreml/tests/OpHarness.h"

using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

namespace {
// The setup returns the op's other arguments and `x` is appended to them here, so a setup given to
// this helper must not bind `x` itself. Ops with two inputs call runOp directly.
std::vector<std::vector<float>> one(const std::string& op, const Shape& xs, const std::vector<float>& x, const Setup& setup,
                                    const std::vector<coreml::tools::OutputDecl>& outs, const std::string& dt = "fp32") {
  return runOp(op, {{"x", dt, xs, x}}, [&](MilBuilder& b) {
    Args a = setup(b);
    a.emplace_back("x", "x");
    return a;
  }, outs);
}
}  // namespace

// These ops change only the dims, so the flat values must come back in the same order. In a
// reshape, -1 takes what is left: {4, -1} on 24 values gives 4 x 6. A 0 copies an input dim, and a
// shape shorter than the input lines up from the right: {0, -1} on [2, 3, 4] takes the 3, not the
// 2, and leaves 24 / 3 = 8. The expand_dims axes count in the output's rank, so -1 is the new last
// dim. flatten2d splits at its axis: 2 * 3 = 6 by 4.
TEST(ShapeOpsTest, ReshapeFamilyKeepsValues) {
  const auto x = iota(24);
  struct Case {
    const char* op;
    coreml::testsupport::Setup setup;
    Shape out;
  } cases[] = {
      {"reshape", [](MilBuilder& b) { return Args{{"shape", b.constInts("s", {4, -1})}}; }, {4, 6}},
      {"reshape", [](MilBuilder& b) { return Args{{"shape", b.constInts("s", {0, -1})}}; }, {3, 8}},
      {"reshape", [](MilBuilder& b) { return Args{{"shape", b.constInts("s", {0, 3, 4})}}; }, {2, 3, 4}},
      {"expand_dims", [](MilBuilder& b) { return Args{{"axes", b.constInts("a", {0, -1})}}; }, {1, 2, 3, 4, 1}},
      {"flatten2d", [](MilBuilder& b) { return Args{{"axis", b.constInt("a", 2)}}; }, {6, 4}},
  };
  for (const auto& c : cases) {
    auto got = one(c.op, {2, 3, 4}, x, c.setup, {{"fp32", c.out, "y"}});
    EXPECT_EQ(got[0], x) << c.op;
  }
  // Only the listed axes go: dims 0 and 2 of [1, 3, 1, 2] are dropped and [3, 2] remains.
  auto sq = one("squeeze", {1, 3, 1, 2}, iota(6), [](MilBuilder& b) { return Args{{"axes", b.constInts("a", {0, 2})}}; }, {{"fp32", {3, 2}, "y"}});
  EXPECT_EQ(sq[0], iota(6));
  // Without `axes`, squeeze drops each dim of size 1, so [1, 3, 1] becomes [3].
  auto sq2 = one("squeeze", {1, 3, 1}, iota(3), [](MilBuilder&) { return Args{}; }, {{"fp32", {3}, "y"}});
  EXPECT_EQ(sq2[0], iota(3));
}

// Transposes large enough to be copied in tiles: tails of both tiled dims, batch dims before,
// between and after them.
TEST(ShapeOpsTest, TiledTransposesMatchTheIndexFormula) {
  struct Case {
    Shape in;
    std::vector<std::int64_t> perm;
  } cases[] = {
      {{1, 37, 70}, {0, 2, 1}},       {{3, 16, 16}, {0, 2, 1}},    {{2, 19, 3, 33}, {0, 3, 2, 1}},
      {{1, 21, 4, 9}, {0, 2, 3, 1}},  {{40, 9}, {1, 0}},           {{2, 3, 17, 25}, {3, 1, 0, 2}},
  };
  for (const auto& c : cases) {
    const auto x = iota(static_cast<std::size_t>(count(c.in)));
    Shape out, inStrides(c.in.size(), 1);
    // Row-major strides, filled from the back; the last one keeps its initial 1. For [2, 19, 3,
    // 33] they are 1881, 99, 33, 1.
    for (std::size_t k = c.in.size() - 1; k-- > 0;) inStrides[k] = inStrides[k + 1] * c.in[k + 1];
    for (auto p : c.perm) out.push_back(c.in[static_cast<std::size_t>(p)]);
    std::vector<float> want;
    for (std::int64_t flat = 0; flat < count(out); ++flat) {
      std::int64_t r = flat, src = 0;
      // Peels the output index off `flat`, last dim first, and weights each coordinate with the
      // stride of the input dim it came from. For [40, 9] with perm {1, 0} the output is [9, 40]:
      // flat 41 gives 41 % 40 = 1 times stride 9, then 1 % 9 = 1 times stride 1, so src is 10, row
      // 1 and column 1 of the input.
      for (std::size_t k = out.size(); k-- > 0;) {
        src += (r % out[k]) * inStrides[static_cast<std::size_t>(c.perm[k])];
        r /= out[k];
      }
      want.push_back(x[static_cast<std::size_t>(src)]);
    }
    auto got = one("transpose", c.in, x, [&](MilBuilder& b) { return Args{{"perm", b.constInts("p", c.perm)}}; }, {{"fp32", out, "y"}});
    // `c` is a reference into `cases`, so the pointer difference is the case's index; a loop by
    // value would break it.
    EXPECT_EQ(got[0], want) << "case " << (&c - cases);
  }
}

TEST(ShapeOpsTest, TransposeConcatSplitStackTile) {
  const auto x = iota(24);
  auto t = one("transpose", {2, 3, 4}, x, [](MilBuilder& b) { return Args{{"perm", b.constInts("p", {2, 0, 1})}}; }, {{"fp32", {4, 2, 3}, "y"}});
  std::vector<float> want;
  // Perm {2, 0, 1} makes the input's last dim the outermost loop. The input strides are 12, 4 and
  // 1, so the first six values are 0, 4, 8, 12, 16, 20.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) want.push_back(x[i * 12 + j * 4 + k]);
  EXPECT_EQ(t[0], want);

  const std::vector<float> a = {1, 2, 3, 4}, b = {5, 6, 7, 8, 9, 10};
  // The sizes along the axis may differ: 2 and 3 columns make 5, and each output row holds a row
  // of `a` followed by the same row of `b`.
  auto cat = runOp("concat", {{"a", "fp32", {2, 2}, a}, {"b", "fp32", {2, 3}, b}}, [](MilBuilder& m) {
    return Args{{"axis", m.constInt("ax", 1)}, {"interleave", m.constBool("il", false)}, {"values", "(a, b)"}};
  }, {{"fp32", {2, 5}, "y"}});
  EXPECT_EQ(cat[0], (std::vector<float>{1, 2, 5, 6, 7, 3, 4, 8, 9, 10}));
  // Interleaving takes one slice from each input in turn along the axis, here row 0 of `a`, row 0
  // of `b`, row 1 of `a`, row 1 of `b`.
  auto inter = runOp("concat", {{"a", "fp32", {2, 2}, a}, {"b", "fp32", {2, 2}, {5, 6, 7, 8}}}, [](MilBuilder& m) {
    return Args{{"axis", m.constInt("ax", 0)}, {"interleave", m.constBool("il", true)}, {"values", "(a, b)"}};
  }, {{"fp32", {4, 2}, "y"}});
  EXPECT_EQ(inter[0], (std::vector<float>{1, 2, 5, 6, 3, 4, 7, 8}));
  // The new axis comes second, so elements at the same position end up side by side: 1 with 3, 2
  // with 4.
  auto st = runOp("stack", {{"a", "int32", {2}, {1, 2}}, {"b", "int32", {2}, {3, 4}}},
                  [](MilBuilder& m) { return Args{{"axis", m.constInt("ax", 1)}, {"values", "(a, b)"}}; }, {{"int32", {2, 2}, "y"}});
  EXPECT_EQ(st[0], (std::vector<float>{1, 3, 2, 4}));

  // The sizes 1, 3 and 2 add up to the 6 columns, so the parts start at columns 0, 1 and 4 of both
  // rows.
  auto sp = one("split", {2, 6}, iota(12), [](MilBuilder& m) { return Args{{"axis", m.constInt("ax", 1)}, {"split_sizes", m.constInts("ss", {1, 3, 2})}}; },
                {{"fp32", {2, 1}, "p"}, {"fp32", {2, 3}, "q"}, {"fp32", {2, 2}, "r"}});
  EXPECT_EQ(sp[0], (std::vector<float>{0, 6}));
  EXPECT_EQ(sp[1], (std::vector<float>{1, 2, 3, 7, 8, 9}));
  EXPECT_EQ(sp[2], (std::vector<float>{4, 5, 10, 11}));
  // `num_splits` cuts the axis into equal parts: 4 / 2 = 2 columns each, with the axis counted
  // from the end.
  auto glu = one("split", {1, 4}, iota(4), [](MilBuilder& m) { return Args{{"axis", m.constInt("ax", -1)}, {"num_splits", m.constInt("n", 2)}}; },
                 {{"fp32", {1, 2}, "p"}, {"fp32", {1, 2}, "q"}});
  EXPECT_EQ(glu[1], (std::vector<float>{2, 3}));

  auto tile = one("tile", {2, 2}, {1, 2, 3, 4}, [](MilBuilder& m) { return Args{{"reps", m.constInts("r", {2, 1})}}; }, {{"fp32", {4, 2}, "y"}});
  EXPECT_EQ(tile[0], (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(ShapeOpsTest, PadModes) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};  // [2, 3]
  struct Case {
    const char* mode;
    // Pairs of (before, after) counts for the trailing dims. {0, 0, 1, 2} leaves the rows alone
    // and widens 3 columns to 1 + 3 + 2 = 6; the single pair {2, 1} touches the last dim only.
    std::vector<std::int64_t> pad;
    Shape out;
    std::vector<float> want;
  } cases[] = {
      {"constant", {0, 0, 1, 2}, {2, 6}, {9, 1, 2, 3, 9, 9, 9, 4, 5, 6, 9, 9}},
      {"reflect", {2, 1}, {2, 6}, {3, 2, 1, 2, 3, 2, 6, 5, 4, 5, 6, 5}},
      {"replicate", {1, 0, 1, 1}, {3, 5}, {1, 1, 2, 3, 3, 1, 1, 2, 3, 3, 4, 4, 5, 6, 6}},
  };
  for (const auto& c : cases) {
    auto got = one("pad", {2, 3}, x, [&](MilBuilder& m) {
      return Args{{"constant_val", m.constFloat("cv", 9.0)}, {"mode", m.constString("md", c.mode)}, {"pad", m.constInts("p", c.pad)}};
    }, {{"fp32", c.out, "y"}});
    // Reflect does not repeat the edge value: 1 2 3 becomes 3 2 1 2 3 2. Replicate does, so its
    // added top row is a copy of the padded first row. The 9 is passed in each mode but shows up
    // only in the constant one.
    EXPECT_EQ(got[0], c.want) << c.mode;
  }
}

TEST(ShapeOpsTest, SlicesFollowPythonRules) {
  const auto x = iota(24);  // [2, 3, 4]
  struct Case {
    std::vector<std::int64_t> begin, end, stride;
    // Passed as `begin_mask`, `end_mask` and `squeeze_mask`. A masked bound is ignored and the
    // slice runs to the edge in the stride's direction; a squeezed dim keeps the one index at
    // `begin` and disappears. In the second case this picks block 1, all three rows, and columns 3
    // down to 0, hence 15, 14, 13, 12 first.
    std::vector<bool> bm, em, sm;
    Shape out;
    std::vector<float> want;
  } cases[] = {
      {{0, 1, 0}, {2, 3, 4}, {1, 1, 2}, {false, false, false}, {false, false, false}, {false, false, false}, {2, 2, 2},
       {4, 6, 8, 10, 16, 18, 20, 22}},
      {{1, 0, -1}, {0, 0, 0}, {1, 1, -1}, {false, true, false}, {true, true, true}, {true, false, false}, {3, 4},
       {15, 14, 13, 12, 19, 18, 17, 16, 23, 22, 21, 20}},
      {{0, -2, 1}, {1, 100, 3}, {1, 1, 1}, {false, false, false}, {false, false, false}, {false, false, false}, {1, 2, 2},
       {5, 6, 9, 10}},
  };
  for (const auto& c : cases) {
    auto got = one("slice_by_index", {2, 3, 4}, x, [&](MilBuilder& m) {
      return Args{{"begin", m.constInts("b", c.begin)}, {"begin_mask", m.constBools("bm", c.bm)}, {"end", m.constInts("e", c.end)},
                  {"end_mask", m.constBools("em", c.em)}, {"squeeze_mask", m.constBools("sm", c.sm)}, {"stride", m.constInts("s", c.stride)}};
    }, {{"fp32", c.out, "y"}});
    // Negative bounds count from the end and bounds past it are clamped: in the third case -2 of 3
    // rows means row 1 and 100 means 3, so the first value is 1 * 4 + 1 = 5.
    EXPECT_EQ(got[0], c.want);
  }
  // A size of -1 runs to the end of the dim: from row 1 of 3 that is 2 rows. The first value is 12
  // + 4 + 1 = 17.
  auto bs = one("slice_by_size", {2, 3, 4}, x, [](MilBuilder& m) { return Args{{"begin", m.constInts("b", {1, 1, 1})}, {"size", m.constInts("s", {1, -1, 2})}}; },
                {{"fp32", {1, 2, 2}, "y"}});
  EXPECT_EQ(bs[0], (std::vector<float>{17, 18, 21, 22}));
  auto rv = one("reverse", {2, 3}, iota(6), [](MilBuilder& m) { return Args{{"axes", m.constInts("a", {1})}}; }, {{"fp32", {2, 3}, "y"}});
  EXPECT_EQ(rv[0], (std::vector<float>{2, 1, 0, 5, 4, 3}));
  // Runtime begin from an input: the shape is only known at prediction time.
  auto dyn = runOp("slice_by_index", {{"x", "fp32", {2, 3, 4}, x}, {"b", "int32", {3}, {1, 0, 2}}}, [](MilBuilder& m) {
    // No stride is given, so it is 1. Begin {1, 0, 2} and end {2, 3, 4} leave a [1, 3, 2] slice
    // starting at 12 + 2 = 14.
    return Args{{"begin", "b"}, {"end", m.constInts("e", {2, 3, 4})}, {"x", "x"}};
  }, {{"fp32", {-1, -1, -1}, "y"}});
  EXPECT_EQ(dyn[0], (std::vector<float>{14, 15, 18, 19, 22, 23}));
  // slice_update writes the slice back in.
  auto up = runOp("slice_update", {{"x", "fp32", {2, 3}, iota(6)}, {"u", "fp32", {2}, {-1, -2}}}, [](MilBuilder& m) {
    // The squeeze mask drops the column dim, so the update is a plain [2] vector. It lands in
    // column 1 of both rows, flat positions 1 and 4.
    return Args{{"begin", m.constInts("b", {0, 1})}, {"end", m.constInts("e", {2, 2})}, {"squeeze_mask", m.constBools("sm", {false, true})},
                {"update", "u"}, {"x", "x"}};
  }, {{"fp32", {2, 3}, "y"}});
  EXPECT_EQ(up[0], (std::vector<float>{0, -1, 2, 3, -2, 5}));
}

TEST(ShapeOpsTest, ShapeFeedsAReshapeOfAFlexibleInput) {
  // y = reshape(x, concat(shape(x)[0:1], [-1])): flexible leading dim.
  MilBuilder b;
  b.input("x", "fp32", {-1, 2, 3});
  b.op("shape", {{"int32", {3}, "s"}}, {{"x", "x"}});
  b.op("slice_by_index", {{"int32", {1}, "n"}}, {{"begin", b.constInts("b0", {0})}, {"end", b.constInts("e0", {1})}, {"x", "s"}});
  // The target shape is [n, -1], so the reshape keeps the leading dim and infers 2 * 3 = 6 for the
  // rest.
  b.op("concat", {{"int32", {2}, "ns"}}, {{"axis", b.constInt("ax", 0)}, {"interleave", b.constBool("il", false)}, {"values", "(n, " + b.constInts("m1", {-1}) + ")"}});
  b.op("reshape", {{"fp32", {-1, 6}, "y"}}, {{"shape", "ns"}, {"x", "x"}});
  b.output("y");
  orvek::testing::TempDir dir;
  auto model = build(b, dir);
  // Both lengths go through the same loaded model, so nothing computed for n = 1 may leak into the
  // run with n = 4.
  for (std::int64_t n : {1, 4}) {
    auto y = predictOne(*model, {{"x", array({n, 2, 3}, iota(static_cast<std::size_t>(n * 6)))}}, "y");
    EXPECT_EQ(y->shape(), (Shape{n, 6}));
    EXPECT_EQ(values(*y), iota(static_cast<std::size_t>(n * 6)));
  }
}
