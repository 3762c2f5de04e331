// Kokoro synthesis at full size: the two variants with the published Kokoro-82M dimensions and
// random fp16 weights (KokoroFullSize.h, generated here, never committed).
//
// BM_KokoroChunk/variant:N runs one prediction of a variant and reports the real-time factor
// (prediction time / audio time), the achieved GFLOP/s, the convolutions' share of the work
// and that rate as a fraction of the sgemm peak measured in the same run (a lower bound of the
// convolutions' own fraction: the time includes every other op). BM_KokoroParagraph speaks a
// 120-word paragraph through the manager (chunking, concurrent predictions, assembly) and
// reports its real-time factor and a lower bound of the predictions' share of that time (one
// minus the time the same paragraph takes on the nearly free synthetic models of tts-models).
// The sgemm peak runs on every core; under load it is itself depressed, so the fraction is a
// guide only. Threads: ORVEK_THREADS.
//
// The generator (vocoder) of the 5 s variant on its own: BM_KokoroGenerator reports its time
// and the convolutions' GFLOP/s as a fraction of the sgemm peak measured in the same run (the
// generator is nearly all convolution; the fraction is of its convolution work alone, over the
// whole time), BM_KokoroConvolution/shape:N each of its convolution shapes alone, and
// BM_KokoroGeneratorVsPeer the same graph and weights on ONNX Runtime's CPU provider
// (bench/common/OrtPeer.h, model written by bench/common/kokoro_generator_onnx.js; set
// ORVEK_ORT_PEER), alternated run by run at the pool's thread count.
//
//   ORVEK_THREADS=8 kokoro_bench --benchmark_filter=Kokoro
//   ORVEK_ORT_PEER=/path/to/peer ORVEK_THREADS=4 kokoro_bench --benchmark_filter=GeneratorVsPeer

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "bench/common/OrtPeer.h"
#include "bench/common/ScratchFolder.h"
#include "bench/common/SgemmPeak.h"
#include "bench/kokoro/KokoroFullSize.h"
#include "platform/cpu/CpuFeatures.h"
#include "speech/kokoro/KokoroTtsManager.h"
#include "tools/tts-models/KokoroRepositoryWriter.h"

namespace {

namespace fs = std::filesystem;
using kelmora::KokoroTtsManager;
using kelmora::TtsModels;
using Variant = kelmora::ModelNames::TTS::Variant;

struct Setup {
  ::bench::ScratchFolder scratch{"kokoro-bench"};
  std::map<Variant, std::shared_ptr<coreml::MLModel>> models, tiny;
  std::map<Variant, kelmora::bench::KokoroFlops> flops;
  double peak = 0;
};

Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    const fs::path kokoro = made->scratch.path() / "cache" / "kelmora" / "Models" / "kokoro";
    ttsmodels::writeKokoroRepository(kokoro);  // vocabulary, lexicon, voices, G2P files
    setenv("XDG_CACHE_HOME", (made->scratch.path() / "cache").c_str(), 1);
    for (auto [variant, tokens, frames] : {std::tuple{Variant::fiveSecond, 124, 200}, std::tuple{Variant::fifteenSecond, 249, 600}}) {
      const fs::path bundle = kokoro / kelmora::ModelNames::TTS::fileName(variant);
      const fs::path tiny = made->scratch.path() / "tiny" / kelmora::ModelNames::TTS::fileName(variant);
      fs::create_directories(tiny.parent_path());
      fs::rename(bundle, tiny);  // the synthetic model of the same interface, nearly free to run
      made->tiny[variant] = coreml::MLModel::load(tiny);
      fs::remove_all(bundle);
      made->flops[variant] = kelmora::bench::writeFullSizeKokoro(bundle, tokens, frames, variant == Variant::fifteenSecond,
                                                                 variant == Variant::fiveSecond ? 5 : 15);
      made->models[variant] = coreml::MLModel::load(bundle);
    }
    made->peak = ::bench::sgemmPeak();
    return made;
  }();
  return *s;
}

std::shared_ptr<coreml::MLFeatureProvider> inputs(Variant variant) {
  const std::int64_t t = variant == Variant::fiveSecond ? 124 : 249;
  auto ids = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, t}, coreml::MLMultiArrayDataType::int32);
  auto mask = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, t}, coreml::MLMultiArrayDataType::int32);
  for (std::int64_t i = 0; i < t; ++i) ids->setValue(static_cast<double>(1 + i % 170), i), mask->setValue(1, i);
  auto ref = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 256}, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < 256; ++i) ref->setValue(0.05, i);
  auto phases = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 9}, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < 9; ++i) phases->setValue(0, i);
  std::map<std::string, coreml::MLFeatureValue> map = {{"input_ids", coreml::MLFeatureValue(ids)},
                                                       {"attention_mask", coreml::MLFeatureValue(mask)},
                                                       {"ref_s", coreml::MLFeatureValue(ref)},
                                                       {"random_phases", coreml::MLFeatureValue(phases)}};
  if (variant == Variant::fifteenSecond) {
    auto noise = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 360000, 9}, coreml::MLMultiArrayDataType::float16);
    std::uint32_t state = 1;
    for (std::int64_t i = 0; i < noise->count(); ++i) {
      state = state * 1664525u + 1013904223u;
      noise->setValue(static_cast<double>(state >> 8) / 8388608.0 - 1.0, i);
    }
    map["source_noise"] = coreml::MLFeatureValue(noise);
  }
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(map));
}

