// Op chains the planner folds into one step, against the same programs planned unfused: a
// product followed by an activation, a scale by a constant and a residual addition, over a
// table of chains, element types and shapes; and chains that must stay apart because another
// op reads (or the function returns) a value in the middle; a leaky ReLU folded into the
// convolution that reads it.

#include <gtest/gtest.h>

#include "platform/coreml/detail/Program.h"
#include "platform/coreml/mil/ops/Convolution.h"
#include "platform/coreml/tests/OpHarness.h"

using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

namespace {

// One row of the chain table. Rows are filled by position, so the order of the fields matters:
// {{"relu", "residual"}, false, true} sets readTwice. Either flag gives the product a second use,
// so its value is needed in its own right and not just as a step on the way to the result.
struct Chain {
  std::vector<std::string> ops;  // applied in order after the product: an activation, "scale", "residual"
  bool returnMiddle = false;     // the function also returns the product itself
  bool readTwice = false;        // the product is also added to the chain's result
};

// x [rows, in] -> linear(in -> out) -> chain; returns every output of the program.
std::vector<std::vector<float>> runChain(const Chain& c, const std::string& dt, std::int64_t rows, std::int64_t in,
                                         std::int64_t out, bool fused) {
  // The setting is not tied to one model: it is a shared switch. It is set before build and put
  // back to true straight after, so it must take effect while the model is built; the prediction
  // below runs with the switch already restored.
  coreml::detail::setFusionForTesting(fused);
  MilBuilder b(coreml::tools::Dialect::program13, "ios18");
  const Shape xs = {rows, in}, ys = {rows, out};
  b.input("x", dt, xs);
  // r is declared even for chains without a residual, so the same two inputs can be passed to each
  // program.
  b.input("r", dt, ys);
  // Weights, bias and inputs come from fixed seeds, so the fused and the unfused call compute on
  // identical data. A seed that varied between calls would make the comparison meaningless.
  const auto w = randomValues(static_cast<std::size_t>(in * out), 3, -0.3f, 0.3f);
  const auto bias = randomValues(static_cast<std::size_t>(out), 4);
  // The weight is stored as {out, in}: row o holds the factors for output o, which is the sum of
  // w[o, i] * x[i] plus bias[o].
  b.constant("w", dt, {out, in}, toDouble(w));
  b.constant("bias", dt, {out}, toDouble(bias));
  b.op("linear", {{dt, ys, "v0"}}, {{"bias", "bias"}, {"weight", "w"}, {"x", "x"}});
  // 0.5 is exact in fp16 and fp32, so the scale constant itself adds no rounding difference.
  b.constFloat("c", 0.5, dt);
  std::string v = "v0";
  int id = 1;
  // Each op reads v and writes a fresh name, v1, v2 and so on. An entry with a colon is split
  // there: "gelu:EXACT" becomes the op gelu with the mode constant EXACT. id has already moved on
  // when that constant is named, so the first op writes v1 and its mode is called mode2; the names
  // stay unique because id grows with each op.
  for (const auto& op : c.ops) {
    const std::string next = "v" + std::to_string(id++);
    if (op == "scale") b.op("mul", {{dt, ys, next}}, {{"x", v}, {"y", "c"}});
    else if (op == "residual") b.op("add", {{dt, ys, next}}, {{"x", "r"}, {"y", v}});
    else if (const auto colon = op.find(':'); colon != std::string::npos)  // an activation with its mode
      b.op(op.substr(0, colon), {{dt, ys, next}}, {{"mode", b.constString("mode" + std::to_string(id), op.substr(colon + 1))}, {"x", v}});
    else b.op(op, {{dt, ys, next}}, {{"x", v}});
    v = next;
  }
  // Adding v0 to the end of the chain gives the product a second reader, and the sum replaces the
  // chain's result as the output.
  if (c.readTwice) {
    b.op("add", {{dt, ys, "twice"}}, {{"x", v}, {"y", "v0"}});
    v = "twice";
  }
  b.output(v);
  if (c.returnMiddle) b.output("v0");
  orvek::testing::TempDir dir;
  auto model = build(b, dir);
  coreml::detail::setFusionForTesting(true);
  const auto x = randomValues(static_cast<std::size_t>(rows * in), 1);
  const auto r = randomValues(static_cast<std::size_t>(rows * out), 2);
  const auto type = dt == "fp16" ? coreml::MLMultiArrayDataType::float16 : coreml::MLMultiArrayDataType::float32;
  auto outs = model->prediction(coreml::MLDictionaryFeatureProvider(
      {{"x", coreml::MLFeatureValue(array(xs, x, type))}, {"r", coreml::MLFeatureValue(array(ys, r, type))}}));
  std::vector<std::vector<float>> result;
  result.push_back(values(*outs->featureValue(v)->multiArrayValue()));
  // The chain's result comes first and the product second; the test's message numbers the outputs
  // in this order.
  if (c.returnMiddle) result.push_back(values(*outs->featureValue("v0")->multiArrayValue()));
  return result;
}

}  // namespace

