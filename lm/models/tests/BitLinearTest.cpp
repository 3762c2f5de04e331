// The ternary linear layer: each CPU kernel (portable, AVX2, AVX-512 where the processor has
// them) and the layer itself against the plain-op reference over a table of shapes and
// dtypes, the packing read bit by bit, and the refusals of widths and inputs that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lm/models/BitLinearKernel.h"
#include "lm/models/Bitnet.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/cpu/CpuFeatures.h"
#include "platform/mlx/Half.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

mx::Array randomPacked(int quarter, int in, std::uint64_t seed) {  // every code 0..3 occurs
  return mx::random::randint(0, 256, {quarter, in}, mx::uint8, mx::random::key(seed));
}

mx::Array randomInput(const mx::Shape& shape, mx::Dtype dtype, std::uint64_t seed) {
  return mx::astype(mx::random::uniform(-1.0, 1.0, shape, mx::float32, mx::random::key(seed)), dtype);
}

// max |a − b| / max |b|.
double relativeDifference(const mx::Array& a, const mx::Array& b) {
  auto x = mx::astype(a, mx::float32).toVector<float>(), y = mx::astype(b, mx::float32).toVector<float>();
  if (x.size() != y.size()) return INFINITY;
  double diff = 0, scale = 1e-30;
  for (std::size_t i = 0; i < x.size(); ++i) {
    diff = std::max(diff, std::abs(static_cast<double>(x[i]) - y[i]));
    scale = std::max(scale, std::abs(static_cast<double>(y[i])));
  }
  return diff / scale;
}

// One output rounding in the type: float32 agrees to summation order, the 16-bit types to
// about one unit of their last place.
double tolerance(mx::Dtype t) { return t == mx::float32 ? 2e-6 : t == mx::float16 ? 2e-3 : 1.6e-2; }

struct Shape {
  int rows, in, out;
};
const std::vector<Shape> kShapes = {{1, 64, 64}, {3, 68, 8}, {64, 64, 16}, {1, 4096, 64}, {3, 4096, 32}, {64, 260, 128},
                                    {17, 1100, 8}, {2, 28, 8}};

std::vector<ternary::Kernel> kernelsHere() {
  std::vector<ternary::Kernel> out = {ternary::Kernel::portable};
  const auto& hw = cpu::detectHardware();
  if (hw.avx2Fma) out.push_back(ternary::Kernel::avx2);
  if (hw.avx512) out.push_back(ternary::Kernel::avx512);
  return out;
}

void checkKernel(ternary::Kernel kernel) {
  for (const auto& s : kShapes) {
    for (float scale : {1.0f, 0.03125f}) {
      SCOPED_TRACE(std::string(ternary::kernelName(kernel)) + " rows " + std::to_string(s.rows) + " in " +
                   std::to_string(s.in) + " out " + std::to_string(s.out));
      auto x = randomInput({s.rows, s.in}, mx::float32, s.in + s.rows);
      auto packed = randomPacked(s.out / 4, s.in, s.out);
      auto xs = x.toVector<float>();
      auto ws = packed.toVector<std::uint8_t>();
      std::vector<float> out(static_cast<std::size_t>(s.rows) * s.out, NAN);
      ternary::Product p{xs.data(), ws.data(), out.data(), s.rows, s.in, s.out / 4, scale};
      ternary::product(p, kernel);
      const mx::Array got(out.data(), out.size(), {s.rows, s.out}, mx::float32);
      const auto expected = bitLinearReference(x, packed, mx::Array({scale}), false);
      EXPECT_LT(relativeDifference(got, expected), 2e-6);
    }
  }
}

TEST(BitLinearKernelTest, PortableAndAvx2KernelsMatchTheReference) {
  for (auto kernel : kernelsHere()) {
    if (kernel != ternary::Kernel::avx512) checkKernel(kernel);
  }
  if (!cpu::detectHardware().avx2Fma) std::cout << "[ note ] no AVX2/FMA here: only the portable kernel ran\n";
}

