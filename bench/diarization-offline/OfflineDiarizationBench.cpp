// The offline diarizer over an hour of two-speaker audio (the synthetic tone model set, so the
// figures show the pipeline's own cost around the models), with the real-time factor of each
// stage and clustering's share of the run; and the clustering stages alone at the sizes an
// hour produces (about two embeddings per 2 s window).
//
//   diarization_offline_bench --benchmark_filter=Hour

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <vector>

#include "speech/diarization-offline/AHCClustering.h"
#include "speech/diarization-offline/OfflineDiarizerManager.h"
#include "speech/diarization-offline/VBxClustering.h"
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

namespace {

using namespace kelmora;
using tools::SyntheticDiarizerModelSet;

OfflineDiarizerManager& manager() {
  static OfflineDiarizerManager* m = [] {
    char tmpl[] = "/tmp/diarization-offline-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    SyntheticDiarizerModelSet::writeOffline(dir / "speaker-diarization");
    auto* made = new OfflineDiarizerManager;
    made->kmeansSeed = 1;
    made->prepareModels(dir);
    std::filesystem::remove_all(dir);
    return made;
  }();
  return *m;
}

// An hour: A and B take turns every 4 s, overlapping for half a second.
const std::vector<float>& hour() {
  static const std::vector<float> samples = [] {
    std::vector<SyntheticDiarizerModelSet::Span> spans;
    for (double t = 0; t < 3600; t += 8) {
      spans.push_back({t, t + 4.5, true, false});
      spans.push_back({t + 4, t + 8, false, true});
    }
    return SyntheticDiarizerModelSet::render(spans, 3600.0);
  }();
  return samples;
}

void BM_OfflineHour(benchmark::State& state) {
  auto& m = manager();
  const auto& audio = hour();
  PipelineTimings last(0, 0, 0, 0, 0, 0);
  double total = 0;
  for (auto _ : state) {
    const auto result = m.process(audio);
    last = *result.timings;
    total += last.segmentationSeconds + last.embeddingExtractionSeconds + last.speakerClusteringSeconds +
             last.postProcessingSeconds;
    benchmark::DoNotOptimize(result.segments.size());
  }
  state.counters["rtf_segmentation"] = last.segmentationSeconds / 3600.0;
  state.counters["rtf_embedding"] = last.embeddingExtractionSeconds / 3600.0;
  state.counters["rtf_clustering"] = last.speakerClusteringSeconds / 3600.0;
  const double run = last.totalInferenceSeconds - last.segmentationSeconds - last.embeddingExtractionSeconds +
                     std::max(last.segmentationSeconds, last.embeddingExtractionSeconds) + last.postProcessingSeconds;
  state.counters["clustering_share"] = last.speakerClusteringSeconds / run;
  (void)total;
}
BENCHMARK(BM_OfflineHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// n unit-ish 256-value embeddings around two speaker directions.
std::vector<std::vector<double>> embeddings(std::size_t n, std::size_t dim) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<std::vector<double>> out(n, std::vector<double>(dim));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < dim; ++k) out[i][k] = ((k < dim / 2) == (i % 2 == 0) ? 1.0 : 0.0) + noise(rng);
  return out;
}

void BM_AHC(benchmark::State& state) {
  const auto x = embeddings(static_cast<std::size_t>(state.range(0)), 256);
  const AHCClustering ahc;
  for (auto _ : state) benchmark::DoNotOptimize(ahc.cluster(x, 0.6));
}
BENCHMARK(BM_AHC)->ArgName("n")->Arg(900)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_VBx(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto rho = embeddings(n, 128);
  std::vector<std::int64_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i % 3);
  const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(128, 2.0));
  for (auto _ : state) benchmark::DoNotOptimize(vbx.refine(rho, labels));
}
BENCHMARK(BM_VBx)->ArgName("T")->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_KMeans(benchmark::State& state) {
  const auto x = embeddings(3600, 256);
  for (auto _ : state) benchmark::DoNotOptimize(KMeansClustering::clusterWithCentroids(x, state.range(0), 100, 1));
}
BENCHMARK(BM_KMeans)->ArgName("k")->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
