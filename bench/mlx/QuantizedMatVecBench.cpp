// Quantized products against what bounds them: the mat-vec against this machine's memory
// bandwidth (a threaded streaming read over a buffer larger than the caches, measured in the
// same run), the prefill-shaped product against float32 sgemm on the same shape.
//
//   BM_StreamRead                        bytes/s of the streaming read
//   BM_QuantizedMatVec/rows:R/cols:C     weight bytes read per second; bw_ratio = that / stream
//   BM_StreamReadOneCore, BM_QuantizedMatVecOneCore/...  the same on one thread
//   BM_Sgemm/512x4096x4096               GFLOP/s of float32 sgemm
//   BM_QuantizedPrefill/512x4096x4096    GFLOP/s with 4-bit weights; sgemm_ratio = that / sgemm
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "bench/common/StreamRead.h"
#include "platform/mlx/Half.h"
#include "platform/mlx/kernels/Gemm.h"
#include "platform/mlx/kernels/Quantized.h"
#include "platform/tasks/WorkerPool.h"

namespace {

double gStreamBytesPerSecond = 0;
double gSgemmFlops = 0;

// Sums a 1 GiB buffer with every pool thread.
void BM_StreamRead(benchmark::State& state) {
  const std::size_t n = std::size_t{1} << 28;  // floats
  std::vector<float> buf(n, 1.0f);
  float sink = 0;
  for (auto _ : state) sink += bench::streamReadSum(buf.data(), n);
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(n * sizeof(float)));
  state.counters["bytes_per_second"] = benchmark::Counter(
      static_cast<double>(n * sizeof(float)), benchmark::Counter::kIsIterationInvariantRate);
}

// One core: a streaming read and the 4-bit mat-vec on the calling thread only.
double gStreamOneCore = 0;

void BM_StreamReadOneCore(benchmark::State& state) {
  const std::size_t n = std::size_t{1} << 26;  // 256 MiB of floats
  std::vector<float> buf(n, 1.0f);
  float total = 0;
  for (auto _ : state) {
    float acc[16] = {};
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
      for (int j = 0; j < 16; ++j) acc[j] += buf[i + j];
    }
    for (float a : acc) total += a;
  }
  benchmark::DoNotOptimize(total);
  state.counters["bytes_per_second"] = benchmark::Counter(
      static_cast<double>(n * sizeof(float)), benchmark::Counter::kIsIterationInvariantRate);
}

// A 4-bit, group-64 matrix with float16 scales and biases; several copies when one would
// fit in the caches, so every call reads from memory.
struct QuantizedWeights {
  int n, k, bits = 4;
  std::vector<std::vector<uint32_t>> w;
  std::vector<std::vector<uint16_t>> scales, biases;
  std::size_t bytes() const {
    return static_cast<std::size_t>(n) * k * bits / 8 + 2 * scales[0].size() * sizeof(uint16_t);
  }
  mx::kernels::QuantizedMatrix matrix(std::size_t copy) const {
    mx::kernels::QuantizedMatrix m;
    m.w = w[copy].data();
    m.scales = scales[copy].data();
    m.biases = biases[copy].data();
    m.scaleType = mx::Dtype::float16;
    m.n = n;
    m.k = k;
    m.groupSize = 64;
    m.bits = bits;
    return m;
  }
};

QuantizedWeights makeWeights(int n, int k, std::size_t minTotalBytes, int bits = 4) {
  QuantizedWeights q{n, k, bits, {}, {}, {}};
  std::mt19937 gen(1);
  std::size_t one = static_cast<std::size_t>(n) * k * bits / 8;
  std::size_t copies = std::max<std::size_t>(1, (minTotalBytes + one - 1) / one);
  for (std::size_t c = 0; c < copies; ++c) {
    std::vector<uint32_t> w(static_cast<std::size_t>(n) * k * bits / 32);
    for (auto& x : w) x = gen();
    std::vector<uint16_t> s(static_cast<std::size_t>(n) * k / 64), b(s.size());
    for (auto& x : s) x = mx::float16_t(0.01f * static_cast<float>(gen() % 100 + 1)).bits;
    for (auto& x : b) x = mx::float16_t(-0.05f).bits;
    q.w.push_back(std::move(w));
    q.scales.push_back(std::move(s));
    q.biases.push_back(std::move(b));
  }
  return q;
}