// Rows the AVX2 kernel cannot split into byte digits of one step per row (an infinity, a NaN,
// all zeros, a maximum so small its inverse overflows) and rows of wide range (one large
// column, tiny or huge magnitudes): every kernel agrees with the portable one, non-finite
// outputs in the same places (an infinity may come out as NaN: the vector forms take the − 1
// of the codes off as a sum).
TEST(BitLinearKernelTest, KernelsAgreeOnNonFiniteZeroAndWideRangeRows) {
  const int rows = 7, in = 200, out = 16;
  auto xs = randomInput({rows, in}, mx::float32, 5).toVector<float>();
  auto at = [&](int n, int c) -> float& { return xs[static_cast<std::size_t>(n) * in + c]; };
  at(0, 37) = INFINITY;
  at(1, 150) = NAN;
  for (int c = 0; c < in; ++c) at(2, c) = 0.0f;
  for (int c = 0; c < in; ++c) at(3, c) *= 1e-39f;  // subnormal
  at(4, 3) = 3e4f;                                  // one outlier column
  for (int c = 0; c < in; ++c) at(5, c) *= 1e30f;
  for (int c = 0; c < in; ++c) at(6, c) *= 1e-30f;
  const auto ws = randomPacked(out / 4, in, 9).toVector<std::uint8_t>();
  auto run = [&](ternary::Kernel kernel) {
    std::vector<float> y(static_cast<std::size_t>(rows) * out, -7.0f);
    ternary::Product p{xs.data(), ws.data(), y.data(), rows, in, out / 4, 0.5f};
    ternary::product(p, kernel);
    return y;
  };
  const auto expected = run(ternary::Kernel::portable);
  for (auto kernel : kernelsHere()) {
    const auto got = run(kernel);
    for (int n = 0; n < rows; ++n) {
      SCOPED_TRACE(std::string(ternary::kernelName(kernel)) + " row " + std::to_string(n));
      double diff = 0, scale = 0;
      for (int o = 0; o < out; ++o) {
        const float e = expected[static_cast<std::size_t>(n) * out + o], g = got[static_cast<std::size_t>(n) * out + o];
        if (!std::isfinite(e)) {
          EXPECT_FALSE(std::isfinite(g)) << "output " << o << ": " << g << " for " << e;
          continue;
        }
        diff = std::max(diff, std::abs(static_cast<double>(g) - e));
        scale = std::max(scale, std::abs(static_cast<double>(e)));
      }
      EXPECT_LE(diff, 2e-6 * scale);
    }
  }
}

// Results rounded to a 16-bit type (bfloat16's 8 significant bits, float16's 11), against
// sums in double: the error before the rounding, in units of half the last place at the
// result's natural size √(Σ w² x²), stays at 1/8 or less in rms (the rounding's own is 0.58)
// and below a whole unit everywhere, over
// uniform and normal rows, rows with one outlier column (where outputs that miss the
// outlier are far smaller than those that meet it), rows as a squared-relu gate times a
// normal value gives them (half exact zeros, a long tail) and normal rows whose first columns
// are a thousand times smaller than the rest.
TEST(BitLinearKernelTest, ResultsRoundedToSixteenBitsStayFarBelowTheirRounding) {
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (auto kernel : kernelsHere()) {
    for (int bits : {8, 11}) {
      SCOPED_TRACE(std::string(ternary::kernelName(kernel)) + " bits " + std::to_string(bits));
      double worst = 0, squares = 0;
      std::size_t count = 0;
      for (const auto& s : kShapes) {
        const int plain = std::max(s.rows, 6), rows = plain + 4;
        std::vector<float> xs(static_cast<std::size_t>(rows) * s.in);
        for (int n = 0; n < rows; ++n) {
          float* x = xs.data() + static_cast<std::size_t>(n) * s.in;
          if (n < plain) {
            for (int c = 0; c < s.in; ++c) x[c] = n % 2 == 0 ? uniform(gen) : normal(gen);
            if (n % 3 == 2) x[s.in / 3] = 40.0f * static_cast<float>(n % 5 + 1);
          } else if (n < plain + 2) {
            for (int c = 0; c < s.in; ++c) {
              const float gate = std::max(normal(gen), 0.0f);
              x[c] = gate * gate * normal(gen);
            }
          } else {
            for (int c = 0; c < s.in; ++c) x[c] = normal(gen) * (2 * c < s.in ? 1e-3f : 1.0f);
          }
        }
        const auto ws = randomPacked(s.out / 4, s.in, s.in + bits).toVector<std::uint8_t>();
        std::vector<float> y(static_cast<std::size_t>(rows) * s.out, NAN);
        std::vector<std::uint16_t> narrowed(y.size());
        ternary::Product p{xs.data(), ws.data(), y.data(), rows, s.in, s.out / 4, 0.75f};
        p.narrowed = narrowed.data();
        p.narrowedSize = sizeof(std::uint16_t);
        p.narrow = [](const float*, void*, std::size_t) {};  // the float results are what is measured
        p.significantBits = bits;
        ternary::product(p, kernel);
        for (int n = 0; n < rows; ++n) {
          const float* x = xs.data() + static_cast<std::size_t>(n) * s.in;
          for (int o = 0; o < s.out; ++o) {
            const int q = s.out / 4;
            double sum = 0, size = 0;
            for (int c = 0; c < s.in; ++c) {
              const double w = static_cast<int>((ws[static_cast<std::size_t>(o % q) * s.in + c] >> (2 * (o / q))) & 3u) - 1;
              sum += w * x[c];
              size += w * w * x[c] * x[c];
            }
            if (size == 0) continue;
            const double halfUnit = std::ldexp(0.75 * std::sqrt(size), -(bits + 1));
            const double e = std::abs(y[static_cast<std::size_t>(n) * s.out + o] - 0.75 * sum) / halfUnit;
            worst = std::max(worst, e);
            squares += e * e;
            ++count;
          }
        }
      }
      EXPECT_LE(std::sqrt(squares / static_cast<double>(count)), 0.125);
      EXPECT_LT(worst, 1.0);
    }
  }
}

