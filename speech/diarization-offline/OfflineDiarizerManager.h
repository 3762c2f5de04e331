#pragma once
// The offline diarization pipeline's entry point: whole recordings in, timed speaker segments
// "S1", "S2", ... with a speaker database and stage timings out. Segmentation and embedding
// extraction run on two threads joined by a chunk stream; the embeddings are clustered (AHC,
// refined by VBx, k-means into the speaker-count bounds when set) and rebuilt into segments.
//
//   OfflineDiarizerManager diarizer(OfflineDiarizerConfig::defaultConfig().withSpeakers(2));
//   diarizer.prepareModels(modelsRoot);                  // fetched when missing, warmed up
//   DiarizationResult result = diarizer.process(std::filesystem::path("talk.wav"));
//
// Calls on one manager must not overlap. Failures: OfflineDiarizationError, and the errors of
// the model download, the audio conversion and the models, unchanged.

#include <filesystem>
#include <optional>
#include <vector>

#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/OfflineDiarizerModels.h"
#include "speech/diarization-offline/OfflineDiarizerTypes.h"
#include "speech/diarization-offline/VBxClustering.h"
#include "speech/diarization/DiarizerTypes.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioSampleSource.h"

namespace kelmora {

class OfflineDiarizerManager {
 public:
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

  void initialize(OfflineDiarizerModels models);
  // The configuration argument has no effect: compute units are fixed per model.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false);

  // Samples at config.segmentation.sampleRate, mono.
  DiarizationResult process(const std::vector<float>& audio);
  // Any audio file; converted to mono at the configured rate in a private temporary file,
  // removed on every path.
  DiarizationResult process(const std::filesystem::path& file);
  DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds);

  const OfflineDiarizerConfig& config() const { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const { return models_; }

  // Seed of the k-means re-clustering; none (the default) draws it from the system.
  std::optional<std::uint64_t> kmeansSeed;

  // Steps of a run, exposed for tests.
  static std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                           const VBxOutput& vbxOutput,
                                                           const std::vector<std::int64_t>& initialClusters);
  static std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                    const std::vector<std::vector<double>>& centroids);
  static std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                      const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                      const std::vector<std::int64_t>& assignments,
                                                                      std::int64_t clusterCount);
  // A JSON array of one object per embedding; non-finite numbers are written as null. Written
  // to a temporary file beside `path`, then renamed over it. Throws exportFailed.
  void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                        const std::filesystem::path& path) const;

 private:
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void purgeDiarizerRepo(const std::filesystem::path& base) const;

  AppLogger logger_;
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace kelmora
