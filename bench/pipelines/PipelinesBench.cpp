// The pipelines at their published dimensions with random fp16 weights (written to a private
// temporary folder on first use, removed at exit):
//   BM_Qwen3Transcribe  20 s of audio through the recognizer (mel, 20 encoder windows, prefill of
//                       the 275-position prompt, then a fixed 48 decoded tokens, since random
//                       weights never choose the end token); reports the real-time factor.
//   BM_Qwen3DecodeStep  one decode step at about 300 cached positions; reports tokens/s and that
//                       rate as a share of the memory-bandwidth bound (stored decoder weight and
//                       cache bytes per token over the bandwidth measured in the same process).
//   BM_Qwen3DecodeStateForms  decode steps in alternating blocks with the key-value cache
//                       updated where it lies (the default) and copied out of and back into its
//                       fp16 arrays; reports both step times and their ratio.
//   BM_CohereTranscribe 35 s of audio through the Cohere pipeline (encoder once, then up to 96
//                       tokens after the 10-token prompt); reports the real-time factor.
//
//   pipelines_bench --benchmark_filter=Qwen3

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/common/SpeechLikeAudio.h"
#include "bench/common/StreamRead.h"
#include "bench/pipelines/FullSizeCohere.h"
#include "bench/pipelines/FullSizeQwen3Asr.h"
#include "platform/coreml/detail/Program.h"
#include "speech/pipelines/CoherePipeline.h"
#include "speech/pipelines/Qwen3AsrManager.h"

