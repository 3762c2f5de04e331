// The graph machinery's own cost per node: a recorded step of small nodes is replayed and
// evaluated every iteration, as a replayed decode step is, with nodes whose arithmetic is a few
// hundred cycles so that making, ordering, running and freeing them is what is timed.
//
//   BM_ReplayedSmallNodes/cold:0   the step's memory stays in the caches between iterations
//   BM_ReplayedSmallNodes/cold:1   64 MiB are read between iterations (clock stopped), as the
//                                  weight streaming of a decode step pushes its nodes out
//
// Each of the step's 100 layers is a residual add with a norm (one node of two outputs) and an
// element-wise product with a per-layer scale, with three reshapes (views), over [1, 1, 1024]
// bfloat16 rows: five nodes a layer. items/s counts nodes.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/mlx/MLX.h"
#include "platform/mlx/Replay.h"

namespace {

constexpr int kLayers = 100;
constexpr int kNodesPerLayer = 5;
constexpr int kWidth = 1024;

mx::Array rowOf(float value) {
  std::vector<float> v(kWidth, value);
  mx::Array a = mx::astype(mx::Array(v, {1, 1, kWidth}), mx::bfloat16);
  mx::eval(a);
  return a;
}

float streamRead(const std::vector<float>& buffer) {
  float sum = 0;
  for (std::size_t i = 0; i < buffer.size(); i += 16) sum += buffer[i];
  return sum;
}

void BM_ReplayedSmallNodes(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  std::vector<mx::Array> norms, scales;
  for (int l = 0; l < kLayers; ++l) {
    std::vector<float> w(kWidth, 1.0f + 0.001f * static_cast<float>(l));
    norms.push_back(mx::astype(mx::Array(w, {kWidth}), mx::bfloat16));
    scales.push_back(rowOf(0.5f));
  }
  mx::eval(norms);
  const mx::Array residual0 = rowOf(0.25f);
  auto step = [&](const mx::Array& x) {
    mx::Array h = x, r = residual0;
    for (int l = 0; l < kLayers; ++l) {
      auto [sum, normed] = mx::fast::addRmsNorm(h, r, norms[l], 1e-6f);
      r = sum;
      h = mx::reshape(mx::reshape(normed, {kWidth}) * mx::reshape(scales[l], {kWidth}), {1, 1, kWidth});
    }
    return std::vector<mx::Array>{h, r};
  };
  std::shared_ptr<const mx::StepRecording> recording;
  {
    const mx::Array x = rowOf(1.0f);
    mx::StepCapture capture;
    auto outs = step(x);
    recording = capture.finish({x}, outs);
  }
  if (!recording) {
    state.SkipWithError("the step was not recorded");
    return;
  }
  std::vector<float> flush(cold ? (std::size_t{64} << 20) / sizeof(float) : 0, 1.0f);
  const mx::Array x = rowOf(1.0f);
  float sink = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      sink += streamRead(flush);
      state.ResumeTiming();
    }
    auto outs = recording->replay({x});
    mx::eval(outs);
    benchmark::DoNotOptimize(outs);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLayers * kNodesPerLayer);
  state.counters["nodes"] = static_cast<double>(recording->nodeCount());
}

}  // namespace

BENCHMARK(BM_ReplayedSmallNodes)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