TEST(BitLinearKernelTest, Avx512KernelMatchesTheReference) {
  if (!cpu::detectHardware().avx512) GTEST_SKIP() << "the processor has no AVX-512: its kernel is compiled, not run";
  checkKernel(ternary::Kernel::avx512);
}

// Products of one input in one pass (different widths; many rows, where the split of the
// input runs over the pool; one result rounded to bfloat16 by the threads) give each
// product's own result bit for bit, with every kernel here.
TEST(BitLinearKernelTest, AGroupOfProductsGivesEachProductsOwnResult) {
  for (auto kernel : kernelsHere()) {
    for (int rows : {1, 3, 70}) {
      SCOPED_TRACE(std::string(ternary::kernelName(kernel)) + " rows " + std::to_string(rows));
      const int in = 1060, outs[3] = {256, 64, 1032};
      const auto xs = randomInput({rows, in}, mx::float32, 40 + rows).toVector<float>();
      std::vector<std::vector<std::uint8_t>> ws;
      std::vector<std::vector<float>> alone, grouped;
      std::vector<ternary::Product> ps;
      for (int i = 0; i < 3; ++i) {
        ws.push_back(randomPacked(outs[i] / 4, in, 50 + i).toVector<std::uint8_t>());
        alone.emplace_back(static_cast<std::size_t>(rows) * outs[i], NAN);
        grouped.emplace_back(static_cast<std::size_t>(rows) * outs[i], NAN);
        ternary::Product p{xs.data(), ws[i].data(), alone[i].data(), rows, in, outs[i] / 4, 0.25f * static_cast<float>(i + 1)};
        ternary::product(p, kernel);
        p.out = grouped[i].data();
        ps.push_back(p);
      }
      std::vector<std::uint16_t> narrowed(grouped[2].size(), 0xFFFF);
      ps[2].narrowed = narrowed.data();
      ps[2].narrowedSize = sizeof(std::uint16_t);
      ps[2].narrow = [](const float* from, void* to, std::size_t count) {
        for (std::size_t j = 0; j < count; ++j) static_cast<std::uint16_t*>(to)[j] = mx::bfloat16_t(from[j]).bits;
      };
      ternary::productGroup(ps.data(), 3, kernel);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(grouped[i], alone[i]) << "product " << i;
      std::vector<std::uint16_t> expected;
      for (float v : alone[2]) expected.push_back(mx::bfloat16_t(v).bits);
      EXPECT_EQ(narrowed, expected);
    }
  }
}

