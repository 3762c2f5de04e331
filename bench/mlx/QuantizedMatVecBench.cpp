// Quantized products against what bounds them: the mat-vec against this machine's memory
// bandwidth (a threaded streaming read over a buffer larger than the caches, measured in the
// same run), the prefill-shaped product against float32 sgemm on the same shape.
//
//   BM_StreamRead                        bytes/s of the streaming read
//   BM_QuantizedMatVec/rows:R/cols:C     weight bytes read per second; bw_ratio = that / stream
//   BM_StreamReadOneCore, BM_QuantizedMatVecOneCore/...  the same on one thread; cached:1 the
//                                        kernel on weights that stay in the caches
//   BM_DecodeStepProducts/qwen3-0.6b     one decode step's 4-bit products with bfloat16
//                                        activations and results, as the model evaluates them
//                                        (q, k, v together, o, gate and up together, down, per
//                                        layer): weight bytes per second and bw_ratio
//   BM_DecodeStepMlp/qwen3-0.6b/form:F   the same step with each layer's gated activation and
//                                        its down projection in the gate and up products'
//                                        evaluation: F = 0 the two products and the activation
//                                        as nodes of their own, F = 1 one node for all three;
//                                        F = 2 times each layer's gated input alone in both
//                                        forms, one after the other (chain_us, node_us: their
//                                        medians; node_over_chain)
//   BM_DecodeStepKernels/qwen3-0.6b/warm:W  the same products called on the kernels directly,
//                                        no graph: what their loops cost on their own; W = 1
//                                        names each product's successor first, as the
//                                        evaluation does
//   BM_Sgemm/512x4096x4096               GFLOP/s of float32 sgemm
//   BM_QuantizedPrefill/512x4096x4096    GFLOP/s with 4-bit weights; sgemm_ratio = that / sgemm
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <vector>

#include "bench/common/StreamRead.h"
#include "platform/mlx/Fused.h"
#include "platform/mlx/Half.h"
#include "platform/mlx/MLX.h"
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
  // cached:1 keeps one copy of the weights, small enough to stay in the caches: the
  // kernel's own rate, with no wait for memory.
  const bool cached = state.range(2) != 0;
  QuantizedWeights q = makeWeights(n, k, cached ? 0 : std::size_t{256} << 20);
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
  if (gStreamOneCore > 0 && !cached) {
    state.counters["bw_ratio"] =
        benchmark::Counter(bytes / gStreamOneCore, benchmark::Counter::kIsIterationInvariantRate);
  }
}

// The decoder layers of a 0.6B model (hidden 1024, 16 query and 8 key-value heads of 128, MLP
// 3072, 28 layers), 4-bit in groups of 64 with bfloat16 scales: about 220 MB, several times the
// last-level cache. Each step feeds every layer the same bfloat16 activations, so what is
// measured is the products and the work around them, not the rest of a model.
struct DecodeLinear {
  std::vector<mx::Array> q;  // codes, scales, biases
  std::size_t bytes;
};
struct DecodeLayer {
  DecodeLinear q, k, v, o, gate, up, down;
};
struct DecodeModel {
  std::vector<DecodeLayer> layers;
  double bytes = 0;
  std::vector<mx::Array> activations;  // bfloat16 [1, 1024], [1, 2048], [1, 3072]
};

