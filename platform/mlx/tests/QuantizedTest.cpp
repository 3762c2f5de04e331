// Quantization: packing checked bit for bit against hand-computed words, the affine
// algorithm against hand-worked groups, and products against dequantize + matmul.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "platform/mlx/MLX.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/kernels/Quantized.h"
#include "platform/tasks/WorkerPool.h"
#include "platform/testing/ExpectThrow.h"

namespace {

using mx::Array;
using mx::QuantizationMode;

// A [1, 32] matrix whose group quantizes exactly to `codes` (scale 1, bias 0 once the first
// code is 0 and the last is the maximum).
Array exactRow(const std::vector<int>& codes, int bits) {
  std::vector<float> v(32, 0.0f);
  for (std::size_t i = 0; i < codes.size(); ++i) v[i] = static_cast<float>(codes[i]);
  v[31] = static_cast<float>((1 << bits) - 1);
  v[30] = 0.0f;
  return Array(v, {1, 32});
}

// The kernel's view of the 4-bit matrix mx::quantize returned as q (codes, scales, biases).
mx::kernels::QuantizedMatrix matrixOf(const std::vector<Array>& q) {
  mx::kernels::QuantizedMatrix m;
  m.w = static_cast<const uint32_t*>(q[0].rawData());
  m.scales = q[1].rawData();
  m.biases = q[2].rawData();
  m.scaleType = q[1].dtype();
  m.n = q[0].shape(0);
  m.k = q[0].shape(1) * 8;
  return m;
}

TEST(QuantizedTest, PackingMatchesHandComputedWords) {
  struct Case {
    int bits;
    std::vector<int> codes;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {4, {0, 1, 2, 3, 4, 5, 6, 7}, {0x10, 0x32, 0x54, 0x76}},
      {3, {1, 2, 3, 4, 5, 6, 7, 0}, {0xd1, 0x58, 0x1f}},
      {5, {1, 2, 3, 4, 5, 6, 7, 8}, {0x41, 0x0c, 0x52, 0xcc, 0x41}},
      {6, {1, 2, 3, 4}, {0x81, 0x30, 0x10}},
      {8, {1, 2, 3, 4}, {0x01, 0x02, 0x03, 0x04}},
      {2, {1, 2, 3, 0, 3, 3, 0, 1}, {0x39, 0x4f}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> codes(32, 0);
    for (std::size_t i = 0; i < c.codes.size(); ++i) codes[i] = static_cast<uint8_t>(c.codes[i]);
    std::vector<uint32_t> packed(32 * c.bits / 32);
    mx::kernels::packCodes(codes.data(), 32, c.bits, packed.data());
    const uint8_t* b = reinterpret_cast<const uint8_t*>(packed.data());
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_EQ(b[i], c.bytes[i]) << "bits " << c.bits << " byte " << i;
    }
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      EXPECT_EQ(mx::kernels::unpackCode(packed.data(), i, c.bits),
                static_cast<uint32_t>(c.codes[i]));
    }
  }
}

TEST(QuantizedTest, QuantizeProducesMlxCodesScalesAndBiases) {
  // Values 0..15 (and 0, 15 at the end): hi = 15 dominates, so the scale is negative and the
  // codes count down from the bias 15.
  std::vector<int> codes{0, 1, 2, 3, 4, 5, 6, 7};
  auto q = mx::quantize(exactRow(codes, 4), 32, 4);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].shape(), (mx::Shape{1, 4}));
  EXPECT_EQ(q[0].dtype(), mx::uint32);
  EXPECT_FLOAT_EQ(q[1].item<float>(), -1.0f);
  EXPECT_FLOAT_EQ(q[2].item<float>(), 15.0f);
  EXPECT_EQ(q[0].toVector<uint32_t>()[0], 0x89ABCDEFu);  // codes 15, 14, ..., 8
  // When the negative extreme dominates the scale stays positive and the bias is lo.
  std::vector<float> v(32, 1.0f);
  v[0] = -3.0f;
  auto n = mx::quantize(Array(v, {1, 32}), 32, 2);
  EXPECT_GT(n[1].item<float>(), 0.0f);
  EXPECT_FLOAT_EQ(n[2].item<float>(), -3.0f);
  // An all-zero group: scale -1e-7, bias 0, codes 0.
  auto z = mx::quantize(mx::zeros({1, 32}), 32, 4);
  EXPECT_FLOAT_EQ(z[1].item<float>(), -1e-7f);
  EXPECT_FLOAT_EQ(z[2].item<float>(), 0.0f);
  EXPECT_EQ(z[0].toVector<uint32_t>(), std::vector<uint32_t>(4, 0u));
  // Half-precision weights keep their dtype for scales and biases.
  auto h = mx::quantize(mx::astype(exactRow(codes, 4), mx::bfloat16), 32, 4);
  EXPECT_EQ(h[1].dtype(), mx::bfloat16);
}

TEST(QuantizedTest, AffineRoundTripsForEveryWidthAndGroup) {
  Array w = mx::random::normal({6, 256}, mx::float32, std::nullopt, 1.0f, mx::random::key(3));
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int group : {32, 64, 128}) {
      auto q = mx::quantize(w, group, bits);
      EXPECT_EQ(q[0].shape(), (mx::Shape{6, 256 * bits / 32}));
      EXPECT_EQ(q[1].shape(), (mx::Shape{6, 256 / group}));
      Array d = mx::dequantize(q[0], q[1], q[2], group, bits);
      // Within half a step of the grid, or (for the extreme opposite the bias, which the
      // exact-zero adjustment of the scale may push past the last code) within 1.5 steps.
      auto err = mx::max(mx::abs(mx::subtract(d, w)), -1).toVector<float>();
      auto scale = mx::max(mx::abs(q[1]), -1).toVector<float>();
      for (std::size_t r = 0; r < err.size(); ++r) {
        EXPECT_LE(err[r], scale[r] * 1.5f + 1e-5f) << bits << " bits, group " << group;
      }
      // Dequantize is scale * code + bias in float32 (fused or not), codes read from the stream.
      auto words = q[0].toVector<uint32_t>();
      auto sv = q[1].toVector<float>(), bv = q[2].toVector<float>(), dv = d.toVector<float>();
      int wpr = 256 * bits / 32, gpr = 256 / group;
      for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 256; c += 7) {
          float code = static_cast<float>(mx::kernels::unpackCode(words.data() + r * wpr, c, bits));
          float want = sv[r * gpr + c / group] * code + bv[r * gpr + c / group];
          ASSERT_NEAR(dv[r * 256 + c], want, 1e-6f * (1.0f + std::fabs(want)));
        }
      }
    }
  }
}

