#pragma once
// The offline diarization pipeline's configuration: six groups of plain values, presets, a flat
// initialiser and accessors, derived sample counts and validate(). A value: copied on
// assignment, safe to hand between threads.
//
//   auto config = OfflineDiarizerConfig::defaultConfig().withSpeakers(std::nullopt, 4);
//   config.clustering.threshold = 0.7;
//   config.validate();                       // throws OfflineDiarizationError

#include <cstdint>
#include <optional>
#include <string>

namespace kelmora {

class OfflineDiarizerConfig {
 public:
  // Whether the embedding extractor may reuse the embedding it last computed for a slot.
  struct EmbeddingSkipStrategy {
    enum class Case { maskSimilarity, none };
    Case kind = Case::none;
    float threshold = 0.0f;  // the payload of maskSimilarity
    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Case::maskSimilarity, threshold}; }
    static EmbeddingSkipStrategy none() { return {}; }
    bool operator==(const EmbeddingSkipStrategy&) const = default;
  };

  struct Segmentation {
    double windowDurationSeconds = 10.0;
    std::int64_t sampleRate = 16000;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double stepRatio = 0.2;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    static const Segmentation community;
  };
  struct Embedding {
    std::int64_t batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();
    static const Embedding community;
  };
  struct Clustering {
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    std::optional<std::int64_t> numSpeakers;  // wins over both bounds when set
    static const Clustering community;
  };
  struct VBx {
    std::int64_t maxIterations = 20;
    double convergenceTolerance = 0.0001;
    static const VBx community;
  };
  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    bool exclusiveSegments = true;
    static const PostProcessing community;
  };
  struct Export {
    std::optional<std::string> embeddingsPath;
    static const Export none;
  };

  // The largest analysis window, in samples; buffers are sized from it.
  static constexpr std::int64_t maxSamplesPerWindow = std::int64_t{1} << 24;

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  Export export_;

  OfflineDiarizerConfig() = default;
  OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                        PostProcessing postProcessing, Export export_);
  // The flat initialiser: every argument goes to its group field; the speaker settings are nil.
  OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                        std::int64_t sampleRate, double segmentationStepRatio, std::int64_t embeddingBatchSize,
                        bool embeddingExcludeOverlap, EmbeddingSkipStrategy embeddingSkipStrategy,
                        double minSegmentDuration, double minGapDuration, bool exclusiveSegments,
                        float speechOnsetThreshold, float speechOffsetThreshold,
                        double segmentationMinDurationOn, double segmentationMinDurationOff,
                        std::int64_t maxVBxIterations, double convergenceTolerance,
                        std::optional<std::string> embeddingExportPath);

  // The five community presets and Export::none.
  static OfflineDiarizerConfig defaultConfig() { return {}; }

  // Copies with the speaker settings replaced; the values are not checked here.
  OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
  OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

  // Flat accessors, each forwarding to one group field.
  double& windowDuration() { return segmentation.windowDurationSeconds; }
  std::int64_t& sampleRate() { return segmentation.sampleRate; }
  double& segmentationStepRatio() { return segmentation.stepRatio; }
  double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
  double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
  float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
  float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
  std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
  bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
  EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
  double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
  double& clusteringThreshold() { return clustering.threshold; }
  double& Fa() { return clustering.warmStartFa; }
  double& Fb() { return clustering.warmStartFb; }
  std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
  double& convergenceTolerance() { return vbx.convergenceTolerance; }
  double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
  bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
  std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }

  // trunc(windowDurationSeconds × sampleRate), clamped into [0, 2^63 − 1] (NaN gives 0);
  // validate() rejects anything above maxSamplesPerWindow.
  std::int64_t samplesPerWindow() const;
  // trunc(stepRatio × samplesPerWindow), at least 1.
  std::int64_t samplesPerStep() const;

  // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) at the first
  // rule that fails; NaN fails every rule.
  void validate() const;
};

}  // namespace kelmora
