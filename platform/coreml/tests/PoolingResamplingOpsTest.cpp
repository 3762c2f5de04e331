// Pooling, transposed convolution and upsampling against plain reference loops over a table of
// shapes, in fp32 and fp16.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/coreml/tests/OpHarness.h"

using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

namespace {

const char* const kTypes[] = {"fp32", "fp16"};

// Applied to the inputs before the reference reads them, so in the fp16 runs the reference and the
// op start from the same rounded numbers and the input rounding doesn't count as error.
void roundAll(std::vector<float>& v) {
  for (auto& e : v) e = roundHalf(e);
}

// Any type name other than "fp16" gets the tight fp32 bound. The transposed convolution test picks
// its own bounds, because its sums can be much longer.
float tolerance(const std::string& dt) { return dt == "fp16" ? 4e-3f : 1e-5f; }

// Pads per spatial dim as the pad types define them (the conv rule).
void padsFor(const std::string& padType, const std::vector<std::int64_t>& custom, std::int64_t size, std::int64_t keff,
             std::int64_t stride, std::size_t k, std::int64_t& before, std::int64_t& after) {
  // "valid" and any unknown pad type fall through both branches and keep zero padding.
  before = after = 0;
  if (padType == "custom") {
    before = custom[2 * k];
    after = custom[2 * k + 1];
  } else if (padType == "same" || padType == "same_lower") {
    // The output size is ceil(size / stride), and the total is what the last window needs beyond
    // the input. Size 7, stride 2, keff 3 gives 4 outputs and (4 - 1) * 2 + 3 - 7 = 2. A stride
    // longer than the kernel can make this negative, hence the clamp at 0.
    const std::int64_t total = std::max<std::int64_t>(0, ((size + stride - 1) / stride - 1) * stride + keff - size);
    // The two types differ just when the total is odd: for a total of 1, "same" pads 0 before and
    // 1 after, "same_lower" 1 before and 0 after.
    before = padType == "same" ? total / 2 : total - total / 2;
    after = total - before;
  }
}

// One row of the pooling table. x is [N, C, spatial...] with one or two spatial dims. pad holds a
// before, after pair per dim and is read by the reference only for "custom", where it needs two
// entries per kernel dim.
struct PoolCase {
  Shape x, kernel, strides;
  std::string padType;
  std::vector<std::int64_t> pad;
  bool ceil;
};

// Reference over 1-D and 2-D pooling: kind 0 max, 1 avg including padding, 2 avg excluding it, 3 l2.
std::vector<float> poolReference(const PoolCase& c, int kind, const std::vector<float>& x, Shape& outShape) {
  const std::size_t ns = c.kernel.size();
  // Everything runs as 2-D. The defaults describe a dim of size 1 with a kernel of 1 and no
  // padding, so a 1-D case leaves slot 0 alone and the same loops serve both ranks.
  std::int64_t in[2] = {1, 1}, k[2] = {1, 1}, s[2] = {1, 1}, pb[2] = {0, 0}, pa[2] = {0, 0}, out[2] = {1, 1};
  outShape = {c.x[0], c.x[1]};
  for (std::size_t d = 0; d < ns; ++d) {
    // Right-aligns the spatial dims: with ns = 1 the one dim lands in slot 1, with ns = 2 they go
    // to 0 and 1.
    const std::size_t e = 2 - ns + d;
    in[e] = c.x[2 + d];
    k[e] = c.kernel[d];
    s[e] = c.strides[d];
    padsFor(c.padType, c.pad, in[e], k[e], s[e], d, pb[e], pa[e]);
    const std::int64_t span = in[e] + pb[e] + pa[e] - k[e];
    out[e] = span / s[e] + 1;
    if (c.ceil) {
      // Rounding up admits a last window that overhangs the padded input. Size 8, pads 1 and 1,
      // kernel 3, stride 2 has span 7, so 5 outputs instead of 4.
      out[e] = (span + s[e] - 1) / s[e] + 1;
      // Drops a last window that would start past the input and its leading padding. Such a window
      // has no real element, which would leave a max at minus infinity and make the padding-free
      // average divide by zero.
      if ((out[e] - 1) * s[e] >= in[e] + pb[e]) --out[e];
    }
    outShape.push_back(out[e]);
  }
  std::vector<float> y;
  for (std::int64_t plane = 0; plane < c.x[0] * c.x[1]; ++plane)
    for (std::int64_t i = 0; i < out[0]; ++i)
      for (std::int64_t j = 0; j < out[1]; ++j) {
        double acc = kind == 0 ? -std::numeric_limits<double>::infinity() : 0.0;
        std::int64_t real = 0, padded = 0;
        for (std::int64_t a = 0; a < k[0]; ++a)
          for (std::int64_t b = 0; b < k[1]; ++b) {
            const std::int64_t r = i * s[0] - pb[0] + a, q = j * s[1] - pb[1] + b;
            // Counts positions in the input or its declared padding, but not the overhang from
            // ceil mode. No lower bound is needed, since r and q never go below the leading pad.
            // In the 8-wide example above, the fifth window covers 7, 8 and 9: padded is 2 along
            // that dim and real is 1.
            if (r < in[0] + pa[0] && q < in[1] + pa[1]) ++padded;
            if (r < 0 || q < 0 || r >= in[0] || q >= in[1]) continue;
            const double v = x[static_cast<std::size_t>((plane * in[0] + r) * in[1] + q)];
            ++real;
            if (kind == 0) acc = std::max(acc, v);
            else if (kind == 3) acc += v * v;
            else acc += v;
          }
        if (kind == 1) acc /= static_cast<double>(padded);
        if (kind == 2) acc /= static_cast<double>(real);
        if (kind == 3) acc = std::sqrt(acc);
        y.push_back(static_cast<float>(acc));
      }
  return y;
}

}  // namespace

