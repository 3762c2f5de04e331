// The few-row product kernels against a plain loop, for every kernel this CPU can run, over
// shapes with column tails, odd depths (the unrolled loop's tail), strided rows, bias and
// accumulation; half panels against the same panels as floats; the split over the pool and the
// products shared with helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/coreml/detail/Gemv.h"
#include "platform/coreml/tests/TestSupport.h"
#include "platform/cpu/CpuFeatures.h"

using namespace coreml::detail;

namespace {

std::vector<std::pair<std::string, std::pair<GemmKernel, GemvKernel>>> kernels() {
  std::vector<std::pair<std::string, std::pair<GemmKernel, GemvKernel>>> all = {
      {"scalar16", {gemmKernelScalar(), gemvKernelScalar(16)}}};
  if (cpu::features().avx2Fma) all.push_back({"avx2", {gemmKernelAvx2(), gemvKernelAvx2()}});
  if (cpu::features().avx512) {
    all.push_back({"scalar32", {gemmKernelAvx512(), gemvKernelScalar(32)}});
    all.push_back({"avx512", {gemmKernelAvx512(), gemvKernelAvx512()}});
    all.push_back({"scalar64", {gemmKernelAvx512Wide(), gemvKernelScalar(64)}});
    all.push_back({"avx512 wide", {gemmKernelAvx512Wide(), gemvKernelAvx512Wide()}});
  }
  return all;
}

}  // namespace

TEST(GemvTest, EveryKernelMatchesTheReference) {
  struct Shape {
    std::int64_t m, n, k;
  } shapes[] = {{1, 1, 1}, {1, 33, 3}, {2, 70, 7}, {3, 16, 64}, {1, 2560, 1280}, {3, 45, 4099}, {2, 20, 0}};
  for (const auto& [name, pair] : kernels())
    for (const auto& s : shapes)
      for (bool accumulate : {false, true})
        for (bool withBias : {false, true}) {
          const auto& [gemm, gemv] = pair;
          const std::int64_t lda = s.k + 3, ldc = s.n + 1;
          const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(s.m * lda), 1);
          const auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(s.n * s.k + 1), 2);
          const auto bias = coreml::testsupport::randomValues(static_cast<std::size_t>(s.n), 3);
          std::vector<float> c = coreml::testsupport::randomValues(static_cast<std::size_t>(s.m * ldc), 4), want = c;
          coreml::testsupport::referenceProduct(s.m, s.n, s.k, a.data(), lda, b.data(), s.k, true,
                                                withBias ? bias.data() : nullptr, accumulate, want.data(), ldc);
          const PackedB packed = packB(gemm, b.data(), s.k, s.n, s.k, true);
          gemvPacked(gemv, s.m, a.data(), lda, packed, c.data(), ldc, withBias ? bias.data() : nullptr, accumulate);
          for (std::size_t q = 0; q < c.size(); ++q)
            ASSERT_NEAR(c[q], want[q], 2e-4f * std::max(1.0f, std::fabs(want[q])))
                << name << " m=" << s.m << " n=" << s.n << " k=" << s.k << " at " << q;
        }
}

// The products hand packed weights to the few-row kernel of the packing kernel's panel width.
TEST(GemvTest, EveryGemmPanelWidthHasItsOwnKernel) {
  for (const auto& [name, pair] : kernels()) EXPECT_EQ(gemvKernel(pair.first.nr).nr, pair.first.nr) << name;
}

// The same products over B as it lies in memory, upright and transposed, with row strides.
TEST(GemvTest, UnpackedProductsMatchTheReference) {
  struct Shape {
    std::int64_t m, n, k;
  } shapes[] = {{1, 1, 1}, {1, 65, 17}, {2, 64, 64}, {3, 130, 5}, {1, 400, 128}, {2, 7, 0}};
  for (const auto& [name, pair] : kernels())
    for (const auto& s : shapes)
      for (bool transposed : {false, true})
        for (bool accumulate : {false, true}) {
          const auto& gemv = pair.second;
          const std::int64_t lda = s.k + 1, ldb = (transposed ? s.k : s.n) + 3, ldc = s.n + 2;
          const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(s.m * lda), 5);
          const auto b = coreml::testsupport::randomValues(static_cast<std::size_t>((transposed ? s.n : s.k) * ldb + 1), 6);
          const auto bias = coreml::testsupport::randomValues(static_cast<std::size_t>(s.n), 7);
          std::vector<float> c = coreml::testsupport::randomValues(static_cast<std::size_t>(s.m * ldc), 8), want = c;
          coreml::testsupport::referenceProduct(s.m, s.n, s.k, a.data(), lda, b.data(), ldb, transposed, bias.data(),
                                                accumulate, want.data(), ldc);
          gemv.raw(s.m, a.data(), lda, b.data(), ldb, transposed, s.k, s.n, c.data(), ldc, bias.data(), accumulate);
          for (std::size_t q = 0; q < c.size(); ++q)
            ASSERT_NEAR(c[q], want[q], 2e-4f * std::max(1.0f, std::fabs(want[q])))
                << name << " m=" << s.m << " n=" << s.n << " k=" << s.k << " transposed=" << transposed << " at " << q;
        }
}

