#include "platform/coreml/detail/Gemm.h"

#include <cblas.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/coreml/detail/Gemv.h"
#include "platform/coreml/detail/Half.h"
#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/cpu/CpuFeatures.h"
#include "platform/tasks/WorkerPool.h"

namespace coreml::detail {

namespace {

inline float widen(float v) { return v; }
inline float widen(std::uint16_t v) { return halfToFloat(v); }

template <class P>
void tileScalar(int rows, const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc,
                int cols, const float* bias, bool accumulate) {
  constexpr int NR = 16;
  float acc[8][NR] = {};
  for (std::int64_t q = 0; q < k; ++q) {
    const P* bq = panel + q * NR;
    for (int r = 0; r < rows; ++r) {
      const float av = a[r * lda + q];
      for (int j = 0; j < NR; ++j) acc[r][j] += av * widen(bq[j]);
    }
  }
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < cols; ++j) {
      float v = acc[r][j] + (bias ? bias[j] : 0.0f);
      if (accumulate) v += c[r * ldc + j];
      c[r * ldc + j] = v;
    }
}

void tileTapsScalar(int rows, const float* a, std::int64_t lda, const float* x, std::int64_t ldx, std::int64_t dilation,
                    std::int64_t channels, std::int64_t taps, float* c, std::int64_t ldc) {
  constexpr int NR = 16;
  float acc[8][NR] = {};
  std::int64_t q = 0;
  for (std::int64_t ch = 0; ch < channels; ++ch)
    for (std::int64_t j = 0; j < taps; ++j, ++q) {
      const float* bq = x + ch * ldx + j * dilation;
      for (int r = 0; r < rows; ++r) {
        const float av = a[r * lda + q];
        for (int n = 0; n < NR; ++n) acc[r][n] += av * bq[n];
      }
    }
  for (int r = 0; r < rows; ++r)
    for (int n = 0; n < NR; ++n) c[r * ldc + n] = acc[r][n] + 0.0f;
}

GemmKernel chooseKernel() {
  if (cpu::features().avx512) return gemmKernelAvx512Wide();
  if (cpu::features().avx2Fma) return gemmKernelAvx2();
  return gemmKernelScalar();
}

std::shared_ptr<float> alignedFloats(std::size_t n) {
  const std::size_t bytes = std::max<std::size_t>(64, (n * sizeof(float) + 63) / 64 * 64);
  float* p = static_cast<float*>(std::aligned_alloc(64, bytes));
  if (p == nullptr) throw std::bad_alloc();
  return std::shared_ptr<float>(p, [](float* q) { std::free(q); });
}

// Our kernels win while OpenBLAS's threads cannot be kept busy: few rows, or little work.
bool useOwnKernel(std::int64_t m, std::int64_t n, std::int64_t k) {
  return m <= 512 || n <= 512 || static_cast<double>(m) * n * k < 64.0 * 1024 * 1024;
}

const GemmKernel* kernelOverride = nullptr;

// A product of depth 1 (a key times a value, a retention's update): C[i, j] = A[i] * B[j],
// A's elements `sa` apart, B's `sb` apart. The sums are the tiles' own: 0 + a * b (+ bias)
// (+ C), so a zero product is +0 as there, without packing B for one row.
void outerProduct(std::int64_t m, std::int64_t n, const float* a, std::int64_t sa, const float* b, std::int64_t sb, float* c,
                  std::int64_t ldc, const float* bias, bool accumulate) {
  std::vector<float> row(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) row[static_cast<std::size_t>(j)] = b[j * sb];
  const float* br = row.data();
  mil::kernels::parallelRange(m, std::max<std::int64_t>(1, (1 << 16) / std::max<std::int64_t>(1, n)), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const float av = a[i * sa];
      float* ci = c + i * ldc;
      if (bias == nullptr && !accumulate) {
        for (std::int64_t j = 0; j < n; ++j) ci[j] = 0.0f + av * br[j];
        continue;
      }
      for (std::int64_t j = 0; j < n; ++j) {
        float v = (0.0f + av * br[j]) + (bias ? bias[j] : 0.0f);
        if (accumulate) v += ci[j];
        ci[j] = v;
      }
    }
  });
}

}  // namespace

