// The cache-aware streaming engines end to end on full-size random-weight models (see
// FullSizeStreamingModels.h): 60 s of speech-like audio fed one chunk hop at a time, as a live
// source delivers it. Counters, per chunk size:
//   rtf                    processing seconds per audio second;
//   proc_p50_ms / p99_ms   processing time of one chunk;
//   first_partial_p50/p99  chunk duration + processing: audio arriving to its partial text;
//   eou_latency_p99_ms     debounce (1,280 ms) + chunk + p99 processing (end-of-utterance only);
//   p99_per_half_chunk     p99 processing divided by half the chunk hop (goal: below 1).
//
//   streaming_bench --benchmark_filter='Engine'

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "bench/common/SpeechLikeAudio.h"
#include "bench/streaming/FullSizeStreamingModels.h"
#include "speech/streaming/StreamingEouAsrManager.h"
#include "speech/streaming/StreamingNemotronAsrManager.h"

namespace {

namespace fs = std::filesystem;
using kelmora::AudioConverter;
using kelmora::AudioPcmBuffer;

// One model folder per engine and chunk size, written on first use and removed at exit.
const fs::path& folderFor(const std::string& engine, int chunkMs) {
  static std::map<std::string, fs::path> folders;
  static struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      if (!root.empty()) fs::remove_all(root, ec);
    }
  } cleanup;
  if (cleanup.root.empty()) {
    char tmpl[] = "/tmp/streaming-engines-bench-XXXXXX";
    cleanup.root = mkdtemp(tmpl);
  }
  const auto key = engine + std::to_string(chunkMs);
  if (!folders.count(key)) {
    const auto folder = cleanup.root / key;
    if (engine == "eou") kelmora::bench::writeFullSizeEouFolder(folder, chunkMs);
    else kelmora::bench::writeFullSizeNemotronFolder(folder, chunkMs);
    folders[key] = folder;
  }
  return folders[key];
}

