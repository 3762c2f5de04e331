#pragma once
// Times one prediction three ways in turn within one run, so that all three see the same machine
// load: the way the runtime chooses, its few-row products always shared with helpers, and always
// on the calling thread. Blocks of 50 runs each; the first of a block pays for the change of way
// (posting helpers) and is not counted.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/coreml/detail/Gemv.h"

namespace bench {

struct SharingWays {
  double usual = 0, shared = 0, alone = 0;  // mean seconds per run
};

template <class Run>
SharingWays timeSharingWays(benchmark::State& state, Run&& run) {
  constexpr int kWays[3] = {-1, 3, 0};
  double seconds[3] = {0, 0, 0};
  std::int64_t runs[3] = {0, 0, 0}, done = 0;
  for (auto _ : state) {
    const bool first = done % 50 == 0;
    const int way = static_cast<int>(done++ / 50 % 3);
    coreml::detail::setGemvHelpersForTesting(kWays[way]);
    const auto t0 = std::chrono::steady_clock::now();
    run();
    if (first) continue;
    seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs[way];
  }
  coreml::detail::setGemvHelpersForTesting(-1);
  auto mean = [&](int way) { return seconds[way] / static_cast<double>(std::max<std::int64_t>(runs[way], 1)); };
  return {mean(0), mean(1), mean(2)};
}

}  // namespace bench
