// The vectorised activations against libm, over the whole float range that matters,
// including overflow, underflow, infinities and NaN.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/coreml/mil/ops/VectorMath.h"
#include "platform/cpu/CpuFeatures.h"

namespace vec = coreml::mil::vec;

// Each function runs over the whole array in a single call and is then judged value by value
// against a double-precision reference, so a failure names the function and the input that caused
// it.
TEST(VectorMathTest, MatchesLibmAcrossTheRange) {
  std::vector<float> x;
  // Adding the step up in float gives about 6,470 samples. Their rounding drift does no harm,
  // because the reference is computed from the stored x and not from an ideal grid.
  for (float v = -120.0f; v <= 120.0f; v += 0.0371f) x.push_back(v);
  // Edge values for a float exp: 88.7 still gives a finite result while 88.8 overflows to
  // infinity, and -103.9 rounds to the smallest denormal while -104.5 rounds to zero.
  for (float v : {0.0f, -0.0f, 1e-6f, -1e-6f, 1e-30f, 88.7f, 88.8f, -103.9f, -104.5f, INFINITY, -INFINITY}) x.push_back(v);
  x.push_back(std::numeric_limits<float>::quiet_NaN());
  const std::size_t n = x.size();
  struct Case {
    const char* name;
    void (*f)(const float*, float*, std::int64_t);
    // The references work in double. The one for silu treats minus infinity apart, since the plain
    // formula would divide minus infinity by infinity and give NaN where the limit is 0.
    double (*ref)(double);
  } cases[] = {
      {"exp", vec::exp, [](double v) { return std::exp(v); }},
      {"sigmoid", vec::sigmoid, [](double v) { return 1.0 / (1.0 + std::exp(-v)); }},
      {"silu", vec::silu, [](double v) { return std::isinf(v) && v < 0 ? 0.0 : v / (1.0 + std::exp(-v)); }},
      {"tanh", vec::tanh, [](double v) { return std::tanh(v); }},
  };
  for (const auto& c : cases) {
    std::vector<float> y(n);
    c.f(x.data(), y.data(), static_cast<std::int64_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
      const float want = static_cast<float>(c.ref(static_cast<double>(x[k])));
      // NaN and infinity are sorted out before the tolerance check: NaN equals nothing, and the
      // difference of two equal infinities is NaN, which no tolerance accepts.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(y[k])) << c.name << "(" << x[k] << ")";
      } else if (std::isinf(want)) {
        EXPECT_EQ(y[k], want) << c.name << "(" << x[k] << ")";
      } else {
        // A few ulp relative, and 2e-7 absolute where the result passes through 0.
        EXPECT_NEAR(y[k], want, 4e-7f * std::fabs(want) + 2e-7f) << c.name << "(" << x[k] << ")";
      }
    }
  }
}

// Softmax rows of every length around the vector width, with very negative and infinite
// entries, against double sums; a NaN anywhere makes the whole row NaN.
TEST(VectorMathTest, SoftmaxRows) {
  // The AVX2 form is also called directly, so it is covered even where the dispatcher picks
  // another one. The feature test must come first, as its instructions would fault on a processor
  // without them.
  std::vector<std::pair<const char*, void (*)(const float*, float*, std::int64_t)>> forms = {{"dispatched", vec::softmaxRow}};
  if (cpu::features().avx2Fma) forms.emplace_back("avx2", vec::softmaxRowAvx2);
  for (const auto& [name, f] : forms)
    for (std::int64_t n : {1, 3, 7, 8, 9, 16, 17, 125, 300}) {
      std::vector<float> x(static_cast<std::size_t>(n));
      for (std::int64_t k = 0; k < n; ++k) x[static_cast<std::size_t>(k)] = std::sin(0.7f * static_cast<float>(k)) * 30.0f;
      // The length guards keep the index in range and leave the row of length 1 with a finite
      // entry, without which the reference would have no finite maximum to subtract.
      if (n > 2) x[1] = -INFINITY;
      if (n > 5) x[5] = -1e30f;
      std::vector<float> y(x.size());
      f(x.data(), y.data(), n);
      // Subtracting the maximum makes the largest exponent 0, so the sum is at least 1 and cannot
      // overflow. Entries of minus infinity or -1e30 then contribute 0.
      double m = -INFINITY, sum = 0;
      for (float v : x) m = std::max(m, static_cast<double>(v));
      for (float v : x) sum += std::exp(static_cast<double>(v) - m);
      for (std::size_t k = 0; k < x.size(); ++k)
        EXPECT_NEAR(y[k], std::exp(static_cast<double>(x[k]) - m) / sum, 2e-7) << name << " n=" << n << " at " << k;
      // The middle index moves the NaN with the length: entry 0 for n=1, entry 8 for n=17. One NaN
      // has to reach every output through the shared sum.
      x[static_cast<std::size_t>(n / 2)] = std::numeric_limits<float>::quiet_NaN();
      f(x.data(), y.data(), n);
      for (std::size_t k = 0; k < x.size(); ++k) EXPECT_TRUE(std::isnan(y[k])) << name << " n=" << n << " at " << k;
    }
}

// A layer-norm row: the AVX2 form gives the bits of the plain one (the same lanes, added in the
// same order), and the plain one matches a double-precision reference.
TEST(VectorMathTest, LayerNormRowsGiveTheSameBitsInEveryForm) {
  const bool avx2 = cpu::features().avx2Fma;
  for (std::int64_t n : {1, 7, 8, 9, 64, 125, 1024, 1027})
    for (int affine = 0; affine < 4; ++affine) {
      std::vector<float> a(static_cast<std::size_t>(n)), gamma(a.size()), beta(a.size());
      for (std::size_t k = 0; k < a.size(); ++k) {
        // The values lie around 100 with a spread of 3, so the mean has to be removed accurately.
        // For n=1 the variance is 0 and only the epsilon keeps the division defined.
        a[k] = 100.0f + 3.0f * std::sin(0.37f * static_cast<float>(k));
        gamma[k] = 1.0f + 0.01f * static_cast<float>(k % 7);
        beta[k] = 0.1f * std::cos(static_cast<float>(k));
      }
      // The two low bits of affine choose the optional arrays: 0 passes neither, 1 gamma only, 2
      // beta only and 3 both. A null pointer stands for a scale of 1 or an offset of 0.
      const float* g = affine & 1 ? gamma.data() : nullptr;
      const float* b = affine & 2 ? beta.data() : nullptr;
      std::vector<float> plain(a.size()), got(a.size());
      vec::layerNormRowPlain(a.data(), plain.data(), n, 1e-5f, g, b);
      double mean = 0, var = 0;
      for (float v : a) mean += v;
      mean /= static_cast<double>(n);
      for (float v : a) var += (v - mean) * (v - mean);
      var /= static_cast<double>(n);
      for (std::size_t k = 0; k < a.size(); ++k) {
        const double want = (a[k] - mean) / std::sqrt(var + 1e-5) * (g ? g[k] : 1.0) + (b ? b[k] : 0.0);
        // Only the comparison with the double reference has a tolerance; the forms are compared
        // with each other exactly below.
        EXPECT_NEAR(plain[k], want, 2e-4) << "n=" << n << " at " << k;
      }
      vec::layerNormRow(a.data(), got.data(), n, 1e-5f, g, b);
      EXPECT_EQ(got, plain) << "dispatched, n=" << n << " affine " << affine;
      if (avx2) {
        vec::layerNormRowAvx2(a.data(), got.data(), n, 1e-5f, g, b);
        EXPECT_EQ(got, plain) << "avx2, n=" << n << " affine " << affine;
      }
    }
}