void BM_KokoroChunk(benchmark::State& state) {
  const auto variant = state.range(0) == 5 ? Variant::fiveSecond : Variant::fifteenSecond;
  Setup& s = setup();
  const auto& model = *s.models.at(variant);
  const auto in = inputs(variant);
  (void)model.prediction(*in);  // warm-up
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = model.prediction(*in);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(out);
  }
  const double each = seconds / static_cast<double>(state.iterations());
  const auto& f = s.flops.at(variant);
  state.counters["rtf"] = each / static_cast<double>(state.range(0));
  state.counters["GFLOPs"] = f.total / each / 1e9;
  state.counters["convShare"] = f.convolution / f.total;
  state.counters["sgemmPeak"] = s.peak;
  state.counters["ofPeak"] = f.total / each / 1e9 / s.peak;
}
BENCHMARK(BM_KokoroChunk)->ArgName("variant")->Arg(5)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_KokoroParagraph(benchmark::State& state) {
  Setup& s = setup();
  KokoroTtsManager tts, cheap;
  tts.initialize(TtsModels(s.models));
  cheap.initialize(TtsModels(s.tiny));
  // 120 words of the synthetic lexicon, in sentences of 12.
  const auto& words = ttsmodels::lexiconWords();
  std::string text;
  for (int i = 0; i < 120; ++i) {
    std::string word = words[(static_cast<std::size_t>(i) * 37 + 11) % words.size()];
    if (i % 12 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    text += (i ? " " : "") + word + (i % 12 == 11 ? "." : "");
  }
  (void)tts.synthesize({.text = text});  // warm-up
  (void)cheap.synthesize({.text = text});
  double seconds = 0, cheapSeconds = 0, audio = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const auto wav = tts.synthesize({.text = text});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    audio += static_cast<double>(wav.size() - 44) / 2 / 24000;
    state.PauseTiming();
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cheap.synthesize({.text = text}));
    cheapSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  state.counters["rtf"] = seconds / audio;
  // Everything but the predictions costs at most what the same paragraph costs on the nearly
  // free synthetic models, so this is a lower bound of the predictions' share of the time.
  state.counters["predictionShare"] = 1.0 - cheapSeconds / seconds;
  state.counters["audioSeconds"] = audio / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KokoroParagraph)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The generator of the 5 s variant: 200 decoder frames, 2 x 200 at its input.
constexpr std::int64_t kGeneratorFrames = 200;
constexpr std::uint32_t kGeneratorSeed = 20;

// "x" fp32 [1, c, length] filled as the peer fills its inputs: ((k * 7919) % 2001) / 1000 - 1.
std::shared_ptr<coreml::MLDictionaryFeatureProvider> patternInput(std::int64_t c, std::int64_t length) {
  auto x = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, c, length}, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t k = 0; k < x->count(); ++k)
    static_cast<float*>(x->dataPointer())[k] = static_cast<float>((k * 7919) % 2001) / 1000.0f - 1.0f;
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(
      std::map<std::string, coreml::MLFeatureValue>{{"x", coreml::MLFeatureValue(x)}});
}

struct Generator {
  ::bench::ScratchFolder scratch{"kokoro-generator-bench"};
  std::shared_ptr<coreml::MLModel> model;
  kelmora::bench::KokoroFlops flops;
  std::shared_ptr<coreml::MLDictionaryFeatureProvider> in;
};

