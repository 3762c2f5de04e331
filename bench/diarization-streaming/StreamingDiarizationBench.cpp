// Streaming diarizer benchmarks.
//
// BM_SortformerFullSize: the Sortformer diarizer on a random-weight model of the published
// size (8x depthwise-striding subsampling to 512, 17 conformer layers of 512, 8 heads,
// feed-forward 2048, kernel 9; 18 transformer layers of 192; see FullSizeSortformer.h) for
// the fast and the high-context presets. One iteration streams the audio of one chunk core
// (0.48 s, 27.2 s) through process(samples:sourceSampleRate:) and runs one chunk: the
// counters are that compute over the audio it adds, and the model's GFLOP/s over the sgemm
// peak measured in the same run, for the whole step and for the model prediction alone.
//
// BM_LSEENDFullSizeStep: one streaming step of a random LS-EEND step model of the published
// size (4 encoder layers of 256, 4 heads, 2 decoder layers; see FullSizeLSEEND.h) through the
// engine (feature splice, prediction, state copy), over the model's frame period (0.1 s).
// BM_LSEENDStep: the same step on the tiny tone model, the engine's own cost.
//
//   diarization_streaming_bench --benchmark_filter=FullSize

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "bench/common/SgemmPeak.h"
#include "bench/common/SpeechLikeAudio.h"
#include "bench/common/ScratchFolder.h"
#include "bench/diarization-streaming/FullSizeLSEEND.h"
#include "bench/diarization-streaming/FullSizeSortformer.h"
#include "platform/coreml/CoreML.h"
#include "speech/diarization-streaming/LSEENDInference.h"
#include "speech/diarization-streaming/SortformerDiarizer.h"
#include "tools/streaming-diarizer-models/SyntheticStreamingDiarizerModels.h"