TEST(FusionTest, FusedChainsGiveTheUnfusedResults) {
  const Chain chains[] = {
      {{"silu"}},
      {{"relu", "scale"}},
      {{"sigmoid", "scale", "residual"}},
      {{"tanh", "residual"}},
      {{"scale", "residual"}},
      {{"residual"}},
      {{"silu", "scale", "residual", "relu"}},  // the chain stops after the residual
      {{"silu", "scale"}, true},
      {{"relu", "residual"}, false, true},
      {{"gelu", "residual"}},
      {{"gelu:EXACT", "scale"}},
      {{"gelu:TANH_APPROXIMATION", "residual"}},  // stays apart
  };
  // The sizes run from a single row to 125 rows. 13 rows and 70 outputs are not multiples of 4, 8
  // or 16, so work done in blocks of such sizes also meets partial blocks.
  struct Size {
    std::int64_t rows, in, out;
  } sizes[] = {{1, 16, 16}, {13, 40, 70}, {125, 64, 96}};
  for (const auto& c : chains)
    for (const char* dt : {"fp32", "fp16"})
      for (const auto& s : sizes) {
        // The two calls differ only in the last argument, so a difference between the results
        // comes from the fused plan.
        const auto fused = runChain(c, dt, s.rows, s.in, s.out, true);
        const auto plain = runChain(c, dt, s.rows, s.in, s.out, false);
        // Checked with ASSERT because the loop below indexes both lists up to the size of the
        // first.
        ASSERT_EQ(fused.size(), plain.size());
        for (std::size_t k = 0; k < fused.size(); ++k)
          expectNear(fused[k], plain[k], std::string(dt) == "fp16" ? 1e-3f : 1e-6f,
                     c.ops[0] + " chain, " + dt + ", " + std::to_string(s.rows) + " rows, output " + std::to_string(k));
      }
}

