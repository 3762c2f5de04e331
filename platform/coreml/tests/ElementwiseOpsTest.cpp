/*
 * Each test here builds one-op programs through runOp and checks the result against a reference
 * written in plain C++ or a hand-written list of expected values. The broadcasting test works out
 * its expected shape with broadcast and reads both operands through at, so the reference and the
 * op start from the same data. Inputs for fp16 go through roundHalf before the reference is
 * computed, which keeps input rounding out of the comparison. Float results are compared within a
 * tolerance that depends on the element type; integer, bool and cast results must match exactly.
 */
#include <gtest/gtest.h>

#include "platform/coreml/tests/OpHarness.h"

using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

namespace {

// Aligns the two shapes at their last dimension, treats missing leading dimensions as 1, and lets
// a 1 take the other side's size. For {2, 1, 4} and {3, 1} the steps give 2 against 1, 1 against 3
// and 4 against 1, so {2, 3, 4}. Incompatible sizes are not detected: with 2 against 3 the first
// operand's size is returned, so callers must pass shapes that do broadcast.
Shape broadcast(const Shape& a, const Shape& b) {
  const std::size_t r = std::max(a.size(), b.size());
  Shape o(r);
  for (std::size_t k = 0; k < r; ++k) {
    // The test on k comes before the indexing, so the unsigned subtraction cannot wrap and an
    // empty shape is never indexed.
    const auto da = k < r - a.size() ? 1 : a[k - (r - a.size())];
    const auto db = k < r - b.size() ? 1 : b[k - (r - b.size())];
    o[k] = da == 1 ? db : da;
  }
  return o;
}

}  // namespace

TEST(ElementwiseOpsTest, BinaryOpsBroadcastLikeNumPy) {
  struct Op {
    const char* name;
    std::function<float(float, float)> f;
    // When set, y is drawn from 0.5 to 2, which keeps divisors away from zero.
    bool positiveY;
  };
  // std::fmod takes the sign of the dividend, so the mod reference adds b when the signs differ:
  // for a = -1.5 and b = 1, fmod gives -0.5 and the result is 0.5.
  const std::vector<Op> ops = {
      {"add", [](float a, float b) { return a + b; }, false},
      {"sub", [](float a, float b) { return a - b; }, false},
      {"mul", [](float a, float b) { return a * b; }, false},
      {"real_div", [](float a, float b) { return a / b; }, true},
      {"maximum", [](float a, float b) { return std::max(a, b); }, false},
      {"minimum", [](float a, float b) { return std::min(a, b); }, false},
      {"pow", [](float a, float b) { return std::pow(a, b); }, true},
      {"floor_div", [](float a, float b) { return std::floor(a / b); }, true},
      {"mod", [](float a, float b) { float r = std::fmod(a, b); return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r; }, true},
  };
  // The pairs cover equal shapes, a missing leading dimension, both sides stretching at once, a
  // single element against a matrix, and a scalar written as an empty shape.
  const std::vector<std::pair<Shape, Shape>> shapes = {{{2, 3}, {2, 3}}, {{2, 3}, {3}}, {{2, 1, 4}, {3, 1}}, {{1}, {2, 2}}, {{4}, {}}};
  for (const auto& op : ops)
    for (const auto& [sa, sb] : shapes)
      for (const char* dt : {"fp32", "fp16"}) {
        const Shape so = broadcast(sa, sb);
        // pow also needs a positive base, since a negative one with a fractional exponent gives
        // NaN; its x therefore starts at 0.1.
        auto a = randomValues(static_cast<std::size_t>(count(sa)), 1, std::string(op.name) == "pow" ? 0.1f : -2.0f, 2.0f);
        auto b = randomValues(static_cast<std::size_t>(count(sb)), 2, op.positiveY ? 0.5f : -2.0f, 2.0f);
        // The reference must see the same rounded inputs as the op. For floor_div and mod, a tiny
        // shift of an input near a multiple of the divisor could otherwise change the result by a
        // whole step.
        if (std::string(dt) == "fp16") {
          for (auto& x : a) x = roundHalf(x);
          for (auto& x : b) x = roundHalf(x);
        }
        std::vector<float> want(static_cast<std::size_t>(count(so)));
        // q runs over the flat output, and at picks the element of each operand that broadcasts to
        // that position.
        for (std::int64_t q = 0; q < count(so); ++q) want[q] = op.f(at(a, sa, so, q), at(b, sb, so, q));
        auto got = runOp(op.name, {{"x", dt, sa, a}, {"y", dt, sb, b}}, [](MilBuilder&) { return Args{{"x", "x"}, {"y", "y"}}; },
                         {{dt, so, "z"}});
        expectNear(got[0], want, std::string(dt) == "fp16" ? 2e-3f : 1e-5f, std::string(op.name) + " " + dt);
      }
}

