/*
 * Checks audio and embeddings before use and keeps the time spent in each pipeline stage. The
 * timings constructor derives two totals from six stage times; the percentage and bottleneck
 * reports read those fields, and the JSON pair writes and restores all eight values. Two constant
 * tables supply the stage names and JSON keys, matched to the values purely by position.
 */
#include "speech/diarization/DiarizerTypes.h"

#include <cmath>

namespace kelmora {

namespace {
// The order must match the local stages arrays in stagePercentages() and bottleneckStage(); a
// changed order would label times with the wrong stage.
const char* const stageNames[6] = {"Model Compilation",    "Audio Loading",      "Segmentation",
                                   "Embedding Extraction", "Speaker Clustering", "Post Processing"};
// Shared by toJson() and fromJson(), so writing and reading agree on names. The first six follow
// the constructor's parameter order, which fromJson() relies on.
const char* const timingKeys[8] = {"modelCompilationSeconds",  "audioLoadingSeconds",      "segmentationSeconds",
                                   "embeddingExtractionSeconds", "speakerClusteringSeconds", "postProcessingSeconds",
                                   "totalInferenceSeconds",    "totalProcessingSeconds"};
}  // namespace

// Issues accumulate rather than stopping at the first: empty input reports too short, no data and
// too quiet. A loud clip of 8000 samples lasts 0.5 s and fails on length alone.
AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
  AudioValidationResult r{true, static_cast<float>(samples.size()) / 16000.0f, {}};
  if (r.durationSeconds < 1.0f) r.issues.push_back("Audio too short (minimum 1 second)");
  if (samples.empty()) r.issues.push_back("No audio data");
  float sum = 0;
  for (float s : samples) sum += s * s;
  // The empty case is handled apart to avoid dividing 0 by 0.
  const float rms = samples.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(samples.size()));
  if (rms < 0.01f) {
    r.issues.push_back("Audio too quiet or silent");
    r.isValid = false;
  } else {
    r.isValid = r.issues.empty();
  }
  return r;
}

// Requires finite values and a Euclidean norm above 0.1, so an all-zero vector is refused, while
// (0.3, 0.4) with norm 0.5 passes.
bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) {
  if (embedding.empty()) return false;
  float sum = 0;
  for (float v : embedding) {
    if (!std::isfinite(v)) return false;
    sum += v * v;
  }
  return std::sqrt(sum) > 0.1f;
}

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : speakerId(std::move(speakerId)), embedding(std::move(embedding)), startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds), qualityScore(qualityScore) {}

// Stage times of 2, 1, 3, 4, 2 and 1 give 3 + 4 + 2 = 9 for inference and 13 for processing. The
// totals are plain fields, so changing a stage later does not update them.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds), audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds), embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds), postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  // Written as a negation so that a NaN total also returns an empty map. Otherwise 3 s out of 12 s
  // gives 25.
  if (!(totalProcessingSeconds > 0)) return {};
  const double stages[6] = {modelCompilationSeconds,    audioLoadingSeconds,      segmentationSeconds,
                            embeddingExtractionSeconds, speakerClusteringSeconds, postProcessingSeconds};
  std::map<std::string, double> out;
  for (int i = 0; i < 6; ++i) out[stageNames[i]] = stages[i] / totalProcessingSeconds * 100.0;
  return out;
}

// Starts from the first stage and moves on only for a strictly larger time, so when all are 0 the
// answer is the first name.
std::string PipelineTimings::bottleneckStage() const {
  const double stages[6] = {modelCompilationSeconds,    audioLoadingSeconds,      segmentationSeconds,
                            embeddingExtractionSeconds, speakerClusteringSeconds, postProcessingSeconds};
  int best = 0;
  for (int i = 1; i < 6; ++i)
    if (stages[i] > stages[best]) best = i;
  return stageNames[best];
}

// The ordered JSON type keeps insertion order; the plain one would sort the keys.
nlohmann::ordered_json PipelineTimings::toJson() const {
  const double values[8] = {modelCompilationSeconds,  audioLoadingSeconds,      segmentationSeconds,
                            embeddingExtractionSeconds, speakerClusteringSeconds, postProcessingSeconds,
                            totalInferenceSeconds,    totalProcessingSeconds};
  nlohmann::ordered_json j;
  for (int i = 0; i < 8; ++i) j[timingKeys[i]] = values[i];
  return j;
}

PipelineTimings PipelineTimings::fromJson(const nlohmann::json& json) {
  double v[8];
  for (int i = 0; i < 8; ++i) {
    // at() throws for an absent key, where operator[] on a const object would not check.
    const auto& value = json.at(timingKeys[i]);
    if (!value.is_number())
      throw nlohmann::json::type_error::create(302, std::string(timingKeys[i]) + " is not a number", &value);
    v[i] = value.get<double>();
  }
  // The constructor computes both totals from the stages, so the stored ones have to be assigned
  // after it and win even if they differ from the sums.
  PipelineTimings t(v[0], v[1], v[2], v[3], v[4], v[5]);
  t.totalInferenceSeconds = v[6];
  t.totalProcessingSeconds = v[7];
  return t;
}

}  // namespace kelmora