TEST(PoolingOpsTest, MaxAvgAndL2PoolMatchReferenceLoops) {
  const std::vector<PoolCase> cases = {
      {{1, 2, 9}, {3}, {2}, "valid", {}, false},
      {{2, 3, 10}, {4}, {3}, "custom", {1, 2}, true},
      {{1, 2, 7}, {3}, {2}, "same", {}, false},
      {{1, 1, 8}, {4}, {3}, "same_lower", {}, false},
      {{1, 2, 7, 6}, {3, 2}, {2, 2}, "valid", {}, false},
      {{1, 1, 8, 8}, {3, 3}, {2, 2}, "custom", {1, 1, 1, 1}, true},
      {{2, 1, 6, 5}, {2, 3}, {1, 2}, "same", {}, false},
      {{1, 2, 5, 5}, {2, 2}, {2, 2}, "same_lower", {}, false},
      {{1, 1, 7, 7}, {3, 3}, {3, 3}, "valid", {}, true},
  };
  // Indexed by the reference's kind. Kinds 1 and 2 are the same op, told apart by
  // exclude_padding_from_average below.
  const char* ops[] = {"max_pool", "avg_pool", "avg_pool", "l2_pool"};
  for (const auto& c : cases) {
    for (int kind = 0; kind < 4; ++kind) {
      for (const char* dt : kTypes) {
        auto x = randomValues(static_cast<std::size_t>(count(c.x)), 21, -2, 2);
        if (std::string(dt) == "fp16") roundAll(x);
        Shape os;
        // Must come before runOp, because it also fills os, the output shape the program declares.
        const auto want = poolReference(c, kind, x, os);
        auto got = runOp(ops[kind], {{"x", dt, c.x, x}}, [&](MilBuilder& b) {
          Args a{{"ceil_mode", b.constBool("cm", c.ceil)}, {"kernel_sizes", b.constInts("ks", c.kernel)},
                 {"pad", b.constInts("pd", c.pad.empty() ? std::vector<std::int64_t>(2 * c.kernel.size(), 0) : c.pad)},
                 {"pad_type", b.constString("pt", c.padType)}, {"strides", b.constInts("st", c.strides)}, {"x", "x"}};
          if (kind == 1 || kind == 2) a.emplace_back("exclude_padding_from_average", b.constBool("ex", kind == 2));
          return a;
        }, {{dt, os, "y"}});
        expectNear(got[0], want, tolerance(dt), std::string(ops[kind]) + " " + c.padType + " " + dt);
      }
    }
  }
}

