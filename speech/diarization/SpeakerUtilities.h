#pragma once
// Stateless operations on speaker embeddings and records: the cosine distance every speaker
// comparison uses, an embedding quality check, the rule deciding whether a segment belongs to
// a speaker, validated speaker creation, and raw-embedding bookkeeping and merging.
//
//   auto d = SpeakerUtilities::cosineDistance(a, b);   // [0, 2], +infinity for unusable input
//   auto decision = SpeakerUtilities::shouldAssignSpeaker(d, 2.0f, AssignmentConfig::macOS);
//
// Nothing throws and nothing keeps state; unusable input is answered with +infinity, false or
// an absent result, each with a log line (category "SpeakerUtilities").

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "speech/diarization/Speaker.h"

namespace kelmora {

struct AssignmentConfig {
  float maxDistanceForAssignment;
  float maxDistanceForUpdate;
  float minSpeakerDuration;
  float minSegmentDuration;

  static const AssignmentConfig macOS;
  static const AssignmentConfig iOS;
  static const AssignmentConfig current;  // macOS
};

struct AssignmentDecision {
  bool shouldAssign;
  bool shouldUpdate;
  float confidence;
  std::string reason;
};

struct SpeakerCreationParams {
  // Without a name, "Speaker " + id.
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                        TimePoint createdAt, TimePoint updatedAt);
  std::string id;
  std::string name;
  float duration;
  std::vector<float> embedding;
  TimePoint createdAt;
  TimePoint updatedAt;
};

struct SpeakerCreationFailure {
  std::string reason;
};
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration;
  bool shouldRecalculate;
};

struct ClosestSpeaker {
  std::optional<Speaker> speaker;
  float distance;
};

struct RawEmbeddingAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate;
};

struct RawEmbeddingRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate;
};

struct SpeakerMerge {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration;
  std::optional<std::vector<float>> newMainEmbedding;
};

namespace SpeakerUtilities {

float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = 0.1f);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config = AssignmentConfig::current);
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates);
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config = AssignmentConfig::current);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding,
                                     const AssignmentConfig& config = AssignmentConfig::current);
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& next,
                                                  float alpha = 0.9f);
// At capacity the entry with the oldest timestamp is dropped.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, Uuid segmentId,
                                                    const std::vector<float>& embedding, TimePoint timestamp,
                                                    std::int64_t maxCapacity = 50);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, Uuid segmentId);
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding, Uuid segmentId,
                                                            float alpha = 0.9f, float minSegmentDuration = 1.0f);
SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                           const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                           std::int64_t maxCapacity = 50);
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace SpeakerUtilities
}  // namespace kelmora
