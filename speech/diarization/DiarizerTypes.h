#pragma once
// Value types around the segmentation-and-embedding diarizer: its configuration, a quick
// check of input audio and embeddings, and the result of a run (also the offline pipeline's).
//
//   DiarizerConfig config = DiarizerConfig::defaultConfig();   // 10 s chunks, threshold 0.7
//   config.debugMode = true;                                    // results carry timings
//
// All are plain values, free to share between threads.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/diarization/Uuid.h"

namespace kelmora {

struct DiarizerConfig {
  float clusteringThreshold = 0.7f;
  float minSpeechDuration = 1.0f;           // seconds
  float minEmbeddingUpdateDuration = 2.0f;  // seconds
  float minSilenceGap = 0.5f;               // stored only
  std::int64_t numClusters = -1;            // stored only
  float minActiveFramesCount = 10.0f;       // frames
  bool debugMode = false;
  float chunkDuration = 10.0f;              // seconds, rounded to whole seconds
  float chunkOverlap = 0.0f;                // seconds, rounded to whole seconds

  static DiarizerConfig defaultConfig() { return {}; }
};

struct AudioValidationResult {
  bool isValid;
  float durationSeconds;
  std::vector<std::string> issues;
};

struct AudioValidation {
  // 16 kHz assumed.
  static AudioValidationResult validateAudio(std::span<const float> samples);
  static bool validateEmbedding(const std::vector<float>& embedding);
};

struct TimedSpeakerSegment {
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds, float endTimeSeconds,
                      float qualityScore);
  Uuid id;
  std::string speakerId;
  std::vector<float> embedding;
  float startTimeSeconds;
  float endTimeSeconds;
  float qualityScore;
  float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

struct PipelineTimings {
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  double modelCompilationSeconds;
  double audioLoadingSeconds;
  double segmentationSeconds;
  double embeddingExtractionSeconds;
  double speakerClusteringSeconds;
  double postProcessingSeconds;
  double totalInferenceSeconds;   // segmentation + embedding + clustering
  double totalProcessingSeconds;  // all six stages

  // Stage name -> percent of the total; empty when the total is not above 0.
  std::map<std::string, double> stagePercentages() const;
  // The slowest stage; ties go to the earlier stage.
  std::string bottleneckStage() const;

  // The eight keys in field order.
  nlohmann::ordered_json toJson() const;
  // All eight keys required as numbers; the totals are taken as stored. Throws
  // nlohmann::json::exception for a missing key or a value of another type.
  static PipelineTimings fromJson(const nlohmann::json& json);
};

struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<PipelineTimings> timings;
};

}  // namespace kelmora