TEST(GemvTest, HalfPanelsGiveTheFloatSums) {
  for (const auto& [name, pair] : kernels())
    for (std::int64_t m = 1; m <= kGemvRows; ++m) {
      const auto& [gemm, gemv] = pair;
      const std::int64_t n = 77, k = 301;
      auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(n * k), 2);
      for (auto& v : b) v = coreml::testsupport::roundHalf(v);
      const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(m * k), 1);
      const PackedB floats = packB(gemm, b.data(), k, n, k, true);
      const PackedB halves = packWeights(gemm, b.data(), k, n, k, true);
      ASSERT_TRUE(halves.half) << name;
      std::vector<float> want(static_cast<std::size_t>(m * n)), got(want.size());
      gemvPacked(gemv, m, a.data(), k, floats, want.data(), n, nullptr, false);
      gemvPacked(gemv, m, a.data(), k, halves, got.data(), n, nullptr, false);
      ASSERT_EQ(got, want) << name << " m=" << m;
    }
}

// Weights well past the split size are shared out by columns: every column is still summed in
// one order on one thread, so the result is the one of a single thread, and the hook sees
// every column once.
TEST(GemvTest, LargeWeightsSplitByColumnsWithTheSameSums) {
  const GemmKernel& gemm = gemmKernel();
  const GemvKernel& gemv = gemvKernel(gemm.nr);
  const std::int64_t k = 512, n = 4101;  // 8 MB of floats
  setGemvSplitBytesForTesting(std::int64_t{1} << 20);
  const auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(n * k), 2);
  const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(k), 1);
  const PackedB packed = packB(gemm, b.data(), k, n, k, true);
  std::vector<float> want(static_cast<std::size_t>(n)), got(want.size());
  const std::int64_t panels = (n + gemm.nr - 1) / gemm.nr;
  for (std::int64_t p = 0; p < panels; ++p)
    gemv.panel(1, a.data(), k, packed.data.get() + p * k * gemm.nr, k, want.data() + p * gemm.nr, n,
               static_cast<int>(std::min<std::int64_t>(gemm.nr, n - p * gemm.nr)), nullptr, false);
  std::vector<int> seen(static_cast<std::size_t>(n), 0);
  const TileHook hook = [&](std::int64_t r0, int rows, std::int64_t n0, int cols) {
    EXPECT_EQ(r0, 0);
    EXPECT_EQ(rows, 1);
    for (int j = 0; j < cols; ++j) ++seen[static_cast<std::size_t>(n0 + j)];
  };
  gemvPacked(gemv, 1, a.data(), k, packed, got.data(), n, nullptr, false, &hook);
  setGemvSplitBytesForTesting(0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
}