// The layer over the table: float32, bfloat16 and float16 input; output in weight_scale's
// dtype; dividing scales; a three-axis input flattened and restored; the bias added after.
TEST(BitLinearTest, TheLayerMatchesTheReferenceOverShapesAndDtypes) {
  const mx::Dtype types[] = {mx::float32, mx::bfloat16, mx::float16};
  int row = 0;
  for (const auto& s : kShapes) {
    for (mx::Dtype inputType : types) {
      const mx::Dtype scaleType = types[row % 3];
      const bool invert = row % 2 == 1, threeAxes = row % 4 == 3;
      ++row;
      SCOPED_TRACE("rows " + std::to_string(s.rows) + " in " + std::to_string(s.in) + " out " + std::to_string(s.out) +
                   " input " + mx::toString(inputType) + " scale " + mx::toString(scaleType) + (invert ? " inverted" : "") +
                   (threeAxes ? " [2, rows, in]" : ""));
      BitLinear layer(s.in, s.out, /*bias=*/true, invert);
      layer.weight = randomPacked(s.out / 4, s.in, row);
      layer.weightScale = mx::astype(mx::Array({0.25f}), scaleType);
      layer.bias = randomInput({s.out}, mx::float32, 100 + row);
      const mx::Shape inShape = threeAxes ? mx::Shape{2, s.rows, s.in} : mx::Shape{s.rows, s.in};
      auto x = randomInput(inShape, inputType, row);
      auto y = layer(x);
      mx::Shape outShape = inShape;
      outShape.back() = s.out;
      EXPECT_EQ(y.shape(), outShape);
      auto product = bitLinearReference(mx::reshape(x, {-1, s.in}), layer.weight, layer.weightScale, invert);
      EXPECT_EQ(product.dtype(), scaleType);
      auto expected = mx::reshape(product, outShape) + *layer.bias;
      EXPECT_EQ(y.dtype(), expected.dtype());
      EXPECT_LT(relativeDifference(y - *layer.bias, expected - *layer.bias), tolerance(scaleType));
    }
  }
}

TEST(BitLinearTest, TheBitPairsOfAByteAreTheFourQuartersOfTheOutputRows) {
  // 0x24 = 00 10 01 00: quarter 0 code 0 (−1), quarter 1 code 1 (0), 2 code 2 (+1), 3 code 0.
  BitLinear four(4, 4);
  four.weight = mx::Array(std::vector<std::uint8_t>{0x24, 0x55, 0x55, 0x55}, {1, 4});
  EXPECT_EQ(four(mx::Array({1.0f, 0.0f, 0.0f, 0.0f}, {1, 4})).toVector<float>(), (std::vector<float>{-1, 0, 1, -1}));
  // Eight outputs, two packed rows: output 5 = 1 + 2·2 is bits 4 and 5 of packed row 1.
  BitLinear eight(4, 8, /*bias=*/true);
  std::vector<std::uint8_t> bytes(8, 0x55);
  bytes[4 + 2] = 0x55 ^ (0x3 << 4);  // row 1, column 2: quarter 2 becomes code 2 (+1)
  eight.weight = mx::Array(bytes, {2, 4});
  eight.bias = mx::Array({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f});
  EXPECT_EQ(eight(mx::Array({0.0f, 0.0f, 3.0f, 0.0f}, {1, 4})).toVector<float>(),
            (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 3.5f, 0.5f, 0.5f}));
  // All 0x55: zeros before the bias. A scale of 2 doubles, and halves when inverted.
  eight.weight = mx::Array(std::vector<std::uint8_t>(8, 0x55), {2, 4});
  EXPECT_EQ(eight(mx::ones({1, 4})).toVector<float>(), std::vector<float>(8, 0.5f));
  for (bool invert : {false, true}) {
    BitLinear scaled(4, 4, false, invert);
    scaled.weight = mx::Array(std::vector<std::uint8_t>{0x2A, 0x55, 0x55, 0x55}, {1, 4});  // +1, +1, +1, −1
    scaled.weightScale = mx::Array({2.0f});
    const float f = invert ? 0.5f : 2.0f;
    EXPECT_EQ(scaled(mx::Array({3.0f, 0.0f, 0.0f, 0.0f}, {1, 4})).toVector<float>(),
              (std::vector<float>{3 * f, 3 * f, 3 * f, -3 * f}));
  }
}

