// The GEMM kernels against a plain triple loop, for every kernel this CPU can run, over
// shapes with row and column tails, transposed and strided operands, bias and accumulation.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/coreml/detail/Gemm.h"
#include "platform/coreml/tests/TestSupport.h"

using namespace coreml::detail;

TEST(GemmTest, EveryKernelMatchesTheReference) {
  const auto kernels = coreml::testsupport::runnableGemmKernels();
  struct Shape {
    std::int64_t m, n, k;
  } shapes[] = {{1, 1, 1}, {7, 33, 5}, {9, 16, 64}, {125, 70, 19}, {3, 100, 0}, {9, 40, 4099}};
  for (const auto& [name, kernel] : kernels)
    for (const auto& s : shapes)
      for (bool transposed : {false, true})
        for (bool accumulate : {false, true}) {
          const std::int64_t lda = s.k + 3, ldb = (transposed ? s.k : s.n) + 2, ldc = s.n + 1;
          const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(s.m * lda), 1);
          const auto b = coreml::testsupport::randomValues(static_cast<std::size_t>((transposed ? s.n : s.k) * ldb + 1), 2);
          const auto bias = coreml::testsupport::randomValues(static_cast<std::size_t>(s.n), 3);
          std::vector<float> c = coreml::testsupport::randomValues(static_cast<std::size_t>(s.m * ldc), 4), want = c;
          coreml::testsupport::referenceProduct(s.m, s.n, s.k, a.data(), lda, b.data(), ldb, transposed, bias.data(),
                                                accumulate, want.data(), ldc);
          const PackedB packed = packB(kernel, b.data(), s.k, s.n, ldb, transposed);
          gemmPacked(kernel, s.m, a.data(), lda, packed, c.data(), ldc, bias.data(), accumulate);
          for (std::size_t q = 0; q < c.size(); ++q)
            ASSERT_NEAR(c[q], want[q], 1e-4f * std::max(1.0f, std::fabs(want[q]))) << name << " m=" << s.m << " n=" << s.n << " k=" << s.k << " at " << q;
        }
}

// Weights that are all halves are held as halves and widened in the kernel: the products are
// exactly those of the float panels. One value that is not a half keeps the floats.
TEST(GemmTest, HalfWeightsGiveTheFloatProducts) {
  const auto kernels = coreml::testsupport::runnableGemmKernels();
  struct Shape {
    std::int64_t m, n, k;
  } shapes[] = {{1, 1, 1}, {1, 2560, 640}, {7, 33, 5}, {125, 70, 19}};
  for (const auto& [name, kernel] : kernels)
    for (const auto& s : shapes)
      for (bool transposed : {false, true}) {
        const std::int64_t ldb = transposed ? s.k : s.n;
        auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(s.n * s.k), 2);
        for (auto& v : b) v = coreml::testsupport::roundHalf(v);
        const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(s.m * s.k), 1);
        const auto bias = coreml::testsupport::randomValues(static_cast<std::size_t>(s.n), 3);
        const PackedB floats = packB(kernel, b.data(), s.k, s.n, ldb, transposed);
        const PackedB halves = packWeights(kernel, b.data(), s.k, s.n, ldb, transposed);
        ASSERT_TRUE(halves.half && !halves.data) << name;
        std::vector<float> want(static_cast<std::size_t>(s.m * s.n)), got(want.size());
        gemmPacked(kernel, s.m, a.data(), s.k, floats, want.data(), s.n, bias.data(), false);
        gemmPacked(kernel, s.m, a.data(), s.k, halves, got.data(), s.n, bias.data(), false);
        ASSERT_EQ(got, want) << name << " m=" << s.m << " n=" << s.n << " k=" << s.k;
        b[b.size() / 2] = 0.1f;  // not a half
        const PackedB mixed = packWeights(kernel, b.data(), s.k, s.n, ldb, transposed);
        EXPECT_TRUE(mixed.data && !mixed.half) << name;
      }
}

// Each kernel's tile on its own, at every row count it takes and at column counts around its
// vector widths (the edge columns go through masks), on float and half panels, shallow and deep:
// the block it was given is summed as the reference sums it, and nothing around it is written.
TEST(GemmTest, EveryTileShapeMatchesTheReference) {
  for (const auto& [name, kernel] : coreml::testsupport::runnableGemmKernels())
    for (bool halves : {false, true})
      for (std::int64_t k : {1, 37, 1030})
        for (int rows = 1; rows <= kernel.mr; ++rows)
          for (int cols : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64}) {
            if (cols > kernel.nr) continue;
            const bool accumulate = (rows + cols) % 2 == 1;
            const std::int64_t lda = k + 1, ldc = kernel.nr + 5;
            const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(rows * lda), 11);
            auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(k * cols), 12);
            if (halves)
              for (auto& v : b) v = coreml::testsupport::roundHalf(v);
            const auto bias = coreml::testsupport::randomValues(static_cast<std::size_t>(cols), 13);
            const PackedB packed = halves ? packWeights(kernel, b.data(), k, cols, cols, false)
                                          : packB(kernel, b.data(), k, cols, cols, false);
            ASSERT_EQ(static_cast<bool>(packed.half), halves) << name;
            // One more row than the tile's, each row padded past the panel: all must stay as they were.
            std::vector<float> c = coreml::testsupport::randomValues(static_cast<std::size_t>((rows + 1) * ldc), 14), want = c;
            coreml::testsupport::referenceProduct(rows, cols, k, a.data(), lda, b.data(), cols, false, bias.data(), accumulate,
                                                  want.data(), ldc);
            if (halves)
              kernel.tileHalf(rows, a.data(), lda, packed.half.get(), k, c.data(), ldc, cols, bias.data(), accumulate);
            else
              kernel.tile(rows, a.data(), lda, packed.data.get(), k, c.data(), ldc, cols, bias.data(), accumulate);
            for (std::size_t q = 0; q < c.size(); ++q)
              ASSERT_NEAR(c[q], want[q], 1e-4f * std::max(1.0f, std::fabs(want[q])))
                  << name << (halves ? " halves" : " floats") << " rows=" << rows << " cols=" << cols << " k=" << k << " at " << q;
          }
}