AudioPcmBuffer bufferOf(const float* samples, std::size_t n) {
  AudioPcmBuffer buffer(AudioConverter::defaultTargetFormat(), static_cast<std::uint32_t>(n));
  std::copy(samples, samples + n, buffer.floatChannelData(0));
  buffer.setFrameLength(static_cast<std::uint32_t>(n));
  return buffer;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

// Feeds 60 s in hops of `hopSamples` and times every processBufferedAudio call. Once the first
// chunk has filled (after ⌈chunk ÷ hop⌉ hops) each call runs exactly one chunk.
template <class Engine>
void runSixtySeconds(benchmark::State& state, Engine& engine, std::size_t hopSamples, std::size_t chunkSamples,
                     double chunkMs, bool endOfUtterance) {
  const double hopMs = double(hopSamples) / 16.0;
  const std::size_t filling = (chunkSamples + hopSamples - 1) / hopSamples - 1;
  const auto audio = kelmora::bench::speechLikeAudio(60.0, 0.5);
  std::vector<double> chunkSeconds;
  double total = 0;
  for (auto _ : state) {
    engine.reset();
    std::size_t calls = 0;
    for (std::size_t at = 0; at < audio.size(); at += hopSamples, ++calls) {
      const auto n = std::min(hopSamples, audio.size() - at);
      engine.appendAudio(bufferOf(audio.data() + at, n));
      const auto t0 = std::chrono::steady_clock::now();
      engine.processBufferedAudio();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      total += s;
      if (calls >= filling && n == hopSamples) chunkSeconds.push_back(s);
    }
    benchmark::DoNotOptimize(engine.finish());
  }
  const double p50 = percentile(chunkSeconds, 0.5) * 1e3, p99 = percentile(chunkSeconds, 0.99) * 1e3;
  state.counters["rtf"] = total / (60.0 * double(state.iterations()));
  state.counters["proc_p50_ms"] = p50;
  state.counters["proc_p99_ms"] = p99;
  state.counters["first_partial_p50_ms"] = chunkMs + p50;
  state.counters["first_partial_p99_ms"] = chunkMs + p99;
  if (endOfUtterance) state.counters["eou_latency_p99_ms"] = 1280 + chunkMs + p99;
  state.counters["p99_per_half_chunk"] = p99 / (hopMs / 2);
}

void BM_EouEngine(benchmark::State& state) {
  const int ms = static_cast<int>(state.range(0));
  const auto size = ms == 160 ? kelmora::StreamingChunkSize::ms160
                  : ms == 320 ? kelmora::StreamingChunkSize::ms320
                              : kelmora::StreamingChunkSize::ms1280;
  const auto& info = kelmora::chunkSizeInfo(size);
  coreml::MLModelConfiguration cpu;
  cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
  kelmora::StreamingEouAsrManager engine(cpu, size);
  engine.loadModelsFrom(folderFor("eou", ms));
  runSixtySeconds(state, engine, static_cast<std::size_t>(info.shiftSamples), static_cast<std::size_t>(info.chunkSamples),
                  double(info.durationMs), true);
}
BENCHMARK(BM_EouEngine)->ArgName("chunk_ms")->Arg(160)->Arg(320)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_NemotronEngine(benchmark::State& state) {
  const int ms = static_cast<int>(state.range(0));
  coreml::MLModelConfiguration cpu;
  cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
  kelmora::StreamingNemotronAsrManager engine(cpu);
  engine.loadModelsFrom(folderFor("nemotron", ms));
  const auto hop = static_cast<std::size_t>(engine.config().chunkSamples());
  runSixtySeconds(state, engine, hop, hop, double(ms), false);
}
BENCHMARK(BM_NemotronEngine)->ArgName("chunk_ms")->Arg(560)->Arg(1120)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The end-of-utterance streaming encoder alone at 160 ms, its caches fed back: the share of the
// engine's time that the encoder's products take, per 80 ms hop.
void BM_EouEncoderChunk(benchmark::State& state) {
  coreml::MLModelConfiguration cpu;
  cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
  auto encoder = coreml::MLModel::load(folderFor("eou", 160) / "streaming_encoder.mlmodelc", cpu);
  auto array = [](std::vector<std::int64_t> shape, coreml::MLMultiArrayDataType type) {
    return std::make_shared<coreml::MLMultiArray>(std::move(shape), type);
  };
  using coreml::MLMultiArrayDataType;
  auto mel = array({1, 128, 17}, MLMultiArrayDataType::float32);
  auto length = array({1}, MLMultiArrayDataType::int32);
  length->setValue(17, 0);
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> caches{
      {"pre_cache", array({1, 128, 16}, MLMultiArrayDataType::float32)},
      {"cache_last_channel", array({17, 1, 70, 512}, MLMultiArrayDataType::float32)},
      {"cache_last_time", array({17, 1, 512, 8}, MLMultiArrayDataType::float32)},
      {"cache_last_channel_len", array({1}, MLMultiArrayDataType::int32)}};
  for (auto& [name, cache] : caches)
    for (std::int64_t k = 0; k < cache->count(); ++k) cache->setValue(0, k);
  std::uint32_t seed = 7;
  std::vector<double> seconds;
  for (auto _ : state) {
    for (std::int64_t k = 0; k < mel->count(); ++k) {
      seed = seed * 1664525u + 1013904223u;
      mel->setValue(double(seed >> 8) / double(1u << 24) * 8.0 - 4.0, k);
    }
    std::map<std::string, coreml::MLFeatureValue> features{{"audio_signal", coreml::MLFeatureValue(mel)},
                                                           {"audio_length", coreml::MLFeatureValue(length)}};
    for (auto& [name, cache] : caches) features.emplace(name, coreml::MLFeatureValue(cache));
    const auto t0 = std::chrono::steady_clock::now();
    auto out = encoder->prediction(coreml::MLDictionaryFeatureProvider(std::move(features)));
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    for (auto& [name, cache] : caches) cache = out->featureValue("new_" + name)->multiArrayValue();
  }
  state.counters["proc_p50_ms"] = percentile(seconds, 0.5) * 1e3;
  state.counters["proc_p99_ms"] = percentile(seconds, 0.99) * 1e3;
}
BENCHMARK(BM_EouEncoderChunk)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
