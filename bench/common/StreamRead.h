#pragma once
// The streaming read the benchmarks measure memory bandwidth with: every pool thread sums its
// share of a buffer far larger than the caches, in chunks of 4 MiB, with 16 independent lanes
// the compiler vectorises.

#include <atomic>
#include <cstddef>

#include "platform/tasks/WorkerPool.h"

namespace bench {

inline float streamReadSum(const float* buf, std::size_t n) {
  std::atomic<double> sink{0};
  tasks::parallelFor(0, n, std::size_t{1} << 20, [&](std::size_t b, std::size_t e) {
    float acc[16] = {};
    for (std::size_t i = b; i + 16 <= e; i += 16) {
      for (int j = 0; j < 16; ++j) acc[j] += buf[i + j];
    }
    float s = 0;
    for (float a : acc) s += a;
    double prev = sink.load();
    while (!sink.compare_exchange_weak(prev, prev + s)) {
    }
  });
  return static_cast<float>(sink.load());
}

}  // namespace bench
