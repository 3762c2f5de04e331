// The runtime on a FastConformer-shaped encoder stack (width 1024, feed-forward 4096, 8 heads,
// depthwise kernel 9, random fp16 weights) over 10 s of audio (125 encoder frames).
// Reports achieved GFLOP/s, that rate as a fraction of single-precision GEMM's peak measured
// in the same run, and the real-time factor (prediction time / audio time).
//
// BM_ConformerStackVsPeer runs ONNX Runtime on the same graph and weights beside it, the two
// alternated run by run (bench/common/OrtPeer.h; set ORVEK_ORT_PEER), at the pool's thread
// count (ORVEK_THREADS), and reports stand-in time over peer time.
//
//   coreml_bench --benchmark_filter=Conformer
//   ORVEK_THREADS=8 ORVEK_ORT_PEER=DIR coreml_bench --benchmark_filter=VsPeer

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreml/CoreML.h"
#include "bench/common/OrtPeer.h"
#include "bench/coreml/Rates.h"
#include "platform/coreml/detail/Gemm.h"
#include "platform/cpu/CpuFeatures.h"
#include "tools/coreml/ConformerStack.h"

namespace {

constexpr double kAudioSeconds = 10.0;

using coreml::bench::sgemmPeak;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<coreml::MLModel> model;
  double flops = 0;
};

Fixture& fixture(int blocks) {
  static std::map<int, Fixture> fixtures;
  auto it = fixtures.find(blocks);
  if (it != fixtures.end()) return it->second;
  Fixture f;
  char tmpl[] = "/tmp/coreml-bench-XXXXXX";
  f.dir = mkdtemp(tmpl);
  coreml::tools::ConformerStackConfig config;
  config.blocks = blocks;
  f.flops = coreml::tools::writeConformerStack(f.dir / "Encoder.mlmodelc", config);
  f.model = coreml::MLModel::load(f.dir / "Encoder.mlmodelc");
  std::filesystem::remove_all(f.dir);  // the weights stay mapped
  return fixtures.emplace(blocks, std::move(f)).first->second;
}

void BM_SgemmPeak(benchmark::State& state) {
  const int n = 2048;
  std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a), c(a);
  for (auto _ : state)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * n * n * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ConformerStack(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  Fixture& f = fixture(blocks);
  const double peakBefore = sgemmPeak();
  auto x = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 125, 1024}, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t k = 0; k < x->count(); ++k) static_cast<float*>(x->dataPointer())[k] = static_cast<float>((k * 7919) % 2001) / 1000.0f - 1.0f;
  coreml::MLDictionaryFeatureProvider in({{"x", coreml::MLFeatureValue(x)}});
  f.model->prediction(in);  // warm-up: working buffers are made once and reused
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = f.model->prediction(in);
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double peak = (peakBefore + sgemmPeak()) / 2;
  const double perRun = seconds / static_cast<double>(state.iterations());
  const double gflops = f.flops / perRun / 1e9;
  state.counters["GFLOPs"] = gflops;
  state.counters["sgemm_peak_GFLOPs"] = peak;
  state.counters["fraction_of_sgemm_peak"] = gflops / peak;
  state.counters["RTF"] = perRun / kAudioSeconds;
  state.SetLabel(std::string("kernels=") + cpu::kernelSetName());
}

// The pool's thread count, as the peer is given it.
int poolThreads() {
  if (const char* env = std::getenv("ORVEK_THREADS")) return std::max(1, std::atoi(env));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ConformerStackVsPeer(benchmark::State& state) {
  const int threads = poolThreads();
  std::unique_ptr<::bench::OrtPeer> peer;
  try {
    peer = ::bench::OrtPeer::start("stack_fp32.onnx", {"--variant", "stack", "--dtype", "fp32", "--round16", "1"}, threads);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  Fixture& f = fixture(24);
  auto x = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 125, 1024}, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t k = 0; k < x->count(); ++k) static_cast<float*>(x->dataPointer())[k] = static_cast<float>((k * 7919) % 2001) / 1000.0f - 1.0f;
  coreml::MLDictionaryFeatureProvider in({{"x", coreml::MLFeatureValue(x)}});
  f.model->prediction(in);
  const double peakBefore = sgemmPeak();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = f.model->prediction(in);
    benchmark::DoNotOptimize(out);
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    theirs.push_back(peer->run());
  }
  const double peak = (peakBefore + sgemmPeak()) / 2;
  const double mine = median(ours), peers = median(theirs);
  state.counters["threads"] = threads;
  state.counters["standin_ms"] = mine;
  state.counters["peer_ms"] = peers;
  state.counters["standin_over_peer"] = mine / peers;
  state.counters["fraction_of_sgemm_peak"] = f.flops / (mine / 1e3) / 1e9 / peak;
  state.counters["peer_fraction_of_sgemm_peak"] = f.flops / (peers / 1e3) / 1e9 / peak;
  state.SetLabel(std::string("kernels=") + cpu::kernelSetName());
}

// One encoder-sized product (frames x width -> feed-forward) on OpenBLAS (0), on our kernel with
// float weights (1) and with the weights held as halves, as a bundle's fp16 weights are (2).
void BM_FrameProduct(benchmark::State& state) {
  const bool ours = state.range(0) >= 1;
  const std::int64_t m = 125, k = 1024, n = 4096;
  std::vector<float> a(static_cast<std::size_t>(m * k), 0.25f), w(static_cast<std::size_t>(n * k), 0.5f), c(static_cast<std::size_t>(m * n));
  const auto packed = state.range(0) == 2 ? coreml::detail::packWeights(w.data(), k, n, k, true)
                                          : coreml::detail::packB(w.data(), k, n, k, true);
  for (auto _ : state) {
    if (ours) coreml::detail::gemmPacked(m, a.data(), k, packed, c.data(), n, nullptr, false);
    else cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, w.data(), k, 0.0f, c.data(), n);
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * m * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_FrameProduct)->ArgName("own_kernel")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SgemmPeak)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConformerStack)->ArgName("blocks")->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConformerStackVsPeer)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
