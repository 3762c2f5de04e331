// conv1d against a plain double-precision sum, its kernels against each other, the layer and
// the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/cpu/CpuFeatures.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/kernels/Conv.h"
#include "platform/mlx/nn/Layers.h"

namespace {

using mx::Array;

// One conv1d call. Both in and out must be multiples of groups, since naive divides them without
// checking; taps is the kernel length along time.
struct Case {
  int n, length, in, out, taps, stride, padding, dilation, groups;
};

// Deterministic test data: a sine whose phase is the seed, so the same arguments give the same
// values and a failure repeats.
std::vector<float> ramp(std::size_t count, float scale, int seed) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = scale * std::sin(0.37f * static_cast<float>(i) + static_cast<float>(seed));
  return v;
}

// Reference sum over x laid out [n, length, in] and w laid out [out, taps, in / groups]. Output o
// reads the input channels of group o / og. With in 6, out 9 and groups 3, cg is 2 and og is 3, so
// output 4 belongs to group 1 and reads channels 2 and 3.
std::vector<double> naive(const Case& c, const std::vector<float>& x, const std::vector<float>& w, int outLength) {
  const int cg = c.in / c.groups, og = c.out / c.groups;
  std::vector<double> y(static_cast<std::size_t>(c.n) * outLength * c.out, 0.0);
  for (int b = 0; b < c.n; ++b)
    for (int t = 0; t < outLength; ++t)
      for (int o = 0; o < c.out; ++o) {
        double acc = 0;
        for (int k = 0; k < c.taps; ++k) {
          // Positions outside the input are skipped, which equals padding with zeros. With stride
          // 2 and padding 2, the first output's three taps fall at -2, -1 and 0, and the last one
          // alone contributes.
          const int pos = t * c.stride - c.padding + k * c.dilation;
          if (pos < 0 || pos >= c.length) continue;
          for (int i = 0; i < cg; ++i)
            acc += static_cast<double>(x[(static_cast<std::size_t>(b) * c.length + pos) * c.in + (o / og) * cg + i]) *
                   w[(static_cast<std::size_t>(o) * c.taps + k) * cg + i];
        }
        y[(static_cast<std::size_t>(b) * outLength + t) * c.out + o] = acc;
      }
  return y;
}

TEST(ConvTest, MatchesThePlainSumOverGroupsStridesPaddingAndDilation) {
  const std::vector<Case> cases = {
      {2, 9, 6, 4, 3, 1, 0, 1, 1},     // dense, no padding
      {1, 11, 6, 9, 3, 2, 2, 1, 3},    // grouped, stride and padding
      {2, 12, 37, 37, 4, 1, 3, 1, 37}, // depthwise, every vector tail of both kernels
      {1, 10, 75, 75, 3, 2, 1, 2, 75}, // depthwise with stride, padding and dilation
      {3, 5, 8, 8, 1, 1, 0, 1, 8},     // one tap
      {2, 5, 4, 6, 1, 1, 0, 1, 1},     // one tap, dense
      {2, 0, 8, 8, 1, 1, 0, 1, 8},     // empty time axis
      {2, 3, 8, 8, 4, 1, 0, 1, 8},     // input shorter than one window
      {1, 7, 16, 32, 3, 1, 1, 1, 16},  // several outputs per group
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case L=" + std::to_string(c.length) + " C=" + std::to_string(c.in) + " groups=" + std::to_string(c.groups) +
                 " K=" + std::to_string(c.taps));
    const auto x = ramp(static_cast<std::size_t>(c.n) * c.length * c.in, 1.0f, 1);
    const auto w = ramp(static_cast<std::size_t>(c.out) * c.taps * (c.in / c.groups), 0.5f, 2);
    Array y = mx::conv1d(Array(x, {c.n, c.length, c.in}), Array(w, {c.out, c.taps, c.in / c.groups}), c.stride, c.padding,
                         c.dilation, c.groups);
    // Span is the room left for the window to move. Length 11, padding 2, dilation 1 and 3 taps
    // give 12, so stride 2 yields 12 / 2 + 1 = 7 outputs. A negative span needs its own case
    // because integer division truncates towards zero: -1 / 2 + 1 would claim one output where no
    // window fits.
    const int span = c.length + 2 * c.padding - c.dilation * (c.taps - 1) - 1;
    const int outLength = span < 0 ? 0 : span / c.stride + 1;
    ASSERT_EQ(y.shape(), (mx::Shape{c.n, outLength, c.out}));
    EXPECT_EQ(y.dtype(), mx::float32);
    const auto want = naive(c, x, w, outLength);
    const auto got = y.toVector<float>();
    ASSERT_EQ(got.size(), want.size());
    // The bound is absolute near zero and relative for large values, since the sums can cancel to
    // almost nothing.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5 * (1 + std::abs(want[i]))) << i;
  }
}