const GemmKernel& gemmKernel() {
  static const GemmKernel kernel = chooseKernel();
  return kernelOverride ? *kernelOverride : kernel;
}

void setGemmKernelForTesting(const GemmKernel* kernel) { kernelOverride = kernel; }

GemmKernel gemmKernelScalar() { return GemmKernel{8, 16, tileScalar<float>, tileScalar<std::uint16_t>, 0, tileTapsScalar}; }

PackedB packWeights(const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb, bool transposed) {
  return packWeights(gemmKernel(), b, k, n, ldb, transposed);
}

PackedB packWeights(const GemmKernel& kernel, const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb, bool transposed) {
  PackedB p = packB(kernel, b, k, n, ldb, transposed);
  const std::size_t count = static_cast<std::size_t>((n + p.nr - 1) / p.nr * k * p.nr);
  const float* f = p.data.get();
  for (std::size_t q = 0; q < count; ++q)
    if (halfToFloat(floatToHalf(f[q])) != f[q]) return p;  // NaN never compares equal: stays float
  const std::size_t bytes = std::max<std::size_t>(64, (count * 2 + 63) / 64 * 64);
  auto* h = static_cast<std::uint16_t*>(std::aligned_alloc(64, bytes));
  if (h == nullptr) throw std::bad_alloc();
  for (std::size_t q = 0; q < count; ++q) h[q] = floatToHalf(f[q]);
  p.half = std::shared_ptr<std::uint16_t>(h, [](std::uint16_t* q) { std::free(q); });
  p.data.reset();
  return p;
}

PackedB packB(const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb, bool transposed) {
  return packB(gemmKernel(), b, k, n, ldb, transposed);
}

void gemmPacked(std::int64_t m, const float* a, std::int64_t lda, const PackedB& b, float* c, std::int64_t ldc,
                const float* bias, bool accumulate, const TileHook* hook) {
  gemmPacked(gemmKernel(), m, a, lda, b, c, ldc, bias, accumulate, hook);
}

PackedB packB(const GemmKernel& kernel, const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb, bool transposed) {
  PackedB p;
  p.k = k;
  p.n = n;
  p.nr = kernel.nr;
  const std::int64_t panels = (n + p.nr - 1) / p.nr;
  p.data = alignedFloats(static_cast<std::size_t>(panels * k * p.nr));
  float* out = p.data.get();
  mil::kernels::parallelRange(panels, 4, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t pi = begin; pi < end; ++pi) {
      float* dst = out + pi * k * p.nr;
      const std::int64_t n0 = pi * p.nr, cols = std::min<std::int64_t>(p.nr, n - n0);
      for (std::int64_t q = 0; q < k; ++q) {
        float* row = dst + q * p.nr;
        if (transposed) {
          for (std::int64_t j = 0; j < cols; ++j) row[j] = b[(n0 + j) * ldb + q];
        } else {
          std::memcpy(row, b + q * ldb + n0, static_cast<std::size_t>(cols) * sizeof(float));
        }
        for (std::int64_t j = cols; j < p.nr; ++j) row[j] = 0.0f;
      }
    }
  });
  return p;
}

