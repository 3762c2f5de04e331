// Pocket synthesis at the published model sizes: a random-weight repository generated at start
// (tools/tts-models/pocket/PocketFullSizeModels.h: 1,024-wide 6-layer transformer steps, the
// flow MLP, a 512-wide Mimi decoder), timed against the memory bandwidth measured in the same
// run. Each call is bound below by reading its weights (and, for the step models, the six
// caches) once at that bandwidth; "bound" sums that over the calls a benchmark makes and
// "ofBound" is the measured time over it.
//
//   pocket_bench --benchmark_filter=FullSize
//     BM_FullSizeStreamRead                  bytes/s of the streaming read (bench/common/StreamRead.h)
//     BM_FullSizeCall/<model>                one call per model, against its own bound
//     BM_FullSizeFirstAudio/voice:125/words:20  streaming call to the first frame; goal ofBound <= 1.5
//     BM_FullSizeStreaming/voice:125/words:20   the whole stream; "rtf" = time / audio time, goal <= 0.3
//     BM_FullSizeMimiVsPeer                  the Mimi decoder step beside ONNX Runtime on the same graph and
//                                            weights (bench/pocket/mimi_onnx.js), alternated call by call;
//                                            needs ORVEK_ORT_PEER (bench/common/OrtPeer.h). "vsPeer" =
//                                            our time / the peer's, goal <= 1.0

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/common/OrtPeer.h"
#include "bench/common/ScratchFolder.h"
#include "bench/common/StreamRead.h"
#include "platform/tasks/WorkerPool.h"
#include "speech/pocket/AudioFrameStream.h"
#include "speech/pocket/PocketTtsModelStore.h"
#include "speech/pocket/PocketTtsSynthesizer.h"
#include "tools/tts-models/pocket/PocketFullSizeModels.h"

namespace {

namespace fs = std::filesystem;
using kelmora::PocketTtsSynthesizer;
using S = PocketTtsSynthesizer;
using Clock = std::chrono::steady_clock;

constexpr double kCacheBytes = 6.0 * 2 * 512 * 16 * 64 * 4;  // the six step caches
constexpr int kVoiceFrames = 125;
// 20 words of the generated tokenizer's vocabulary: 26 tokens, one chunk, about what the
// published tokenizer makes of 20 English words.
const char* const kText = "hello world this is a test of the pocket speech voice and we say one two three four five to";

double folderBytes(const fs::path& folder) {
  double bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) bytes += static_cast<double>(e.file_size());
  return bytes;
}

struct Fixture {
  bench::ScratchFolder folder{"pocket-full-bench"};
  fs::path repo = folder.path() / "Models" / "pocket-tts";
  kelmora::PocketTtsModelStore store{folder.path()};
  // Bytes each call of a model must read at least once: its weights (the bundle's weight file),
  // plus the caches for the step models and the streaming state for the Mimi decoder.
  double condBytes = 0, stepBytes = 0, flowBytes = 0, mimiBytes = 0;
  std::vector<float> readBuffer = std::vector<float>(std::size_t{1} << 27, 1.0f);  // 512 MiB

  Fixture() {
    coreml::tools::writePocketFullSizeRepository(repo, {.voices = {{"alba", kVoiceFrames}}});
    store.loadIfNeeded();
    condBytes = folderBytes(repo / "cond_step.mlmodelc" / "weights") + kCacheBytes;
    stepBytes = folderBytes(repo / "flowlm_step.mlmodelc" / "weights") + kCacheBytes;
    flowBytes = folderBytes(repo / "flow_decoder.mlmodelc" / "weights");
    mimiBytes = folderBytes(repo / "mimi_decoder_v2.mlmodelc" / "weights") + folderBytes(repo / "constants_bin" / "mimi_init_state");
  }

