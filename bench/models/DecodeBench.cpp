// Prefill and decode speed of a random-weight folder with the shape of a 0.6B Qwen3 model
// (28 layers, hidden 1024, 16 query and 8 key-value heads of 128, intermediate 3072,
// vocabulary 151936, tied embeddings), 4-bit affine with groups of 64, at 512 positions of
// context. Threads: the process-wide pool; ORVEK_THREADS=8 runs every loop on 8 threads, the
// calling one included.
//
// Decode is reported as tokens/s and as a fraction of the memory-bandwidth bound: the bytes
// one token must read (every packed weight, scale and bias, the embedding rows once as the
// output projection, and the key-value cache at the context length) against the read
// bandwidth measured by BM_ReadBandwidth in the same run (bound_ratio). BM_Decode builds and
// evaluates one step at a time; BM_DecodePipelined overlaps building the next step's graph
// with evaluating the current one, as the generation loop does.
//
//   ORVEK_THREADS=8 build/bench/models/lm_models_bench --benchmark_filter='.*'
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <unistd.h>

#include "bench/common/StreamRead.h"
#include "lm/common/LanguageModel.h"
#include "lm/models/DecoderKit.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"
#include "platform/tasks/WorkerPool.h"
#include "tools/lm/ModelFolderWriter.h"

namespace {

constexpr int kContext = 512;

// The folder is written once per run into a private temporary folder, removed at exit.
struct Fixture {
  std::filesystem::path folder;
  std::shared_ptr<lm::LanguageModel> model;
  std::size_t weightBytes = 0;

  Fixture() {
    char pattern[] = "/tmp/lm-models-bench-XXXXXX";
    folder = mkdtemp(pattern);
    lm::fixtures::writeModelFolder(folder, lm::fixtures::TinyModelSpec::qwen3Shaped0_6B());
    for (auto& [name, a] : lm::fixtures::readWeights(folder)) {
      // Norm weights are read too; they are float32 here.
      weightBytes += a.nbytes();
    }
    model = lm::fixtures::loadModelFolder(folder);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

mx::Array tokens(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
  for (auto& id : ids) id = static_cast<std::int32_t>(rng() % 151936u);
  return mx::Array(ids.data(), ids.size(), {1, n}, mx::int32);
}

std::vector<mx::Array> cacheArrays(const lm::KVCacheList& caches) {
  std::vector<mx::Array> out;
  for (auto& c : caches) {
    for (auto& a : c->innerState()) out.push_back(a);
  }
  return out;
}

double gReadBytesPerSecond = 0;

// The memory bandwidth the decode figure is compared with: a streaming read of 1 GiB.
void BM_ReadBandwidth(benchmark::State& state) {
  const std::size_t count = std::size_t{1} << 28;  // floats
  std::vector<float> buffer(count, 1.0f);
  float sink = 0;
  for (auto _ : state) sink += bench::streamReadSum(buffer.data(), count);
  benchmark::DoNotOptimize(sink);
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(count * sizeof(float)) / 1e9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Prefill(benchmark::State& state) {
  auto& f = fixture();
  const auto prompt = tokens(kContext, 1);
  for (auto _ : state) {
    // As the generation loop does: the prompt fills the caches and only the last position
    // is projected to the vocabulary.
    auto caches = f.model->newCache(std::nullopt);
    auto& decoder = dynamic_cast<lm::DecoderModel&>(*f.model);
    auto hidden = (*decoder.model)(prompt, &caches);
    auto logits = decoder.model->embedTokens->asLinear(mx::take(hidden, kContext - 1, 1));
    auto arrays = cacheArrays(caches);
    arrays.push_back(mx::argmax(logits, -1));
    mx::eval(arrays);
  }
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(kContext), benchmark::Counter::kIsIterationInvariantRate);
}

// Counters of a decode benchmark: tokens/s and the share of the bandwidth bound.
void reportDecode(benchmark::State& state, const Fixture& f) {
  const auto spec = lm::fixtures::TinyModelSpec::qwen3Shaped0_6B();
  // Keys and values of every layer at the context length, float32.
  const double cacheBytes = 2.0 * spec.hiddenLayers * spec.kvHeads * spec.headDim * (kContext + 1) * 4.0;
  const double bytesPerToken = static_cast<double>(f.weightBytes) + cacheBytes;
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["tokens/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/token"] = bytesPerToken / 1e6;
  state.counters["bytes/s"] = benchmark::Counter(bytesPerToken, benchmark::Counter::kIsIterationInvariantRate);
  // The share of the bandwidth bound reached: bytes per token at this rate over the read rate.
  if (gReadBytesPerSecond > 0) {
    state.counters["bound_ratio"] = benchmark::Counter(
        bytesPerToken / gReadBytesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
  }
}

lm::KVCacheList prefilledCaches(Fixture& f) {
  auto caches = f.model->newCache(std::nullopt);
  auto logits = (*f.model)(tokens(kContext, 2), &caches);
  mx::eval(cacheArrays(caches));
  return caches;
}

// Every step decodes at position 512: the step's own position is trimmed off again.
mx::Array decodeStep(Fixture& f, lm::KVCacheList& caches, const mx::Array& token) {
  for (std::size_t i = 0; i < caches.size(); ++i) caches[i]->trim(caches[i]->offset() - kContext);
  auto logits = (*f.model)(mx::reshape(token, {1, 1}), &caches);
  return mx::astype(mx::argmax(mx::take(logits, 0, 1), -1), mx::int32);
}

// One step at a time: the graph is built, then evaluated.
void BM_Decode(benchmark::State& state) {
  auto& f = fixture();
  auto caches = prefilledCaches(f);
  std::int32_t next = 7;
  for (auto _ : state) {
    auto id = decodeStep(f, caches, mx::Array(&next, 1, {1}, mx::int32));
    auto arrays = cacheArrays(caches);
    arrays.push_back(id);
    mx::eval(arrays);
    next = id.item<std::int32_t>();
  }
  reportDecode(state, f);
}

// As the generation loop runs: the next step's graph is built while the previous step is
// evaluated in the background.
void BM_DecodePipelined(benchmark::State& state) {
  auto& f = fixture();
  auto caches = prefilledCaches(f);
  std::int32_t first = 7;
  mx::Array token = decodeStep(f, caches, mx::Array(&first, 1, {1}, mx::int32));
  mx::asyncEval({token});
  for (auto _ : state) {
    mx::Array next = decodeStep(f, caches, token);
    mx::asyncEval({next});
    benchmark::DoNotOptimize(token.item<std::int32_t>());
    token = next;
  }
  benchmark::DoNotOptimize(token.item<std::int32_t>());
  reportDecode(state, f);
}

// Runs the bandwidth benchmark first so the decode ratio can use its figure.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name().rfind("BM_ReadBandwidth", 0) == 0)
        gReadBytesPerSecond = r.counters.at("GB/s") * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Prefill)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DecodePipelined)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