namespace {

// A deep product (a feed-forward layer's way back) runs in slices of k, so the rows of A a
// thread works on stay in its L2 cache across the panels it takes, instead of coming from L3
// once per panel. Only then do the sums round in slices.
std::int64_t depthSlice(std::int64_t k) { return k > 2048 ? 512 : std::max<std::int64_t>(k, 1); }

// The product in blocks of `panelGroup` panels by `rowGroup` row blocks, sized so that a
// block's panels (a quarter of the cache) and its rows of A (half of it) stay in a core's L2
// while every row block of the group is taken against every panel of the group in turn: A is
// read from L3 once per panel group instead of once per panel, and a panel once per row group.
// Each sum is the one the panel-major order makes, in the same order.
void gemmBlocked(const GemmKernel& kern, std::int64_t m, const float* a, std::int64_t lda, const PackedB& b, float* c,
                 std::int64_t ldc, const float* bias, bool accumulate, const TileHook* hook) {
  const std::int64_t panels = (b.n + b.nr - 1) / b.nr;
  const std::int64_t mBlocks = (m + kern.mr - 1) / kern.mr;
  const std::int64_t kc = depthSlice(b.k);
  const std::int64_t panelBytes = kc * b.nr * (b.half ? 2 : 4), rowBlockBytes = kc * kern.mr * 4;
  std::int64_t panelGroup = std::clamp<std::int64_t>(kern.l2Bytes / 4 / panelBytes, 1, panels);
  const std::int64_t rowsFit = std::clamp<std::int64_t>(kern.l2Bytes / 2 / rowBlockBytes, 1, mBlocks);
  std::int64_t rowGroups = (mBlocks + rowsFit - 1) / rowsFit;
  // Enough blocks that every thread gets several (a busy machine leaves some threads behind):
  // narrower panel groups first, then more row groups.
  const auto threads = static_cast<std::int64_t>(tasks::WorkerPool::shared().size()) + 1;
  const std::int64_t wanted = 4 * threads;
  auto blocks = [&] { return (panels + panelGroup - 1) / panelGroup * rowGroups; };
  while (blocks() < wanted && panelGroup > 1) panelGroup = (panelGroup + 1) / 2;
  while (blocks() < wanted && rowGroups < mBlocks) ++rowGroups;
  const std::int64_t rowGroup = (mBlocks + rowGroups - 1) / rowGroups;
  rowGroups = (mBlocks + rowGroup - 1) / rowGroup;
  const std::int64_t panelGroups = (panels + panelGroup - 1) / panelGroup;
  // A block of a tiny product is not worth a hand-off: pieces of at least a quarter million
  // multiply-adds go to a thread.
  const std::int64_t perBlock = std::max<std::int64_t>(1, rowGroup * kern.mr * panelGroup * b.nr * b.k);
  const std::int64_t grain = std::max<std::int64_t>(1, (1 << 18) / perBlock);
  mil::kernels::parallelRange(panelGroups * rowGroups, grain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t w = begin; w < end; ++w) {
      const std::int64_t pg = w / rowGroups, g = w % rowGroups;
      const std::int64_t p0 = pg * panelGroup, p1 = std::min(panels, p0 + panelGroup);
      const std::int64_t mb0 = g * rowGroup, mb1 = std::min(mBlocks, mb0 + rowGroup);
      for (std::int64_t kb = 0; kb == 0 || kb < b.k; kb += kc) {
        const std::int64_t depth = std::min(kc, b.k - kb);
        const bool first = kb == 0, last = kb + depth >= b.k;
        const float* slice = a + kb;
        for (std::int64_t mb = mb0; mb < mb1; ++mb) {
          const std::int64_t r0 = mb * kern.mr;
          const int rows = static_cast<int>(std::min<std::int64_t>(kern.mr, m - r0));
          for (std::int64_t pi = p0; pi < p1; ++pi) {
            const std::int64_t n0 = pi * b.nr;
            const int cols = static_cast<int>(std::min<std::int64_t>(b.nr, b.n - n0));
            const std::int64_t offset = pi * b.k * b.nr + kb * b.nr;
            const float* tileBias = first && bias ? bias + n0 : nullptr;
            if (b.half)
              kern.tileHalf(rows, slice + r0 * lda, lda, b.half.get() + offset, depth, c + r0 * ldc + n0, ldc, cols, tileBias,
                            first ? accumulate : true);
            else
              kern.tile(rows, slice + r0 * lda, lda, b.data.get() + offset, depth, c + r0 * ldc + n0, ldc, cols, tileBias,
                        first ? accumulate : true);
            if (last && hook) (*hook)(r0, rows, n0, cols);
          }
        }
      }
    }
  });
}

}  // namespace