TEST(PoolingOpsTest, AMaxOverNaNIsNaNAndAProgramFindsItAsXNotEqualX) {
  MilBuilder b;
  b.input("x", "fp32", {1, 1, 6});
  b.op("max_pool", {{"fp32", {1, 1, 3}, "y"}}, {{"kernel_sizes", b.constInts("ks", {2})}, {"pad_type", b.constString("pt", "valid")},
                                               {"strides", b.constInts("st", {2})}, {"x", "x"}});
  b.op("not_equal", {{"bool", {1, 1, 3}, "differs"}}, {{"x", "y"}, {"y", "y"}});
  b.constString("to32", "int32");
  b.op("cast", {{"int32", {1, 1, 3}, "is_nan"}}, {{"dtype", "to32"}, {"x", "differs"}});
  b.output("y");
  b.output("is_nan");
  // Declared before the model so that it is destroyed after it.
  orvek::testing::TempDir dir;
  auto model = build(b, dir);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The windows are {1, NaN}, {NaN, 2} and {5, 4}. NaN sits second in one and first in the other
  // because a max built on a plain comparison can lose it in one operand order and keep it in the
  // other.
  auto in = array({1, 1, 6}, {1, nan, nan, 2, 5, 4});
  auto y = values(*predictOne(*model, {{"x", in}}, "y"));
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_TRUE(std::isnan(y[1]));
  EXPECT_EQ(y[2], 5.0f);
  EXPECT_EQ(values(*predictOne(*model, {{"x", in}}, "is_nan")), (std::vector<float>{1, 1, 0}));
}

namespace {

// One row of the transposed convolution table. pad has a before, after pair per spatial dim.
// outputShape, when given, is the full shape with N and channels, and the reference reads its
// spatial sizes from index 2.
struct TransposeCase {
  Shape x;  // [N, Cin, spatial...]
  std::int64_t cout, groups;
  Shape kernel, strides, dilations;
  std::string padType;
  std::vector<std::int64_t> pad;
  Shape outputShape;  // empty: from the pad type
  bool bias;
};

// Scatters instead of gathering: each input element is multiplied by the whole kernel and added
// into the output at its strided position. Weights are laid out [Cin, Cout / groups, kernel...].
// Sums are kept in double and narrowed to float at the end.
std::vector<float> convTransposeReference(const TransposeCase& c, const std::vector<float>& x, const std::vector<float>& w,
                                          const std::vector<float>& bias, Shape& outShape) {
  const std::size_t ns = c.kernel.size();
  const std::int64_t N = c.x[0], cin = c.x[1], cinG = cin / c.groups, coutG = c.cout / c.groups;
  Shape din(c.x.begin() + 2, c.x.end()), dout(ns);
  std::vector<std::int64_t> before(ns, 0);
  for (std::size_t k = 0; k < ns; ++k) {
    // full is the uncropped reach of the kernel: 5 inputs, stride 2, keff 3 give 4 * 2 + 3 = 11.
    // Padding here crops the output rather than extending the input.
    const std::int64_t keff = (c.kernel[k] - 1) * c.dilations[k] + 1, full = (din[k] - 1) * c.strides[k] + keff;
    dout[k] = full;
    if (c.padType == "custom") {
      before[k] = c.pad[2 * k];
      dout[k] = full - c.pad[2 * k] - c.pad[2 * k + 1];
    } else if (c.padType == "same" || c.padType == "same_lower") {
      dout[k] = din[k] * c.strides[k];
      // When the stride exceeds keff, full is below din * stride. Nothing is cropped then, and the
      // tail of the output receives no products.
      const std::int64_t total = std::max<std::int64_t>(0, full - dout[k]);
      before[k] = c.padType == "same" ? total / 2 : total - total / 2;
    }
    // Overrides the size only; before keeps the value from the pad type. With 5 inputs, kernel 3,
    // stride 2 and pad {1, 0}, the last write lands at 4 * 2 + 2 - 1 = 9, so an output of 12 holds
    // bias alone at 10 and 11.
    if (!c.outputShape.empty()) dout[k] = c.outputShape[2 + k];
  }
  outShape = {N, c.cout};
  outShape.insert(outShape.end(), dout.begin(), dout.end());
  const std::int64_t inSize = count(din), outSize = count(dout), kSize = count(c.kernel);
  std::vector<double> out(static_cast<std::size_t>(count(outShape)));
  // Bias is laid down first over the whole output, so positions no kernel tap reaches still carry
  // it.
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t co = 0; co < c.cout; ++co)
      for (std::int64_t t = 0; t < outSize; ++t) out[static_cast<std::size_t>((n * c.cout + co) * outSize + t)] = c.bias ? bias[co] : 0;
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t ci = 0; ci < cin; ++ci) {
      // Input channels are split into consecutive groups, each feeding its own block of coutG
      // outputs. With 4 inputs and 2 groups, channel 3 is in group 1. The weight index uses the
      // global ci, so it needs no group term.
      const std::int64_t g = ci / cinG;
      for (std::int64_t t = 0; t < inSize; ++t) {
        std::vector<std::int64_t> ii(ns);
        // Unravels the flat index with the last dim fastest: t = 7 over {4, 3} gives (2, 1). k is
        // signed so that the countdown can end below 0.
        for (std::int64_t r = t, k = static_cast<std::int64_t>(ns) - 1; k >= 0; --k) {
          ii[k] = r % din[k];
          r /= din[k];
        }
        const double xv = x[static_cast<std::size_t>((n * cin + ci) * inSize + t)];
        for (std::int64_t co = 0; co < coutG; ++co)
          for (std::int64_t j = 0; j < kSize; ++j) {
            std::int64_t off = 0, mul = 1, r = j;
            bool inside = true;
            for (std::int64_t k = static_cast<std::int64_t>(ns) - 1; k >= 0; --k) {
              const auto kj = r % c.kernel[k];
              r /= c.kernel[k];
              const auto o = ii[k] * c.strides[k] + kj * c.dilations[k] - before[k];
              // off is meaningless once any dim is out of range, since it could alias another row;
              // it is used only when inside stayed true.
              if (o < 0 || o >= dout[k]) inside = false;
              off += o * mul;
              mul *= dout[k];
            }
            if (inside)
              out[static_cast<std::size_t>((n * c.cout + g * coutG + co) * outSize + off)] +=
                  xv * w[static_cast<std::size_t>((ci * coutG + co) * kSize + j)];
          }
      }
    }
  return std::vector<float>(out.begin(), out.end());
}

}  // namespace