TEST(QuantizedTest, FloatingPointModes) {
  EXPECT_EQ(mx::kernels::fp4Value(7), 6.0f);
  EXPECT_EQ(mx::kernels::fp4Value(9), -0.5f);
  EXPECT_EQ(mx::kernels::fp8E4M3Value(0x7E), 448.0f);
  EXPECT_EQ(mx::kernels::fp8E4M3Value(0x7F), 480.0f);
  EXPECT_EQ(mx::kernels::fp8E4M3Value(0x01), 0.001953125f);
  EXPECT_EQ(mx::kernels::toFp8E4M3(1000.0f), 0x7E);
  EXPECT_EQ(mx::kernels::toFp8E4M3(-INFINITY), 0xFE);
  EXPECT_EQ(mx::kernels::toFp8E4M3(1.0f), 0x38);
  EXPECT_EQ(mx::kernels::toFp8E4M3(1.0625f), 0x38);  // tie to even
  EXPECT_EQ(mx::kernels::toFp8E4M3(1.1875f), 0x3A);
  EXPECT_EQ(mx::kernels::e8m0Value(127), 1.0f);
  EXPECT_EQ(mx::kernels::e8m0Value(0), std::ldexp(1.0f, -127));
  for (uint32_t c = 0; c < 0x7F; ++c)
    EXPECT_EQ(mx::kernels::toFp8E4M3(mx::kernels::fp8E4M3Value(c)), c);

  Array w = mx::random::uniform(-4.0f, 4.0f, {4, 64}, mx::float32, mx::random::key(5));
  for (auto mode : {QuantizationMode::mxfp4, QuantizationMode::mxfp8, QuantizationMode::nvfp4}) {
    auto q = mx::quantize(w, std::nullopt, std::nullopt, mode);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].dtype(), mx::uint8);
    Array d = mx::dequantize(q[0], q[1], std::nullopt, std::nullopt, std::nullopt, mode);
    EXPECT_EQ(d.dtype(), mx::bfloat16);
    // mx modes round the scale exponent, so the largest values may saturate.
    float tol = mode == QuantizationMode::mxfp8 ? 0.6f : 1.1f;
    EXPECT_LT(mx::max(mx::abs(mx::subtract(mx::astype(d, mx::float32), w))).item<float>(), tol)
        << mx::toString(mode);
  }
  // mxfp4: the group [6, 0, ...] has scale byte 127 and codes 7, 0, ...
  std::vector<float> v(32, 0.0f);
  v[0] = 6.0f;
  v[1] = -0.75f;  // exact tie between 0.5 and 1: the lower code wins
  auto q = mx::quantize(Array(v, {1, 32}), 32, 4, QuantizationMode::mxfp4);
  EXPECT_EQ(q[1].toVector<uint8_t>()[0], 127);
  EXPECT_EQ(q[0].toVector<uint32_t>()[0] & 0xFFu, 0x97u);
}

TEST(QuantizedTest, ArgumentErrors) {
  using orvek::testing::expectThrowWhat;
  expectThrowWhat<mx::Error>([] { mx::quantizationModeFromString("int4"); },
                             "[quantize] Invalid quantization mode 'int4'.");
  expectThrowWhat<mx::Error>(
      [] {
        mx::quantize(mx::zeros({2, 64}), 64, 7);
      },
      "[quantize] The requested number of bits 7 is not supported. The supported bits are 2, 3, 4, "
      "5, 6 and 8.");
  expectThrowWhat<mx::Error>(
      [] {
        mx::quantize(mx::zeros({2, 48}), 32, 4);
      },
      "[quantize] The last dimension of the matrix needs to be divisible by the quantization group "
      "size 32. However the provided matrix has shape (2,48).");
  expectThrowWhat<mx::Error>(
      [] {
        mx::quantize(mx::zeros({2, 64}), 64, 4, QuantizationMode::mxfp4);
      },
      "[quantize] Quantization mode mxfp4 supports only group size 32 and 4 bits.");
}

struct ProductCase {
  int rows;
  int n, k;
  int group, bits;
  QuantizationMode mode;
  mx::Dtype dtype;
};

