#include "platform/coreml/detail/Gemv.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/tasks/WorkerPool.h"

namespace coreml::detail {

namespace {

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
  if (nr == 32 && __builtin_cpu_supports("avx512f")) return gemvKernelAvx512();
  if (nr == 16 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    return gemvKernelAvx2();
  return gemvKernelScalar(nr);
}

// Splitting pays once one thread would take several hand-offs' time to stream the weights:
// the round trip of an empty loop over the pool and the calling thread's streaming rate are
// measured once, so a loaded machine (slow hand-offs) splits less than an idle one.
std::int64_t measureSplitBytes() {
  using Clock = std::chrono::steady_clock;
  const GemvKernel& kernel = gemvKernel(gemmKernel().nr);
  const std::int64_t k = 1024, panels = 64;  // 4 MB of halves at nr 32: more than a core's L2
  const std::size_t count = static_cast<std::size_t>(panels * k * kernel.nr);
  auto* weights = static_cast<std::uint16_t*>(std::aligned_alloc(64, (count * 2 + 63) / 64 * 64));
  if (weights == nullptr) return std::int64_t{1} << 22;
  std::fill(weights, weights + count, std::uint16_t{0x3C00});
  std::vector<float> a(static_cast<std::size_t>(k), 0.5f), c(static_cast<std::size_t>(kernel.nr));
  double stream = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = Clock::now();
    for (std::int64_t p = 0; p < panels; ++p)
      kernel.panelHalf(1, a.data(), k, weights + p * k * kernel.nr, k, c.data(), kernel.nr, kernel.nr, nullptr, false);
    stream = std::min(stream, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::free(weights);
  const double bytesPerSecond = static_cast<double>(count * 2) / std::max(stream, 1e-9);
  auto& pool = tasks::WorkerPool::shared();
  std::vector<double> handOffs;
  for (int rep = 0; rep < 15; ++rep) {
    const auto t0 = Clock::now();
    tasks::parallelFor(0, pool.size() + 1, 1, [](std::size_t, std::size_t) {}, pool);
    handOffs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::nth_element(handOffs.begin(), handOffs.begin() + 7, handOffs.end());
  const double bytes = 4.0 * handOffs[7] * bytesPerSecond;
  return std::clamp(static_cast<std::int64_t>(bytes), std::int64_t{1} << 19, std::int64_t{1} << 26);
}

}  // namespace

GemvKernel gemvKernelScalar(int nr) {
  if (nr == 32) return GemvKernel{32, panelScalar<32, float>, panelScalar<32, std::uint16_t>};
  return GemvKernel{16, panelScalar<16, float>, panelScalar<16, std::uint16_t>};
}

const GemvKernel& gemvKernel(int nr) {
  static const GemvKernel k16 = chooseKernel(16), k32 = chooseKernel(32);
  return nr == 32 ? k32 : k16;
}

std::int64_t gemvSplitBytes() {
  static const std::int64_t bytes = measureSplitBytes();
  return bytes;
}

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
  const std::int64_t bytes = panels * panelBytes;
  if (bytes < gemvSplitBytes()) return run(0, panels);
  // Each piece streams at least half the threshold, so only as many threads join as pay.
  const std::int64_t grain = std::max<std::int64_t>(1, gemvSplitBytes() / 2 / std::max<std::int64_t>(panelBytes, 1));
  mil::kernels::parallelRange(panels, grain, run);
}

}  // namespace coreml::detail
