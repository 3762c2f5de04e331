// The offline diarizer over an hour of two-speaker audio, with the real-time factor of each
// stage and clustering's share of the run: on the synthetic tone model set (BM_OfflineHour,
// the pipeline's own cost around the models) and on random-weight models of the published
// sizes (BM_OfflineFullSize: the segmentation network in batches of 32, the 80-band filter
// bank, the ResNet34 embedding on 998 frames, PLDA 256 -> 128). BM_OfflineEmbeddingModel
// runs the full-size embedding model alone and reports its GFLOP/s over the sgemm peak
// measured in the same run; BM_OfflineFullSize reports the same ratio for the embedding
// model inside the pipeline (from the stage's profiling line), where it shares the cores with
// segmentation. Last, the clustering stages alone at the sizes an hour produces (about two
// embeddings per 2 s window).
//
//   diarization_offline_bench --benchmark_filter='FullSize|EmbeddingModel'

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/ScratchFolder.h"
#include "bench/common/SgemmPeak.h"
#include "bench/diarization/FullSizeDiarizerModels.h"
#include "speech/diarization-offline/AHCClustering.h"
#include "speech/diarization-offline/OfflineDiarizerManager.h"
#include "speech/diarization-offline/VBxClustering.h"
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

namespace {

using namespace kelmora;
using tools::SyntheticDiarizerModelSet;
using FullSize = kelmora::bench::FullSizeDiarizerModels;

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

// The offline set at its published sizes, written once into a private folder.
const std::filesystem::path& fullSizeRoot() {
  static const ::bench::ScratchFolder dir("diarization-offline-full");
  static const bool written = [] {
    std::vector<float> psi(128);
    for (std::size_t j = 0; j < psi.size(); ++j) psi[j] = 0.5f + 3.0f / float(1 + j);  // decreasing, as trained psi are
    FullSize::writeOffline(dir.path() / "speaker-diarization", SyntheticDiarizerModelSet::pldaParametersJson(psi));
    return true;
  }();
  (void)written;
  return dir.path();
}

OfflineDiarizerManager& fullSizeManager() {
  static OfflineDiarizerManager* m = [] {
    auto* made = new OfflineDiarizerManager;
    made->kmeansSeed = 1;
    made->prepareModels(fullSizeRoot());
    return made;
  }();
  return *m;
}

// `seconds` of two voices taking turns every 4 s with half a second of overlap, over a little
// noise so that no window is digital silence.
std::vector<float> conversation(double seconds) {
  std::vector<SyntheticDiarizerModelSet::Span> spans;
  for (double t = 0; t < seconds; t += 8) {
    spans.push_back({t, t + 4.5, true, false});
    spans.push_back({t + 4, t + 8, false, true});
  }
  auto samples = SyntheticDiarizerModelSet::render(spans, seconds);
  std::uint32_t state = 11;
  for (auto& x : samples) {
    state = state * 1664525u + 1013904223u;
    x += static_cast<float>((static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02);
  }
  return samples;
}

// The embedding stage's own account of a run, from its "[Profiling] Embedding timings" line
// on standard error: milliseconds in the embedding model and the embeddings computed.
struct EmbeddingProfile {
  double embeddingMs = 0;
  double count = 0;
};

// Runs `body` with standard error going to a file in the private folder; returns the last
// embedding profile line written meanwhile (the rest of the text is copied to standard error).
template <class Body>
EmbeddingProfile withEmbeddingProfile(Body&& body) {
  const auto path = fullSizeRoot() / "stderr.txt";
  std::fflush(stderr);
  const int saved = dup(2);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved < 0 || file < 0 || dup2(file, 2) < 0) throw std::runtime_error("cannot capture standard error");
  close(file);
  auto restore = [&] {
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
  };
  try {
    body();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  std::ifstream in(path);
  EmbeddingProfile profile;
  const std::regex line(R"(Embedding timings: .*embeddingTotal=([0-9.]+)ms \(perValid=([0-9.]+)ms\))");
  for (std::string text; std::getline(in, text);) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::smatch m;
    if (std::regex_search(text, m, line)) {
      profile.embeddingMs = std::stod(m[1]);
      const double per = std::stod(m[2]);
      profile.count = per > 0 ? std::round(profile.embeddingMs / per) : 0;
    }
  }
  std::filesystem::remove(path);
  return profile;
}

// Whole runs of process(audio:) on `seconds` of audio (an hour: --benchmark_filter=FullSize/seconds:3600).
void BM_OfflineFullSize(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  auto& m = fullSizeManager();
  const auto audio = conversation(seconds);
  const double peakBefore = ::bench::sgemmPeak();
  PipelineTimings last(0, 0, 0, 0, 0, 0);
  EmbeddingProfile profile;
  double wall = 0;
  std::size_t segments = 0;
  for (auto _ : state) {
    profile = withEmbeddingProfile([&] {
      const auto t0 = std::chrono::steady_clock::now();
      const auto result = m.process(audio);
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      last = *result.timings;
      segments = result.segments.size();
    });
  }
  const double peak = (peakBefore + ::bench::sgemmPeak()) / 2;
  const double windows = std::ceil(seconds / 2.0);  // every 2 s, the default step
  const double embeddingGflops = profile.count * FullSize::resnetFlops() / (profile.embeddingMs / 1e3) / 1e9;
  state.counters["rtf_segmentation"] = last.segmentationSeconds / seconds;
  state.counters["rtf_embedding"] = last.embeddingExtractionSeconds / seconds;
  state.counters["rtf_clustering"] = last.speakerClusteringSeconds / seconds;
  state.counters["rtf_run"] = wall / seconds;
  // Segmentation and embedding run side by side, so the shares are of the run's wall time.
  state.counters["clustering_share"] = last.speakerClusteringSeconds / wall;
  state.counters["segmentation_GFLOPs"] = windows * FullSize::segmentationFlops() / last.segmentationSeconds / 1e9;
  state.counters["embeddings"] = profile.count;
  state.counters["embedding_model_GFLOPs"] = embeddingGflops;
  state.counters["embedding_model_fraction_of_sgemm_peak"] = embeddingGflops / peak;
  state.counters["sgemm_peak_GFLOPs"] = peak;
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_OfflineFullSize)->ArgName("seconds")->Arg(600)->Arg(3600)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The full-size embedding model alone, one (window, speaker) per prediction as the extractor
// drives it, against the sgemm peak measured before and after.
void BM_OfflineEmbeddingModel(benchmark::State& state) {
  const auto& models = *fullSizeManager().models();
  const auto audio = conversation(10.0);
  auto window = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, 160000}, coreml::MLMultiArrayDataType::float32);
  std::copy(audio.begin(), audio.end(), static_cast<float*>(window->dataPointer()));
  const auto features = models.fbankModel->prediction(coreml::MLDictionaryFeatureProvider({{"audio", coreml::MLFeatureValue(window)}}))
                            ->featureValue("fbank_features")
                            ->multiArrayValue();
  auto weights = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 589}, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t f = 0; f < 589; ++f) static_cast<float*>(weights->dataPointer())[f] = f % 3 == 0 ? 0.0f : 1.0f;
  const coreml::MLDictionaryFeatureProvider input(
      {{"fbank_features", coreml::MLFeatureValue(features)}, {"weights", coreml::MLFeatureValue(weights)}});
  models.embeddingModel->prediction(input);
  const double peakBefore = ::bench::sgemmPeak();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(models.embeddingModel->prediction(input));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double peak = (peakBefore + ::bench::sgemmPeak()) / 2;
  const double gflops = FullSize::resnetFlops() / (seconds / double(state.iterations())) / 1e9;
  state.counters["GFLOPs"] = gflops;
  state.counters["sgemm_peak_GFLOPs"] = peak;
  state.counters["fraction_of_sgemm_peak"] = gflops / peak;
}
BENCHMARK(BM_OfflineEmbeddingModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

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
