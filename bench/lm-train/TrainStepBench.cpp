// One adapter-training step (forward, backward, Adam update) on a random-weight folder with
// the shape of a 0.6B Qwen3 model, 4-bit affine with groups of 64: rank-8 adapters on the
// query and value projections of the last 16 layers, a batch of 4 texts of 256 tokens.
// Threads: ORVEK_THREADS=8 runs every loop (and the matrix products) on 8 threads.
//
// Reported: tokens/s, the peak of the library's active memory during a step (peak_MB), and
// the step's floating-point work, counted as three forward passes (2 flops per weight entry
// and token, plus the attention products), as a fraction of the float32 matrix-product peak
// that BM_SgemmPeak measures in the same run (peak_ratio).
//
//   ORVEK_THREADS=8 build/bench/lm-train/lm_train_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

#include "lm/common/LoRAContainer.h"
#include "lm/models/LLMModel.h"
#include "lm/models/LoRATrain.h"
#include "platform/mlx/Memory.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/nn/ValueAndGrad.h"
#include "platform/mlx/optimizers/Optimizers.h"
#include "platform/tasks/WorkerPool.h"
#include "tools/lm/ModelFolderWriter.h"

namespace {

constexpr int kBatch = 4;
constexpr int kTokens = 256;

struct Fixture {
  std::filesystem::path folder;
  std::shared_ptr<lm::LLMModel> model;
  lm::fixtures::TinyModelSpec spec = lm::fixtures::TinyModelSpec::qwen3Shaped0_6B();

  Fixture() {
    char pattern[] = "/tmp/lm-train-bench-XXXXXX";
    folder = mkdtemp(pattern);
    lm::fixtures::writeModelFolder(folder, spec);
    model = std::dynamic_pointer_cast<lm::LLMModel>(lm::fixtures::loadModelFolder(folder));
    lm::LoRAConfiguration c;
    c.numLayers = 16;
    c.loraParameters = {8, 20.0f, std::vector<std::string>{"self_attn.q_proj", "self_attn.v_proj"}};
    mx::random::seed(1);
    lm::LoRAContainer::fromModel(*model, c);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Forward flops of one token: every projection's weight entries twice, the tied output
  // projection, and the attention products over the whole window.
  double forwardFlopsPerToken() const {
    const double h = spec.hiddenSize, q = spec.attentionHeads * spec.headDim, kv = spec.kvHeads * spec.headDim;
    const double perLayer = h * q + 2 * h * kv + q * h + 3 * h * spec.intermediateSize;
    const double attention = 2.0 * kTokens * q;  // scores and weighted values
    return spec.hiddenLayers * (2 * perLayer + 2 * attention) + 2 * h * spec.vocabularySize;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double gSgemmFlopsPerSecond = 0;

// The float32 matrix-product peak: 2048 x 2048 by 2048 x 2048.
void BM_SgemmPeak(benchmark::State& state) {
  const int n = 2048;
  mx::Array a = mx::random::normal({n, n}), b = mx::random::normal({n, n});
  mx::eval(a, b);
  for (auto _ : state) {
    mx::Array c = mx::matmul(a, b);
    mx::eval(c);
  }
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * n * n * n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TrainStep(benchmark::State& state) {
  auto& f = fixture();
  std::mt19937 rng(5);
  std::vector<std::int32_t> ids(static_cast<std::size_t>(kBatch) * (kTokens + 1));
  for (auto& id : ids) id = static_cast<std::int32_t>(rng() % static_cast<unsigned>(f.spec.vocabularySize));
  mx::Array all(ids.data(), ids.size(), {kBatch, kTokens + 1}, mx::int32);
  mx::Array inputs = mx::slice(all, {0, 0}, {kBatch, kTokens});
  mx::Array targets = mx::slice(all, {0, 1}, {kBatch, kTokens + 1});
  mx::Array lengths = mx::full({kBatch}, kTokens + 1, mx::int32);
  mx::eval(inputs, targets, lengths);
  auto lossAndGrad = mx::nn::valueAndGrad(*f.model, [&](const std::vector<mx::Array>& a) {
    auto [l, n] = lm::LoRATrain::loss(*f.model, a[0], a[1], a[2]);
    return std::vector<mx::Array>{l, n};
  });
  mx::optimizers::Adam adam(1e-5f);
  std::size_t peak = 0;
  for (auto _ : state) {
    mx::resetPeakMemory();
    auto [values, grads] = lossAndGrad({inputs, targets, lengths});
    adam.update(*f.model, grads);
    std::vector<mx::Array> step = adam.state();
    for (auto& [path, p] : f.model->trainableParameters()) step.push_back(p);
    step.push_back(values[0]);
    mx::eval(step);
    peak = std::max(peak, mx::getPeakMemory());
  }
  const double tokens = static_cast<double>(kBatch) * kTokens;
  const double work = 3.0 * f.forwardFlopsPerToken() * tokens;
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["tokens/s"] = benchmark::Counter(tokens, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"] = benchmark::Counter(work / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  if (gSgemmFlopsPerSecond > 0) {
    state.counters["peak_ratio"] =
        benchmark::Counter(work / gSgemmFlopsPerSecond, benchmark::Counter::kIsIterationInvariantRate);
  }
}

// Runs the matrix-product peak first so the step's ratio can use its figure.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name().rfind("BM_SgemmPeak", 0) == 0) gSgemmFlopsPerSecond = r.counters.at("GFLOP/s") * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_SgemmPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TrainStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