namespace {

namespace fs = std::filesystem;
using kelmora::Qwen3AsrManager;
using kelmora::Qwen3AsrModels;

struct Fixture {
  kelmora::bench::Qwen3AsrSizes sizes;
  std::shared_ptr<Qwen3AsrModels> models;
};

// The private folder of this run's model files.
const fs::path& benchDir() {
  static struct Dir {
    fs::path path;
    Dir() {
      char tmpl[] = "/tmp/pipelines-bench-XXXXXX";
      path = mkdtemp(tmpl);
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

Fixture& fixture() {
  static Fixture made;
  static bool ready = [] {
    const auto folder = benchDir() / "qwen3-asr-0.6b" / "f32";
    const auto t0 = std::chrono::steady_clock::now();
    made.sizes = kelmora::bench::writeFullSizeQwen3Asr(folder);
    const auto t1 = std::chrono::steady_clock::now();
    made.models = std::make_shared<Qwen3AsrModels>(Qwen3AsrModels::load(folder, coreml::MLComputeUnits::cpuOnly));
    const auto t2 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "Qwen3-ASR set written in %.1f s, loaded in %.1f s; decoder weights %.2f GB\n",
                 std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                 double(made.sizes.decoderWeightBytes) / 1e9);
    return true;
  }();
  (void)ready;
  return made;
}

void BM_Qwen3Transcribe(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  auto& f = fixture();
  Qwen3AsrManager asr;
  asr.setModels(*f.models);
  const auto audio = kelmora::bench::speechLikeAudio(seconds);
  double processing = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto text = asr.transcribe(audio, std::optional<std::string>("en"), 48);
    processing += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(text);
  }
  state.counters["rtf"] = processing / double(state.iterations()) / seconds;
}
BENCHMARK(BM_Qwen3Transcribe)->ArgName("audio_s")->Arg(20)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One prediction of the decoder for n new positions after `position` cached ones.
std::unique_ptr<coreml::MLFeatureProvider> decoderStep(const coreml::MLModel& decoder, coreml::MLState& s, std::int64_t n,
                                                       std::int64_t position) {
  static const kelmora::Qwen3RoPE rope;
  auto array = [](std::vector<std::int64_t> shape) {
    return std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::float32);
  };
  auto hidden = array({1, n, 1024}), cos = array({1, n, 128}), sin = array({1, n, 128}), mask = array({1, 1, n, position + n});
  auto [c, si] = rope.computeRange(position, n);
  cos->copyFrom(c.data());
  sin->copyFrom(si.data());
  float* h = static_cast<float*>(hidden->dataPointer());
  for (std::int64_t i = 0; i < n * 1024; ++i) h[i] = 0.01f * float(i % 13);
  return decoder.prediction(coreml::MLDictionaryFeatureProvider({{"hidden_states", coreml::MLFeatureValue(hidden)},
                                                                 {"position_cos", coreml::MLFeatureValue(cos)},
                                                                 {"position_sin", coreml::MLFeatureValue(sin)},
                                                                 {"attention_mask", coreml::MLFeatureValue(mask)}}),
                            s);
}

void BM_Qwen3DecodeStep(benchmark::State& state) {
  auto& f = fixture();
  const auto& decoder = *f.models->decoderStateful;
  constexpr std::int64_t prompt = 300;
  auto step = [&](coreml::MLState& s, std::int64_t n, std::int64_t position) { return decoderStep(decoder, s, n, position); };
  auto decoderState = decoder.makeState();
  step(*decoderState, prompt, 0);
  std::int64_t position = prompt;
  double stepSeconds = 0;
  for (auto _ : state) {
    if (position >= 500) {
      state.PauseTiming();
      decoderState = decoder.makeState();
      step(*decoderState, prompt, 0);
      position = prompt;
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto out = step(*decoderState, 1, position++);
    stepSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(out);
  }
  // Bandwidth in this process: a streaming read of 1 GiB, best of three.
  std::vector<float> buffer(std::size_t{1} << 28, 1.0f);
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bench::streamReadSum(buffer.data(), buffer.size()));
    best = std::max(best, double(buffer.size() * 4) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double bytesPerToken = double(f.sizes.decoderWeightBytes) + double(f.sizes.cacheBytesPerPosition) * 400.0;
  const double tokensPerSecond = double(state.iterations()) / stepSeconds;
  state.counters["tokens_per_s"] = tokensPerSecond;
  state.counters["bandwidth_GBps"] = best / 1e9;
  state.counters["bound_tokens_per_s"] = best / bytesPerToken;
  state.counters["share_of_bound"] = tokensPerSecond / (best / bytesPerToken);
  state.counters["bytes_per_token_GB"] = bytesPerToken / 1e9;
}
BENCHMARK(BM_Qwen3DecodeStep)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

void BM_Qwen3DecodeStateForms(benchmark::State& state) {
  auto& f = fixture();
  const auto& decoder = *f.models->decoderStateful;
  constexpr std::int64_t prompt = 300, block = 6;
  auto decoderState = decoder.makeState();
  decoderStep(decoder, *decoderState, prompt, 0);
  std::int64_t position = prompt;
  double seconds[2] = {0, 0};
  std::int64_t steps[2] = {0, 0};
  for (auto _ : state) {
    for (int form = 0; form < 2; ++form) {
      // The first step of a block moves the cache between the two homes: not timed.
      coreml::detail::setStatesInPlaceForTesting(form == 0);
      decoderStep(decoder, *decoderState, 1, position++);
      for (std::int64_t k = 1; k < block; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = decoderStep(decoder, *decoderState, 1, position++);
        seconds[form] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++steps[form];
        benchmark::DoNotOptimize(out);
      }
    }
  }
  coreml::detail::setStatesInPlaceForTesting(true);
  const double inPlace = seconds[0] / double(steps[0]), copying = seconds[1] / double(steps[1]);
  state.counters["in_place_ms"] = inPlace * 1e3;
  state.counters["copying_ms"] = copying * 1e3;
  state.counters["in_place_over_copying"] = inPlace / copying;
}
BENCHMARK(BM_Qwen3DecodeStateForms)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_CohereTranscribe(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const auto folder = benchDir() / "cohere";
  if (!fs::exists(folder)) kelmora::bench::writeFullSizeCohere(folder);
  const auto models = kelmora::CoherePipeline::loadModels(folder, folder, folder, kelmora::CoherePipeline::DecoderVariant::v2,
                                                          coreml::MLComputeUnits::cpuOnly);
  kelmora::CoherePipeline pipeline(std::make_shared<kelmora::CohereMelSpectrogram>(kelmora::CohereMelSpectrogram::Config{
      .sampleRate = 16000, .winLength = 400, .hopLength = 160, .nMels = 128, .fMin = 0, .fMax = 8000, .preemph = 0.97f,
      .magPower = 2, .logZeroGuard = 0x1p-24f, .cmvnEpsilon = 1e-5f}));
  const auto audio = kelmora::bench::speechLikeAudio(seconds);
  double total = 0, encoder = 0, decoder = 0, tokens = 0;
  for (auto _ : state) {
    const auto result = pipeline.transcribe(audio, models, kelmora::CohereAsrConfig::Language::english, 96, 1.0f, 0);
    total += result.totalSeconds;
    encoder += result.encoderSeconds;
    decoder += result.decoderSeconds;
    tokens += double(result.tokenIds.size());
  }
  const double runs = double(state.iterations());
  state.counters["rtf"] = total / runs / seconds;
  state.counters["encoder_s"] = encoder / runs;
  state.counters["decoder_s"] = decoder / runs;
  state.counters["tokens"] = tokens / runs;
}
BENCHMARK(BM_CohereTranscribe)->ArgName("audio_s")->Arg(35)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