TEST(ConvTransposeOpsTest, MatchesReferenceLoops) {
  const std::vector<TransposeCase> cases = {
      {{1, 4, 5}, 3, 1, {3}, {2}, {1}, "valid", {}, {}, true},
      {{2, 4, 6}, 4, 2, {4}, {3}, {1}, "custom", {1, 2}, {}, false},
      {{1, 3, 7}, 3, 3, {5}, {1}, {2}, "same", {}, {}, true},  // depthwise, dilated
      {{1, 2, 5}, 2, 1, {4}, {2}, {1}, "same_lower", {}, {}, false},
      {{1, 2, 5}, 3, 1, {3}, {2}, {1}, "custom", {1, 0}, {1, 3, 12}, true},  // output_shape past the reach of the kernel
      {{1, 6, 40}, 4, 2, {20}, {10}, {1}, "custom", {5, 5}, {}, true},      // an upsampler's stride 10
      // 1-D, long enough for many output stretches per channel chunk, and several chunks:
      {{1, 40, 300}, 40, 1, {12}, {6}, {1}, "custom", {3, 3}, {}, true},      // stride 6, a short last chunk on AVX-512
      {{2, 12, 90}, 10, 2, {5}, {3}, {2}, "same", {}, {}, false},              // dilated taps across stretches, grouped
      {{1, 4, 70}, 5, 1, {4}, {2}, {1}, "custom", {1, 0}, {1, 5, 150}, true},  // output_shape past the reach
      {{1, 8, 64}, 36, 1, {2}, {5}, {1}, "valid", {}, {}, true},               // stride past the kernel: gaps of bias
      {{1, 3, 50}, 3, 3, {3}, {2}, {1}, "same_lower", {}, {}, true},           // depthwise, long
      {{1, 3, 4, 3}, 2, 1, {3, 2}, {2, 1}, {1, 2}, "custom", {1, 0, 0, 1}, {}, true},
      {{1, 4, 3, 3}, 4, 4, {2, 2}, {2, 2}, {1, 1}, "valid", {}, {}, false},  // depthwise 2-D
      {{1, 4, 3, 4}, 6, 2, {3, 3}, {2, 3}, {1, 1}, "same", {}, {}, true},
  };
  // Every GEMM kernel this CPU runs, with the pool and on the calling thread alone.
  for (const auto& [name, kernel] : runnableGemmKernels())
    for (bool alone : {false, true}) {
      SCOPED_TRACE(name + (alone ? " alone" : " pool"));
      // The setting outlives a single run, so it covers the whole table below, and the null after
      // the loops keeps it from leaking into later tests.
      coreml::detail::setGemmKernelForTesting(&kernel);
      // Has to be a named object: it lives to the end of this loop body, while an unnamed
      // temporary would be gone before the first case.
      const coreml::mil::kernels::CallingThreadOnly callingThread(alone);
      for (const auto& c : cases) {
        for (const char* dt : kTypes) {
          auto x = randomValues(static_cast<std::size_t>(count(c.x)), 31);
          auto w = randomValues(static_cast<std::size_t>(c.x[1] * (c.cout / c.groups) * count(c.kernel)), 32);
          auto bias = randomValues(static_cast<std::size_t>(c.cout), 33);
          if (std::string(dt) == "fp16")
            for (auto* v : {&x, &w, &bias}) roundAll(*v);
          Shape os;
          const auto want = convTransposeReference(c, x, w, bias, os);
          Shape ws = {c.x[1], c.cout / c.groups};
          ws.insert(ws.end(), c.kernel.begin(), c.kernel.end());
          auto got = runOp("conv_transpose", {{"x", dt, c.x, x}}, [&](MilBuilder& b) {
            Args a{{"dilations", b.constInts("dl", c.dilations)}, {"groups", b.constInt("gr", c.groups)},
                   {"pad_type", b.constString("pt", c.padType)}, {"strides", b.constInts("st", c.strides)},
                   {"weight", b.constant("w", dt, ws, toDouble(w))}, {"x", "x"}};
            a.emplace_back("pad", b.constInts("pd", c.pad.empty() ? std::vector<std::int64_t>(2 * c.kernel.size(), 0) : c.pad));
            if (!c.outputShape.empty()) a.emplace_back("output_shape", b.constInts("os", c.outputShape));
            if (c.bias) a.emplace_back("bias", b.constant("b", dt, {c.cout}, toDouble(bias)));
            return a;
          }, {{dt, os, "y"}});
          // fp32 rounding grows with the length of each output's sum.
          const auto terms = static_cast<float>(c.x[1] / c.groups * count(c.kernel));
          expectNear(got[0], want, std::string(dt) == "fp16" ? 8e-3f : 1e-5f * std::max(1.0f, std::sqrt(terms / 64)),
                     "conv_transpose " + c.padType + " " + dt);
        }
      }
    }
  coreml::detail::setGemmKernelForTesting(nullptr);
}