void BM_QuantizedMatVec(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const int bits = state.range(2) ? static_cast<int>(state.range(2)) : 4;
  QuantizedWeights q = makeWeights(n, k, std::size_t{256} << 20, bits);
  std::vector<float> x(k, 0.5f), out(n);
  std::size_t copy = 0;
  for (auto _ : state) {
    auto m = q.matrix(copy);
    copy = (copy + 1) % q.w.size();
    mx::kernels::quantizedMatmul(m, x.data(), 1, out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  double bytes = static_cast<double>(q.bytes());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["weight_bytes_per_second"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  // bw_ratio is weight bytes per second over the stream read's bytes per second (a rate
  // counter divided by a constant, so it stays a rate-derived ratio).
  if (gStreamBytesPerSecond > 0) {
    state.counters["bw_ratio"] = benchmark::Counter(bytes / gStreamBytesPerSecond,
                                                    benchmark::Counter::kIsIterationInvariantRate);
  }
  state.SetLabel(mx::kernels::quantizedKernelIsa());
}

void BM_QuantizedMatVecOneCore(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  QuantizedWeights q = makeWeights(n, k, std::size_t{256} << 20);
  std::vector<float> x(k, 0.5f), out(n);
  std::size_t copy = 0;
  for (auto _ : state) {
    auto m = q.matrix(copy);
    copy = (copy + 1) % q.w.size();
    mx::kernels::quantizedMatmulRows(m, x.data(), 1, out.data(), n, 0, n);
    benchmark::DoNotOptimize(out.data());
  }
  double bytes = static_cast<double>(q.bytes());
  state.counters["weight_bytes_per_second"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  if (gStreamOneCore > 0) {
    state.counters["bw_ratio"] =
        benchmark::Counter(bytes / gStreamOneCore, benchmark::Counter::kIsIterationInvariantRate);
  }
}

void BM_Sgemm(benchmark::State& state) {
  const int m = 512, n = 4096, k = 4096;
  std::vector<float> a(static_cast<std::size_t>(m) * k, 0.5f),
      b(static_cast<std::size_t>(n) * k, 0.25f), c(static_cast<std::size_t>(m) * n);
  for (auto _ : state) {
    mx::kernels::sgemm(false, true, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  double flops = 2.0 * m * n * k;
  state.counters["flops"] =
      benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_QuantizedPrefill(benchmark::State& state) {
  const int m = 512, n = 4096, k = 4096;
  QuantizedWeights q = makeWeights(n, k, 0);
  std::vector<float> x(static_cast<std::size_t>(m) * k, 0.5f), out(static_cast<std::size_t>(m) * n);
  for (auto _ : state) {
    mx::kernels::quantizedMatmul(q.matrix(0), x.data(), m, out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  double flops = 2.0 * m * n * k;
  state.counters["flops"] =
      benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
  if (gSgemmFlops > 0) {
    state.counters["sgemm_ratio"] =
        benchmark::Counter(flops / gSgemmFlops, benchmark::Counter::kIsIterationInvariantRate);
  }
}

// Runs the reference benchmarks first so the ratios can use their figures.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto name = r.benchmark_name();
      if (name.rfind("BM_StreamRead/", 0) == 0)
        gStreamBytesPerSecond = r.counters.at("bytes_per_second");
      if (name.rfind("BM_Sgemm", 0) == 0) gSgemmFlops = r.counters.at("flops");
      if (name.rfind("BM_StreamReadOneCore", 0) == 0)
        gStreamOneCore = r.counters.at("bytes_per_second");
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedMatVec)
    ->ArgNames({"rows", "cols", "bits"})
    ->Args({4096, 4096, 4})
    ->Args({151936, 1024, 4})
    ->Args({4096, 4096, 8})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_StreamReadOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedMatVecOneCore)
    ->ArgNames({"rows", "cols"})
    ->Args({4096, 4096})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Sgemm)->Name("BM_Sgemm/512x4096x4096")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedPrefill)
    ->Name("BM_QuantizedPrefill/512x4096x4096")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