// conv -> batch_norm (-> activation): the norm folded into the convolution's weights and bias,
// the activation applied by the convolution; equal to the unfused program within fp16 rounding.
TEST(FusionTest, BatchNormFoldsIntoTheConvolutionBeforeIt) {
  // The cases cover a convolution with one group per channel, a pointwise one and one with two
  // groups, each with or without a bias and an activation.
  struct Case {
    std::int64_t cin, cout, groups, kernel;
    std::string activation;  // empty: none
    bool bias;
  } cases[] = {{16, 16, 16, 9, "silu", true}, {8, 12, 1, 1, "", false}, {6, 4, 2, 3, "relu", true}, {5, 5, 5, 3, "", false}};
  for (const auto& c : cases)
    for (const char* dt : {"fp32", "fp16"}) {
      const std::int64_t T = 37;
      const Shape xs = {2, c.cin, T}, ys = {2, c.cout, T};
      auto run = [&](bool fused) {
        coreml::detail::setFusionForTesting(fused);
        MilBuilder b(coreml::tools::Dialect::program13, "ios18");
        b.input("x", dt, xs);
        // Each output channel sees cin / groups input channels, so {6, 4, 2, 3} needs 4 * 3 * 3 =
        // 36 weights. cin and cout must both be divisible by groups.
        const auto w = randomValues(static_cast<std::size_t>(c.cout * (c.cin / c.groups) * c.kernel), 5, -0.5f, 0.5f);
        b.constant("w", dt, {c.cout, c.cin / c.groups, c.kernel}, toDouble(w));
        // Padding (kernel - 1) / 2 on both sides keeps the length at T only for odd kernels: with
        // kernel 9 it is 4 + 4, and 37 + 8 - 9 + 1 = 37. The declared output shape relies on this.
        Args args = {{"dilations", b.constInts("d", {1})}, {"groups", b.constInt("g", c.groups)},
                     {"pad", b.constInts("p", {(c.kernel - 1) / 2, (c.kernel - 1) / 2})}, {"pad_type", b.constString("pt", "custom")},
                     {"strides", b.constInts("s", {1})}, {"weight", "w"}, {"x", "x"}};
        if (c.bias) args.emplace_back("bias", b.constant("bias", dt, {c.cout}, toDouble(randomValues(static_cast<std::size_t>(c.cout), 6))));
        b.op("conv", {{dt, ys, "conv"}}, args);
        // Makes one value per output channel. Each statistic gets its own seed, so swapping two of
        // them in the fold would change the result.
        auto stat = [&](const char* name, unsigned seed, float lo, float hi) {
          return b.constant(name, dt, {c.cout}, toDouble(randomValues(static_cast<std::size_t>(c.cout), seed, lo, hi)));
        };
        // The norm computes gamma * (v - mean) / sqrt(variance + epsilon) + beta. With s = gamma /
        // sqrt(variance + epsilon), folding scales the channel's weights by s and turns its bias
        // into s * (bias - mean) + beta. Leaving epsilon aside, gamma 2, variance 4, mean 1, beta
        // 0.5 and bias 0.25 give s = 1 and a new bias of -0.25. The folded form thus needs a bias
        // even where the convolution had none. Variances start at 0.2, which keeps the divisor
        // well away from zero.
        b.op("batch_norm", {{dt, ys, "bn"}}, {{"beta", stat("beta", 7, -1, 1)}, {"epsilon", b.constFloat("eps", 1e-5, dt)},
                                              {"gamma", stat("gamma", 8, 0.5f, 2)}, {"mean", stat("mean", 9, -1, 1)},
                                              {"variance", stat("var", 10, 0.2f, 3)}, {"x", "conv"}});
        std::string y = "bn";
        if (!c.activation.empty()) {
          b.op(c.activation, {{dt, ys, "act"}}, {{"x", "bn"}});
          y = "act";
        }
        b.output(y);
        orvek::testing::TempDir dir;
        auto model = build(b, dir);
        coreml::detail::setFusionForTesting(true);
        const auto type = std::string(dt) == "fp16" ? coreml::MLMultiArrayDataType::float16 : coreml::MLMultiArrayDataType::float32;
        return values(*predictOne(*model, {{"x", array(xs, randomValues(static_cast<std::size_t>(2 * c.cin * T), 11), type)}}, y));
      };
      // The fold multiplies constants ahead of the run, which rounds in other places than the
      // separate norm does, so the results are close rather than identical.
      expectNear(run(true), run(false), 1e-3f, "conv " + std::to_string(c.cin) + "->" + std::to_string(c.cout) + " " + dt);
    }
}