namespace conv = mx::kernels::conv;
using RowsFn = void (*)(const conv::Conv1d&, std::size_t, std::size_t);

// The depthwise rows of `kernel` against the general rows over channel counts that reach every
// vector tail.
void expectDepthwiseMatchesGeneral(RowsFn kernel, const char* name) {
  for (int channels : {1, 7, 8, 31, 32, 40, 64, 100}) {
    conv::Conv1d p;
    p.batch = 2;
    p.length = 13;
    p.inChannels = p.outChannels = p.groups = channels;
    p.taps = 4;
    p.stride = 1;
    p.padding = 2;
    p.dilation = 2;
    // Gives 13 + 4 - 6 - 1 = 10, so 11 outputs per batch entry and 22 rows for the batch of two.
    p.outLength = (p.length + 2 * p.padding - p.dilation * (p.taps - 1) - 1) / p.stride + 1;
    const auto x = ramp(static_cast<std::size_t>(p.batch) * p.length * channels, 1.0f, 3);
    const auto w = ramp(static_cast<std::size_t>(channels) * p.taps, 0.7f, 4);  // [C, K, 1]
    std::vector<float> wt(w.size());
    // The depthwise kernels take the weights tap first, [K, C], so that one tap's channels lie
    // side by side; generalRows takes them channel first. p.w therefore has to change together
    // with the kernel called below.
    for (int c = 0; c < channels; ++c)
      for (int k = 0; k < p.taps; ++k) wt[static_cast<std::size_t>(k) * channels + c] = w[static_cast<std::size_t>(c) * p.taps + k];
    const std::size_t rows = static_cast<std::size_t>(p.batch) * p.outLength;
    std::vector<float> reference(rows * channels), got(rows * channels);
    p.x = x.data();
    p.w = w.data();
    p.out = reference.data();
    conv::generalRows(p, 0, rows);
    p.w = wt.data();
    p.out = got.data();
    // Overwrites the initial zeros with a sentinel, so an element the kernel leaves unwritten
    // shows up as a mismatch even where the reference is near zero.
    std::fill(got.begin(), got.end(), -1.0f);
    kernel(p, 0, rows);
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], reference[i], 1e-5f * (1 + std::abs(reference[i]))) << name << " C=" << channels << " at " << i;
  }
}

TEST(ConvTest, PortableAndAvx2DepthwiseKernelsAgreeWithTheGeneralOne) {
  // The portable check comes first because GTEST_SKIP returns from the test, and this kernel needs
  // no processor feature.
  expectDepthwiseMatchesGeneral(conv::depthwiseRowsPortable, "portable");
  if (!cpu::features().avx2Fma) GTEST_SKIP() << "the processor lacks AVX2 and FMA: that kernel was compiled, not run";
  expectDepthwiseMatchesGeneral(conv::depthwiseRowsAvx2, "avx2");
}

// Kept apart from the AVX2 test so that a processor without AVX-512 skips this check alone.
TEST(ConvTest, Avx512DepthwiseKernelAgreesWithTheGeneralOne) {
  if (!cpu::features().avx512) GTEST_SKIP() << "the processor lacks AVX-512: its depthwise kernel was compiled, not run";
  expectDepthwiseMatchesGeneral(conv::depthwiseRowsAvx512, "avx512");
}

TEST(ConvTest, HalfTypesStridedInputAndPromotion) {
  const auto x = ramp(2 * 6 * 5, 1.0f, 5);
  const auto w = ramp(5 * 3, 1.0f, 6);
  Array xf(x, {2, 6, 5}), wf(w, {5, 3, 1});
  Array want = mx::conv1d(xf, wf, 1, 1, 1, 5);
  // bfloat16 in and out, summed in float32 and rounded once.
  Array yb = mx::conv1d(mx::astype(xf, mx::bfloat16), mx::astype(wf, mx::bfloat16), 1, 1, 1, 5);
  EXPECT_EQ(yb.dtype(), mx::bfloat16);
  // The inputs are rounded to bfloat16 before being widened, so both sides start from identical
  // values. Rounding the float32 result once must then match exactly, with no tolerance.
  Array wantB = mx::conv1d(mx::astype(mx::astype(xf, mx::bfloat16), mx::float32),
                           mx::astype(mx::astype(wf, mx::bfloat16), mx::float32), 1, 1, 1, 5);
  EXPECT_EQ(yb.toVector<float>(), mx::astype(mx::astype(wantB, mx::bfloat16), mx::float32).toVector<float>());
  // float16 input with a float32 weight promotes to float32.
  EXPECT_EQ(mx::conv1d(mx::astype(xf, mx::float16), wf, 1, 1, 1, 5).dtype(), mx::float32);
  // A transposed (strided) input reads like its dense copy.
  Array strided = mx::transpose(mx::reshape(xf, {2, 5, 6}), {0, 2, 1});
  EXPECT_EQ(mx::conv1d(strided, wf, 1, 1, 1, 5).toVector<float>(),
            mx::conv1d(mx::contiguous(strided), wf, 1, 1, 1, 5).toVector<float>());
  EXPECT_EQ(mx::conv1d(xf, wf, 1, 1, 1, 5).toVector<float>(), want.toVector<float>());
}