void gemmPacked(const GemmKernel& kern, std::int64_t m, const float* a, std::int64_t lda, const PackedB& b, float* c,
                std::int64_t ldc, const float* bias, bool accumulate, const TileHook* hook) {
  if (m == 0 || b.n == 0) return;
  // One to a few rows stream the weights once: the few-row kernels (Gemv.h).
  if (m <= kGemvRows && b.k > 0) return gemvPacked(gemvKernel(b.nr), m, a, lda, b, c, ldc, bias, accumulate, hook);
  if (kern.l2Bytes > 0) return gemmBlocked(kern, m, a, lda, b, c, ldc, bias, accumulate, hook);
  const std::int64_t panels = (b.n + b.nr - 1) / b.nr;
  const std::int64_t mBlocks = (m + kern.mr - 1) / kern.mr;
  // Work items: (panel, group of row blocks); a panel stays hot in cache across its rows.
  const std::int64_t rowGroups = std::max<std::int64_t>(1, std::min<std::int64_t>(mBlocks, 64 / std::max<std::int64_t>(panels, 1)));
  const std::int64_t blocksPerGroup = (mBlocks + rowGroups - 1) / rowGroups;
  const std::int64_t work = panels * rowGroups;
  // Pieces of about a quarter million multiply-adds (a few microseconds): a product of a few
  // rows (a streaming chunk's frames) still spreads over the threads, and a piece that a busy
  // machine leaves waiting on a thread that is not running holds up the product only briefly.
  const std::int64_t grain = std::max<std::int64_t>(1, (1 << 18) / std::max<std::int64_t>(1, m * b.k * b.nr / rowGroups));
  const std::int64_t kc = depthSlice(b.k);
  mil::kernels::parallelRange(work, grain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t kb = 0; kb == 0 || kb < b.k; kb += kc) {
      const std::int64_t depth = std::min(kc, b.k - kb);
      const bool first = kb == 0, last = kb + depth >= b.k;
      for (std::int64_t w = begin; w < end; ++w) {
        const std::int64_t pi = w / rowGroups, g = w % rowGroups;
        const std::int64_t n0 = pi * b.nr;
        const int cols = static_cast<int>(std::min<std::int64_t>(b.nr, b.n - n0));
        const std::int64_t mb0 = g * blocksPerGroup, mb1 = std::min(mBlocks, mb0 + blocksPerGroup);
        const std::int64_t offset = pi * b.k * b.nr + kb * b.nr;
        const float* slice = a + kb;
        const float* tileBias = first && bias ? bias + n0 : nullptr;
        for (std::int64_t mb = mb0; mb < mb1; ++mb) {
          const std::int64_t r0 = mb * kern.mr;
          const int rows = static_cast<int>(std::min<std::int64_t>(kern.mr, m - r0));
          if (b.half)
            kern.tileHalf(rows, slice + r0 * lda, lda, b.half.get() + offset, depth, c + r0 * ldc + n0, ldc, cols, tileBias,
                          first ? accumulate : true);
          else
            kern.tile(rows, slice + r0 * lda, lda, b.data.get() + offset, depth, c + r0 * ldc + n0, ldc, cols, tileBias,
                      first ? accumulate : true);
          if (last && hook) (*hook)(r0, rows, n0, cols);
        }
      }
    }
  });
}

void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb, float* c, std::int64_t ldc, const float* bias, bool accumulate) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = (accumulate ? c[i * ldc + j] : 0.0f) + (bias ? bias[j] : 0.0f);
    return;
  }
  if (!transA && m <= kGemvRows) return gemvRaw(m, n, k, a, lda, b, ldb, transB, c, ldc, bias, accumulate);
  if (k == 1 && useOwnKernel(m, n, k)) return outerProduct(m, n, a, transA ? 1 : lda, b, transB ? ldb : 1, c, ldc, bias, accumulate);
  if (useOwnKernel(m, n, k)) {
    // A transposed A is copied upright first (m x k, small next to the product): handing a
    // small product to OpenBLAS wakes its threads, which then spin on cores the pool needs.
    std::vector<float> upright;
    if (transA) {
      upright.resize(static_cast<std::size_t>(m * k));
      for (std::int64_t q = 0; q < k; ++q)
        for (std::int64_t i = 0; i < m; ++i) upright[static_cast<std::size_t>(i * k + q)] = a[q * lda + i];
    }
    gemmPacked(m, transA ? upright.data() : a, transA ? k : lda, packB(b, k, n, ldb, transB), c, ldc, bias, accumulate);
    return;
  }
  float beta = accumulate ? 1.0f : 0.0f;
  if (bias) {
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = (accumulate ? c[i * ldc + j] : 0.0f) + bias[j];
    beta = 1.0f;
  }
  // A product large enough for OpenBLAS to thread gets the cores its threads need.
  if (m * n * k >= (std::int64_t{1} << 21)) tasks::WorkerPool::shared().park();
  cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, static_cast<int>(m),
              static_cast<int>(n), static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), beta, c,
              static_cast<int>(ldc));
}

}  // namespace coreml::detail
