/*
 * Stateless helpers for comparing, checking, blending and averaging embeddings, and for deciding
 * when a segment may extend or create a speaker. They take their inputs by const reference or
 * value and return new values, so storing a result is up to the caller. validateEmbedding guards
 * the paths that create a speaker or add to its history, and cosineDistance underlies the
 * searches. Refused input is reported through an empty optional, a failure value, false or an
 * infinite distance rather than an exception of their own.
 */
#include "speech/diarization/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/diarization/VDSPOperations.h"
#include "speech/diarization/detail/Text.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

using diarization_detail::floatText;

const AssignmentConfig AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
// Differs from the macOS set only in its first value, 0.55 against 0.65.
const AssignmentConfig AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
// Objects in one source file are initialized from top to bottom, so this copy has to stay below
// macOS.
const AssignmentConfig AssignmentConfig::current = AssignmentConfig::macOS;

// The name is set in the body from this->id because the parameter id has been moved from by then.
// Id "7" without a name gives "Speaker 7".
SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, TimePoint createdAt, TimePoint updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt), updatedAt(updatedAt) {
  this->name = name ? *name : "Speaker " + this->id;
}

namespace SpeakerUtilities {

namespace {

// Built on first use, so it is ready even if a helper runs while other static objects are still
// being initialized.
const AppLogger& logger() {
  static const AppLogger instance("SpeakerUtilities");
  return instance;
}

constexpr float infinity = std::numeric_limits<float>::infinity();

}  // namespace

float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return infinity;
  }
  float dot = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  // The negated form also catches a NaN sum, which would pass a test for "at most zero".
  if (!(sa > 0) || !(sb > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return infinity;
  }
  // If both vectors are already of about unit length, the dot product is used as it is, saving two
  // square roots and a division.
  const float similarity =
      std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
  // Rounding can push the similarity slightly past -1 or 1; the two limits keep the distance from
  // leaving 0 to 2.
  if (similarity <= -1) return 2;
  return 1 - std::min(similarity, 1.0f);
}

bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  float sum = 0;
  for (float v : embedding) sum += v * v;
  const float magnitude = std::sqrt(sum);
  // A NaN element makes the magnitude NaN and is refused here as low. An infinite element passes
  // this test and is caught by the loop below.
  if (!(magnitude > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + floatText(magnitude));
    return false;
  }
  for (float v : embedding)
    if (!std::isfinite(v)) {
      logger().error("Embedding contains NaN or Inf");
      return false;
    }
  return true;
}

// The first flag accepts the match, the second allows the speaker's embedding to change. With
// limits of 0.65 for assignment and 0.45 for update, and minimums of 1 second per segment and 4
// per speaker, a distance of 0.5 over 5 seconds sets only the first. Confidence is 1 minus the
// distance, so it turns negative beyond 1.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
  const float confidence = 1 - distance;
  // A match this close is accepted whatever the segment's length; duration then affects only the
  // second flag.
  if (distance < 0.2f)
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
    return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
            "Sufficient confidence and duration"};
  return {false, false, confidence,
          distance < config.maxDistanceForAssignment ? "Duration too short" : "Distance too far"};
}