TEST(ElementwiseOpsTest, IntegerAndComparisonOps) {
  // The signs are mixed to tell flooring from truncation: -7 over 2 floors to -4 with remainder 1,
  // where truncation would give -3 and -1. The pair 3 and -2 does the same for a negative divisor,
  // and 3 against 3 supplies the equal case for the comparisons.
  const std::vector<float> a = {7, -7, 3, 0, -4, 3}, b = {2, 2, -2, 5, 3, 3};
  struct Case {
    const char* op;
    const char* out;
    std::vector<float> want;
  } cases[] = {
      {"add", "int32", {9, -5, 1, 5, -1, 6}},
      {"floor_div", "int32", {3, -4, -2, 0, -2, 1}},
      {"mod", "int32", {1, 1, -1, 0, 2, 0}},
      {"mul", "int32", {14, -14, -6, 0, -12, 9}},
      {"equal", "bool", {0, 0, 0, 0, 0, 1}},
      {"greater", "bool", {1, 0, 1, 0, 0, 0}},
      {"less_equal", "bool", {0, 1, 0, 1, 1, 1}},
      {"not_equal", "bool", {1, 1, 1, 1, 1, 0}},
      {"greater_equal", "bool", {1, 0, 1, 0, 0, 1}},
      {"less", "bool", {0, 1, 0, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    auto got = runOp(c.op, {{"x", "int32", {6}, a}, {"y", "int32", {6}, b}}, [](MilBuilder&) { return Args{{"x", "x"}, {"y", "y"}}; },
                     {{c.out, {6}, "z"}});
    // Small integers and the 0 and 1 of a bool are exact in float, so no tolerance is needed.
    EXPECT_EQ(got[0], c.want) << c.op;
  }
  // Read together, p and q run through the four rows of a truth table.
  const std::vector<float> p = {1, 1, 0, 0}, q = {1, 0, 1, 0};
  for (auto [op, want] : {std::pair{"logical_and", std::vector<float>{1, 0, 0, 0}}, std::pair{"logical_or", std::vector<float>{1, 1, 1, 0}},
                          std::pair{"logical_xor", std::vector<float>{0, 1, 1, 0}}}) {
    auto got = runOp(op, {{"x", "bool", {4}, p}, {"y", "bool", {4}, q}}, [](MilBuilder&) { return Args{{"x", "x"}, {"y", "y"}}; },
                     {{"bool", {4}, "z"}});
    EXPECT_EQ(got[0], want) << op;
  }
  auto got = runOp("logical_not", {{"x", "bool", {4}, p}}, [](MilBuilder&) { return Args{{"x", "x"}}; }, {{"bool", {4}, "z"}});
  EXPECT_EQ(got[0], (std::vector<float>{0, 0, 1, 1}));
}

TEST(ElementwiseOpsTest, UnaryOpsAndActivationsMatchReferences) {
  using F = std::function<float(float)>;
  // The silu reference captures this lambda by reference, so it must be declared before the table
  // and outlive it.
  auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
  struct Case {
    const char* op;
    F f;
    // The range keeps x inside the function's domain and away from poles: sqrt and log start at
    // 0.1, asin and atanh stay within 0.9, tan within 1. relu6 reaches 9 so that its upper limit
    // is used.
    float lo, hi;
    // Adds the op's own constants to the program and returns them as arguments; x is added by the
    // loop below.
    std::function<Args(MilBuilder&)> extra;
  };
  auto none = [](MilBuilder&) { return Args{}; };
  // Where no epsilon is passed, the reference holds the value the op is expected to use by itself:
  // 1e-12 for rsqrt and 1e-4 for inverse. gelu appears twice, without a mode for the erf form and
  // with one for the tanh form. The round reference uses std::nearbyint, which under the default
  // rounding mode sends ties to the even neighbour, so 2.5 becomes 2.
  const std::vector<Case> cases = {
      {"abs", [](float v) { return std::fabs(v); }, -2, 2, none},
      {"sign", [](float v) { return static_cast<float>((v > 0) - (v < 0)); }, -2, 2, none},
      {"square", [](float v) { return v * v; }, -2, 2, none},
      {"exp", [](float v) { return std::exp(v); }, -2, 2, none},
      {"exp2", [](float v) { return std::exp2(v); }, -2, 2, none},
      {"sqrt", [](float v) { return std::sqrt(v); }, 0.1f, 4, none},
      {"ceil", [](float v) { return std::ceil(v); }, -3, 3, none},
      {"floor", [](float v) { return std::floor(v); }, -3, 3, none},
      {"round", [](float v) { return std::nearbyint(v); }, -3, 3, none},
      {"sin", [](float v) { return std::sin(v); }, -3, 3, none},
      {"cos", [](float v) { return std::cos(v); }, -3, 3, none},
      {"tan", [](float v) { return std::tan(v); }, -1, 1, none},
      {"asin", [](float v) { return std::asin(v); }, -0.9f, 0.9f, none},
      {"acos", [](float v) { return std::acos(v); }, -0.9f, 0.9f, none},
      {"atan", [](float v) { return std::atan(v); }, -3, 3, none},
      {"atanh", [](float v) { return std::atanh(v); }, -0.9f, 0.9f, none},
      {"sinh", [](float v) { return std::sinh(v); }, -2, 2, none},
      {"cosh", [](float v) { return std::cosh(v); }, -2, 2, none},
      {"tanh", [](float v) { return std::tanh(v); }, -3, 3, none},
      {"erf", [](float v) { return std::erf(v); }, -3, 3, none},
      {"relu", [](float v) { return std::max(v, 0.0f); }, -3, 3, none},
      {"relu6", [](float v) { return std::min(std::max(v, 0.0f), 6.0f); }, -3, 9, none},
      {"sigmoid", sig, -5, 5, none},
      {"silu", [&](float v) { return v * sig(v); }, -5, 5, none},
      {"softplus", [](float v) { return std::log1p(std::exp(v)); }, -5, 5, none},
      {"softsign", [](float v) { return v / (1 + std::fabs(v)); }, -5, 5, none},
      {"gelu", [](float v) { return 0.5f * v * (1 + std::erf(v / std::sqrt(2.0f))); }, -3, 3, none},
      {"gelu", [](float v) { return 0.5f * v * (1 + std::tanh(std::sqrt(2 / 3.14159265f) * (v + 0.044715f * v * v * v))); }, -3, 3,
       [](MilBuilder& b) { return Args{{"mode", b.constString("m", "TANH_APPROXIMATION")}}; }},
      {"log", [](float v) { return std::log(v + 1e-3f); }, 0.1f, 4, [](MilBuilder& b) { return Args{{"epsilon", b.constFloat("e", 1e-3)}}; }},
      {"rsqrt", [](float v) { return 1 / std::sqrt(v + 1e-12f); }, 0.1f, 4, none},
      {"inverse", [](float v) { return 1 / (v + 1e-4f); }, 0.5f, 4, none},
      {"clip", [](float v) { return std::min(std::max(v, -0.5f), 0.75f); }, -2, 2,
       [](MilBuilder& b) { return Args{{"alpha", b.constFloat("a", -0.5)}, {"beta", b.constFloat("b", 0.75)}}; }},
      {"threshold", [](float v) { return std::max(v, 0.25f); }, -2, 2, [](MilBuilder& b) { return Args{{"alpha", b.constFloat("a", 0.25)}}; }},
      {"elu", [](float v) { return v > 0 ? v : 0.5f * (std::exp(v) - 1); }, -2, 2, [](MilBuilder& b) { return Args{{"alpha", b.constFloat("a", 0.5)}}; }},
      {"leaky_relu", [](float v) { return v >= 0 ? v : 0.1f * v; }, -2, 2, [](MilBuilder& b) { return Args{{"alpha", b.constFloat("a", 0.1)}}; }},
      {"thresholded_relu", [](float v) { return v >= 0.5f ? v : 0.0f; }, -2, 2, [](MilBuilder& b) { return Args{{"alpha", b.constFloat("a", 0.5)}}; }},
      {"clamped_relu", [](float v) { return v >= 0 ? std::min(1.0f, v) : std::min(1.0f, 0.2f * v); }, -2, 2,
       [](MilBuilder& b) { return Args{{"alpha", b.constFloat("a", 0.2)}, {"beta", b.constFloat("b", 1.0)}}; }},
      {"scaled_tanh", [](float v) { return 2 * std::tanh(0.5f * v); }, -2, 2,
       [](MilBuilder& b) { return Args{{"alpha", b.constFloat("a", 2.0)}, {"beta", b.constFloat("b", 0.5)}}; }},
      {"sigmoid_hard", [](float v) { return std::min(std::max(0.3f * v + 0.4f, 0.0f), 1.0f); }, -4, 4,
       [](MilBuilder& b) { return Args{{"alpha", b.constFloat("a", 0.3)}, {"beta", b.constFloat("b", 0.4)}}; }},
      {"linear_activation", [](float v) { return 3 * v - 1; }, -2, 2,
       [](MilBuilder& b) { return Args{{"alpha", b.constFloat("a", 3.0)}, {"beta", b.constFloat("b", -1.0)}}; }},
      {"identity", [](float v) { return v; }, -2, 2, none},
  };
  for (const auto& c : cases)
    for (const char* dt : {"fp32", "fp16"}) {
      // 37 is not a multiple of 4 or 8, so a loop that works in blocks of such sizes also has a
      // remainder to handle.
      auto x = randomValues(37, 5, c.lo, c.hi);
      if (std::string(dt) == "fp16")
        for (auto& v : x) v = roundHalf(v);
      std::vector<float> want;
      for (float v : x) want.push_back(c.f(v));
      auto got = runOp(c.op, {{"x", dt, {37}, x}}, [&](MilBuilder& b) {
        Args a = c.extra(b);
        a.emplace_back("x", "x");
        return a;
      }, {{dt, {37}, "y"}});
      expectNear(got[0], want, std::string(dt) == "fp16" ? 3e-3f : 2e-5f, std::string(c.op) + " " + dt);
    }
}

TEST(ElementwiseOpsTest, CastRoundsAndTruncates) {
  // The values are picked for their edges: 0.1 is inexact in fp16, 70000 lies above its largest
  // finite value of 65504, and -1.7, 2.5 and -0.4 separate truncation from other roundings.
  const std::vector<float> x = {0.1f, -1.7f, 2.5f, 70000.0f, -0.4f};
  auto toHalf = runOp("cast", {{"x", "fp32", {5}, x}}, [](MilBuilder& b) { return Args{{"dtype", b.constString("d", "fp16")}, {"x", "x"}}; },
                      {{"fp16", {5}, "y"}});
  // Near 0.1 fp16 values are 1/16384 apart; 0.1 * 16384 is 1638.4, which rounds to 1638, and 1638
  // / 16384 is this number.
  EXPECT_EQ(toHalf[0][0], 0.0999755859375f);
  EXPECT_TRUE(std::isinf(toHalf[0][3]));
  auto toInt = runOp("cast", {{"x", "fp32", {5}, x}}, [](MilBuilder& b) { return Args{{"dtype", b.constString("d", "int32")}, {"x", "x"}}; },
                     {{"int32", {5}, "y"}});
  // Fractions are dropped toward zero, so -1.7 gives -1 rather than -2.
  EXPECT_EQ(toInt[0], (std::vector<float>{0, -1, 2, 70000, 0}));
  auto toBool = runOp("cast", {{"x", "fp32", {5}, x}}, [](MilBuilder& b) { return Args{{"dtype", b.constString("d", "bool")}, {"x", "x"}}; },
                      {{"bool", {5}, "y"}});
  // 0.1 and -0.4 must become true although they truncate to 0, so the cast has to test for nonzero
  // and not go through an integer.
  EXPECT_EQ(toBool[0], (std::vector<float>{1, 1, 1, 1, 1}));
}

TEST(ElementwiseOpsTest, SoftmaxAlongEachAxis) {
  const Shape s = {2, 3, 4};
  const auto x = randomValues(24, 9, -3, 3);
  for (int axis : {0, 1, -1}) {
    // -1 counts from the end and means axis 2 of this rank 3 shape.
    const int a = axis < 0 ? 2 : axis;
    std::vector<float> want(24);
    for (int q = 0; q < 24; ++q) {
      // Splits the flat index by the strides 12, 4 and 1: q = 17 becomes {1, 1, 1}, and 12 + 4 + 1
      // is 17 again.
      int idx[3] = {q / 12, (q / 4) % 3, q % 4};
      float sum = 0;
      for (int j = 0; j < s[a]; ++j) {
        // Holds the other two coordinates fixed while j walks the softmax axis, so sum covers just
        // the line through q.
        int k[3] = {idx[0], idx[1], idx[2]};
        k[a] = j;
        sum += std::exp(x[k[0] * 12 + k[1] * 4 + k[2]]);
      }
      want[q] = std::exp(x[q]) / sum;
    }
    auto got = runOp("softmax", {{"x", "fp32", s, x}}, [&](MilBuilder& b) { return Args{{"axis", b.constInt("ax", axis)}, {"x", "x"}}; },
                     {{"fp32", s, "y"}});
    expectNear(got[0], want, 1e-5f, "softmax axis " + std::to_string(axis));
  }
  // alpha holds one slope per channel along axis 1: -1 and -3 in the first are halved, -4 and -6
  // in the second are quartered. These products are exact in binary, which allows the exact
  // comparison.
  auto p = runOp("prelu", {{"x", "fp32", {1, 2, 3}, {-1, 2, -3, -4, 5, -6}}},
                 [](MilBuilder& b) { return Args{{"alpha", b.constant("al", "fp32", {2}, {0.5, 0.25})}, {"x", "x"}}; },
                 {{"fp32", {1, 2, 3}, "y"}});
  EXPECT_EQ(p[0], (std::vector<float>{-0.5f, 2, -1.5f, -1, 5, -1.5f}));
}