// Weights past the split size go in pieces to the caller and the helpers, or are split over the
// pool: with prompt and with late helpers, both give the bits of the product on one thread, and
// the hook sees every column once.
TEST(GemvTest, LargeWeightsInPiecesOfTheHelpersGiveTheSingleThreadBits) {
  const GemmKernel& gemm = gemmKernel();
  const GemvKernel& gemv = gemvKernel(gemm.nr);
  const std::int64_t k = 512, n = 8197;  // 8 MB of halves, 4 pieces
  auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(n * k), 5);
  for (auto& v : b) v = coreml::testsupport::roundHalf(v);
  const PackedB packed = packWeights(gemm, b.data(), k, n, k, true);
  const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(2 * k), 6);
  std::vector<float> want(static_cast<std::size_t>(2 * n));
  setGemvSplitBytesForTesting(std::int64_t{1} << 20);
  const std::int64_t panels = (n + gemm.nr - 1) / gemm.nr;
  for (std::int64_t p = 0; p < panels; ++p)
    gemv.panelHalf(2, a.data(), k, packed.half.get() + p * k * gemm.nr, k, want.data() + p * gemm.nr, n,
                   static_cast<int>(std::min<std::int64_t>(gemm.nr, n - p * gemm.nr)), nullptr, false);
  for (const auto& [helpers, delay] : std::vector<std::pair<int, int>>{{0, 0}, {3, 0}, {3, 300}, {15, 0}}) {
    setGemvHelpersForTesting(helpers);
    setGemvHelperDelayForTesting(delay);
    std::vector<float> got(want.size());
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
    const TileHook hook = [&](std::int64_t, int rows, std::int64_t n0, int cols) {
      EXPECT_EQ(rows, 2);
      for (int j = 0; j < cols; ++j) seen[static_cast<std::size_t>(n0 + j)].fetch_add(1);
    };
    gemvPacked(gemv, 2, a.data(), k, packed, got.data(), n, nullptr, false, &hook);
    setGemvHelperDelayForTesting(0);
    setGemvHelpersForTesting(-1);
    EXPECT_EQ(got, want) << "helpers=" << helpers << " delay=" << delay;
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::atomic<int>& v) { return v.load() == 1; }), n);
  }
  setGemvSplitBytesForTesting(0);
}

// Other few-row work shared with the helpers runs every piece once, and the caller returns only
// once every piece is done, also when the helpers are late.
TEST(GemvTest, PiecesOfOtherWorkRunOnceEachBeforeTheCallerGoesOn) {
  for (const auto& [helpers, delay] : std::vector<std::pair<int, int>>{{0, 0}, {3, 0}, {3, 300}, {15, 0}}) {
    setGemvHelpersForTesting(helpers);
    setGemvHelperDelayForTesting(delay);
    for (const std::int64_t pieces : {1, 2, 8, 37}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(pieces));
      std::vector<std::int64_t> results(static_cast<std::size_t>(pieces), 0);
      shareFewRowPieces(pieces, 15, [&](std::int64_t p) {
        runs[static_cast<std::size_t>(p)].fetch_add(1);
        results[static_cast<std::size_t>(p)] = p * p;
      });
      for (std::int64_t p = 0; p < pieces; ++p) {
        EXPECT_EQ(runs[static_cast<std::size_t>(p)].load(), 1) << "helpers=" << helpers << " pieces=" << pieces << " piece " << p;
        EXPECT_EQ(results[static_cast<std::size_t>(p)], p * p);
      }
    }
    setGemvHelperDelayForTesting(0);
    setGemvHelpersForTesting(-1);
  }
}

// Weights of a few MB are shared with helpers the caller never waits for: with prompt helpers
// (their panels copied in) and with helpers slower than the caller (their panels summed again
// by the caller), every row gives the bits of the product on one thread, bias and accumulation
// included, and the hook sees every column once.
TEST(GemvTest, SharedProductsGiveTheSingleThreadBits) {
  const GemmKernel& gemm = gemmKernel();
  const GemvKernel& gemv = gemvKernel(gemm.nr);
  const std::int64_t k = 512, n = 4101;  // 4 MB of halves
  auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(n * k), 2);
  for (auto& v : b) v = coreml::testsupport::roundHalf(v);
  const PackedB packed = packWeights(gemm, b.data(), k, n, k, true);
  ASSERT_TRUE(packed.half);
  const auto bias = coreml::testsupport::randomValues(static_cast<std::size_t>(n), 3);
  for (int delay : {0, 300})
    for (std::int64_t m = 1; m <= kGemvRows; ++m)
      for (bool accumulate : {false, true}) {
        const std::int64_t lda = k + 5, ldc = n + 3;
        const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(m * lda), static_cast<std::uint32_t>(m));
        const float* withBias = accumulate ? bias.data() : nullptr;
        std::vector<float> want = coreml::testsupport::randomValues(static_cast<std::size_t>(m * ldc), 4), got = want;
        setGemvHelpersForTesting(0);
        gemvPacked(gemv, m, a.data(), lda, packed, want.data(), ldc, withBias, accumulate);
        setGemvHelpersForTesting(3);
        setGemvHelperDelayForTesting(delay);
        std::vector<int> seen(static_cast<std::size_t>(n), 0);
        const TileHook hook = [&](std::int64_t r0, int rows, std::int64_t n0, int cols) {
          EXPECT_EQ(r0, 0);
          EXPECT_EQ(rows, m);
          for (int j = 0; j < cols; ++j) ++seen[static_cast<std::size_t>(n0 + j)];
        };
        gemvPacked(gemv, m, a.data(), lda, packed, got.data(), ldc, withBias, accumulate, &hook);
        setGemvHelperDelayForTesting(0);
        setGemvHelpersForTesting(-1);
        ASSERT_EQ(got, want) << "m=" << m << " delay=" << delay << " accumulate=" << accumulate;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
      }
}