// Layers of one input in one node (scales of each dtype, one inverted, biases, a three-axis
// input) give each layer's own result bit for bit; one misfit layer refuses the whole group.
TEST(BitLinearTest, AGroupOfLayersGivesEachLayersOwnResult) {
  const mx::Dtype scaleTypes[] = {mx::float32, mx::bfloat16, mx::float16};
  for (mx::Dtype inputType : scaleTypes) {
    SCOPED_TRACE("input " + mx::toString(inputType));
    std::vector<std::shared_ptr<BitLinear>> layers;
    for (int i = 0; i < 3; ++i) {
      const int out = 32 * (i + 1);
      layers.push_back(std::make_shared<BitLinear>(96, out, /*bias=*/i != 1, /*invertWeightScales=*/i == 2));
      layers[i]->weight = randomPacked(out / 4, 96, 60 + i);
      layers[i]->weightScale = mx::astype(mx::Array({0.375f}), scaleTypes[i]);
      if (layers[i]->bias) layers[i]->bias = randomInput({out}, mx::float32, 70 + i);
    }
    auto x = randomInput({2, 5, 96}, inputType, 80);
    auto grouped = bitLinearGroup({layers[0].get(), layers[1].get(), layers[2].get()}, x);
    ASSERT_EQ(grouped.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      auto alone = (*layers[i])(x);
      EXPECT_EQ(grouped[i].shape(), alone.shape());
      EXPECT_EQ(grouped[i].dtype(), alone.dtype());
      EXPECT_TRUE(mx::arrayEqual(grouped[i], alone)) << "layer " << i;
    }
  }
  BitLinear wide(96, 32), narrow(64, 32);
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { bitLinearGroup({&wide, &narrow}, mx::ones({1, 96})); },
      "BitLinear input width 96 differs from the packed column count 64");
}

// An RMS norm before the products holds the bits of the norm operation followed by them, for
// inputs of each dtype (contiguous and a transposed view), a weight of x's dtype (run in the
// product node) and of another one (run as its own operation), alone and grouped.
TEST(BitLinearTest, ANormBeforeTheProductsGivesTheNormOperationsBits) {
  const mx::Dtype types[] = {mx::float32, mx::bfloat16, mx::float16};
  int seed = 0;
  for (mx::Dtype inputType : types) {
    for (bool transposed : {false, true}) {
      for (bool sameType : {true, false}) {
        SCOPED_TRACE("input " + mx::toString(inputType) + (transposed ? " transposed" : "") +
                     (sameType ? "" : " weight of another dtype"));
        ++seed;
        DecoderNorm norm(NormKind::rms, 96, 1e-5f);
        norm.weight = mx::astype(randomInput({96}, mx::float32, 700 + seed),
                                 sameType ? inputType : (inputType == mx::float32 ? mx::bfloat16 : mx::float32));
        BitLinear gate(96, 64), up(96, 64), out(96, 32);
        gate.weight = randomPacked(16, 96, 800 + seed);
        up.weight = randomPacked(16, 96, 900 + seed);
        out.weight = randomPacked(8, 96, 1000 + seed);
        for (BitLinear* layer : {&gate, &up, &out}) layer->weightScale = mx::astype(mx::Array({0.5f}), types[seed % 3]);
        auto x = transposed ? mx::transpose(randomInput({5, 2, 96}, inputType, seed), {1, 0, 2})
                            : randomInput({2, 5, 96}, inputType, seed);
        auto normed = norm(x);
        auto single = bitLinearGroup({&out}, x, {.norm = &norm, .residual = std::nullopt})[0];
        auto expected = out(normed);
        EXPECT_EQ(single.dtype(), expected.dtype());
        EXPECT_TRUE(mx::arrayEqual(single, expected));
        auto grouped = bitLinearGroup({&gate, &up}, x, {.norm = &norm, .residual = std::nullopt});
        auto separate = bitLinearGroup({&gate, &up}, normed);
        EXPECT_TRUE(mx::arrayEqual(grouped[0], separate[0]));
        EXPECT_TRUE(mx::arrayEqual(grouped[1], separate[1]));
      }
    }
  }
}

