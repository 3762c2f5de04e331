// The ternary product's mat-vec against this machine's memory bandwidth: packed codes read
// per second at 4096 × 4096 (4 MiB of codes; copies of the matrix spanning 256 MiB are cycled
// so that every call reads from memory, not from the caches) over a threaded streaming read
// measured in the same run.
//
//   BM_StreamRead                          bytes/s of the streaming read
//   BM_TernaryMatVec/rows:R/cols:C/kernel:K  packed bytes per second; bw_ratio = that / stream
//                                          (K: 0 portable, 1 AVX2, 2 AVX-512; skipped where
//                                          the processor lacks it)
//   BM_StreamReadOneCore, BM_TernaryMatVecOneCore/bfloat16:B  the same on the calling thread
//                                          alone (on a busy machine the pool's threads wait for
//                                          cores), the result's precision float32's or bfloat16's
//   BM_TernaryLayerProducts/grouped:G/bfloat16:B  a decode step's products of a 28-layer
//                                          model, each alone (G 0) or those of one input in
//                                          one loop (G 1); float32 results (B 0) or rounded to
//                                          bfloat16 (B 1), as a model with bfloat16 scales has
//   BM_TernaryPrefill/512x4096x4096        GFLOP/s of 512 input rows on the best kernel
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/common/StreamRead.h"
#include "lm/models/BitLinearKernel.h"
#include "platform/cpu/CpuFeatures.h"
#include "platform/mlx/kernels/Elementwise.h"