Generator& generator() {
  static Generator* g = [] {
    auto* made = new Generator;
    const fs::path bundle = made->scratch.path() / "generator.mlpackage";
    made->flops = kelmora::bench::writeKokoroGenerator(bundle, kGeneratorFrames, kGeneratorSeed);
    made->model = coreml::MLModel::load(bundle);
    made->in = patternInput(512, 2 * kGeneratorFrames);
    return made;
  }();
  return *g;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double milliseconds(const coreml::MLModel& model, const coreml::MLFeatureProvider& in) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = model.prediction(in);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_KokoroGenerator(benchmark::State& state) {
  Generator& g = generator();
  (void)g.model->prediction(*g.in);  // warm-up
  const double peakBefore = ::bench::sgemmPeak();
  std::vector<double> runs;
  for (auto _ : state) runs.push_back(milliseconds(*g.model, *g.in));
  const double peak = (peakBefore + ::bench::sgemmPeak()) / 2, ms = median(runs);
  state.counters["ms"] = ms;
  state.counters["rtf"] = ms / 1e3 / 5.0;
  state.counters["convShare"] = g.flops.convolution / g.flops.total;
  state.counters["convGFLOPs"] = g.flops.convolution / (ms / 1e3) / 1e9;
  state.counters["sgemmPeak"] = peak;
  state.counters["convOfPeak"] = g.flops.convolution / (ms / 1e3) / 1e9 / peak;
  state.SetLabel(std::string("kernels=") + cpu::kernelSetName());
}
BENCHMARK(BM_KokoroGenerator)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_KokoroConvolution(benchmark::State& state) {
  const auto shape = kelmora::bench::kokoroGeneratorConvolutions(kGeneratorFrames).at(static_cast<std::size_t>(state.range(0)));
  ::bench::ScratchFolder scratch{"kokoro-conv-bench"};
  const fs::path bundle = scratch.path() / "conv.mlpackage";
  const auto flops = kelmora::bench::writeKokoroConvolution(bundle, shape, 7);
  const auto model = coreml::MLModel::load(bundle);
  const auto in = patternInput(shape.cin, shape.length);
  (void)model->prediction(*in);
  const double peakBefore = ::bench::sgemmPeak();
  std::vector<double> runs;
  for (auto _ : state) runs.push_back(milliseconds(*model, *in));
  const double peak = (peakBefore + ::bench::sgemmPeak()) / 2, ms = median(runs);
  state.counters["ms"] = ms;
  state.counters["GFLOPs"] = flops.convolution / (ms / 1e3) / 1e9;
  state.counters["sgemmPeak"] = peak;
  state.counters["ofPeak"] = flops.convolution / (ms / 1e3) / 1e9 / peak;
  state.SetLabel(std::string(shape.name) + " kernels=" + cpu::kernelSetName());
}
BENCHMARK(BM_KokoroConvolution)->ArgName("shape")->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

// The pool's thread count, as the peer is given it.
int poolThreads() {
  if (const char* env = std::getenv("ORVEK_THREADS")) return std::max(1, std::atoi(env));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void BM_KokoroGeneratorVsPeer(benchmark::State& state) {
  const int threads = poolThreads();
  const std::string name = "kokoro_generator_" + std::to_string(kGeneratorFrames) + "_s" + std::to_string(kGeneratorSeed) + ".onnx";
  std::unique_ptr<::bench::OrtPeer> peer;
  try {
    peer = ::bench::OrtPeer::start(name, {"--frames", std::to_string(kGeneratorFrames), "--seed", std::to_string(kGeneratorSeed)},
                                   threads, std::filesystem::path(ORVEK_BENCH_COMMON_DIR) / "kokoro_generator_onnx.js");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  Generator& g = generator();
  // The two runtimes compute the same waveform: the largest difference relative to its rms.
  const auto audio = g.model->prediction(*g.in)->featureValue("audio")->multiArrayValue();
  const std::vector<float> theirsAudio = peer->output(g.scratch.path());
  if (theirsAudio.size() != static_cast<std::size_t>(audio->count())) {
    state.SkipWithError("the peer's waveform has another length");
    return;
  }
  double squares = 0, largest = 0;
  for (std::size_t i = 0; i < theirsAudio.size(); ++i) {
    const double mine = audio->valueAt(static_cast<std::int64_t>(i));
    squares += mine * mine;
    largest = std::max(largest, std::abs(mine - theirsAudio[i]));
  }
  const double rms = std::sqrt(squares / static_cast<double>(theirsAudio.size()));
  const double peakBefore = ::bench::sgemmPeak();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    ours.push_back(milliseconds(*g.model, *g.in));
    theirs.push_back(peer->run());
  }
  const double peak = (peakBefore + ::bench::sgemmPeak()) / 2, mine = median(ours), peers = median(theirs);
  state.counters["threads"] = threads;
  state.counters["standin_ms"] = mine;
  state.counters["peer_ms"] = peers;
  state.counters["standin_over_peer"] = mine / peers;
  state.counters["convOfPeak"] = g.flops.convolution / (mine / 1e3) / 1e9 / peak;
  state.counters["peer_convOfPeak"] = g.flops.convolution / (peers / 1e3) / 1e9 / peak;
  state.counters["peer_gflops"] = peer->gflops();
  state.counters["maxDiffOverRms"] = largest / rms;
  state.SetLabel(std::string("kernels=") + cpu::kernelSetName());
}
BENCHMARK(BM_KokoroGeneratorVsPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