namespace {

// One row of the upsampling table. The last two dims of x are height and width, and whatever
// precedes them is treated as a stack of planes, so rank 3 and rank 4 both work.
struct UpsampleCase {
  Shape x;
  double sh, sw;
  bool bilinear, alignCorners;
  int halfPixel;  // -1: not given
};

std::vector<float> upsampleReference(const UpsampleCase& c, const std::vector<float>& x, Shape& outShape) {
  const std::size_t r = c.x.size();
  const std::int64_t H = c.x[r - 2], W = c.x[r - 1];
  // The small term keeps a product that lands just under a whole number from losing a row. Real
  // fractions still round down: 3 * 1.5 gives 4.
  const std::int64_t Ho = static_cast<std::int64_t>(std::floor(double(H) * c.sh + 1e-9));
  const std::int64_t Wo = static_cast<std::int64_t>(std::floor(double(W) * c.sw + 1e-9));
  outShape = c.x;
  outShape[r - 2] = Ho;
  outShape[r - 1] = Wo;
  // Left unspecified, half-pixel centers apply exactly when corners aren't aligned. Aligned
  // corners are tested first in src, so they win over this flag.
  const bool half = c.halfPixel < 0 ? !c.alignCorners : c.halfPixel == 1;
  // Maps an output index to a source coordinate. Aligned corners use the two sizes and ignore the
  // scale, with a guard against dividing by zero for a single output. The other modes use the
  // requested scale, not out / in, which differ when the size was rounded down: 3 to 4 at scale
  // 1.5. For half-pixel centers at scale 2, index 0 gives -0.25, clamped to 0 so the blend doesn't
  // extrapolate, and index 1 gives 0.25.
  auto src = [&](std::int64_t i, std::int64_t in, std::int64_t out, double scale) {
    if (!c.bilinear) return std::min(std::floor(double(i) / scale), double(in - 1));
    if (c.alignCorners) return out > 1 ? double(i) * double(in - 1) / double(out - 1) : 0.0;
    if (half) return std::max(0.0, (double(i) + 0.5) / scale - 0.5);
    return double(i) / scale;
  };
  std::vector<float> y;
  for (std::int64_t p = 0; p < count(c.x) / (H * W); ++p)
    for (std::int64_t i = 0; i < Ho; ++i)
      for (std::int64_t j = 0; j < Wo; ++j) {
        const double sy = src(i, H, Ho, c.sh), sx = src(j, W, Wo, c.sw);
        const std::int64_t y0 = std::min<std::int64_t>(std::int64_t(sy), H - 1), x0 = std::min<std::int64_t>(std::int64_t(sx), W - 1);
        // At the far edge both neighbours are the same element, so a coordinate past the last one,
        // such as 2.25 in a size of 3, yields that element whatever its weight.
        const std::int64_t y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
        auto at = [&](std::int64_t a, std::int64_t b) { return double(x[static_cast<std::size_t>((p * H + a) * W + b)]); };
        if (!c.bilinear) {
          y.push_back(float(at(y0, x0)));
          continue;
        }
        const double wy = sy - double(y0), wx = sx - double(x0);
        y.push_back(float((1 - wy) * ((1 - wx) * at(y0, x0) + wx * at(y0, x1)) + wy * ((1 - wx) * at(y1, x0) + wx * at(y1, x1))));
      }
  return y;
}

}  // namespace