// A residual added to a layer's result holds the bits of the add operation after it, for every
// result dtype: of the result's dtype and shape (in the product node, contiguous or a
// transposed view), of another dtype or broadcast (its own operation), with a norm before the
// product and with a biased layer, for a few input rows and many, few results and many (the
// add spread over the threads); the residual of a group of layers is refused.
TEST(BitLinearTest, AResidualAfterTheProductGivesTheAddOperationsBits) {
  const mx::Dtype types[] = {mx::float32, mx::bfloat16, mx::float16};
  enum Residual { sameDtype, transposedView, otherDtype, broadcast };
  struct Shape {
    int rows, out;
  };
  int seed = 0;
  for (Shape shape : {Shape{5, 64}, Shape{5, 4096}, Shape{1, 4096}}) {
    for (mx::Dtype scaleType : types) {
      for (Residual kind : {sameDtype, transposedView, otherDtype, broadcast}) {
        for (bool bias : {false, true}) {
          SCOPED_TRACE("rows " + std::to_string(shape.rows) + " out " + std::to_string(shape.out) + " scale " +
                       mx::toString(scaleType) + " residual " + std::to_string(kind) + (bias ? " biased" : ""));
          ++seed;
          const int out = shape.out, rows = shape.rows;
          DecoderNorm norm(NormKind::rms, 96, 1e-5f);
          norm.weight = randomInput({96}, mx::bfloat16, 1100 + seed);
          BitLinear layer(96, out, bias);
          layer.weight = randomPacked(out / 4, 96, 1200 + seed);
          layer.weightScale = mx::astype(mx::Array({0.75f}), scaleType);
          if (bias) layer.bias = randomInput({out}, mx::float32, 1300 + seed);
          auto x = randomInput({2, rows, 96}, mx::bfloat16, seed);
          const mx::Dtype other = scaleType == mx::float32 ? mx::bfloat16 : mx::float32;
          auto r = kind == transposedView ? mx::transpose(randomInput({rows, 2, out}, scaleType, 1400 + seed), {1, 0, 2})
                   : kind == broadcast    ? randomInput({out}, scaleType, 1400 + seed)
                                          : randomInput({2, rows, out}, kind == otherDtype ? other : scaleType, 1400 + seed);
          auto expected = r + layer(norm(x));
          auto fused = bitLinearGroup({&layer}, x, {.norm = &norm, .residual = r})[0];
          EXPECT_EQ(fused.shape(), expected.shape());
          EXPECT_EQ(fused.dtype(), expected.dtype());
          EXPECT_TRUE(mx::arrayEqual(fused, expected));
        }
      }
    }
  }
  BitLinear a(96, 64), b(96, 64);
  auto x = mx::ones({1, 96});
  const BitLinearSteps withResidual{.norm = nullptr, .residual = mx::zeros({1, 64})};
  EXPECT_THROW(bitLinearGroup({&a, &b}, x, withResidual), std::invalid_argument);
}

TEST(BitLinearTest, WidthsAndInputsThatDoNotFitTheFormatAreRefused) {
  for (const auto& widths : std::vector<std::pair<int, int>>{{6, 8}, {8, 6}, {0, 8}, {8, 0}, {-4, 8}}) {
    const int in = widths.first, out = widths.second;
    orvek::testing::expectThrowWhat<ModelArchitectureError>(
        [&] { BitLinear(in, out); }, in % 4 || in <= 0 ? "Unsupported model configuration: BitLinear input width is " +
                                                             std::to_string(in) + ", expected a positive multiple of 4"
                                                       : "Unsupported model configuration: BitLinear output width is " +
                                                             std::to_string(out) + ", expected a positive multiple of 4");
  }
  BitLinear layer(8, 8);
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { layer(mx::ones({2, 12})); }, "BitLinear input width 12 differs from the packed column count 8");
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { layer(mx::ones({8})); },
                                                          "BitLinear input has 1 axes, expected at least 2");
  layer.weight = mx::zeros({3, 8}, mx::uint8);  // 12 output rows packed where 8 are built
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { layer(mx::ones({2, 8})); },
                                                          "BitLinear packed weight must be uint8 [2, columns]");
  layer.weight = mx::zeros({2, 8}, mx::float32);
  EXPECT_THROW(layer(mx::ones({2, 8})), ModelArchitectureError);
  layer.weight = mx::zeros({2, 8}, mx::uint8);
  layer.weightScale = mx::zeros({0});
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { layer(mx::ones({2, 8})); },
                                                          "BitLinear weight_scale holds no element");
}

}  // namespace
}  // namespace lm
