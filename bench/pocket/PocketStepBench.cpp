// The cost of carrying the key-value cache through the Pocket step models: six 4 MiB caches go
// into every cond_step and flowlm_step call and come back with one position written. The
// synthetic repository's programs compute almost nothing, so these calls measure the cache
// traffic alone, against one plain copy of the six caches in the same run
// (BM_CopySixCaches: the bound of at most one copy per call).
//
//   pocket_bench --benchmark_filter=.   # compare BM_CondStep and BM_FlowLMStep with BM_CopySixCaches;
//                                       # BM_FirstFrame/voice:125 ≈ (125 + tokens + 1) calls
//
// The published model sizes (1,024-wide transformer, flow MLP, Mimi decoder) are in
// PocketFullSizeBench.cpp.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/common/ScratchFolder.h"
#include "speech/pocket/AudioFrameStream.h"
#include "speech/pocket/PocketTtsModelStore.h"
#include "speech/pocket/PocketTtsSynthesizer.h"
#include "tools/tts-models/pocket/PocketModels.h"

namespace {

using kelmora::PocketTtsSynthesizer;
using S = PocketTtsSynthesizer;

constexpr std::size_t kCacheBytes = 2 * 512 * 16 * 64 * 4;  // one layer, 4 MiB

struct Fixture {
  bench::ScratchFolder folder{"pocket-bench"};
  kelmora::PocketTtsModelStore store{folder.path()};
  Fixture() {
    coreml::tools::writePocketRepository(folder.path() / "Models" / "pocket-tts",
                                         {.eosPosition = 0, .voices = {{"alba", 125}}, .mimiEncoder = false});
    store.loadIfNeeded();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CopySixCaches(benchmark::State& state) {
  std::vector<char> from(6 * kCacheBytes, 1), to(6 * kCacheBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_CopySixCaches)->Unit(benchmark::kMicrosecond);

void BM_CondStep(benchmark::State& state) {
  auto& f = fixture();
  const auto model = f.store.condStep();
  auto kv = S::emptyKVCacheState();
  const auto token = S::createConditioningToken(std::vector<float>(1024, 0.5f), 0, 1024);
  int calls = 0;
  for (auto _ : state) {
    if (++calls == 500) {  // stay inside the 512 positions
      state.PauseTiming();
      kv = S::emptyKVCacheState();
      calls = 0;
      state.ResumeTiming();
    }
    S::runCondStep(token, kv, *model);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 6 * kCacheBytes));
}
BENCHMARK(BM_CondStep)->Unit(benchmark::kMicrosecond);

void BM_FlowLMStep(benchmark::State& state) {
  auto& f = fixture();
  const auto model = f.store.flowlmStep();
  auto kv = S::emptyKVCacheState();
  const auto sequence = S::createNaNSequence();
  const auto bos = S::createBosEmbedding(std::vector<float>(32, 0.25f));
  int calls = 0;
  for (auto _ : state) {
    if (++calls == 500) {
      state.PauseTiming();
      kv = S::emptyKVCacheState();
      calls = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(S::runFlowLMStep(sequence, bos, kv, *model));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 6 * kCacheBytes));
}
BENCHMARK(BM_FlowLMStep)->Unit(benchmark::kMicrosecond);

// From the call to the first frame of a 20-word sentence in a 125-frame voice: the voice and
// text prefill, then one step. The counter "calls" is the number of cache-carrying calls.
void BM_FirstFrame(benchmark::State& state) {
  auto& f = fixture();
  const std::string text =
      "the quick brown fox jumps over the lazy dog while the speech model says hello to the world of voice";
  const auto tokens = f.store.constants().tokenizer.encode(S::normalizeText(text).text).size();
  for (auto _ : state) {
    auto stream = S::synthesizeStreaming({.modelStore = &f.store}, text, "alba", 0.7f, 1);
    benchmark::DoNotOptimize(stream->next());
    state.PauseTiming();
    stream.reset();
    state.ResumeTiming();
  }
  state.counters["calls"] = static_cast<double>(125 + tokens + 1);
  state.counters["cacheBytesPerCall"] = static_cast<double>(6 * kCacheBytes);
}
BENCHMARK(BM_FirstFrame)->Name("BM_FirstFrame/voice:125/words:20")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
