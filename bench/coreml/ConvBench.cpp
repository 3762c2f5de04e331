// The general convolution (unfolded input times weights) on the 3x3 block shapes of a
// ResNet34 embedding model (80 bands, 998 frames, 32/64/128/256 channels) and on a long 1-D
// signal (64 channels, 96000 positions, kernel 7). Each round runs the per-worker tiles and
// the two forms they replaced, alternated, and reports every form's time, the ratios, and the
// per-worker form's GFLOP/s as a fraction of the sgemm peak measured in the same run.
//
//   coreml_bench --benchmark_filter=Conv

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "bench/coreml/Rates.h"
#include "platform/coreml/CoreML.h"
#include "platform/coreml/mil/ops/Convolution.h"
#include "tools/coreml/BundleWriter.h"

namespace {

// One benchmark case. Batch and input channels lead x and the spatial extents follow, so a rank-4
// x gives a 2-D convolution and a rank-3 x a 1-D one. The single kernel and stride apply to every
// spatial axis.
struct ConvShape {
  std::vector<std::int64_t> x;  // [1, cin, spatial...]
  std::int64_t cout, kernel, stride;
};

// The position in this table is the benchmark's argument, so a change in its length needs the same
// change in the DenseRange that registers BM_Conv.
const std::vector<ConvShape>& shapes() {
  static const std::vector<ConvShape> s = {
      {{1, 32, 80, 998}, 32, 3, 1},    {{1, 32, 80, 998}, 64, 3, 2},   {{1, 64, 40, 499}, 64, 3, 1},
      {{1, 128, 20, 250}, 128, 3, 1}, {{1, 256, 10, 125}, 256, 3, 1}, {{1, 64, 96000}, 64, 7, 1},
  };
  return s;
}

struct Fixture {
  std::shared_ptr<coreml::MLModel> model;
  std::shared_ptr<coreml::MLMultiArray> x;
  double flops = 0;
};

// Builds a case on first use and keeps it, because the library may call BM_Conv several times
// while it settles the iteration count. The returned reference stays valid as other cases are
// added, since std::map does not move its elements.
Fixture& fixture(int index) {
  static std::map<int, Fixture> fixtures;
  auto it = fixtures.find(index);
  if (it != fixtures.end()) return it->second;
  const ConvShape& s = shapes()[static_cast<std::size_t>(index)];
  const std::size_t ns = s.x.size() - 2;
  std::vector<std::int64_t> ws = {s.cout, s.x[1]}, out = {1, s.cout};
  std::int64_t kSize = 1, outSize = 1;
  for (std::size_t k = 0; k < ns; ++k) {
    ws.push_back(s.kernel);
    kSize *= s.kernel;
    // Same padding gives the input extent over the stride, rounded up: 998 at stride 2 is (998 +
    // 1) / 2 = 499.
    out.push_back((s.x[2 + k] + s.stride - 1) / s.stride);
    outSize *= out.back();
  }
  std::vector<double> w(static_cast<std::size_t>(s.cout * s.x[1] * kSize));
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = static_cast<double>((k * 7919) % 2001) / 20000.0 - 0.05;
  coreml::tools::MilBuilder b;
  b.input("x", "fp32", s.x);
  b.op("conv", {{"fp32", out, "y"}},
       {{"dilations", b.constInts("dl", std::vector<std::int64_t>(ns, 1))}, {"groups", b.constInt("gr", 1)},
        {"pad_type", b.constString("pt", "same")}, {"strides", b.constInts("st", std::vector<std::int64_t>(ns, s.stride))},
        {"weight", b.constant("w", "fp32", ws, w)}, {"x", "x"}});
  b.output("y");
  char tmpl[] = "/tmp/coreml-conv-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  b.save(dir / "Conv.mlmodelc");
  Fixture f;
  f.model = coreml::MLModel::load(dir / "Conv.mlmodelc");
  std::filesystem::remove_all(dir);  // the weights stay mapped
  f.x = std::make_shared<coreml::MLMultiArray>(s.x, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t k = 0; k < f.x->count(); ++k)
    static_cast<float*>(f.x->dataPointer())[k] = static_cast<float>((k * 104729) % 2001) / 1000.0f - 1.0f;
  // A multiply and an add per weight and output position. The second shape has 64 * 32 * 9 = 18432
  // weights and 40 * 499 = 19960 positions, about 0.74 GFLOP.
  f.flops = 2.0 * static_cast<double>(s.cout * s.x[1] * kSize * outSize);
  return fixtures.emplace(index, std::move(f)).first->second;
}

void BM_Conv(benchmark::State& state) {
  using coreml::mil::ConvPath;
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const double peakBefore = coreml::bench::sgemmPeak();
  coreml::MLDictionaryFeatureProvider in({{"x", coreml::MLFeatureValue(f.x)}});
  const ConvPath paths[] = {ConvPath::perWorkerTiles, ConvPath::wholeSignal, ConvPath::serialTiles};
  double seconds[3] = {0, 0, 0};
  // The path is switched before the clock starts, so only the prediction is timed. The elapsed
  // time is computed before out is destroyed, which leaves its release out too.
  auto timed = [&](ConvPath path) {
    coreml::mil::setConvPathForTesting(path);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = f.model->prediction(in);
    benchmark::DoNotOptimize(out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (ConvPath p : paths) timed(p);  // warm-up
  // An iteration runs the three paths back to back, so the library's own time column shows their
  // sum; the counters below separate them.
  for (auto _ : state)
    for (int k = 0; k < 3; ++k) seconds[k] += timed(paths[k]);
  // The path setting outlives this function, so it is put back for the benchmarks that run next.
  coreml::mil::setConvPathForTesting(ConvPath::perWorkerTiles);
  const double peak = (peakBefore + coreml::bench::sgemmPeak()) / 2;
  const double runs = static_cast<double>(state.iterations());
  state.counters["tiles_ms"] = seconds[0] / runs * 1e3;
  state.counters["untiled_ms"] = seconds[1] / runs * 1e3;
  state.counters["serial_tiles_ms"] = seconds[2] / runs * 1e3;
  state.counters["tiles_over_untiled"] = seconds[0] / seconds[1];
  state.counters["tiles_over_serial_tiles"] = seconds[0] / seconds[2];
  // The rate is that of the per-worker tiles alone, seconds[0].
  const double gflops = f.flops / (seconds[0] / runs) / 1e9;
  state.counters["GFLOPs"] = gflops;
  state.counters["sgemm_peak_GFLOPs"] = peak;
  state.counters["fraction_of_sgemm_peak"] = gflops / peak;
}

}  // namespace

BENCHMARK(BM_Conv)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