// transpose [0, 2, 1] -> pointwise conv -> transpose [0, 2, 1] (a convolution module between
// frame-major layers): the transposes folded into the product, before, after or both; a
// transposed value something else reads stays.
TEST(FusionTest, TransposesFoldIntoPointwiseConvolutions) {
  struct Case {
    // shareBefore also returns the transposed input, which therefore has to be produced even if
    // the convolution reads the original. It is set only together with before; otherwise x would
    // still name the program's own input at that point.
    bool before, after, shareBefore, activation;
  } cases[] = {{true, true, false, false}, {true, false, false, true}, {false, true, false, false},
               {true, true, true, true}};
  for (const auto& c : cases)
    for (const char* dt : {"fp32", "fp16"}) {
      // T, cin and cout all differ, so a fold that mixed up frames and channels would not fit the
      // shapes unnoticed.
      const std::int64_t T = 29, cin = 24, cout = 40;
      auto run = [&](bool fused) {
        coreml::detail::setFusionForTesting(fused);
        MilBuilder b(coreml::tools::Dialect::program13, "ios18");
        // Swapping the last two axes is its own inverse, so one constant serves the transposes on
        // both sides.
        const std::string perm = b.constInts("perm", {0, 2, 1});
        std::string x = "x";
        if (c.before) {
          b.input("x", dt, {2, T, cin});
          b.op("transpose", {{dt, {2, cin, T}, "xt"}}, {{"perm", perm}, {"x", "x"}});
          x = "xt";
        } else {
          // Without the leading transpose the input is already channel-major, so the convolution
          // gets {2, cin, T} in either branch.
          b.input("x", dt, {2, cin, T});
        }
        // With kernel 1 each frame is handled alone: output o at frame t is the sum of w[o, i] *
        // x[i, t] plus bias[o]. That is a matrix product over channels, which can read or write
        // frame-major data directly; this is what lets it absorb the transposes.
        b.constant("w", dt, {cout, cin, 1}, toDouble(randomValues(static_cast<std::size_t>(cout * cin), 5, -0.3f, 0.3f)));
        b.constant("bias", dt, {cout}, toDouble(randomValues(static_cast<std::size_t>(cout), 6)));
        b.op("conv", {{dt, {2, cout, T}, "conv"}}, {{"bias", "bias"}, {"pad_type", b.constString("pt", "valid")}, {"weight", "w"}, {"x", x}});
        std::string y = "conv";
        if (c.activation) {
          b.op("silu", {{dt, {2, cout, T}, "act"}}, {{"x", y}});
          y = "act";
        }
        if (c.after) {
          b.op("transpose", {{dt, {2, T, cout}, "yt"}}, {{"perm", perm}, {"x", y}});
          y = "yt";
        }
        b.output(y);
        if (c.shareBefore) b.output(x);
        orvek::testing::TempDir dir;
        auto model = build(b, dir);
        coreml::detail::setFusionForTesting(true);
        const auto type = std::string(dt) == "fp16" ? coreml::MLMultiArrayDataType::float16 : coreml::MLMultiArrayDataType::float32;
        const Shape xs = c.before ? Shape{2, T, cin} : Shape{2, cin, T};
        auto outs = model->prediction(coreml::MLDictionaryFeatureProvider(
            {{"x", coreml::MLFeatureValue(array(xs, randomValues(static_cast<std::size_t>(2 * T * cin), 11), type))}}));
        // Both outputs go into one vector, the result first and the shared transpose after it, so
        // a single comparison covers them. With sharing that is 2 * 29 * 40 = 2320 values followed
        // by 2 * 29 * 24 = 1392.
        std::vector<float> all = values(*outs->featureValue(y)->multiArrayValue());
        if (c.shareBefore) {
          const auto more = values(*outs->featureValue(x)->multiArrayValue());
          all.insert(all.end(), more.begin(), more.end());
        }
        return all;
      };
      // A transpose moves values without changing them, so folding it should add no rounding.
      // Hence fp16 gets the same 1e-6 as fp32, far below the fp16 step of about 0.001 near 1.
      expectNear(run(true), run(false), 1e-6f, std::string("transposes ") + (c.before ? "before " : "") + (c.after ? "after " : "") + dt);
    }
}

