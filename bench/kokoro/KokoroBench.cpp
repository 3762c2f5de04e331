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
//   ORVEK_THREADS=8 kokoro_bench --benchmark_filter=Kokoro

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <map>

#include "bench/common/ScratchFolder.h"
#include "bench/common/SgemmPeak.h"
#include "bench/kokoro/KokoroFullSize.h"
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

}  // namespace

BENCHMARK_MAIN();
