#pragma once
// Reference rates the coreml benchmarks report their figures against, measured in the same
// run so both see the same machine load.

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/common/SgemmPeak.h"
#include "platform/coreml/detail/Gemm.h"

namespace coreml::bench {

using ::bench::sgemmPeak;  // GFLOP/s of a large square sgemm on every core

// GFLOP/s of one core: the runtime's register-tiled GEMM kernel on the calling thread over
// cache-resident operands (best of five).
inline double oneCorePeak() {
  const auto& kernel = detail::gemmKernel();
  const std::int64_t k = 256;
  std::vector<float> a(static_cast<std::size_t>(kernel.mr * k), 0.5f), b(static_cast<std::size_t>(k * kernel.nr), 0.25f);
  std::vector<float> c(static_cast<std::size_t>(kernel.mr * kernel.nr));
  const auto packed = detail::packB(kernel, b.data(), k, kernel.nr, kernel.nr, false);
  const int calls = 20000;
  double best = 0;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int q = 0; q < calls; ++q)
      kernel.tile(kernel.mr, a.data(), k, packed.data.get(), k, c.data(), kernel.nr, kernel.nr, nullptr, q > 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, 2.0 * kernel.mr * kernel.nr * k * calls / s / 1e9);
  }
  return best;
}

}  // namespace coreml::bench