TEST(UpsampleOpsTest, NearestAndBilinearMatchReferenceLoops) {
  const std::vector<UpsampleCase> cases = {
      {{1, 2, 3, 4}, 2, 3, false, false, -1},   {{2, 3, 5}, 1.5, 2.5, false, false, -1},
      {{1, 1, 4, 6}, 0.5, 1, false, false, -1}, {{1, 2, 3, 4}, 2, 2, true, true, -1},
      {{1, 2, 3, 4}, 2, 3, true, false, -1},    {{2, 3, 5}, 1.5, 2.5, true, false, -1},
      {{2, 3, 5}, 1.5, 2.5, true, true, -1},    {{1, 1, 4, 5}, 2, 1.5, true, false, 0},
      {{1, 1, 1, 3}, 3, 2, true, true, -1},
  };
  for (const auto& c : cases) {
    for (const char* dt : kTypes) {
      auto x = randomValues(static_cast<std::size_t>(count(c.x)), 41, -3, 3);
      if (std::string(dt) == "fp16") roundAll(x);
      Shape os;
      const auto want = upsampleReference(c, x, os);
      const std::string op = c.bilinear ? "upsample_bilinear" : "upsample_nearest_neighbor";
      auto got = runOp(op, {{"x", dt, c.x, x}}, [&](MilBuilder& b) {
        Args a{{"scale_factor_height", b.constFloat("sh", c.sh)}, {"scale_factor_width", b.constFloat("sw", c.sw)}, {"x", "x"}};
        if (c.bilinear) a.emplace_back("align_corners", b.constBool("ac", c.alignCorners));
        // Omitted for -1, so those rows check the op's own default against the rule in the
        // reference.
        if (c.halfPixel >= 0) a.emplace_back("half_pixel_centers", b.constBool("hp", c.halfPixel == 1));
        return a;
      }, {{dt, os, "y"}});
      expectNear(got[0], want, tolerance(dt), op + " " + dt);
    }
  }
}
