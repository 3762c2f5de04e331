// Speaker utilities: distances, quality checks, the assignment rule and list bookkeeping.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/diarization/SpeakerUtilities.h"
#include "speech/diarization/tests/TestEmbeddings.h"

namespace kelmora {
namespace {

using testing::atDistance;
using testing::axis;
// Exercises the stateless speaker functions on hand-made vectors whose distances and means are
// known in advance. The functions take lists and values and hand back results, so the tests
// compare what is returned rather than a changed object. Refusals show up as an infinite distance,
// an empty optional, a failure variant or a false flag, depending on the function. The tests go
// from distance and validation to the assignment rule, then to creating and finding speakers, and
// end with raw-list bookkeeping.
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(SpeakerUtilitiesTest, CosineDistance) {
  EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(0)), 0.0f);
  std::vector<float> opposite = axis(0);
  opposite[0] = -1;
  // Opposite vectors have cosine −1, so the distance 1 − (−1) reaches its maximum of 2.
  EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), opposite), 2.0f);
  // Length must not matter: the dot product 384 divided by the lengths 48 and 8 gives cosine 1.
  EXPECT_NEAR(SpeakerUtilities::cosineDistance(std::vector<float>(256, 3.0f), std::vector<float>(256, 0.5f)), 0.0f, 1e-6);
  // Vectors that cannot be compared, because of unequal sizes, no elements or zero length, are
  // infinitely far apart, so no finite threshold can match them.
  EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(0, 255)), inf);
  EXPECT_EQ(SpeakerUtilities::cosineDistance({}, {}), inf);
  EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), std::vector<float>(256, 0.0f)), inf);
}

TEST(SpeakerUtilitiesTest, ValidateEmbedding) {
  // The length equals the minimum here and is still refused, so the limit itself does not pass.
  std::vector<float> exact(4, 0.0f);
  exact[0] = 0.1f;
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding(exact, 0.1f));
  // An infinite element makes the length infinite, which a minimum-length test would accept;
  // finiteness needs its own check.
  auto withInf = axis(0);
  withInf[3] = inf;
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding(withInf));
  auto withNan = axis(0);
  withNan[3] = std::nanf("");
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding(withNan));
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding({}));
  EXPECT_TRUE(SpeakerUtilities::validateEmbedding(axis(0)));
}

TEST(SpeakerUtilitiesTest, AssignmentDecisionsWithTheMacOSPreset) {
  struct Case {
    float distance, duration;
    bool assign, update;
    const char* reason;
  };
  // A very close match is assigned even at 0.5 s, but updates the embedding only with enough
  // speech. At 0.6 a long segment is assigned without an update, since a loose match could pull
  // the embedding away. A distance of exactly 0.65 is already too far.
  for (const Case& c : std::vector<Case>{{0.1f, 0.5f, true, false, "Very high confidence match"},
                                         {0.1f, 4.0f, true, true, "Very high confidence match"},
                                         {0.2f, 2.0f, true, false, "Sufficient confidence and duration"},
                                         {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
                                         {0.6f, 10.0f, true, false, "Sufficient confidence and duration"},
                                         {0.5f, 0.5f, false, false, "Duration too short"},
                                         {0.7f, 10.0f, false, false, "Distance too far"},
                                         {0.65f, 10.0f, false, false, "Distance too far"}}) {
    const auto d = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, AssignmentConfig::macOS);
    EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
    EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_FLOAT_EQ(d.confidence, 1 - c.distance);
  }
  EXPECT_EQ(AssignmentConfig::current.maxDistanceForAssignment, 0.65f);
  EXPECT_EQ(AssignmentConfig::iOS.maxDistanceForAssignment, 0.55f);
}