TEST(ConvTest, RefusesBadShapesAndArguments) {
  // These two are valid together with groups 2, where each group has 4 / 2 = 2 input channels, the
  // weight's last dimension. The rows below depart from that: groups 1, for instance, would need a
  // weight width of 4.
  Array x = mx::zeros({1, 5, 4}), w = mx::zeros({4, 3, 2});
  struct Bad {
    const char* what;
    Array input, weight;
    int stride, dilation, groups;
  };
  const std::vector<Bad> bad = {
      {"2-D input", mx::zeros({5, 4}), w, 1, 1, 2},
      {"2-D weight", x, mx::zeros({4, 3}), 1, 1, 2},
      {"integer type", mx::zeros({1, 5, 4}, mx::int32), mx::zeros({4, 3, 2}, mx::int32), 1, 1, 2},
      {"zero stride", x, w, 0, 1, 2},
      {"zero dilation", x, w, 1, 0, 2},
      {"zero groups", x, w, 1, 1, 0},
      {"channels not divisible", x, mx::zeros({4, 3, 1}), 1, 1, 3},
      {"weight width", x, w, 1, 1, 1},
      {"outputs not divisible", x, mx::zeros({3, 3, 2}), 1, 1, 2},
  };
  for (const Bad& b : bad) {
    // The result is never evaluated, so the refusal has to come while the call builds the array,
    // not later in eval. Catching the error by hand also allows its message to be checked.
    try {
      (void)mx::conv1d(b.input, b.weight, b.stride, 0, b.dilation, b.groups);
      ADD_FAILURE() << b.what << " was accepted";
    } catch (const mx::Error& e) {
      // rfind with start position 0 can match at the beginning alone, which makes this a prefix
      // test.
      EXPECT_EQ(std::string(e.what()).rfind("[conv1d]", 0), 0u) << b.what << ": " << e.what();
    }
  }
}

// The arguments are input channels, output channels, taps, stride, padding, dilation and groups,
// with a trailing flag for the bias.
TEST(ConvTest, LayerHoldsWeightAndBias) {
  mx::nn::Conv1d layer(6, 6, 4, 1, 3, 1, 6);
  const auto params = layer.parameters();
  ASSERT_EQ(params.size(), 2u);
  std::vector<std::string> names;
  for (const auto& [name, value] : params) names.push_back(name);
  // The order matters as well as the names: params[0] is read as the weight below.
  EXPECT_EQ(names, (std::vector<std::string>{"weight", "bias"}));
  EXPECT_EQ(params[0].second.shape(), (mx::Shape{6, 4, 1}));
  // Values that differ per channel reveal a bias that is left out or added along the wrong axis.
  layer.bias = Array(ramp(6, 1.0f, 7), {6});
  Array x(ramp(2 * 5 * 6, 1.0f, 8), {2, 5, 6});
  Array y = layer(x);
  // Time grows from 5 to 8: 5 + 2 * 3 - 3 - 1 = 7, plus one.
  EXPECT_EQ(y.shape(), (mx::Shape{2, 8, 6}));
  Array want = mx::add(mx::conv1d(x, layer.weight, 1, 3, 1, 6), *layer.bias);
  EXPECT_EQ(y.toVector<float>(), want.toVector<float>());
  mx::nn::Conv1d plain(4, 2, 1, 1, 0, 1, 1, false);
  EXPECT_EQ(plain.parameters().size(), 1u);
  // Six input channels do not divide into 4 groups, and the constructor itself must refuse this,
  // before any input is seen.
  EXPECT_THROW(mx::nn::Conv1d(6, 4, 3, 1, 0, 1, 4), mx::Error);
}

}  // namespace
