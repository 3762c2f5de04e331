#include "platform/coreml/detail/Gemv.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/tasks/WorkerPool.h"

namespace coreml::detail {

namespace {

#include "platform/coreml/detail/GemvRaw.inc"

inline float widen(float v) { return v; }
inline float widen(std::uint16_t v) { return halfToFloat(v); }

template <int NR, class P>
void panelScalar(int rows, const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc,
                 int cols, const float* bias, bool accumulate) {
  for (int r = 0; r < rows; ++r) {
    float acc[NR] = {};
    const float* ar = a + r * lda;
    for (std::int64_t q = 0; q < k; ++q)
      for (int j = 0; j < NR; ++j) acc[j] += ar[q] * widen(panel[q * NR + j]);
    for (int j = 0; j < cols; ++j) {
      float v = acc[j] + (bias ? bias[j] : 0.0f);
      if (accumulate) v += c[r * ldc + j];
      c[r * ldc + j] = v;
    }
  }
}

GemvKernel chooseKernel(int nr) {
  if (nr == 64 && __builtin_cpu_supports("avx512f")) return gemvKernelAvx512Wide();
  if (nr == 32 && __builtin_cpu_supports("avx512f")) return gemvKernelAvx512();
  if (nr == 16 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    return gemvKernelAvx2();
  return gemvKernelScalar(nr);
}

// Splitting a product pays only where the extra cores bring bandwidth without making the
// caller wait: on a loaded machine a worker preempted in the middle of its piece holds the
// whole product up for a time slice, and a decode step runs hundreds of such products. So it
// is measured once, on the machine as it is: one product over weights well past a core's L2,
// on the calling thread and split over the pool, alternately; the split is used (for weights
// from a quarter of that size) only when its median time is at most half the other.
std::int64_t measureSplitBytes() {
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  auto& pool = tasks::WorkerPool::shared();
  if (pool.size() < 1) return kNever;
  const GemvKernel& kernel = gemvKernel(gemmKernel().nr);
  const std::int64_t k = 1024, panels = 256;  // 16 MB of halves at nr 32
  const std::int64_t panelHalves = k * kernel.nr;
  const std::size_t count = static_cast<std::size_t>(panels * panelHalves);
  auto* weights = static_cast<std::uint16_t*>(std::aligned_alloc(64, (count * 2 + 63) / 64 * 64));
  if (weights == nullptr) return kNever;
  std::fill(weights, weights + count, std::uint16_t{0x3C00});
  std::vector<float> a(static_cast<std::size_t>(k), 0.5f), c(static_cast<std::size_t>(panels * kernel.nr));
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p)
      kernel.panelHalf(1, a.data(), k, weights + p * panelHalves, k, c.data() + p * kernel.nr, kernel.nr, kernel.nr, nullptr, false);
  };
  const std::int64_t bytes = static_cast<std::int64_t>(count * 2);
  const std::size_t grain = static_cast<std::size_t>(std::max<std::int64_t>(1, panels / 8));
  std::vector<double> alone, split;
  for (int rep = 0; rep < 7; ++rep) {
    auto t0 = Clock::now();
    run(0, static_cast<std::size_t>(panels));
    alone.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    tasks::parallelFor(0, static_cast<std::size_t>(panels), grain, run, pool);
    split.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::free(weights);
  std::nth_element(alone.begin(), alone.begin() + 3, alone.end());
  std::nth_element(split.begin(), split.begin() + 3, split.end());
  return split[3] < 0.5 * alone[3] ? bytes / 4 : kNever;
}

}  // namespace

GemvKernel gemvKernelScalar(int nr) {
  if (nr == 64) return GemvKernel{64, rawProduct, panelScalar<64, float>, panelScalar<64, std::uint16_t>};
  if (nr == 32) return GemvKernel{32, rawProduct, panelScalar<32, float>, panelScalar<32, std::uint16_t>};
  return GemvKernel{16, rawProduct, panelScalar<16, float>, panelScalar<16, std::uint16_t>};
}

const GemvKernel& gemvKernel(int nr) {
  static const GemvKernel k16 = chooseKernel(16), k32 = chooseKernel(32), k64 = chooseKernel(64);
  return nr == 64 ? k64 : nr == 32 ? k32 : k16;
}

namespace {
std::atomic<std::int64_t> splitBytesOverride{0};
}

std::int64_t gemvSplitBytes() {
  if (const std::int64_t forced = splitBytesOverride.load(std::memory_order_relaxed)) return forced;
  static const std::int64_t bytes = measureSplitBytes();
  return bytes;
}

void gemvRaw(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
             std::int64_t ldb, bool transposed, float* c, std::int64_t ldc, const float* bias, bool accumulate) {
  gemvKernel(gemmKernel().nr).raw(m, a, lda, b, ldb, transposed, k, n, c, ldc, bias, accumulate);
}

bool splittingPays() { return gemvSplitBytes() != std::numeric_limits<std::int64_t>::max(); }

void setGemvSplitBytesForTesting(std::int64_t bytes) { splitBytesOverride.store(bytes, std::memory_order_relaxed); }

void gemvPacked(const GemvKernel& kernel, std::int64_t m, const float* a, std::int64_t lda, const PackedB& b, float* c,
                std::int64_t ldc, const float* bias, bool accumulate, const TileHook* hook) {
  if (m == 0 || b.n == 0) return;
  const std::int64_t panels = (b.n + b.nr - 1) / b.nr;
  const std::int64_t panelBytes = b.k * b.nr * (b.half ? 2 : 4);
  auto run = [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t pi = begin; pi < end; ++pi) {
      const std::int64_t n0 = pi * b.nr;
      const int cols = static_cast<int>(std::min<std::int64_t>(b.nr, b.n - n0));
      const std::int64_t offset = pi * b.k * b.nr;
      const float* panelBias = bias ? bias + n0 : nullptr;
      for (std::int64_t r0 = 0; r0 < m; r0 += kGemvRows) {
        const int rows = static_cast<int>(std::min<std::int64_t>(kGemvRows, m - r0));
        if (b.half)
          kernel.panelHalf(rows, a + r0 * lda, lda, b.half.get() + offset, b.k, c + r0 * ldc + n0, ldc, cols, panelBias, accumulate);
        else
          kernel.panel(rows, a + r0 * lda, lda, b.data.get() + offset, b.k, c + r0 * ldc + n0, ldc, cols, panelBias, accumulate);
      }
      if (hook) (*hook)(0, static_cast<int>(m), n0, cols);
    }
  };
  // Pieces of at least 2 MB: a piece costs a hand-off, and a few cores reach the bandwidth.
  // Where splitting does not pay, only weights of 64 pieces or more (an output vocabulary's
  // projection) are still split.
  const std::int64_t bytes = panels * panelBytes, piece = std::int64_t{1} << 21;
  if (bytes < (splittingPays() ? gemvSplitBytes() : 64 * piece)) return run(0, panels);
  const std::int64_t grain = std::max<std::int64_t>(1, piece / std::max<std::int64_t>(panelBytes, 1));
  mil::kernels::parallelRange(panels, grain, run);
}

}  // namespace coreml::detail