// Made once per process: repetitions reuse it.
const DecodeModel& decodeModel() {
  static const DecodeModel model = [] {
    constexpr int kHidden = 1024, kQuery = 2048, kKeyValue = 1024, kMlp = 3072, kLayers = 28;
    DecodeModel m;
    std::uint64_t seed = 1;
    auto linear = [&](int out, int in) {
      auto w = mx::random::normal({out, in}, mx::float32, std::nullopt, 0.05f, mx::random::key(seed++));
      auto q = mx::quantize(mx::astype(w, mx::bfloat16), 64, 4);
      mx::eval(q);
      return DecodeLinear{q, static_cast<std::size_t>(out) * in / 2 + 2 * q[1].size() * 2};
    };
    for (int l = 0; l < kLayers; ++l) {
      m.layers.push_back({linear(kQuery, kHidden), linear(kKeyValue, kHidden),
                          linear(kKeyValue, kHidden), linear(kHidden, kQuery),
                          linear(kMlp, kHidden), linear(kMlp, kHidden), linear(kHidden, kMlp)});
      const DecodeLayer& y = m.layers.back();
      for (const DecodeLinear* p : {&y.q, &y.k, &y.v, &y.o, &y.gate, &y.up, &y.down}) m.bytes += p->bytes;
    }
    for (int width : {kHidden, kQuery, kMlp}) {
      m.activations.push_back(mx::astype(mx::random::normal({1, width}, mx::float32, std::nullopt,
                                                            std::nullopt, mx::random::key(seed++)),
                                         mx::bfloat16));
    }
    mx::eval(m.activations);
    return m;
  }();
  return model;
}

void BM_DecodeStepProducts(benchmark::State& state) {
  const DecodeModel& m = decodeModel();
  const mx::Array &x = m.activations[0], &attended = m.activations[1], &gated = m.activations[2];
  auto product = [](const mx::Array& in, const DecodeLinear& p) {
    return mx::quantizedMatmul(in, p.q[0], p.q[1], p.q[2], true, 64, 4);
  };
  for (auto _ : state) {
    for (const DecodeLayer& y : m.layers) {
      mx::eval({product(x, y.q), product(x, y.k), product(x, y.v)});
      mx::eval(product(attended, y.o));
      mx::eval({product(x, y.gate), product(x, y.up)});
      mx::eval(product(gated, y.down));
    }
  }
  state.counters["weight_bytes_per_second"] =
      benchmark::Counter(m.bytes, benchmark::Counter::kIsIterationInvariantRate);
  if (gStreamBytesPerSecond > 0) {
    state.counters["bw_ratio"] = benchmark::Counter(m.bytes / gStreamBytesPerSecond,
                                                    benchmark::Counter::kIsIterationInvariantRate);
  }
  state.SetLabel(mx::kernels::quantizedKernelIsa());
}