TEST(QuantizedTest, QuantizedMatmulMatchesDequantizedProductOnEveryKernelSet) {
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    const ProductCase cases[] = {
        {1, 70, 256, 64, 4, QuantizationMode::affine, mx::float32},
        {3, 33, 128, 32, 4, QuantizationMode::affine, mx::float16},
        {5, 17, 256, 128, 4, QuantizationMode::affine, mx::bfloat16},
        {1, 40, 128, 64, 3, QuantizationMode::affine, mx::float32},
        {2, 24, 128, 32, 5, QuantizationMode::affine, mx::float32},
        {1, 24, 128, 64, 6, QuantizationMode::affine, mx::float32},
        {4, 24, 128, 64, 8, QuantizationMode::affine, mx::float32},
        {2, 24, 128, 32, 2, QuantizationMode::affine, mx::float32},
        {40, 300, 256, 64, 4, QuantizationMode::affine, mx::float32},
        // One row, long and odd block counts (the integer dot-product kernel's rounds of 16
        // blocks, its pair tails) and both of its group sizes.
        {1, 50, 1024, 128, 4, QuantizationMode::affine, mx::float32},
        {1, 37, 2176, 64, 4, QuantizationMode::affine, mx::bfloat16},
        // Whole rounds of 8 groups (a row's scales read 8 at a time), rows past the last 8.
        {1, 45, 1024, 64, 4, QuantizationMode::affine, mx::bfloat16},
        {1, 13, 2048, 64, 4, QuantizationMode::affine, mx::float16},
        {1, 33, 384, 64, 4, QuantizationMode::affine, mx::float16},
        {1, 9, 384, 128, 4, QuantizationMode::affine, mx::float32},
        // The same for 8-bit codes.
        {1, 37, 2176, 64, 8, QuantizationMode::affine, mx::bfloat16},
        {1, 9, 384, 128, 8, QuantizationMode::affine, mx::float32},
        {2, 20, 64, 32, 4, QuantizationMode::mxfp4, mx::float32},
        {3, 20, 64, 32, 8, QuantizationMode::mxfp8, mx::float32},
        {1, 20, 64, 16, 4, QuantizationMode::nvfp4, mx::float32},
    };
    unsigned seed = 100;
    for (const auto& c : cases) {
      Array w = mx::astype(
          mx::random::normal({c.n, c.k}, mx::float32, std::nullopt, 0.5f, mx::random::key(seed++)),
          c.dtype);
      Array x = mx::astype(mx::random::normal({c.rows, c.k}, mx::float32, std::nullopt, 1.0f,
                                              mx::random::key(seed++)),
                           c.dtype);
      auto q = mx::quantize(w, c.group, c.bits, c.mode);
      std::optional<Array> biases;
      if (q.size() > 2) biases = q[2];
      Array y = mx::quantizedMatmul(x, q[0], q[1], biases, true, c.group, c.bits, c.mode);
      Array d =
          mx::dequantize(q[0], q[1], biases, c.group, c.bits, c.mode, std::nullopt, mx::float32);
      Array ref = mx::matmul(mx::astype(x, mx::float32), mx::transpose(d));
      ASSERT_EQ(y.shape(), ref.shape());
      if (c.mode == QuantizationMode::affine) {
        EXPECT_EQ(y.dtype(), c.dtype);
      }
      float tol = c.dtype == mx::float32 ? 1e-3f : 0.1f;
      EXPECT_TRUE(mx::allclose(mx::astype(y, mx::float32), ref, tol, tol))
          << c.rows << "x" << c.n << "x" << c.k << " bits " << c.bits << " "
          << mx::toString(c.mode);
      // Not transposed: w as [K, N] packed along N.
      if (c.mode == QuantizationMode::affine && c.rows < 8) {
        Array wt = mx::astype(mx::random::normal({c.k, c.k}, mx::float32, std::nullopt, 0.5f,
                                                 mx::random::key(seed++)),
                              c.dtype);
        auto qt = mx::quantize(wt, c.group, c.bits);
        Array yt = mx::quantizedMatmul(x, qt[0], qt[1], qt[2], false, c.group, c.bits);
        Array dt =
            mx::dequantize(qt[0], qt[1], qt[2], c.group, c.bits, c.mode, std::nullopt, mx::float32);
        EXPECT_TRUE(mx::allclose(mx::astype(yt, mx::float32),
                                 mx::matmul(mx::astype(x, mx::float32), dt), tol, tol));
      }
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

// Products of many rows (the register-tiled panel kernel where the processor has one, sgemm
// over dequantised tiles otherwise; bfloat16 dot products for bfloat16 inputs on
// "avx512bf16") and the float32 panel kernel on dense weights, against a
// double-precision sum: row counts around the kernels' row blocks (6 for AVX2, 12 for AVX-512),
// one row and a single weight row, weight-row counts around the panel widths (16 and 32).
TEST(QuantizedTest, ManyRowProductsMatchDoubleSumsOnEveryKernelSet) {
  struct Shape {
    int rows, n, k, group, bits;
    mx::Dtype dtype;
  };
  const Shape shapes[] = {
      {17, 1, 64, 64, 4, mx::float32},      {17, 33, 128, 32, 4, mx::float32},
      {24, 16, 192, 64, 4, mx::bfloat16},   {25, 31, 256, 128, 4, mx::float16},
      {30, 47, 96, 32, 8, mx::float32},     {61, 65, 320, 64, 3, mx::float32},
      {100, 95, 512, 64, 4, mx::bfloat16},  {37, 17, 64, 32, 4, mx::float32},
      // Bfloat16 inputs of other code widths (the bfloat16 dot products' 8-bit and generic
      // code unpacking) and a group size of 128.
      {40, 33, 192, 32, 8, mx::bfloat16},   {19, 20, 96, 32, 3, mx::bfloat16},
      {23, 64, 256, 128, 4, mx::bfloat16},
      // More rows than one task of the panel loop takes, the last stretch shorter.
      {300, 40, 128, 64, 4, mx::bfloat16}, {140, 17, 64, 32, 4, mx::float32},
  };
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    unsigned seed = 300;
    for (const auto& c : shapes) {
      SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
      Array w = mx::astype(
          mx::random::normal({c.n, c.k}, mx::float32, std::nullopt, 0.5f, mx::random::key(seed++)),
          c.dtype);
      Array x = mx::astype(mx::random::normal({c.rows, c.k}, mx::float32, std::nullopt, 1.0f,
                                              mx::random::key(seed++)),
                           c.dtype);
      auto q = mx::quantize(w, c.group, c.bits);
      Array y = mx::astype(mx::quantizedMatmul(x, q[0], q[1], q[2], true, c.group, c.bits), mx::float32);
      Array d = mx::dequantize(q[0], q[1], q[2], c.group, c.bits, QuantizationMode::affine,
                               std::nullopt, mx::float32);
      const auto xs = mx::astype(x, mx::float32).toVector<float>();
      const auto ds = d.toVector<float>();
      const auto ys = y.toVector<float>();
      // Dense weights through the same kernel, where there is one.
      std::vector<float> dense(static_cast<std::size_t>(c.rows) * c.n, -1.0f);
      const bool hasDense =
          mx::kernels::denseMatmulTransposed(xs.data(), c.rows, ds.data(), c.n, c.k, dense.data(), c.n);
      // The result's own rounding (16-bit outputs) and float32 summation.
      const double rel = c.dtype == mx::float32 ? 1e-5 : 8e-3;
      for (int i = 0; i < c.rows; ++i) {
        for (int j = 0; j < c.n; ++j) {
          double sum = 0, mag = 0;
          for (int p = 0; p < c.k; ++p) {
            const double t = double(xs[std::size_t(i) * c.k + p]) * ds[std::size_t(j) * c.k + p];
            sum += t;
            mag += std::fabs(t);
          }
          const std::size_t at = std::size_t(i) * c.n + j;
          ASSERT_NEAR(ys[at], sum, rel * mag + 1e-6) << "row " << i << " column " << j;
          if (hasDense) {
            ASSERT_NEAR(dense[at], sum, 1e-5 * mag + 1e-6) << "dense row " << i << " column " << j;
            // However the panels are filled, the weights multiplied are the dequantized ones,
            // summed in the same order: they may differ only in the rounding of a weight's
            // scale-and-bias (fused or not, as the build compiles dequantize).
            if (c.dtype == mx::float32) {
              ASSERT_NEAR(ys[at], dense[at], 2e-7 * mag) << "row " << i << " column " << j;
            }
          }
        }
      }
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

// A product of more than kFewRows rows computes each row alone: any run of that many rows of x
// gives the bits of the same rows in the whole product (a prompt prefilled in other windows).
TEST(QuantizedTest, ManyRowProductsGiveEachRowTheSameBitsWhateverTheRowCount) {
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      const int rows = 300, n = 70, k = 256;
      auto q = mx::quantize(mx::random::normal({n, k}, mx::float32, std::nullopt, 0.5f, mx::random::key(41)), 64, 4);
      Array x = mx::astype(mx::random::normal({rows, k}, mx::float32, std::nullopt, 1.0f, mx::random::key(42)), dtype);
      if (dtype == mx::bfloat16) {
        for (auto& a : q) a = a.dtype() == mx::float32 ? mx::astype(a, mx::bfloat16) : a;
      }
      auto product = [&](int r0, int r1) {
        Array part = mx::slice(x, {r0, 0}, {r1, k});
        return mx::astype(mx::quantizedMatmul(part, q[0], q[1], q[2], true, 64, 4), mx::float32).toVector<float>();
      };
      const auto whole = product(0, rows);
      for (auto [r0, r1] : {std::pair{0, 17}, {5, 22}, {17, 75}, {1, 74}, {30, 61}, {133, 300}, {0, 299}}) {
        SCOPED_TRACE(std::to_string(r0) + ".." + std::to_string(r1));
        const auto part = product(r0, r1);
        ASSERT_EQ(part.size(), static_cast<std::size_t>(r1 - r0) * n);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(r0) * n));
      }
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

// One row product per kernel set and code width (4 and 8 bits) against a double-precision sum
// over the dequantized weights, for inputs that stress how the integer kernels represent x: an
// all-zero block, a block whose largest value dwarfs the rest, values near the bottom of the
// float range, and non-finite values (carried through by the float kernels). The bound allows
// float rounding of each s * q + b (relative to |s| * qmax + |b|, not to the possibly cancelled
// weight) and the integer kernels' rounding of x to 2^-21 of its block's largest magnitude.
TEST(QuantizedTest, OneRowProductsKeepExtremeInputs) {
  const int n = 24, k = 512;
  Array w = mx::random::normal({n, k}, mx::float32, std::nullopt, 0.5f, mx::random::key(7));
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  auto base = [&] {
    std::vector<float> x(k);
    for (auto& v : x) v = normal(gen);
    return x;
  };
  struct Case {
    const char* name;
    std::vector<float> x;
  };
  std::vector<Case> cases;
  {
    auto x = base();
    std::fill(x.begin() + 64, x.begin() + 128, 0.0f);
    x[200] = 1.0e6f;
    for (int i = 256; i < 320; ++i) x[i] *= 1.0e-3f;
    cases.push_back({"zero block and outlier", x});
  }
  {
    auto x = base();
    for (auto& v : x) v *= 1.0e-33f;
    cases.push_back({"tiny", x});
  }
  {
    auto x = base();
    x[5] = std::numeric_limits<float>::infinity();
    cases.push_back({"infinity", x});
  }
  {
    auto x = base();
    x[300] = std::numeric_limits<float>::quiet_NaN();
    cases.push_back({"nan", x});
  }
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (int bits : {4, 8}) {
    auto q = mx::quantize(w, 64, bits);
    auto deq = mx::dequantize(q[0], q[1], q[2], 64, bits, QuantizationMode::affine, std::nullopt,
                              mx::float32)
                   .toVector<float>();
    auto scales = mx::astype(q[1], mx::float32).toVector<float>();
    auto biases = mx::astype(q[2], mx::float32).toVector<float>();
    const double qmax = (1 << bits) - 1;
    for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
      if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(isa) + " " + c.name + " bits " + std::to_string(bits));
        auto y = mx::quantizedMatmul(Array(c.x, {1, k}), q[0], q[1], q[2], true, 64, bits)
                     .toVector<float>();
        for (int j = 0; j < n; ++j) {
          double ref = 0, bound = 0;
          for (int b = 0; b < k / 64; ++b) {
            double blockMax = 0, blockWeights = 0;
            const double s =
                std::fabs(scales[j * (k / 64) + b]) * qmax + std::fabs(biases[j * (k / 64) + b]);
            for (int i = b * 64; i < b * 64 + 64; ++i) {
              ref += static_cast<double>(deq[j * k + i]) * c.x[i];
              bound += 1e-6 * s * std::fabs(c.x[i]);
              blockMax = std::max(blockMax, std::fabs(static_cast<double>(c.x[i])));
              blockWeights += std::fabs(deq[j * k + i]);
            }
            bound += std::ldexp(blockMax, -21) * blockWeights;
          }
          if (!std::isfinite(ref)) {
            EXPECT_FALSE(std::isfinite(y[j])) << j;
          } else {
            EXPECT_NEAR(y[j], ref, bound) << j;
          }
        }
      }
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

// Products of one x evaluated in one eval share a pass over the pool; each must equal the
// same product evaluated alone, including ones that cannot join (another group size, an x
// that is another product's result, a matrix of one row).
// In float32 and, as the bfloat16 folders run, with bfloat16 activations, scales and results.
// One row (the one-row kernels' shared pass) and 40 rows (the many-row products' shared loop
// over their panels, results of 16-bit type rounded from the threads' caches) on every kernel
// set.
TEST(QuantizedTest, ProductsOfOneInputEvaluatedTogetherEqualSeparateProducts) {
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"})
  for (int rows : {1, 40})
  for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa) || (rows == 1 && isa != chosen)) continue;
    SCOPED_TRACE(std::string(isa) + (t == mx::float32 ? " float32 " : " bfloat16 ") + std::to_string(rows));
    Array x = mx::astype(mx::random::normal({rows, 256}, mx::float32, std::nullopt, 1.0f, mx::random::key(11)), t);
    struct Weight {
      int n, group;
    };
    const Weight weights[] = {{300, 64}, {7, 64}, {1, 64}, {96, 128}, {513, 64}};
    std::vector<std::vector<Array>> qs;
    unsigned seed = 20;
    for (const auto& w : weights) {
      qs.push_back(mx::quantize(
          mx::astype(mx::random::normal({w.n, 256}, mx::float32, std::nullopt, 0.5f, mx::random::key(seed++)), t),
          w.group, 4));
    }
    // Loaded weights are evaluated; so is x.
    for (auto& q : qs) mx::eval(q);
    mx::eval(x);
    auto product = [&](const Array& in, std::size_t i) {
      return mx::quantizedMatmul(in, qs[i][0], qs[i][1], qs[i][2], true, weights[i].group, 4);
    };
    std::vector<Array> together;
    for (std::size_t i = 0; i < qs.size(); ++i) together.push_back(product(x, i));
    // x of the last one is a product itself: its inputs are not ready when the others run.
    auto q2 = mx::quantize(mx::astype(mx::random::normal({64, 320}, mx::float32, std::nullopt, 0.5f,
                                                         mx::random::key(seed++)), t),
                           64, 4);
    mx::eval(q2);
    Array chained = mx::quantizedMatmul(mx::concatenate({together[0], mx::zeros({rows, 20}, t)}, 1), q2[0],
                                        q2[1], q2[2], true, 64, 4);
    std::vector<Array> all = together;
    all.push_back(chained);
    mx::eval(all);
    for (std::size_t i = 0; i < qs.size(); ++i) {
      SCOPED_TRACE(i);
      Array alone = product(x, i);  // evaluated on its own below
      EXPECT_EQ(together[i].toVector<float>(), alone.toVector<float>());
    }
    Array chainedAlone =
        mx::quantizedMatmul(mx::concatenate({product(x, 0), mx::zeros({rows, 20}, t)}, 1), q2[0], q2[1],
                            q2[2], true, 64, 4);
    EXPECT_EQ(chained.toVector<float>(), chainedAlone.toVector<float>());
    EXPECT_EQ(together[0].dtype(), t);
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

// Naming the product after the next one (the pool's threads then bring its weights in while
// they wait) changes no bits of either, on every kernel set, whatever is named: the product
// that follows, one that never comes, too many matrices or too many rows (ignored), or any
// other loop. A loop named in place of products keeps its own copy of the spans, and is
// handed over once: to the next product, or to the caller that takes it first.
TEST(QuantizedTest, NamingTheFollowingProductChangesNoBits) {
  std::vector<std::vector<Array>> qs;
  for (int n : {2048, 1024, 1024, 300}) {
    qs.push_back(mx::quantize(mx::random::normal({n, 1024}, mx::float32, std::nullopt, 0.5f,
                                                 mx::random::key(static_cast<uint64_t>(n) + qs.size())),
                              64, 4));
    mx::eval(qs.back());
  }
  std::vector<mx::kernels::QuantizedMatrix> ms;
  for (const auto& q : qs) ms.push_back(matrixOf(q));
  Array x = mx::random::normal({2, 1024}, mx::float32, std::nullopt, 1.0f, mx::random::key(3));
  mx::eval(x);
  const float* xp = static_cast<const float*>(x.rawData());
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    for (int rows : {1, 2}) {
      SCOPED_TRACE(rows);
      // The first three as one group, then the last alone.
      auto run = [&](std::vector<float>& group, std::vector<float>& single) {
        group.assign(static_cast<std::size_t>(rows) * (2048 + 1024 + 1024), 0.0f);
        single.assign(static_cast<std::size_t>(rows) * 300, 0.0f);
        float* outs[] = {group.data(), group.data() + rows * 2048, group.data() + rows * 3072};
        mx::kernels::quantizedMatmulGroup(ms.data(), outs, 3, xp, rows);
        mx::kernels::quantizedMatmul(ms[3], xp, rows, single.data(), 300);
      };
      std::vector<float> group, single;
      run(group, single);
      const std::pair<int, int> hints[] = {{3, 1}, {0, 3}, {0, 4}, {0, 5}, {3, 17}};
      for (const auto& [first, count] : hints) {
        SCOPED_TRACE(first * 10 + count);
        mx::kernels::expectNextProducts(ms.data() + first, std::min(count, 4), count == 17 ? 17 : rows);
        if (count == 5) {
          std::vector<mx::kernels::QuantizedMatrix> five(ms.begin(), ms.end());
          five.push_back(ms[0]);
          mx::kernels::expectNextProducts(five.data(), 5, rows);
        }
        if (count == 17) {
          const tasks::PrefetchSpan x{xp, 4096, 0, 16, 4, 1 << 20};
          mx::kernels::expectNextLoop(tasks::NextLoop{0, 16, 1, 1, &x, 1, 1 << 20});
        }
        std::vector<float> hintedGroup, hintedSingle;
        run(hintedGroup, hintedSingle);
        EXPECT_EQ(hintedGroup, group);
        EXPECT_EQ(hintedSingle, single);
      }
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
  tasks::NextLoop taken;
  {
    tasks::PrefetchSpan spans[2] = {{xp, 64, 0, 10}, {xp, 32, 10, 5, 2, 4096}};
    mx::kernels::expectNextLoop(tasks::NextLoop{0, 15, 1, 2, spans, 2, 4096});
    spans[1] = {};
  }
  ASSERT_TRUE(mx::kernels::takeExpectedLoop(taken));
  EXPECT_EQ(taken.end, 15u);
  ASSERT_EQ(taken.spanCount, 2u);
  EXPECT_EQ(taken.spans[1].base, xp);
  EXPECT_EQ(taken.spans[1].groupBytes, 4096u);
  EXPECT_FALSE(mx::kernels::takeExpectedLoop(taken));
  mx::kernels::expectNextProducts(ms.data(), 1, 1);
  std::vector<float> out(300);
  mx::kernels::quantizedMatmul(ms[3], xp, 1, out.data(), 300);
  EXPECT_FALSE(mx::kernels::takeExpectedLoop(taken));
}

// The threads of a one-row product's loop each make the integer digits of x for themselves.
// Products run one after another over the same x buffer, rewritten in between (new values, a
// NaN that leaves the digits out, another length of x), must each give the bits of the product
// made on the calling thread alone from that buffer's values of the moment: no thread may keep
// the digits of an earlier product. As one group of three, alone, and from bfloat16 bits.
TEST(QuantizedTest, OneRowProductsOfARewrittenInputFollowItsValues) {
  std::vector<std::vector<Array>> qs;
  const std::pair<int, int> shapes[] = {{2048, 1024}, {1024, 1024}, {512, 1024}, {1024, 3072}};
  for (const auto& [n, k] : shapes) {
    qs.push_back(mx::quantize(mx::random::normal({n, k}, mx::float32, std::nullopt, 0.5f,
                                                 mx::random::key(static_cast<uint64_t>(40 + qs.size()))),
                              64, 4));
    mx::eval(qs.back());
  }
  std::vector<mx::kernels::QuantizedMatrix> ms;
  for (const auto& q : qs) ms.push_back(matrixOf(q));
  struct Step {
    const char* name;
    int k;
    float scale;
    int nanAt;  // -1: none
  };
  const Step steps[] = {{"first", 1024, 1.0f, -1}, {"rewritten", 1024, 3.0f, -1}, {"nan", 1024, 1.0f, 700},
                        {"after the nan", 1024, 0.01f, -1}, {"longer", 3072, 1.0f, -1}, {"shorter again", 1024, 2.0f, -1}};
  std::vector<float> x(3072);
  std::vector<uint16_t> xb(3072);
  auto sameBits = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    for (bool sixteen : {false, true}) {
      for (const auto& step : steps) {
        SCOPED_TRACE(std::string(isa) + (sixteen ? " bfloat16 " : " float32 ") + step.name);
        for (int i = 0; i < step.k; ++i) x[i] = normal(gen) * step.scale;
        if (step.nanAt >= 0) x[step.nanAt] = std::numeric_limits<float>::quiet_NaN();
        if (sixteen) {
          // x as bfloat16 bits, and the float values they stand for.
          for (int i = 0; i < step.k; ++i) {
            xb[i] = mx::bfloat16_t(x[i]).bits;
            x[i] = static_cast<float>(mx::bfloat16_t::fromBits(xb[i]));
          }
        }
        auto alone = [&](const mx::kernels::QuantizedMatrix& m) {
          std::vector<float> y(m.n);
          mx::kernels::quantizedMatmulRows(m, x.data(), 1, y.data(), m.n, 0, m.n);
          return y;
        };
        if (step.k == 1024) {
          std::vector<std::vector<float>> group(3);
          float* outs[3];
          for (int i = 0; i < 3; ++i) {
            group[i].assign(ms[i].n, 0.0f);
            outs[i] = group[i].data();
          }
          if (sixteen) {
            mx::kernels::quantizedMatmulGroup(ms.data(), outs, 3, xb.data(), 1);
          } else {
            mx::kernels::quantizedMatmulGroup(ms.data(), outs, 3, x.data(), 1);
          }
          for (int i = 0; i < 3; ++i) EXPECT_TRUE(sameBits(group[i], alone(ms[i]))) << i;
        }
        const mx::kernels::QuantizedMatrix& single = step.k == 1024 ? ms[1] : ms[3];
        std::vector<float> y(single.n, 0.0f);
        if (sixteen) {
          mx::kernels::quantizedMatmul(single, xb.data(), 1, y.data(), single.n);
        } else {
          mx::kernels::quantizedMatmul(single, x.data(), 1, y.data(), single.n);
        }
        EXPECT_TRUE(sameBits(y, alone(single)));
      }
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

// Before a product runs, the evaluation names the next product of another x with its siblings
// (their weights, for the idle threads to bring in). What it found is kept for the next time
// the same primitive runs, as in every replay of a recorded step: a tape where another product
// now follows is scanned again, never handed the weights of the old one.
TEST(QuantizedTest, TheProductNamedAfterAnotherFollowsTheTapeItRunsIn) {
  std::vector<std::vector<Array>> ws;
  for (int n : {2048, 1024, 1024, 1536}) {
    ws.push_back(mx::quantize(mx::random::normal({n, 1024}, mx::float32, std::nullopt, 0.5f,
                                                 mx::random::key(static_cast<uint64_t>(n) + ws.size())),
                              64, 4));
    mx::eval(ws.back());
  }
  Array x = mx::random::normal({1, 1024}, mx::float32, std::nullopt, 1.0f, mx::random::key(3));
  mx::eval(x);
  auto product = [&](const Array& in, int w) { return mx::quantizedMatmul(in, ws[w][0], ws[w][1], ws[w][2]); };
  using Tape = std::vector<std::shared_ptr<mx::detail::Node>>;
  auto node = [](const Array& a) { return a.desc().node; };
  // First: products 1 and 2 of one x after product 0. Second: product 0's primitive again (a
  // node of its own, as a replay makes), then product 3 where 1 was.
  const Array first0 = product(x, 0);
  const Array x1 = mx::multiply(mx::slice(first0, {0, 0}, {1, 1024}), 2.0f);
  const Array first1 = product(x1, 1), first2 = product(x1, 2);
  const Tape first{node(first0), node(x1), node(first1), node(first2)};
  const Array second0(first0.shape(), first0.dtype(), node(first0)->primitive, node(first0)->inputs);
  const Array y1 = mx::multiply(mx::slice(second0, {0, 0}, {1, 1024}), 2.0f);
  const Array second3 = product(y1, 3);
  const Tape second{node(second0), node(y1), node(second3)};
  struct Case {
    const Tape* tape;
    std::vector<int> named;  // the weights named, in order
  };
  const Case cases[] = {{&first, {1, 2}}, {&first, {1, 2}}, {&second, {3}}, {&second, {3}}, {&first, {1, 2}}};
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(c);
    mx::detail::expectProductsAfter(*cases[c].tape, 0);
    tasks::NextLoop loop;
    ASSERT_TRUE(mx::kernels::takeExpectedLoop(loop));
    ASSERT_EQ(loop.spanCount, 3 * cases[c].named.size());
    std::size_t rows = 0;
    for (std::size_t m = 0; m < cases[c].named.size(); ++m) {
      const auto& w = ws[static_cast<std::size_t>(cases[c].named[m])];
      EXPECT_EQ(loop.spans[3 * m].base, w[0].rawData());
      EXPECT_EQ(loop.spans[3 * m + 1].base, w[1].rawData());
      EXPECT_EQ(loop.spans[3 * m + 2].base, w[2].rawData());
      rows += static_cast<std::size_t>(w[0].shape(0));
    }
    EXPECT_EQ(loop.end, rows);
  }
}

// The products of one x that ran together are found again the next time the first one's
// primitive runs; a tape with something else where one of them was is scanned again, so that
// the products of the x that are there now still run together, with the bits of each alone.
TEST(QuantizedTest, ProductsRunTogetherAreTheOnesOfTheTapeTheyRunIn) {
  std::vector<std::vector<Array>> ws;
  for (int n : {1024, 2048, 1536}) {
    ws.push_back(mx::quantize(mx::random::normal({n, 1024}, mx::float32, std::nullopt, 0.5f,
                                                 mx::random::key(static_cast<uint64_t>(n) + 7)),
                              64, 4));
    mx::eval(ws.back());
  }
  Array x = mx::random::normal({1, 1024}, mx::float32, std::nullopt, 1.0f, mx::random::key(5));
  mx::eval(x);
  auto product = [&](int w) { return mx::quantizedMatmul(x, ws[w][0], ws[w][1], ws[w][2]); };
  std::vector<Array> alone;
  for (int w = 0; w < 3; ++w) {
    alone.push_back(product(w));
    mx::eval(alone.back());
  }
  const Array head = product(0);
  const std::shared_ptr<mx::Primitive> first = head.desc().node->primitive;
  const std::shared_ptr<mx::Primitive> second = product(1).desc().node->primitive;
  // Each tape: the first product's primitive, then "p1"/"p2" (a product of weights 1 or 2, "p1"
  // with the primitive of the first tape's) or "other" (not a product).
  const std::vector<std::vector<std::string>> tapes = {
      {"p1", "other"}, {"p1", "other"}, {"other", "p2"}, {"p1", "other"}, {"other", "p1"}};
  for (std::size_t t = 0; t < tapes.size(); ++t) {
    SCOPED_TRACE(t);
    std::vector<Array> arrays{Array(head.shape(), head.dtype(), first, head.desc().node->inputs)};
    std::vector<int> weights{0};
    for (const std::string& e : tapes[t]) {
      if (e == "other") {
        arrays.push_back(mx::multiply(x, 2.0f));
        weights.push_back(-1);
      } else {
        const int w = e == "p1" ? 1 : 2;
        const Array p = product(w);
        arrays.push_back(w == 1 ? Array(p.shape(), p.dtype(), second, p.desc().node->inputs) : p);
        weights.push_back(w);
      }
    }
    std::vector<std::shared_ptr<mx::detail::Node>> tape;
    for (const Array& a : arrays) tape.push_back(a.desc().node);
    ASSERT_TRUE(mx::detail::evalQuantizedSiblings(tape, 0));
    for (std::size_t j = 0; j < tape.size(); ++j) {
      SCOPED_TRACE(j);
      if (weights[j] < 0) {
        EXPECT_NE(tape[j], nullptr);
        continue;
      }
      EXPECT_EQ(tape[j], nullptr);
      ASSERT_TRUE(arrays[j].desc().available());
      const Array& want = alone[static_cast<std::size_t>(weights[j])];
      EXPECT_EQ(std::vector<float>(arrays[j].data<float>(), arrays[j].data<float>() + arrays[j].size()),
                std::vector<float>(want.data<float>(), want.data<float>() + want.size()));
    }
  }
}

// A product's primitive may run again with other weights (a node of its own, as a replay makes
// with the same primitive every step): each run multiplies by the weights it is given, whatever
// the primitive keeps from its earlier runs, also once those weights are released and others
// are made in their place.
TEST(QuantizedTest, ProductsRunAgainUseTheWeightsTheyAreGiven) {
  auto weights = [](uint64_t seed) {
    auto w = mx::quantize(mx::random::normal({1024, 1024}, mx::float32, std::nullopt, 0.5f, mx::random::key(seed)), 64, 4);
    mx::eval(w);
    return w;
  };
  Array x = mx::random::normal({1, 1024}, mx::float32, std::nullopt, 1.0f, mx::random::key(11));
  mx::eval(x);
  auto values = [](const Array& a) { return std::vector<float>(a.data<float>(), a.data<float>() + a.size()); };
  auto alone = [&](const std::vector<Array>& w) {
    Array p = mx::quantizedMatmul(x, w[0], w[1], w[2]);
    mx::eval(p);
    return values(p);
  };
  const std::vector<Array> a = weights(21), b = weights(22), c = weights(23);
  const Array head = mx::quantizedMatmul(x, a[0], a[1], a[2]);
  const std::shared_ptr<mx::Primitive> first = head.desc().node->primitive;
  const std::shared_ptr<mx::Primitive> second = mx::quantizedMatmul(x, b[0], b[1], b[2]).desc().node->primitive;
  // Both products of x in one tape, each with its primitive of before (or both with the first's)
  // and the weights given.
  auto run = [&](const std::vector<Array>& w0, const std::vector<Array>& w1, bool onePrimitive = false) {
    const Array p0(head.shape(), head.dtype(), first, {x, w0[0], w0[1], w0[2]});
    const Array p1(head.shape(), head.dtype(), onePrimitive ? first : second, {x, w1[0], w1[1], w1[2]});
    std::vector<std::shared_ptr<mx::detail::Node>> tape{p0.desc().node, p1.desc().node};
    ASSERT_TRUE(mx::detail::evalQuantizedSiblings(tape, 0));
    ASSERT_TRUE(p0.desc().available() && p1.desc().available());
    EXPECT_EQ(values(p0), alone(w0));
    EXPECT_EQ(values(p1), alone(w1));
  };
  // The first product of x alone, with its primitive of before.
  auto runAlone = [&](const std::vector<Array>& w) {
    const Array p(head.shape(), head.dtype(), first, {x, w[0], w[1], w[2]});
    mx::eval(p);
    EXPECT_EQ(values(p), alone(w));
  };
  const std::vector<Array>* pairs[][2] = {{&a, &b}, {&a, &b}, {&b, &a}, {&c, &b}, {&a, &c}};
  for (std::size_t t = 0; t < std::size(pairs); ++t) {
    SCOPED_TRACE(t);
    run(*pairs[t][0], *pairs[t][1]);
    runAlone(*pairs[t][0]);
  }
  // One primitive for both products of a tape, with other weights each.
  for (std::size_t t = 0; t < std::size(pairs); ++t) {
    SCOPED_TRACE("one primitive " + std::to_string(t));
    run(*pairs[t][0], *pairs[t][1], true);
  }
  // Weights that go after their run, and then others made as they went (in reverse, so that
  // each may take the place the released one had; their memory is kept meanwhile, so that the
  // new data lies elsewhere).
  auto copyOf = [](const std::vector<Array>& w) {
    std::vector<Array> out(w.size());
    for (std::size_t i = w.size(); i-- > 0;) out[i] = Array(w[i].rawData(), w[i].size(), w[i].shape(), w[i].dtype());
    return out;
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<mx::detail::Buffer>> memory;
    {
      const std::vector<Array> gone = copyOf(c);
      for (const Array& w : gone) memory.push_back(w.desc().buffer);
      if (round % 2 == 0) {
        run(gone, b);
      } else {
        run(b, gone);
      }
      runAlone(gone);
    }
    if (round % 2 == 0) {
      run(copyOf(a), b);
    } else {
      run(b, copyOf(a));
    }
    runAlone(copyOf(a));
  }
}

// Products of 16-bit x with 16-bit results: x goes to the kernels as it is (a bfloat16 one-row x
// straight into integer digits where the kernel set can), and each piece of the output is
// rounded as it is computed, alone, with the other products of its x and per batch entry (many
// rows: each panel's results rounded as they leave the registers, or from the thread's cache).
// Every way gives the float32 product of the widened x rounded, bit for bit, on every kernel set,
// for inputs the integer kernels leave to the float ones too. Odd widths end pieces mid-vector;
// the narrowest runs on the calling thread in one piece.
TEST(QuantizedTest, SixteenBitProductsAreTheFloatProductOfTheWidenedInputRounded) {
  struct Case {
    int batch, rows, n;
    const char* x;  // "normal", or one value or block of x made extreme
  };
  const Case cases[] = {{0, 1, 37, "normal"},      {0, 1, 70001, "normal"}, {0, 2, 4099, "normal"},
                        {0, 5, 1537, "normal"},    {0, 16, 2049, "normal"}, {3, 3, 1031, "normal"},
                        {3, 1, 1031, "normal"},    {0, 1, 4099, "infinity"}, {0, 1, 4099, "nan"},
                        {0, 1, 4099, "tiny"},      {0, 1, 4099, "zero block"},
                        // Many rows: the panel products.
                        {0, 40, 1031, "normal"},   {0, 17, 517, "nan"},     {0, 24, 300, "infinity"},
                        {2, 20, 131, "normal"}};
  const int k = 256;
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
      for (const Case& c : cases) {
        // Bfloat16 rows of many run the bfloat16 dot products where there are any, which sum
        // otherwise than the float ones.
        if (c.rows > mx::kernels::kQmvMaxRows && t == mx::bfloat16 && std::string(isa) == "avx512bf16") continue;
        SCOPED_TRACE(testing::Message() << isa << (t == mx::bfloat16 ? " bfloat16 " : " float16 ")
                                        << c.batch << " x " << c.rows << " x " << c.n << " " << c.x);
        const auto seed = static_cast<std::uint64_t>(c.n) * 3 + c.rows;
        auto weight = [&](int n, std::uint64_t key) {
          mx::Shape shape = c.batch ? mx::Shape{c.batch, n, k} : mx::Shape{n, k};
          auto q = mx::quantize(mx::astype(mx::random::normal(shape, mx::float32, std::nullopt, 0.5f,
                                                              mx::random::key(key)), t),
                                64, 4);
          mx::eval(q);
          return q;
        };
        // A second matrix of the same x joins the first in one pass.
        const std::vector<std::vector<Array>> qs = {weight(c.n, seed), weight(7, seed + 1)};
        mx::Shape xShape = c.batch ? mx::Shape{c.batch, c.rows, k} : mx::Shape{c.rows, k};
        std::vector<float> xv = mx::random::normal(xShape, mx::float32, std::nullopt, 1.0f,
                                                   mx::random::key(seed + 2))
                                    .toVector<float>();
        const std::string kind = c.x;
        if (kind == "infinity") xv[5] = std::numeric_limits<float>::infinity();
        if (kind == "nan") xv[100] = std::numeric_limits<float>::quiet_NaN();
        if (kind == "tiny") {
          for (auto& v : xv) v *= 1.0e-33f;
        }
        if (kind == "zero block") std::fill(xv.begin() + 64, xv.begin() + 128, 0.0f);
        Array x16 = mx::astype(Array(xv, xShape), t);
        Array x32 = mx::astype(x16, mx::float32);
        mx::eval({x16, x32});
        auto product = [&](const Array& x, const std::vector<Array>& q) {
          return mx::quantizedMatmul(x, q[0], q[1], q[2], true, 64, 4);
        };
        auto bits = [](const Array& a) { return mx::view(a, mx::uint16).toVector<uint16_t>(); };
        std::vector<std::vector<uint16_t>> rounded;
        for (const auto& q : qs) {
          Array r = mx::astype(product(x32, q), t);
          mx::eval(r);
          rounded.push_back(bits(r));
          Array alone = product(x16, q);
          mx::eval(alone);
          ASSERT_EQ(alone.dtype(), t);
          EXPECT_EQ(bits(alone), rounded.back());
        }
        std::vector<Array> together = {product(x16, qs[0]), product(x16, qs[1])};
        mx::eval(together);
        for (std::size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(bits(together[i]), rounded[i]) << i;
      }
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

// The 16-bit results of few-row products of every other code kind are the float32 product of
// the widened x rounded too, on every kernel set: each thread computes its pieces a block of
// weight rows at a time, whatever the code width or the scales' layout. 2049 rows of 16 give
// pieces of several blocks and a short last one.
TEST(QuantizedTest, SixteenBitFewRowProductsOfEveryCodeKindRoundTheFloatProduct) {
  struct Case {
    QuantizationMode mode;
    int group, bits;
  };
  const Case cases[] = {{QuantizationMode::affine, 32, 3}, {QuantizationMode::affine, 64, 8},
                        {QuantizationMode::affine, 128, 6}, {QuantizationMode::mxfp4, 32, 4},
                        {QuantizationMode::mxfp8, 32, 8},  {QuantizationMode::nvfp4, 16, 4}};
  const int k = 256;
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    for (const Case& c : cases) {
      for (int rows : {1, 16}) {
        SCOPED_TRACE(testing::Message() << isa << " " << mx::toString(c.mode) << " " << c.bits << " bits, "
                                        << rows << " rows");
        auto q = mx::quantize(mx::astype(mx::random::normal({2049, k}, mx::float32, std::nullopt, 0.5f,
                                                            mx::random::key(40 + c.bits)), mx::bfloat16),
                              c.group, c.bits, c.mode);
        Array x16 = mx::astype(mx::random::normal({rows, k}, mx::float32, std::nullopt, 1.0f, mx::random::key(41)),
                               mx::bfloat16);
        Array x32 = mx::astype(x16, mx::float32);
        mx::eval(q);
        mx::eval({x16, x32});
        const std::optional<Array> biases = q.size() > 2 ? std::optional<Array>(q[2]) : std::nullopt;
        auto product = [&](const Array& x) { return mx::quantizedMatmul(x, q[0], q[1], biases, true, c.group, c.bits, c.mode); };
        Array rounded = mx::astype(product(x32), mx::bfloat16);
        Array narrowed = product(x16);
        mx::eval({rounded, narrowed});
        ASSERT_EQ(narrowed.dtype(), mx::bfloat16);
        EXPECT_EQ(mx::view(narrowed, mx::uint16).toVector<uint16_t>(), mx::view(rounded, mx::uint16).toVector<uint16_t>());
      }
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

TEST(QuantizedTest, BatchedAndGatheredQuantizedProducts) {
  Array w = mx::random::normal({3, 16, 64}, mx::float32, std::nullopt, 1.0f, mx::random::key(1));
  Array x = mx::random::normal({2, 1, 5, 64}, mx::float32, std::nullopt, 1.0f, mx::random::key(2));
  auto q = mx::quantize(w, 32, 4);
  Array y = mx::quantizedMatmul(x, q[0], q[1], q[2], true, 32, 4);
  ASSERT_EQ(y.shape(), (mx::Shape{2, 3, 5, 16}));
  Array d = mx::dequantize(q[0], q[1], q[2], 32, 4);
  EXPECT_TRUE(mx::allclose(y, mx::matmul(x, mx::swapaxes(d, -1, -2)), 1e-3, 1e-3));
  // Expert routing: token t uses experts rhs[t].
  Array xt = mx::random::normal({4, 1, 1, 64}, mx::float32, std::nullopt, 1.0f, mx::random::key(3));
  Array rhs(std::vector<uint32_t>{2, 0, 1, 2, 0, 0, 1, 1}, {4, 2});
  Array g = mx::gatherQmm(xt, q[0], q[1], q[2], std::nullopt, rhs, true, 32, 4);
  ASSERT_EQ(g.shape(), (mx::Shape{4, 2, 1, 16}));
  Array gm = mx::gatherMm(xt, mx::swapaxes(d, -1, -2), std::nullopt, rhs);
  EXPECT_TRUE(mx::allclose(g, gm, 1e-3, 1e-3));
  auto gv = g.toVector<float>();
  auto dv = mx::matmul(mx::reshape(mx::take(xt, 1, 0), {1, 64}), mx::transpose(mx::take(d, 1, 0)))
                .toVector<float>();  // rhs[1][0] == 1
  for (int j = 0; j < 16; ++j) EXPECT_NEAR(gv[(1 * 2 + 0) * 16 + j], dv[j], 1e-3);
}

// The gathered products (all pairs in one pass; sorted runs of one matrix as one product of
// their rows) against one product per pair, on a table of shapes: decode-like pairs of one
// row, sorted runs below and above the few-row kernels' limit, pairs of several rows, bfloat16
// x, 4 and 8 bits.
TEST(QuantizedTest, GatheredProductsEqualOneProductPerPair) {
  struct Row {
    int pairs, m, k, n, experts;
    bool sorted;
    int bits;
    mx::Dtype dtype;
  };
  const std::vector<Row> table = {
      {2, 1, 128, 64, 8, false, 4, mx::float32},   {8, 1, 64, 48, 8, false, 4, mx::float32},
      {80, 1, 128, 96, 6, true, 4, mx::float32},   {80, 1, 128, 96, 3, true, 8, mx::float32},
      {64, 1, 64, 32, 2, true, 4, mx::bfloat16},   {6, 3, 64, 40, 4, true, 4, mx::float32},
      {6, 20, 64, 40, 2, true, 4, mx::float32},    {12, 1, 64, 40, 4, false, 8, mx::bfloat16},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::to_string(row.pairs) + " pairs of " + std::to_string(row.m) + " rows, k " + std::to_string(row.k) +
                 (row.sorted ? ", sorted" : "") + ", " + std::to_string(row.bits) + " bits, " + mx::toString(row.dtype));
    Array w = mx::random::normal({row.experts, row.n, row.k}, mx::float32, std::nullopt, 1.0f, mx::random::key(5));
    auto q = mx::quantize(w, 32, row.bits);
    Array d = mx::dequantize(q[0], q[1], q[2], 32, row.bits);
    Array x = mx::astype(mx::random::normal({row.pairs, row.m, row.k}, mx::float32, std::nullopt, 1.0f, mx::random::key(6)),
                         row.dtype);
    Array rhs = mx::astype(mx::random::randint(0, row.experts, {row.pairs}, mx::int32, mx::random::key(7)), mx::uint32);
    if (row.sorted) rhs = mx::sort(rhs);
    Array lhs = mx::arange(0, row.pairs, 1, mx::uint32);
    Array g = mx::gatherQmm(x, q[0], q[1], q[2], lhs, rhs, true, 32, row.bits, QuantizationMode::affine, row.sorted);
    Array gm = mx::gatherMm(mx::astype(x, mx::float32), mx::swapaxes(d, -1, -2), lhs, rhs, row.sorted);
    std::vector<Array> one, oneDense;
    auto experts = rhs.toVector<uint32_t>();
    for (int i = 0; i < row.pairs; ++i) {
      const int e = static_cast<int>(experts[i]);
      Array xi = mx::take(x, i, 0);
      one.push_back(mx::quantizedMatmul(xi, mx::take(q[0], e, 0), mx::take(q[1], e, 0), mx::take(q[2], e, 0), true, 32, row.bits));
      oneDense.push_back(mx::matmul(mx::astype(xi, mx::float32), mx::transpose(mx::take(d, e, 0))));
    }
    Array reference = mx::stack(one, 0), denseReference = mx::stack(oneDense, 0);
    ASSERT_EQ(g.shape(), reference.shape());
    ASSERT_EQ(g.dtype(), reference.dtype());
    EXPECT_TRUE(mx::allclose(mx::astype(g, mx::float32), mx::astype(reference, mx::float32), 1e-5, 1e-4));
    EXPECT_TRUE(mx::allclose(gm, denseReference, 1e-5, 1e-4));
  }
}

TEST(QuantizedTest, QuantizedEmbeddingGathersBeforeDequantizing) {
  auto e = std::make_shared<mx::nn::Embedding>(10, 64);
  auto qe = mx::nn::QuantizedEmbedding::fromEmbedding(*e, 32, 8);
  Array ids({3, 7});
  Array rows = (*qe)(ids);
  EXPECT_EQ(rows.shape(), (mx::Shape{2, 64}));
  EXPECT_TRUE(mx::allclose(rows, mx::take(e->weight, ids, 0), 0.05, 0.05));
  Array h = mx::random::normal({1, 64}, mx::float32, std::nullopt, 1.0f, mx::random::key(9));
  EXPECT_TRUE(mx::allclose(qe->asLinear(h), e->asLinear(h), 0.2, 0.2));
}

}  // namespace