// A convolution followed by an activation, a scale and a residual addition: the chain applied
// by the convolution (a pointwise one whose result leaves frame-major, tile by tile in the
// product), equal to the unfused program.
TEST(FusionTest, ConvolutionsTakeTheirEpilogue) {
  struct Case {
    std::int64_t groups, kernel;
    bool transposes;                 // transpose [0, 2, 1] before and after (pointwise only)
    std::vector<std::string> chain;  // an activation, "scale", "residual"
  } cases[] = {{1, 1, true, {"residual"}},
               {1, 1, true, {"silu", "scale", "residual"}},
               {1, 1, false, {"silu", "scale", "residual"}},
               {24, 9, false, {"silu", "residual"}},
               {1, 3, false, {"scale", "residual"}}};
  for (const auto& c : cases)
    for (const char* dt : {"fp32", "fp16"}) {
      // With 24 groups the output channels must be a multiple of 24, so that case keeps 24; the
      // others use 40 to make cin and cout differ.
      const std::int64_t T = 37, cin = 24, cout = c.groups == 1 ? 40 : 24;
      // The chain runs after the second transpose, so the residual input r has the layout of the
      // final result, frame-major when transposes is set.
      const Shape xs = c.transposes ? Shape{2, T, cin} : Shape{2, cin, T};
      const Shape ys = c.transposes ? Shape{2, T, cout} : Shape{2, cout, T};
      auto run = [&](bool fused) {
        coreml::detail::setFusionForTesting(fused);
        MilBuilder b(coreml::tools::Dialect::program13, "ios18");
        const std::string perm = b.constInts("perm", {0, 2, 1});
        b.input("x", dt, xs);
        b.input("r", dt, ys);
        std::string x = "x";
        if (c.transposes) {
          b.op("transpose", {{dt, {2, cin, T}, "xt"}}, {{"perm", perm}, {"x", "x"}});
          x = "xt";
        }
        // The case with 24 groups has one input channel per group and needs 24 * 1 * 9 = 216
        // weights.
        const auto w = randomValues(static_cast<std::size_t>(cout * (cin / c.groups) * c.kernel), 5, -0.3f, 0.3f);
        b.constant("w", dt, {cout, cin / c.groups, c.kernel}, toDouble(w));
        b.constant("bias", dt, {cout}, toDouble(randomValues(static_cast<std::size_t>(cout), 6)));
        b.op("conv", {{dt, {2, cout, T}, "v0"}},
             {{"bias", "bias"}, {"dilations", b.constInts("d", {1})}, {"groups", b.constInt("g", c.groups)},
              {"pad", b.constInts("p", {(c.kernel - 1) / 2, (c.kernel - 1) / 2})}, {"pad_type", b.constString("pt", "custom")},
              {"strides", b.constInts("s", {1})}, {"weight", "w"}, {"x", x}});
        std::string v = "v0";
        // This transpose stands between the convolution and its chain. The chain can reach the
        // convolution only if the transpose is absorbed as well, and the values it works on are
        // then frame-major.
        if (c.transposes) {
          b.op("transpose", {{dt, ys, "yt"}}, {{"perm", perm}, {"x", v}});
          v = "yt";
        }
        b.constFloat("c", 0.5, dt);
        int id = 1;
        // Numbering starts at v1 because v0 is the convolution's result. The running value is the
        // second operand of the residual addition and r the first, as in runChain.
        for (const auto& op : c.chain) {
          const std::string next = "v" + std::to_string(id++);
          if (op == "scale") b.op("mul", {{dt, ys, next}}, {{"x", v}, {"y", "c"}});
          else if (op == "residual") b.op("add", {{dt, ys, next}}, {{"x", "r"}, {"y", v}});
          else b.op(op, {{dt, ys, next}}, {{"x", v}});
          v = next;
        }
        b.output(v);
        orvek::testing::TempDir dir;
        auto model = build(b, dir);
        coreml::detail::setFusionForTesting(true);
        const auto type = std::string(dt) == "fp16" ? coreml::MLMultiArrayDataType::float16 : coreml::MLMultiArrayDataType::float32;
        // The element counts are the same in both layouts, so only the shape passed to array
        // changes with transposes.
        auto outs = model->prediction(coreml::MLDictionaryFeatureProvider(
            {{"x", coreml::MLFeatureValue(array(xs, randomValues(static_cast<std::size_t>(2 * T * cin), 11), type))},
             {"r", coreml::MLFeatureValue(array(ys, randomValues(static_cast<std::size_t>(2 * T * cout), 12), type))}}));
        return values(*outs->featureValue(v)->multiArrayValue());
      };
      expectNear(run(true), run(false), std::string(dt) == "fp16" ? 1e-3f : 1e-6f,
                 "conv groups " + std::to_string(c.groups) + " kernel " + std::to_string(c.kernel) + (c.transposes ? " transposed " : " ") + dt);
    }
}