TEST(SpeakerUtilitiesTest, CreationAndClosest) {
  // The validating call tells why it refused, while createSpeaker reduces the same refusal to an
  // empty optional.
  auto failed = SpeakerUtilities::validateSpeakerCreation("5", std::nullopt, 3.0f, axis(0));
  ASSERT_TRUE(std::holds_alternative<SpeakerCreationFailure>(failed));
  EXPECT_EQ(std::get<SpeakerCreationFailure>(failed).reason, "Duration 3.0 < minimum 4.0");
  EXPECT_FALSE(SpeakerUtilities::createSpeaker("5", std::nullopt, 3.0f, axis(0)));
  // The duration passes, but 256 elements of 0.001 give a length of only 0.016.
  auto weak = SpeakerUtilities::validateSpeakerCreation("5", std::nullopt, 5.0f, std::vector<float>(256, 0.001f));
  EXPECT_EQ(std::get<SpeakerCreationFailure>(weak).reason, "Invalid embedding: failed quality checks");
  // The length is 2 × 16 = 32, so each normalized element is 2 / 32 = 1/16.
  auto made = SpeakerUtilities::createSpeaker("5", std::nullopt, 5.0f, std::vector<float>(256, 2.0f));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "Speaker 5");
  EXPECT_NEAR(made->currentEmbedding[0], 1.0f / 16.0f, 1e-6);
  EXPECT_TRUE(made->rawEmbeddings.empty());

  // "b" and "c" are equally far from axis(0) in different planes, so this also fixes the tie: the
  // earlier candidate wins.
  const std::vector<Speaker> candidates = {Speaker("a", std::nullopt, atDistance(0.5f)),
                                           Speaker("b", std::nullopt, atDistance(0.1f)),
                                           Speaker("c", std::nullopt, atDistance(0.1f, 2))};
  const auto closest = SpeakerUtilities::findClosestSpeaker(axis(0), candidates);
  ASSERT_TRUE(closest.speaker);
  EXPECT_EQ(closest.speaker->id(), "b");
  EXPECT_NEAR(closest.distance, 0.1f, 1e-5);
  EXPECT_FALSE(SpeakerUtilities::findClosestSpeaker(axis(0), {}).speaker);
}

TEST(SpeakerUtilitiesTest, RawListsMergesAndAverages) {
  const auto t = [](int s) { return dateFromReferenceSeconds(s); };
  std::vector<RawEmbedding> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(RawEmbedding(Uuid(), axis(0), t(50 - i)));  // newest first
  auto added = SpeakerUtilities::addRawEmbedding(fifty, Uuid(), axis(1), t(100), 50);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->updated.size(), 50u);
  EXPECT_EQ(added->updated.front().timestamp, t(50));  // the oldest (at the end) went
  EXPECT_EQ(added->updated.back().timestamp, t(100));
  // A resulting list of one entry asks for no recalculation, a list of three does.
  EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, Uuid(), axis(0), t(0))->shouldRecalculate);
  EXPECT_TRUE(SpeakerUtilities::addRawEmbedding({fifty[0], fifty[1]}, Uuid(), axis(0), t(0))->shouldRecalculate);
  EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, Uuid(), std::vector<float>(256, 0.0f), t(0)));

  // Removing the last entry succeeds but leaves nothing to average, so no recalculation is asked
  // for.
  const auto removal = SpeakerUtilities::removeRawEmbedding({fifty[0]}, fifty[0].segmentId);
  EXPECT_TRUE(removal.updated.empty());
  EXPECT_TRUE(removal.removed);
  EXPECT_FALSE(removal.shouldRecalculate);

  std::vector<RawEmbedding> a, b;
  for (int i = 0; i < 30; ++i) a.push_back(RawEmbedding(Uuid(), axis(0), t(2 * i)));
  for (int i = 0; i < 30; ++i) b.push_back(RawEmbedding(Uuid(), axis(1), t(2 * i + 1)));
  // The 50 newest have stamps 59 to 10, which are 25 entries on each axis; hence the two equal
  // components.
  const auto merged = SpeakerUtilities::mergeSpeakers(a, 1.0f, b, 2.0f, 50);
  ASSERT_EQ(merged.mergedRaw.size(), 50u);
  EXPECT_EQ(merged.mergedRaw.front().timestamp, t(59));
  EXPECT_EQ(merged.mergedDuration, 3.0f);
  ASSERT_TRUE(merged.newMainEmbedding);
  EXPECT_NEAR((*merged.newMainEmbedding)[0], (*merged.newMainEmbedding)[1], 1e-6);  // 25 of each

  // The 128-element vector is left out of the mean; the first vector alone normalizes to 1/16 per
  // element.
  const auto average = SpeakerUtilities::averageEmbeddings({std::vector<float>(256, 2.0f), std::vector<float>(128, 1.0f)});
  ASSERT_TRUE(average);
  EXPECT_NEAR((*average)[0], 1.0f / 16.0f, 1e-6);
  EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}));

  // The blend keeps 0.9 of axis(0) and adds 0.1 of axis(1). Its length is sqrt(0.81 + 0.01), so
  // component 0 ends near 0.994.
  const auto update = SpeakerUtilities::updateSpeakerWithSegment(axis(0), {}, 2.0f, 1.5f, axis(1), Uuid());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->updatedDuration, 3.5f);
  EXPECT_EQ(update->updatedRawEmbeddings.size(), 1u);
  ASSERT_TRUE(update->updatedMainEmbedding);
  EXPECT_NEAR((*update->updatedMainEmbedding)[0], 0.9f / std::sqrt(0.82f), 1e-5);
  // The same call with 0.5 s instead of 1.5 s yields no update at all.
  EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), {}, 2.0f, 0.5f, axis(1), Uuid()));
}

}  // namespace
}  // namespace kelmora