namespace {

double gStreamBytesPerSecond = 0;

void BM_StreamRead(benchmark::State& state) {
  const std::size_t n = std::size_t{1} << 28;  // 1 GiB of floats
  std::vector<float> buf(n, 1.0f);
  float sink = 0;
  for (auto _ : state) sink += bench::streamReadSum(buf.data(), n);
  benchmark::DoNotOptimize(sink);
  state.counters["bytes_per_second"] =
      benchmark::Counter(static_cast<double>(n * sizeof(float)), benchmark::Counter::kIsIterationInvariantRate);
}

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
  state.counters["bytes_per_second"] =
      benchmark::Counter(static_cast<double>(n * sizeof(float)), benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<std::uint8_t> randomCodes(std::size_t bytes) {
  std::mt19937 gen(7);
  std::vector<std::uint8_t> out(bytes);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

bool available(lm::ternary::Kernel k) {
  const auto& f = cpu::features();
  return k == lm::ternary::Kernel::portable || (k == lm::ternary::Kernel::avx2 && f.avx2Fma) ||
         (k == lm::ternary::Kernel::avx512 && f.avx512);
}

void BM_TernaryMatVec(benchmark::State& state) {
  const int out = static_cast<int>(state.range(0)), in = static_cast<int>(state.range(1));
  const auto kernel = static_cast<lm::ternary::Kernel>(state.range(2));
  if (!available(kernel)) {
    state.SkipWithError("the processor lacks this kernel's instruction set");
    return;
  }
  const std::size_t matrix = static_cast<std::size_t>(out / 4) * in;
  const std::size_t copies = std::max<std::size_t>(1, (std::size_t{256} << 20) / matrix);
  const auto codes = randomCodes(matrix * copies);
  std::vector<float> x(static_cast<std::size_t>(in), 0.5f), y(static_cast<std::size_t>(out));
  std::size_t copy = 0;
  for (auto _ : state) {
    lm::ternary::Product p{x.data(), codes.data() + copy * matrix, y.data(), 1, in, out / 4, 0.01f};
    lm::ternary::product(p, kernel);
    copy = (copy + 1) % copies;
    benchmark::DoNotOptimize(y.data());
  }
  const double bytes = static_cast<double>(matrix);
  state.counters["packed_bytes_per_second"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  if (gStreamBytesPerSecond > 0) {
    state.counters["bw_ratio"] = benchmark::Counter(bytes / gStreamBytesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
  }
  state.SetLabel(lm::ternary::kernelName(kernel));
}

void BM_TernaryMatVecOneCore(benchmark::State& state) {
  const int out = 4096, in = 4096;
  const bool rounded = state.range(0) != 0;  // the result's precision: bfloat16's 8 bits or float32's
  const std::size_t matrix = static_cast<std::size_t>(out / 4) * in, copies = (std::size_t{256} << 20) / matrix;
  const auto codes = randomCodes(matrix * copies);
  std::vector<float> x(static_cast<std::size_t>(in), 0.5f), y(static_cast<std::size_t>(out));
  const auto kernel = lm::ternary::bestKernel();
  auto rows = kernel == lm::ternary::Kernel::avx512 ? lm::ternary::rowsAvx512
              : kernel == lm::ternary::Kernel::avx2 ? lm::ternary::rowsAvx2
                                                    : lm::ternary::rowsPortable;
  std::size_t copy = 0;
  for (auto _ : state) {
    lm::ternary::Product p{x.data(), codes.data() + copy * matrix, y.data(), 1, in, out / 4, 0.01f};
    p.significantBits = rounded ? 8 : 24;
    rows(p, 0, out / 4);
    copy = (copy + 1) % copies;
    benchmark::DoNotOptimize(y.data());
  }
  const double bytes = static_cast<double>(matrix);
  state.counters["packed_bytes_per_second"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  if (gStreamOneCore > 0) {
    state.counters["bw_ratio"] = benchmark::Counter(bytes / gStreamOneCore, benchmark::Counter::kIsIterationInvariantRate);
  }
  state.SetLabel(lm::ternary::kernelName(kernel));
}

void BM_TernaryPrefill(benchmark::State& state) {
  const int rows = 512, out = 4096, in = 4096;
  const auto codes = randomCodes(static_cast<std::size_t>(out / 4) * in);
  std::vector<float> x(static_cast<std::size_t>(rows) * in, 0.5f), y(static_cast<std::size_t>(rows) * out);
  const auto kernel = lm::ternary::bestKernel();
  for (auto _ : state) {
    lm::ternary::Product p{x.data(), codes.data(), y.data(), rows, in, out / 4, 0.01f};
    lm::ternary::product(p, kernel);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * rows * out * in / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(lm::ternary::kernelName(kernel));
}

// The products of a decode step of a 28-layer model of hidden width 1024 and intermediate
// width 3072 (q 1024, k and v 512, o 1024, gate and up 3072 outputs of 1024 inputs; down 1024
// of 3072), one input row (normal values; the down projection's as a squared-relu gate times
// a normal value gives them), every layer's codes its own (88 MiB: read from memory): each
// product on its own (grouped:0, seven pool loops a layer) or the products of one input
// together (grouped:1: q, k, v in one loop, gate and up in one). Packed bytes per second;
// bw_ratio against the streaming read.
void BM_TernaryLayerProducts(benchmark::State& state) {
  const bool grouped = state.range(0) != 0, rounded = state.range(1) != 0;
  constexpr int kLayers = 28, kHidden = 1024, kInter = 3072;
  struct Shape {
    int out, in;
  };
  const Shape shapes[7] = {{1024, kHidden}, {512, kHidden}, {512, kHidden}, {kHidden, 1024},
                           {kInter, kHidden}, {kInter, kHidden}, {kHidden, kInter}};
  std::size_t layerBytes = 0;
  for (const Shape& s : shapes) layerBytes += static_cast<std::size_t>(s.out / 4) * s.in;
  const auto codes = randomCodes(layerBytes * kLayers);
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  std::vector<float> x(kInter), squaredRelu(kInter), y(7 * static_cast<std::size_t>(kInter));
  for (float& v : x) v = normal(gen);
  for (float& v : squaredRelu) {
    const float gate = std::max(normal(gen), 0.0f);
    v = gate * gate * normal(gen);
  }
  std::vector<std::uint16_t> narrowed(y.size());
  const auto kernel = lm::ternary::bestKernel();
  for (auto _ : state) {
    const std::uint8_t* w = codes.data();
    for (int layer = 0; layer < kLayers; ++layer) {
      lm::ternary::Product ps[7];
      for (int i = 0; i < 7; ++i) {
        ps[i] = {i == 6 ? squaredRelu.data() : x.data(), w, y.data() + static_cast<std::size_t>(i) * kInter, 1, shapes[i].in, shapes[i].out / 4, 0.01f};
        if (rounded) {
          ps[i].narrowed = narrowed.data() + static_cast<std::size_t>(i) * kInter;
          ps[i].narrowedSize = sizeof(std::uint16_t);
          ps[i].narrow = [](const float* from, void* to, std::size_t count) {
            mx::kernels::floatsToBfloat16(from, static_cast<std::uint16_t*>(to), count);
          };
          ps[i].significantBits = 8;
        }
        w += static_cast<std::size_t>(shapes[i].out / 4) * shapes[i].in;
      }
      if (grouped) {
        lm::ternary::productGroup(ps, 3, kernel);      // q, k, v
        lm::ternary::product(ps[3], kernel);           // o
        lm::ternary::productGroup(ps + 4, 2, kernel);  // gate, up
        lm::ternary::product(ps[6], kernel);           // down
      } else {
        for (const auto& p : ps) lm::ternary::product(p, kernel);
      }
    }
    benchmark::DoNotOptimize(y.data());
  }
  const double bytes = static_cast<double>(layerBytes) * kLayers;
  state.counters["packed_bytes_per_second"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  if (gStreamBytesPerSecond > 0) {
    state.counters["bw_ratio"] = benchmark::Counter(bytes / gStreamBytesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
  }
  state.SetLabel(lm::ternary::kernelName(kernel));
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto name = r.benchmark_name();
      if (name.rfind("BM_StreamRead/", 0) == 0) gStreamBytesPerSecond = r.counters.at("bytes_per_second");
      if (name.rfind("BM_StreamReadOneCore", 0) == 0) gStreamOneCore = r.counters.at("bytes_per_second");
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TernaryMatVec)
    ->ArgNames({"rows", "cols", "kernel"})
    ->Args({4096, 4096, 2})
    ->Args({4096, 4096, 1})
    ->Args({4096, 4096, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_TernaryLayerProducts)
    ->ArgNames({"grouped", "bfloat16"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StreamReadOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TernaryMatVecOneCore)
    ->Name("BM_TernaryMatVecOneCore/4096x4096")
    ->ArgName("bfloat16")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_TernaryPrefill)->Name("BM_TernaryPrefill/512x4096x4096")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
