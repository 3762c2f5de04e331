// The diarizer on its published model sizes (random weights) over an hour of two-speaker
// audio, 10 s chunk by chunk on one DiarizerManager. Reports the real-time factor (processing
// time / audio time) of each stage, and the embedding model's GFLOP/s as a fraction of
// single-precision GEMM's peak measured in the same run.
//
//   diarization_bench --benchmark_filter=Embedding

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "bench/common/SgemmPeak.h"
#include "bench/diarization/FullSizeDiarizerModels.h"
#include "speech/diarization/DiarizerManager.h"
#include "speech/infrastructure/ZeroCopyFeatureProvider.h"

namespace {

using kelmora::bench::FullSizeDiarizerModels;
constexpr double chunkSeconds = 10.0;
constexpr std::int64_t chunkSamples = 160000;
constexpr int hourChunks = 360;

// The segmentation front end's 3-to-1 pooling.
const char* const poolingOp = "max_pool";

const kelmora::DiarizerModels& models() {
  static const kelmora::DiarizerModels m = [] {
    char tmpl[] = "/tmp/diarization-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    FullSizeDiarizerModels::write(dir, poolingOp);
    auto loaded = kelmora::DiarizerModels::load(dir / "pyannote_segmentation.mlmodelc", dir / "wespeaker_v2.mlmodelc");
    std::filesystem::remove_all(dir);
    return loaded;
  }();
  return m;
}

// Chunk k of the hour: two voices (buzzes at 140 Hz and 230 Hz with their harmonics and some
// noise) taking turns every 4 s with a short overlap; the same samples for the same k.
std::vector<float> hourChunk(int k) {
  std::vector<float> x(chunkSamples);
  std::mt19937 rng(static_cast<unsigned>(k));
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (std::int64_t i = 0; i < chunkSamples; ++i) {
    const double t = double(k) * chunkSeconds + double(i) / 16000.0;
    const double turn = std::fmod(t, 8.0);
    double v = 0;
    for (int h = 1; h <= 5; ++h) {
      if (turn < 4.5) v += 0.3 / h * std::sin(2 * M_PI * 140.0 * h * t);
      if (turn >= 4.0) v += 0.3 / h * std::sin(2 * M_PI * 230.0 * h * t);
    }
    x[static_cast<std::size_t>(i)] = static_cast<float>(v) + noise(rng);
  }
  return x;
}

void BM_SegmentationModel(benchmark::State& state) {
  const auto& m = models();
  kelmora::SegmentationProcessor processor;
  const auto audio = hourChunk(0);
  if (processor.getSegments(audio, *m.segmentationModel, chunkSamples).segments[0].size() != 589) {
    state.SkipWithError("the segmentation model does not give 589 frames");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(processor.getSegments(audio, *m.segmentationModel, chunkSamples));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double perCall = seconds / double(state.iterations());
  state.counters["rtf"] = perCall / chunkSeconds;
  state.counters["gflops"] = FullSizeDiarizerModels::segmentationFlops() / perCall / 1e9;
}
BENCHMARK(BM_SegmentationModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EmbeddingModel(benchmark::State& state) {
  const auto& m = models();
  kelmora::EmbeddingExtractor extractor(m.embeddingModel);
  const auto audio = hourChunk(0);
  const std::vector<std::vector<float>> masks = {std::vector<float>(589, 1.0f)};
  const double peak = bench::sgemmPeak();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(extractor.getEmbeddings(audio, masks, 10.0f));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double perCall = seconds / double(state.iterations());
  const double gflops = FullSizeDiarizerModels::embeddingFlops() / perCall / 1e9;
  state.counters["rtf_per_mask"] = perCall / chunkSeconds;
  state.counters["gflops"] = gflops;
  state.counters["sgemm_peak_gflops"] = peak;
  state.counters["fraction_of_sgemm_peak"] = gflops / peak;
}
BENCHMARK(BM_EmbeddingModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Chunks of the hour in order on one manager (its speaker database keeps growing, as in a
// real hour); counters are the stage times over the audio time diarized.
void BM_DiarizeHourByChunks(benchmark::State& state) {
  kelmora::DiarizerConfig config;
  config.debugMode = true;
  kelmora::DiarizerManager diarizer(config);
  diarizer.initialize(models());
  double segmentation = 0, embedding = 0, clustering = 0, total = 0, audio = 0;
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto chunk = hourChunk(k++ % hourChunks);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = diarizer.performCompleteDiarization(chunk, 16000, 0);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    segmentation += result.timings->segmentationSeconds;
    embedding += result.timings->embeddingExtractionSeconds;
    clustering += result.timings->speakerClusteringSeconds;
    audio += chunkSeconds;
  }
  state.counters["rtf_segmentation"] = segmentation / audio;
  state.counters["rtf_embedding"] = embedding / audio;
  state.counters["rtf_clustering"] = clustering / audio;
  state.counters["rtf_total"] = total / audio;
  state.counters["hour_estimate_s"] = total / audio * 3600.0;
}
BENCHMARK(BM_DiarizeHourByChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