// The first of equally near candidates wins. The result holds a copy, so it does not depend on the
// candidate list afterwards. With no usable candidate it is empty and the distance infinite.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates) {
  const Speaker* best = nullptr;
  float bestDistance = infinity;
  for (const auto& c : candidates) {
    const float d = cosineDistance(embedding, c.currentEmbedding);
    if (d < bestDistance) {
      bestDistance = d;
      best = &c;
    }
  }
  return {best ? std::optional<Speaker>(*best) : std::nullopt, bestDistance};
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
  // A NaN duration is refused as well, because the comparison is negated.
  if (!(duration >= config.minSpeakerDuration))
    return SpeakerCreationFailure{"Duration " + floatText(duration) + " < minimum " + floatText(config.minSpeakerDuration)};
  if (!validateEmbedding(embedding)) return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
  // One reading of the clock serves both times, so a new speaker starts with them equal.
  const auto now = std::chrono::system_clock::now();
  return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config) {
  auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  // The result holds either a failure or the parameters; once the failure is ruled out, the
  // std::get below cannot throw.
  if (auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
    logger().error("Failed to create speaker: " + failure->reason);
    return std::nullopt;
  }
  const auto& p = std::get<SpeakerCreationParams>(result);
  return Speaker(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

// alpha is the share of the current embedding: 0.9 keeps nine tenths of it. Both inputs are
// normalized first so that their lengths do not shift that share.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& next,
                                                  float alpha) {
  if (current.empty() || current.size() != next.size() || !validateEmbedding(next)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  const auto c = VDSPOperations::l2Normalize(current), n = VDSPOperations::l2Normalize(next);
  std::vector<float> r(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) r[i] = alpha * c[i] + (1 - alpha) * n[i];
  // A blend of unit vectors is shorter than one: (1, 0) and (0, 1) at 0.9 give (0.9, 0.1), of
  // length about 0.906. Normalizing restores the unit length.
  return VDSPOperations::l2Normalize(r);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, Uuid segmentId,
                                                    const std::vector<float>& embedding, TimePoint timestamp,
                                                    std::int64_t maxCapacity) {
  if (!validateEmbedding(embedding)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  RawEmbedding raw(segmentId, embedding, timestamp);
  auto updated = list;
  // The test for an empty list matters when maxCapacity is zero or less, as there would be nothing
  // to erase.
  if (!updated.empty() && static_cast<std::int64_t>(updated.size()) >= maxCapacity) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < updated.size(); ++i)
      if (updated[i].timestamp < updated[oldest].timestamp) oldest = i;
    updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
  updated.push_back(raw);
  // Recalculation is asked for from the third entry on. The size is read before the list is moved
  // into the result.
  const bool recalc = updated.size() > 2;
  return RawEmbeddingAddition{std::move(updated), recalc};
}

// Removes the first entry with this id. The loop returns right after the erase, which invalidates
// its iterator. An emptied list asks for no recalculation, since nothing is left to average.
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, Uuid segmentId) {
  auto updated = list;
  for (auto it = updated.begin(); it != updated.end(); ++it) {
    if (it->segmentId != segmentId) continue;
    RawEmbedding removed = *it;
    updated.erase(it);
    const bool recalc = !updated.empty();
    return {std::move(updated), removed, recalc};
  }
  return {std::move(updated), std::nullopt, false};
}

// Returns nothing if the segment is too short or its embedding fails the checks. If only the blend
// with the current main embedding fails, the result still carries the extended history and
// duration, with its embedding empty.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding, Uuid segmentId,
                                                            float alpha, float minSegmentDuration) {
  if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
  if (!validateEmbedding(segmentEmbedding)) return std::nullopt;
  const auto normalized = VDSPOperations::l2Normalize(segmentEmbedding);
  auto added = addRawEmbedding(currentRawEmbeddings, segmentId, normalized, std::chrono::system_clock::now(), 50);
  if (!added) return std::nullopt;
  return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, normalized, alpha), std::move(added->updated),
                             currentDuration + segmentDuration, added->shouldRecalculate};
}

SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                           const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                           std::int64_t maxCapacity) {
  auto joined = speaker1Raw;
  joined.insert(joined.end(), speaker2Raw.begin(), speaker2Raw.end());
  // A negative capacity becomes 0; converted directly to an unsigned size it would turn into a
  // huge limit.
  const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 0));
  if (joined.size() > cap) {
    // Newest first, so the cut drops the oldest: 40 and 30 entries with a capacity of 50 lose 20.
    // On equal times the first speaker's entries come before the second's. Below the limit the
    // joined order is kept.
    std::stable_sort(joined.begin(), joined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(cap), joined.end());
  }
  // Copied out before the list is moved into the result, so the average covers exactly the entries
  // that remain.
  std::vector<std::vector<float>> vectors;
  for (const auto& r : joined) vectors.push_back(r.embedding);
  return {std::move(joined), speaker1Duration + speaker2Duration, averageEmbeddings(vectors)};
}

// The first vector sets the length, and vectors of another length are left out. The first one
// always counts, so n is at least 1 and the division is defined. (1, 0) and (0, 1) average to
// (0.5, 0.5), which normalizes to about (0.707, 0.707).
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
  const std::size_t d = embeddings.front().size();
  std::vector<float> sum(d, 0.0f);
  float n = 0;
  for (const auto& e : embeddings) {
    if (e.size() != d) continue;
    for (std::size_t i = 0; i < d; ++i) sum[i] += e[i];
    n += 1;
  }
  for (float& v : sum) v /= n;
  return VDSPOperations::l2Normalize(sum);
}

}  // namespace SpeakerUtilities
}  // namespace kelmora
