// Log-mel features of 16 kHz audio with the 128-mel, 512-point set, one core, fed in one-minute
// blocks with the pre-emphasis carried across them. "x_realtime" is seconds of audio per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "speech/infrastructure/AudioMelSpectrogram.h"

namespace {

void BM_LogMel(benchmark::State& state) {
  const auto seconds = double(state.range(0));
  constexpr std::size_t kBlock = 60 * 16000;
  std::vector<float> block(kBlock);
  std::minstd_rand gen(3);
  for (std::size_t i = 0; i < kBlock; ++i) {
    block[i] = 0.3f * std::sin(float(i) * 0.39f) + float(gen() % 1001) / 5000.0f - 0.1f;
  }
  kelmora::AudioMelSpectrogram mel({.sampleRate = 16000, .nMels = 128, .nFFT = 512,
                                    .hopLength = 160, .winLength = 400, .preemph = 0.97f,
                                    .padTo = 1, .logFloor = 0x1p-24f,
                                    .logFloorMode = kelmora::AudioMelSpectrogram::LogFloorMode::additive,
                                    .windowPeriodic = false});
  const int blocks = int(seconds / 60);
  for (auto _ : state) {
    float last = 0.0f;
    for (int b = 0; b < blocks; ++b) {
      auto out = mel.computeFlat(block, last);
      benchmark::DoNotOptimize(out.mel.data());
      last = block.back();
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LogMel)->ArgName("seconds")->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