// A leaky ReLU read only by a convolution, applied by the convolution as it unfolds its input
// (in per-worker tiles, or from a sloped copy in the reference forms); kept apart when another
// op reads it or the convolution cannot take it. Equal to the unfused program.
TEST(FusionTest, LeakyReluFoldsIntoTheConvolutionAfterIt) {
  struct Case {
    std::int64_t groups, kernel, dilation;
    bool readTwice;  // the leaky ReLU's result is also added to the convolution's
    // Selects which implementation of the convolution runs, so the fold is checked on each of the
    // three paths in the table.
    coreml::mil::ConvPath path;
  } cases[] = {{1, 3, 1, false, coreml::mil::ConvPath::perWorkerTiles}, {1, 7, 3, false, coreml::mil::ConvPath::perWorkerTiles},
               {1, 3, 2, false, coreml::mil::ConvPath::serialTiles},    {1, 5, 1, false, coreml::mil::ConvPath::wholeSignal},
               {1, 3, 1, true, coreml::mil::ConvPath::perWorkerTiles},  {1, 1, 1, false, coreml::mil::ConvPath::perWorkerTiles},
               {2, 3, 1, false, coreml::mil::ConvPath::perWorkerTiles}};
  for (const auto& c : cases)
    for (const char* dt : {"fp32", "fp16"}) {
      const std::int64_t T = 301, ch = 24;
      const Shape xs = {2, ch, T};
      auto run = [&](bool fused) {
        coreml::detail::setFusionForTesting(fused);
        // Like the fusion switch, this is shared state outside the model. It stays in force
        // through the prediction and is put back to perWorkerTiles only afterwards, so the chosen
        // path also holds while the convolution runs.
        coreml::mil::setConvPathForTesting(c.path);
        MilBuilder b(coreml::tools::Dialect::program13, "ios18");
        b.input("x", dt, xs);
        b.op("leaky_relu", {{dt, xs, "l"}}, {{"alpha", b.constFloat("a", 0.1, dt)}, {"x", "x"}});
        const auto w = randomValues(static_cast<std::size_t>(ch * (ch / c.groups) * c.kernel), 5, -0.3f, 0.3f);
        b.constant("w", dt, {ch, ch / c.groups, c.kernel}, toDouble(w));
        b.constant("bias", dt, {ch}, toDouble(randomValues(static_cast<std::size_t>(ch), 6)));
        // The whole padding is the reach of the dilated kernel, split in two with a possible odd
        // element going to the end. Kernel 7 with dilation 3 reaches 18, padded 9 + 9, and 301 +
        // 18 - 18 = 301 keeps the length.
        const std::int64_t span = (c.kernel - 1) * c.dilation;
        b.op("conv", {{dt, xs, "y"}},
             {{"bias", "bias"}, {"dilations", b.constInts("d", {c.dilation})}, {"groups", b.constInt("g", c.groups)},
              {"pad", b.constInts("p", {span / 2, span - span / 2})}, {"pad_type", b.constString("pt", "custom")},
              {"strides", b.constInts("s", {1})}, {"weight", "w"}, {"x", "l"}});
        std::string v = "y";
        // The addition needs the convolution's result and the leaky ReLU's to have one shape,
        // which is why channels and length stay the same across the convolution.
        if (c.readTwice) {
          b.op("add", {{dt, xs, "twice"}}, {{"x", "y"}, {"y", "l"}});
          v = "twice";
        }
        b.output(v);
        orvek::testing::TempDir dir;
        auto model = build(b, dir);
        coreml::detail::setFusionForTesting(true);
        const auto type = std::string(dt) == "fp16" ? coreml::MLMultiArrayDataType::float16 : coreml::MLMultiArrayDataType::float32;
        auto outs = model->prediction(coreml::MLDictionaryFeatureProvider(
            {{"x", coreml::MLFeatureValue(array(xs, randomValues(static_cast<std::size_t>(2 * T * ch), 11), type))}}));
        coreml::mil::setConvPathForTesting(coreml::mil::ConvPath::perWorkerTiles);
        return values(*outs->featureValue(v)->multiArrayValue());
      };
      expectNear(run(true), run(false), 1e-6f,
                 "conv groups " + std::to_string(c.groups) + " kernel " + std::to_string(c.kernel) + " dilation " +
                     std::to_string(c.dilation) + (c.readTwice ? " read twice " : " ") + dt);
    }
}