// Each thread of a shared product owns a run of panels and takes from the back of the others'
// runs once its own is done; helpers staying from a larger product than the next one have no
// run of their own and only take from the others'. Products over weights that give teams of
// different sizes, back to back, each give the bits of the product on one thread.
TEST(GemvTest, SharedProductsOfEveryTeamSizeGiveTheSingleThreadBits) {
  const GemmKernel& gemm = gemmKernel();
  const GemvKernel& gemv = gemvKernel(gemm.nr);
  const std::int64_t k = 512;
  std::vector<PackedB> weights;
  for (const std::int64_t n : {8197, 2101}) {  // 8 MB and 2 MB of halves: seven helpers and four
    auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(n * k), static_cast<std::uint32_t>(n));
    for (auto& v : b) v = coreml::testsupport::roundHalf(v);
    weights.push_back(packWeights(gemm, b.data(), k, n, k, true));
  }
  for (int round = 0; round < 3; ++round)
    for (const PackedB& packed : weights)
      for (std::int64_t m = 1; m <= kGemvRows; ++m) {
        const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(m * k), static_cast<std::uint32_t>(m + round));
        std::vector<float> want(static_cast<std::size_t>(m * packed.n)), got(want.size());
        setGemvHelpersForTesting(0);
        gemvPacked(gemv, m, a.data(), k, packed, want.data(), packed.n, nullptr, false);
        setGemvHelpersForTesting(7);
        gemvPacked(gemv, m, a.data(), k, packed, got.data(), packed.n, nullptr, false);
        setGemvHelpersForTesting(-1);
        ASSERT_EQ(got, want) << "n=" << packed.n << " m=" << m << " round=" << round;
      }
}

// Several callers share products at once, each in a slot of its own with helpers that also help
// in the other slots; more callers than slots sum theirs alone meanwhile. Every product, over
// the same weights and over different ones, gives the bits of the product on one thread.
TEST(GemvTest, ProductsSharedAtOnceByManyCallersGiveTheSingleThreadBits) {
  const GemmKernel& gemm = gemmKernel();
  const GemvKernel& gemv = gemvKernel(gemm.nr);
  const std::int64_t k = 512;
  std::vector<PackedB> weights;
  for (const std::int64_t n : {6151, 4101}) {  // 6 MB and 4 MB of halves
    auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(n * k), static_cast<std::uint32_t>(n));
    for (auto& v : b) v = coreml::testsupport::roundHalf(v);
    weights.push_back(packWeights(gemm, b.data(), k, n, k, true));
  }
  constexpr int kCallers = 6, kProducts = 40;
  std::vector<std::vector<float>> a(kCallers), want(kCallers);
  setGemvHelpersForTesting(0);
  for (int t = 0; t < kCallers; ++t) {
    const PackedB& packed = weights[static_cast<std::size_t>(t % 2)];
    const std::int64_t m = 1 + t % kGemvRows;
    a[t] = coreml::testsupport::randomValues(static_cast<std::size_t>(m * k), static_cast<std::uint32_t>(t + 10));
    want[t].resize(static_cast<std::size_t>(m * packed.n));
    gemvPacked(gemv, m, a[t].data(), k, packed, want[t].data(), packed.n, nullptr, false);
  }
  setGemvHelpersForTesting(3);
  std::vector<int> wrong(kCallers, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      const PackedB& packed = weights[static_cast<std::size_t>(t % 2)];
      const std::int64_t m = 1 + t % kGemvRows;
      std::vector<float> got(want[t].size());
      for (int p = 0; p < kProducts; ++p) {
        std::fill(got.begin(), got.end(), 0.0f);
        gemvPacked(gemv, m, a[t].data(), k, packed, got.data(), packed.n, nullptr, false);
        if (got != want[t]) ++wrong[t];
      }
    });
  for (auto& caller : callers) caller.join();
  setGemvHelpersForTesting(-1);
  for (int t = 0; t < kCallers; ++t) EXPECT_EQ(wrong[t], 0) << "caller " << t;
}