void BM_DecodeStepMlp(benchmark::State& state) {
  const DecodeModel& m = decodeModel();
  const mx::Array &x = m.activations[0], &attended = m.activations[1];
  auto product = [](const mx::Array& in, const DecodeLinear& p) {
    return mx::quantizedMatmul(in, p.q[0], p.q[1], p.q[2], true, 64, 4);
  };
  auto weights = [](const DecodeLinear& p) { return mx::fused::QuantizedWeights{p.q[0], p.q[1], p.q[2], 64, 4}; };
  auto step = [&](bool oneNode) {
    for (const DecodeLayer& y : m.layers) {
      mx::eval({product(x, y.q), product(x, y.k), product(x, y.v)});
      mx::eval(product(attended, y.o));
      const mx::Array gated =
          oneNode ? mx::fused::gatedQuantizedProducts(x, weights(y.gate), weights(y.up), mx::fused::GateActivation::silu)
                  : mx::fused::siluMultiply(product(x, y.gate), product(x, y.up));
      mx::eval(product(gated, y.down));
    }
  };
  if (state.range(0) < 2) {
    for (auto _ : state) step(state.range(0) != 0);
  } else {
    // Each layer's gated input to its down projection alone, in both forms one after the
    // other, each timed: the ratio of their median times.
    std::vector<double> times[2];
    for (auto _ : state) {
      for (const DecodeLayer& y : m.layers) {
        mx::eval(product(attended, y.o));
        for (int form = 0; form < 2; ++form) {
          const auto start = std::chrono::steady_clock::now();
          mx::eval(form ? mx::fused::gatedQuantizedProducts(x, weights(y.gate), weights(y.up),
                                                            mx::fused::GateActivation::silu)
                        : mx::fused::siluMultiply(product(x, y.gate), product(x, y.up)));
          times[form].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
      }
    }
    for (auto& t : times) std::sort(t.begin(), t.end());
    const double chain = times[0][times[0].size() / 2], node = times[1][times[1].size() / 2];
    state.counters["chain_us"] = chain;
    state.counters["node_us"] = node;
    state.counters["node_over_chain"] = node / chain;
  }
  state.counters["weight_bytes_per_second"] =
      benchmark::Counter(m.bytes, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(mx::kernels::quantizedKernelIsa());
}

// The same products called on the kernels directly, as the evaluation runs them (q, k and v
// in one group, gate and up in another, bfloat16 results narrowed in the loop), without
// making graph nodes: what the products' loops cost on their own. warm:1 names each product's
// successor before it runs (expectNextProducts), as the evaluation does.
void BM_DecodeStepKernels(benchmark::State& state) {
  const DecodeModel& m = decodeModel();
  const bool warm = state.range(0) != 0;
  auto matrix = [](const DecodeLinear& p) {
    mx::kernels::QuantizedMatrix q;
    q.w = static_cast<const std::uint32_t*>(p.q[0].rawData());
    q.scales = p.q[1].rawData();
    q.biases = p.q[2].rawData();
    q.scaleType = p.q[1].dtype();
    q.n = p.q[0].shape(0);
    q.k = p.q[0].shape(1) * 8;
    return q;
  };
  // One step's products in order: their matrices and the activation they read.
  struct Product {
    std::vector<mx::kernels::QuantizedMatrix> ms;
    const std::uint16_t* x;
  };
  std::vector<Product> products;
  auto add = [&](std::initializer_list<const DecodeLinear*> ps, const mx::Array& x) {
    Product p{{}, static_cast<const std::uint16_t*>(x.rawData())};
    for (const DecodeLinear* l : ps) p.ms.push_back(matrix(*l));
    products.push_back(std::move(p));
  };
  for (const DecodeLayer& y : m.layers) {
    add({&y.q, &y.k, &y.v}, m.activations[0]);
    add({&y.o}, m.activations[1]);
    add({&y.gate, &y.up}, m.activations[0]);
    add({&y.down}, m.activations[2]);
  }
  std::vector<float> staged(3 * 3072);
  std::vector<std::uint16_t> narrowed(3 * 3072);
  auto run = [&](const Product& p) {
    std::vector<float*> outs;
    std::vector<mx::kernels::NarrowedOutput> to;
    std::size_t at = 0;
    for (const auto& q : p.ms) {
      outs.push_back(staged.data() + at);
      to.push_back({narrowed.data() + at, mx::bfloat16});
      at += static_cast<std::size_t>(q.n);
    }
    if (p.ms.size() == 1) {
      mx::kernels::quantizedMatmul(p.ms[0], p.x, 1, outs[0], p.ms[0].n, to[0]);
    } else {
      mx::kernels::quantizedMatmulGroup(p.ms.data(), outs.data(), static_cast<int>(p.ms.size()), p.x, 1, to.data());
    }
  };
  for (auto _ : state) {
    for (std::size_t i = 0; i < products.size(); ++i) {
      const Product& after = products[(i + 1) % products.size()];
      if (warm) mx::kernels::expectNextProducts(after.ms.data(), static_cast<int>(after.ms.size()), 1);
      run(products[i]);
    }
  }
  state.counters["weight_bytes_per_second"] =
      benchmark::Counter(m.bytes, benchmark::Counter::kIsIterationInvariantRate);
  if (gStreamBytesPerSecond > 0) {
    state.counters["bw_ratio"] = benchmark::Counter(m.bytes / gStreamBytesPerSecond,
                                                    benchmark::Counter::kIsIterationInvariantRate);
  }
  state.SetLabel(mx::kernels::quantizedKernelIsa());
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
BENCHMARK(BM_DecodeStepProducts)->Name("BM_DecodeStepProducts/qwen3-0.6b")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeStepMlp)
    ->Name("BM_DecodeStepMlp/qwen3-0.6b")
    ->ArgName("form")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeStepKernels)
    ->Name("BM_DecodeStepKernels/qwen3-0.6b")
    ->ArgName("warm")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StreamReadOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedMatVecOneCore)
    ->ArgNames({"rows", "cols", "cached"})
    ->Args({4096, 4096, 0})
    ->Args({1024, 1024, 1})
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