// An ELU read only by a conv, conv_transpose or concat, applied by that op as it reads the value
// (with the vectorised exp, so to a few ulp of the unfused program): a causal convolution whose
// history is joined in front, a long pointwise one, one of two positions, a transposed one;
// kept apart when another op reads it.
TEST(FusionTest, ElusFoldIntoTheOpsThatReadThem) {
  // Names the op that reads the ELU: a convolution behind a concat, a kernel 1 convolution, a
  // convolution over a very short input, or a transposed convolution.
  enum class Reader { joined, pointwise, fewPositions, transposed };
  struct Case {
    Reader reader;
    std::int64_t length;
    bool readTwice;  // the ELU's result is also returned
  } cases[] = {{Reader::joined, 300, false},      {Reader::joined, 300, true},        {Reader::pointwise, 400, false},
               {Reader::fewPositions, 4, false}, {Reader::transposed, 40, false},   {Reader::transposed, 40, true}};
  for (const auto& c : cases)
    for (const char* dt : {"fp32", "fp16"}) {
      const std::int64_t ch = 12, T = c.length;
      const Shape xs = {1, ch, T};
      auto run = [&](bool fused) {
        coreml::detail::setFusionForTesting(fused);
        MilBuilder b(coreml::tools::Dialect::program13, "ios18");
        b.input("x", dt, xs);
        // Only the joined reader uses prev, but it is declared for each program so that the
        // prediction can pass the same two inputs.
        b.input("prev", dt, {1, ch, 2});
        b.op("elu", {{dt, xs, "e"}}, {{"alpha", b.constFloat("a", 0.7, dt)}, {"x", "x"}});
        std::string y = "y";
        Shape ys;
        // One pool of 12 * 12 * 4 = 576 weights, enough for the largest kernel; shorter kernels
        // take a prefix of it.
        const auto w = randomValues(static_cast<std::size_t>(ch * ch * 4), 5, -0.3f, 0.3f);
        // Adds an unpadded convolution with stride 1 and records its output shape in ys. length
        // must be that of the value named by in: 302 with kernel 3 gives 300, and 4 with kernel 3
        // gives the 2 positions of fewPositions. The first 144 weights serve kernel 1, the first
        // 432 kernel 3.
        auto conv = [&](const std::string& in, std::int64_t kernel, std::int64_t length) {
          b.constant("w", dt, {ch, ch, kernel}, toDouble(std::vector<float>(w.begin(), w.begin() + ch * ch * kernel)));
          ys = {1, ch, length - kernel + 1};
          b.op("conv", {{dt, ys, y}},
               {{"pad_type", b.constString("pt", "valid")}, {"strides", b.constInts("s", {1})}, {"weight", "w"}, {"x", in}});
        };
        if (c.reader == Reader::joined) {
          // prev fills positions 0 and 1 of j and e follows from position 2, so output t reads e
          // at t - 2, t - 1 and t and nothing later. Only the part from e may have the ELU
          // applied; prev must go through unchanged.
          b.op("concat", {{dt, {1, ch, T + 2}, "j"}}, {{"axis", b.constInt("ax", 2)}, {"values", "(prev, e)"}});
          conv("j", 3, T + 2);
        } else if (c.reader == Reader::pointwise) {
          conv("e", 1, T);
        } else if (c.reader == Reader::fewPositions) {
          conv("e", 3, T);
        } else {
          b.constant("w", dt, {ch, ch, 4}, toDouble(w));
          // Without padding the length is (T - 1) * stride + kernel, here (T - 1) * 2 + 4 = 2 * T
          // + 2, so 40 positions become 82.
          ys = {1, ch, 2 * T + 2};
          b.op("conv_transpose", {{dt, ys, y}},
               {{"pad_type", b.constString("pt", "valid")}, {"strides", b.constInts("s", {2})}, {"weight", "w"}, {"x", "e"}});
        }
        b.output(y);
        if (c.readTwice) b.output("e");
        orvek::testing::TempDir dir;
        auto model = build(b, dir);
        coreml::detail::setFusionForTesting(true);
        const auto type = std::string(dt) == "fp16" ? coreml::MLMultiArrayDataType::float16 : coreml::MLMultiArrayDataType::float32;
        // Inputs from -4 to 4 use both sides of the ELU. At -4 it gives 0.7 * (exp(-4) - 1), about
        // -0.687, near its lower limit of -0.7.
        auto outs = model->prediction(coreml::MLDictionaryFeatureProvider(
            {{"x", coreml::MLFeatureValue(array(xs, randomValues(static_cast<std::size_t>(ch * T), 11, -4.0f, 4.0f), type))},
             {"prev", coreml::MLFeatureValue(array({1, ch, 2}, randomValues(static_cast<std::size_t>(ch * 2), 12), type))}}));
        auto result = values(*outs->featureValue(y)->multiArrayValue());
        // The returned ELU is appended to the result, so the comparison also shows whether it
        // still holds the activated values when another op reads it too.
        if (c.readTwice) {
          const auto e = values(*outs->featureValue("e")->multiArrayValue());
          result.insert(result.end(), e.begin(), e.end());
        }
        return result;
      };
      // The message prints the reader as its enum number: 0 joined, 1 pointwise, 2 fewPositions, 3
      // transposed.
      expectNear(run(true), run(false), std::string(dt) == "fp16" ? 1e-3f : 2e-6f,
                 "reader " + std::to_string(static_cast<int>(c.reader)) + (c.readTwice ? " read twice " : " ") + dt);
    }
}