  // Bytes per second of the streaming read, best of three (measured next to each benchmark).
  double bandwidth() {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(bench::streamReadSum(readBuffer.data(), readBuffer.size()));
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      best = std::max(best, static_cast<double>(readBuffer.size()) * 4 / s);
    }
    return best;
  }

  // Tokens of the first chunk of the text, as the streaming generator feeds them.
  std::size_t firstChunkTokens(const std::string& text) {
    const auto constants = store.constants();
    const auto chunks = S::chunkText(text, constants.tokenizer, 50);
    const auto normalized = S::normalizeText(chunks.front()).text;
    return normalized.empty() ? 0 : constants.tokenizer.encode(normalized).size();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void reportBound(benchmark::State& state, double seconds, double bytes, double bandwidth) {
  const double n = static_cast<double>(state.iterations());
  state.counters["bound_ms"] = bytes / bandwidth * 1e3;
  state.counters["ofBound"] = seconds / n / (bytes / bandwidth);
  state.counters["GBps"] = bandwidth / 1e9;
}

void BM_FullSizeStreamRead(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(bench::streamReadSum(f.readBuffer.data(), f.readBuffer.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.readBuffer.size() * 4));
}
BENCHMARK(BM_FullSizeStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// One call of one model (0 cond_step, 1 flowlm_step, 2 flow_decoder, 3 mimi_decoder_v2).
void BM_FullSizeCall(benchmark::State& state) {
  auto& f = fixture();
  const int which = static_cast<int>(state.range(0));
  auto kv = S::emptyKVCacheState();
  const auto token = S::createConditioningToken(std::vector<float>(1024, 0.5f), 0, 1024);
  const auto sequence = S::createNaNSequence();
  const auto bos = S::createBosEmbedding(std::vector<float>(32, 0.25f));
  const auto flat = S::createConditioningToken(std::vector<float>(1024, 0.1f), 0, 1024);
  auto mimi = S::loadMimiInitialState(f.repo);
  const auto transformerOut = S::reshapeToFlat(*flat, 1024);
  const std::vector<float> latent(32, 0.1f);
  const auto cond = f.store.condStep();
  const auto step = f.store.flowlmStep();
  const auto flow = f.store.flowDecoder();
  const auto decoder = f.store.mimiDecoder();
  const double bytes[4] = {f.condBytes, f.stepBytes, f.flowBytes, f.mimiBytes};
  const double bandwidth = f.bandwidth();
  int calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    if (++calls == 400) {  // stay inside the 512 positions
      kv = S::emptyKVCacheState();
      calls = 0;
    }
    const auto t0 = Clock::now();
    switch (which) {
      case 0: S::runCondStep(token, kv, *cond); break;
      case 1: benchmark::DoNotOptimize(S::runFlowLMStep(sequence, bos, kv, *step)); break;
      case 2: benchmark::DoNotOptimize(S::runFlowDecoderStep(transformerOut, latent, 0.0f, 0.125f, *flow)); break;
      default: benchmark::DoNotOptimize(S::runMimiDecoder(latent, mimi, *decoder)); break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  reportBound(state, seconds, bytes[which], bandwidth);
  state.counters["MB"] = bytes[which] / 1e6;
}
BENCHMARK(BM_FullSizeCall)
    ->ArgName("model")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);

// From the streaming call to the first frame: voice and text prefill (one cond_step per voice
// frame and text token), one flowlm_step, eight flow_decoder calls and one Mimi decoder call.
void BM_FullSizeFirstAudio(benchmark::State& state) {
  auto& f = fixture();
  const auto tokens = static_cast<double>(f.firstChunkTokens(kText));
  const double bytes = (kVoiceFrames + tokens) * f.condBytes + f.stepBytes + 8 * f.flowBytes + f.mimiBytes;
  const double bandwidth = f.bandwidth();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto stream = S::synthesizeStreaming({.modelStore = &f.store}, kText, "alba", 0.7f, 1);
    benchmark::DoNotOptimize(stream->next());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
    stream.reset();
  }
  reportBound(state, seconds, bytes, bandwidth);
  state.counters["condCalls"] = kVoiceFrames + tokens;
  state.counters["chunks"] = static_cast<double>(S::chunkText(kText, f.store.constants().tokenizer, 50).size());
}
BENCHMARK(BM_FullSizeFirstAudio)
    ->Name("BM_FullSizeFirstAudio/voice:125/words:20")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The whole stream of the sentence: the random end-of-speech logit stays below the threshold,
// so the chunk runs to its frame budget.
void BM_FullSizeStreaming(benchmark::State& state) {
  auto& f = fixture();
  double seconds = 0, frames = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto stream = S::synthesizeStreaming({.modelStore = &f.store}, kText, "alba", 0.7f, 1);
    while (auto frame = stream->next()) frames += 1;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["frames"] = frames / static_cast<double>(state.iterations());
  state.counters["rtf"] = seconds / (frames * 0.08);
}
BENCHMARK(BM_FullSizeStreaming)
    ->Name("BM_FullSizeStreaming/voice:125/words:20")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// The peer's input pattern ((k * 7919) % 2001) / 1000 - 1 in every tensor, the streaming
// counters (names ending in "offset") zero; each call starts from the same state, as the
// peer's runs do.
kelmora::PocketTtsSynthesizer::Array patterned(const std::vector<std::int64_t>& shape, bool zero) {
  auto a = std::make_shared<coreml::MLMultiArray>(shape, coreml::MLMultiArrayDataType::float32);
  auto* p = static_cast<float*>(a->dataPointer());
  for (std::int64_t k = 0; k < a->count(); ++k) p[k] = zero ? 0.0f : static_cast<float>((k * 7919) % 2001) / 1000.0f - 1.0f;
  return a;
}

void BM_FullSizeMimiVsPeer(benchmark::State& state) {
  auto& f = fixture();
  const int threads = static_cast<int>(tasks::WorkerPool::shared().size() + 1);
  std::unique_ptr<bench::OrtPeer> peer;
  try {
    peer = bench::OrtPeer::start("pocket_mimi_decoder.onnx", {"--seed", "4244"}, threads,
                                 fs::path(ORVEK_BENCH_POCKET_DIR) / "mimi_onnx.js");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  S::MimiState initial;
  for (const auto& [name, output] : S::mimiStateMapping()) {
    const std::string n = name;
    initial.tensors[n] = patterned(coreml::tools::pocketFullSizeMimiStateShape(n), n.size() >= 6 && n.ends_with("offset"));
  }
  std::vector<float> latent(32);
  for (int k = 0; k < 32; ++k) latent[static_cast<std::size_t>(k)] = static_cast<float>((k * 7919) % 2001) / 1000.0f - 1.0f;
  // A copy of its own for each call, made before the clock starts: the pipeline's state is held
  // by its generation alone, so the decoder may update it where it lies.
  auto fresh = [&initial] {
    S::MimiState copy;
    for (const auto& [name, tensor] : initial.tensors) {
      auto a = std::make_shared<coreml::MLMultiArray>(tensor->shape(), coreml::MLMultiArrayDataType::float32);
      std::copy_n(static_cast<const float*>(tensor->dataPointer()), tensor->count(), static_cast<float*>(a->dataPointer()));
      copy.tensors[name] = std::move(a);
    }
    return copy;
  };
  const auto decoder = f.store.mimiDecoder();
  for (int i = 0; i < 2; ++i) {
    auto warm = fresh();
    S::runMimiDecoder(latent, warm, *decoder);
  }
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto st = fresh();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(S::runMimiDecoder(latent, st, *decoder));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    ours.push_back(s * 1e3);
    theirs.push_back(peer->run());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ours_ms"] = median(ours);
  state.counters["peer_ms"] = median(theirs);
  state.counters["vsPeer"] = median(ours) / median(theirs);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_FullSizeMimiVsPeer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

}  // namespace