namespace {

namespace fs = std::filesystem;
using kelmora::bench::FullSizeLSEEND;
using kelmora::bench::FullSizeSortformer;

// A private folder for the generated models, removed at exit.
const fs::path& modelFolder() {
  static const ::bench::ScratchFolder dir("streaming-diarization-bench");
  return dir.path();
}

kelmora::SortformerConfig preset(bool highContext) {
  return highContext ? kelmora::SortformerConfig::highContextV2_1() : kelmora::SortformerConfig::fastV2_1();
}

// The full-size model of a preset's shapes and its work per prediction.
struct SortformerBundle {
  fs::path path;
  double flops = 0;
};

const SortformerBundle& sortformerBundle(bool highContext) {
  static std::map<bool, SortformerBundle> bundles;
  if (auto it = bundles.find(highContext); it != bundles.end()) return it->second;
  SortformerBundle made;
  made.path = modelFolder() / (highContext ? "SortformerHighContext.mlmodelc" : "SortformerFast.mlmodelc");
  made.flops = FullSizeSortformer::write(made.path, preset(highContext));
  return bundles.emplace(highContext, made).first->second;
}

void BM_SortformerFullSize(benchmark::State& state) {
  const bool highContext = state.range(0) == 1;
  const auto config = preset(highContext);
  const auto& bundle = sortformerBundle(highContext);
  kelmora::SortformerDiarizer diarizer(config);
  diarizer.initialize(bundle.path);
  const std::int64_t core = config.coreFrames() * config.melStride;  // samples one chunk adds
  const auto audio = kelmora::bench::speechLikeAudio(double(core) / 16000.0 * 8 + 10, 3.0);
  // Fill the first chunk's right context, so that each later core of audio runs one chunk.
  std::size_t at = std::size_t(config.chunkMelFrames() * config.melStride);
  diarizer.process(std::span<const float>(audio.data(), at), 16000.0);
  const double peakBefore = ::bench::sgemmPeak();
  double seconds = 0;
  std::int64_t chunks = 0;
  for (auto _ : state) {
    if (at + std::size_t(core) > audio.size()) {
      state.SkipWithError("the benchmark audio is too short for the iterations");
      break;
    }
    const std::int64_t before = diarizer.numFramesProcessed();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(diarizer.process(std::span<const float>(audio.data() + at, std::size_t(core)), 16000.0));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    chunks += (diarizer.numFramesProcessed() - before) / config.chunkLen;
    at += std::size_t(core);
  }
  // The model alone on the diarizer's inputs, as many calls as the loop ran chunks.
  const auto model = coreml::MLModel::load(bundle.path);
  auto input = [](const char* name, const std::vector<std::int64_t>& shape) {
    auto a = std::make_shared<coreml::MLMultiArray>(shape, coreml::MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < a->count(); ++k) static_cast<float*>(a->dataPointer())[k] = float(k % 17) / 17.0f - 0.5f;
    return std::pair<std::string, coreml::MLFeatureValue>(name, coreml::MLFeatureValue(a));
  };
  auto length = [](const char* name, std::int64_t value) {
    auto a = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1}, coreml::MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(a->dataPointer())[0] = std::int32_t(value);
    return std::pair<std::string, coreml::MLFeatureValue>(name, coreml::MLFeatureValue(a));
  };
  const coreml::MLDictionaryFeatureProvider in(
      {input("chunk", {1, config.chunkMelFrames(), config.melFeatures}), length("chunk_lengths", config.chunkMelFrames()),
       input("spkcache", {1, config.spkcacheLen, config.preEncoderDims}), length("spkcache_lengths", config.spkcacheLen),
       input("fifo", {1, config.fifoLen, config.preEncoderDims}), length("fifo_lengths", config.fifoLen)});
  model->prediction(in);
  double modelSeconds = 0;
  const std::int64_t calls = std::max<std::int64_t>(1, std::min<std::int64_t>(chunks, 8));
  for (std::int64_t k = 0; k < calls; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(model->prediction(in));
    modelSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double peak = (peakBefore + ::bench::sgemmPeak()) / 2;
  const double perChunk = seconds / double(std::max<std::int64_t>(1, chunks));
  const double perCall = modelSeconds / double(calls);
  state.counters["chunks"] = double(chunks);
  state.counters["compute_per_audio"] = perChunk / (double(core) / 16000.0);
  state.counters["GFLOPs"] = bundle.flops / perChunk / 1e9;
  state.counters["fraction_of_sgemm_peak"] = bundle.flops / perChunk / 1e9 / peak;
  state.counters["model_GFLOPs"] = bundle.flops / perCall / 1e9;
  state.counters["model_fraction_of_sgemm_peak"] = bundle.flops / perCall / 1e9 / peak;
  state.counters["sgemm_peak_GFLOPs"] = peak;
}
BENCHMARK(BM_SortformerFullSize)->ArgName("high_context")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One step of `engine` per iteration, after a second of audio; seconds per step over the
// model's frame period.
void lseendSteps(benchmark::State& state, const std::shared_ptr<kelmora::LSEENDInferenceHelper>& engine) {
  auto session = engine->createSession(8000);
  const std::vector<float> frame(800, 0.01f);  // one model frame of audio
  session->pushAudio(std::vector<float>(8000, 0.01f));
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto u = session->pushAudio(frame);
    benchmark::DoNotOptimize(u);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["step_per_frame_period"] = seconds / double(state.iterations()) / 0.1;
}

void BM_LSEENDFullSizeStep(benchmark::State& state) {
  static const auto engine = [] {
    const fs::path bundle = modelFolder() / "ls_eend_full.mlmodelc", metadata = modelFolder() / "ls_eend_full.json";
    FullSizeLSEEND::write(bundle, metadata);
    return kelmora::LSEENDInferenceHelper::make(
        kelmora::LSEENDModelDescriptor(kelmora::ModelNames::LSEEND::Variant::ami, bundle, metadata), coreml::MLComputeUnits::all);
  }();
  lseendSteps(state, engine);
}
BENCHMARK(BM_LSEENDFullSizeStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LSEENDStep(benchmark::State& state) {
  static const auto engine = [] {
    const fs::path dir = modelFolder() / "tone";
    kelmora::tools::SyntheticStreamingDiarizerModels::write(dir);
    using kelmora::ModelNames::LSEEND::Variant;
    return kelmora::LSEENDInferenceHelper::make(
        kelmora::LSEENDModelDescriptor(Variant::ami, dir / "ls-eend/AMI/ls_eend_ami_step.mlmodelc", dir / "ls-eend/AMI/ls_eend_ami_step.json"),
        coreml::MLComputeUnits::all);
  }();
  lseendSteps(state, engine);
}
BENCHMARK(BM_LSEENDStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