// A kernel that runs products in cache-sized blocks gives the very sums of the panel-major order,
// over shapes that make several panel and row groups, deep products in slices, and a hook that
// sees every tile once.
TEST(GemmTest, BlockedProductsAreThePanelOrderSums) {
  for (const auto& [name, kernel] : coreml::testsupport::runnableGemmKernels()) {
    if (kernel.l2Bytes == 0) continue;
    GemmKernel panelOrder = kernel;
    panelOrder.l2Bytes = 0;
    GemmKernel small = kernel;
    small.l2Bytes = 16 << 10;  // many small blocks
    const GemmKernel& smallCache = small;
    struct Shape {
      std::int64_t m, n, k;
    } shapes[] = {{4, 5, 3}, {125, 1030, 64}, {188, 70, 700}, {37, 300, 4099}};
    for (const auto& s : shapes)
      for (bool halves : {false, true}) {
        auto b = coreml::testsupport::randomValues(static_cast<std::size_t>(s.n * s.k), 2);
        if (halves)
          for (auto& v : b) v = coreml::testsupport::roundHalf(v);
        const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(s.m * s.k), 1);
        const auto bias = coreml::testsupport::randomValues(static_cast<std::size_t>(s.n), 3);
        const PackedB packed = packWeights(kernel, b.data(), s.k, s.n, s.n, false);
        std::vector<float> want(static_cast<std::size_t>(s.m * s.n));
        gemmPacked(panelOrder, s.m, a.data(), s.k, packed, want.data(), s.n, bias.data(), false);
        for (const GemmKernel* blocked : {&kernel, &smallCache}) {
          std::vector<float> got(want.size());
          std::vector<std::atomic<int>> seen(want.size());
          const TileHook hook = [&](std::int64_t r0, int rows, std::int64_t n0, int cols) {
            for (std::int64_t r = r0; r < r0 + rows; ++r)
              for (std::int64_t j = n0; j < n0 + cols; ++j) seen[static_cast<std::size_t>(r * s.n + j)]++;
          };
          gemmPacked(*blocked, s.m, a.data(), s.k, packed, got.data(), s.n, bias.data(), false, &hook);
          ASSERT_EQ(got, want) << name << " m=" << s.m << " n=" << s.n << " k=" << s.k << (halves ? " halves" : "");
          for (const auto& count : seen) ASSERT_EQ(count.load(), 1) << name << " m=" << s.m << " n=" << s.n;
        }
      }
  }
}

// A panel read straight from a signal (a 1-D convolution's taps) is, bit for bit, the tile on
// the same values unfolded into a panel, at every row count, over one or many channels, one or
// many taps, dilated, with long reductions; only its rows and columns are written.
TEST(GemmTest, PanelsReadFromTapsAreTheUnfoldedTiles) {
  for (const auto& [name, kernel] : coreml::testsupport::runnableGemmKernels()) {
    if (kernel.tileTaps == nullptr) continue;
    struct Case {
      std::int64_t channels, taps, dilation;
    } cases[] = {{1, 1, 1}, {3, 3, 1}, {40, 11, 5}, {7, 20, 1}, {230, 11, 3}};
    for (const auto& s : cases)
      for (int rows = 1; rows <= kernel.mr; ++rows) {
        const std::int64_t k = s.channels * s.taps, span = (s.taps - 1) * s.dilation + kernel.nr;
        const std::int64_t ldx = span + 9, lda = k + 2, ldc = kernel.nr + 3;
        const auto x = coreml::testsupport::randomValues(static_cast<std::size_t>(s.channels * ldx), 21);
        const auto a = coreml::testsupport::randomValues(static_cast<std::size_t>(rows * lda), 22);
        std::vector<float> unfolded(static_cast<std::size_t>(k * kernel.nr));
        for (std::int64_t q = 0; q < k; ++q)
          for (int j = 0; j < kernel.nr; ++j)
            unfolded[static_cast<std::size_t>(q * kernel.nr + j)] = x[static_cast<std::size_t>((q / s.taps) * ldx + (q % s.taps) * s.dilation + 1 + j)];
        std::vector<float> want = coreml::testsupport::randomValues(static_cast<std::size_t>((rows + 1) * ldc), 23), got = want;
        const PackedB panel = packB(kernel, unfolded.data(), k, kernel.nr, kernel.nr, false);  // aligned, as the tile loads it
        kernel.tile(rows, a.data(), lda, panel.data.get(), k, want.data(), ldc, kernel.nr, nullptr, false);
        kernel.tileTaps(rows, a.data(), lda, x.data() + 1, ldx, s.dilation, s.channels, s.taps, got.data(), ldc);
        ASSERT_EQ(got, want) << name << " rows=" << rows << " channels=" << s.channels << " taps=" << s.taps;
      }
  }
}
