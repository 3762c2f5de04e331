// Streaming diarizer benchmarks.
//
// BM_SortformerEncoder: a random-weight encoder of the Sortformer model's published width (17
// conformer blocks of 512, 8 heads, feed-forward 2048, depthwise kernel 9, fp16 weights) over
// one chunk's frames after subsampling: 14 for the fast presets, 381 for the high-context ones.
// Reports per-chunk compute ÷ the audio one chunk adds (0.48 s, 27.2 s), and GFLOP/s ÷ the
// sgemm peak measured in the same run.
//
// BM_LSEENDStep: one streaming step of the tone LS-EEND step model through the engine
// (feature splice, prediction, state copy), ÷ the model's frame period (0.1 s).
//
//   diarization_streaming_bench --benchmark_min_time=0.2

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "bench/coreml/Rates.h"
#include "platform/coreml/CoreML.h"
#include "speech/diarization-streaming/LSEENDInference.h"
#include "tools/coreml/ConformerStack.h"
#include "tools/streaming-diarizer-models/SyntheticStreamingDiarizerModels.h"

namespace {

namespace fs = std::filesystem;

struct Encoder {
  std::shared_ptr<coreml::MLModel> model;
  double flops = 0;
  int frames = 0;
};

Encoder& encoder(int frames) {
  static std::map<int, Encoder> encoders;
  if (auto it = encoders.find(frames); it != encoders.end()) return it->second;
  char tmpl[] = "/tmp/sortformer-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  coreml::tools::ConformerStackConfig config;
  config.blocks = 17;
  config.width = 512;
  config.feedForward = 2048;
  config.heads = 8;
  config.convKernel = 9;
  config.frames = frames;
  Encoder e;
  e.flops = coreml::tools::writeConformerStack(dir / "Encoder.mlmodelc", config);
  e.model = coreml::MLModel::load(dir / "Encoder.mlmodelc");
  e.frames = frames;
  fs::remove_all(dir);  // the weights stay mapped
  return encoders.emplace(frames, std::move(e)).first->second;
}

void BM_SortformerEncoder(benchmark::State& state) {
  const bool highContext = state.range(0) == 1;
  const int frames = highContext ? 381 : 14;
  const double audioPerChunk = highContext ? 340 * 0.08 : 6 * 0.08;
  Encoder& e = encoder(frames);
  const double peakBefore = coreml::bench::sgemmPeak();
  auto x = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, frames, 512}, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t k = 0; k < x->count(); ++k)
    static_cast<float*>(x->dataPointer())[k] = static_cast<float>((k * 7919) % 2001) / 1000.0f - 1.0f;
  coreml::MLDictionaryFeatureProvider in({{"x", coreml::MLFeatureValue(x)}});
  e.model->prediction(in);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = e.model->prediction(in);
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double peak = (peakBefore + coreml::bench::sgemmPeak()) / 2;
  const double perChunk = seconds / double(state.iterations());
  state.counters["compute_per_audio"] = perChunk / audioPerChunk;
  state.counters["GFLOPs"] = e.flops / perChunk / 1e9;
  state.counters["fraction_of_sgemm_peak"] = e.flops / perChunk / 1e9 / peak;
}

void BM_LSEENDStep(benchmark::State& state) {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/lseend-bench-XXXXXX";
    const fs::path d = mkdtemp(tmpl);
    kelmora::tools::SyntheticStreamingDiarizerModels::write(d);
    return d;
  }();
  using kelmora::ModelNames::LSEEND::Variant;
  const auto engine = kelmora::LSEENDInferenceHelper::make(
      kelmora::LSEENDModelDescriptor(Variant::ami, dir / "ls-eend/AMI/ls_eend_ami_step.mlmodelc", dir / "ls-eend/AMI/ls_eend_ami_step.json"),
      coreml::MLComputeUnits::all);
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

}  // namespace

BENCHMARK(BM_SortformerEncoder)->ArgName("high_context")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LSEENDStep)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
