// Speaker records: main-embedding upkeep, raw-embedding capacity, merging, snapshots, and the
// strict JSON form.

#include <gtest/gtest.h>

#include <limits>

#include "platform/testing/ExpectThrow.h"
#include "speech/diarization/Speaker.h"
#include "speech/diarization/VDSPOperations.h"
#include "speech/diarization/tests/TestEmbeddings.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;
using testing::axis;
using namespace std::chrono_literals;

// Checks the Speaker class through its public fields, its update calls and its JSON functions,
// after a short check of the vector math. Embeddings come from axis(k), so a blend or mean can be
// read off single components, and this helper turns small second counts into timestamps that fix
// the age order of raw entries. Several tests fill rawEmbeddings directly to set up an order, then
// call mergeWith or addRawEmbedding and look at which timestamps survive. The decoding tests start
// from one good record and break a copy of it, so a failure can only come from the edit.
TimePoint at(double seconds) { return dateFromReferenceSeconds(seconds); }

TEST(VDSPOperationsTest, NormalizeAndLogSumExp) {
  EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
  // A zero vector has no direction, so it comes back unchanged; dividing by its length would fill
  // it with NaN.
  EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
  EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
  EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{0, 0}), 0.6931472f, 1e-6);
  // An empty sum is 0, and its logarithm is negative infinity.
  EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{}), -std::numeric_limits<float>::infinity());
  // exp(1000) overflows a float, so the expected 1000 + ln 2 needs the maximum taken out before
  // exponentiating.
  EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000.6931f, 1e-3);
}

TEST(SpeakerTest, DefaultsAndSnapshotIds) {
  // With neither id nor name given, the id is a generated UUID and the name falls back to it. The
  // embedding is normalized on construction: {3, 4} has length 5 and becomes {0.6, 0.8}.
  Speaker anonymous(std::nullopt, std::nullopt, {3, 4}, 1.5f);
  EXPECT_EQ(anonymous.id().size(), 36u);
  EXPECT_TRUE(Uuid::parse(anonymous.id()));
  EXPECT_EQ(anonymous.name, anonymous.id());
  EXPECT_EQ(anonymous.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
  EXPECT_EQ(anonymous.updateCount, 1);
  const auto snapshot = anonymous.toSendable();
  EXPECT_GE(snapshot.id, 0);
  EXPECT_EQ(snapshot.label(), anonymous.id());

  struct Case {
    std::string id;
    std::optional<std::int64_t> expected;  // none: the hash fallback
  };
  // The snapshot id is the text id only if the whole string parses as a signed 64-bit number.
  // "12a" has a tail and 9223372036854775808 is one past the maximum, so both take the hash
  // fallback, which must still not be negative.
  for (const Case& c : std::vector<Case>{{"7", 7}, {"-3", -3}, {"+12", 12}, {"12a", {}}, {"", {}},
                                         {"9223372036854775807", INT64_MAX}, {"9223372036854775808", {}}}) {
    Speaker s(c.id, std::string(), axis(0));
    const auto snap = s.toSendable();
    if (c.expected) EXPECT_EQ(snap.id, *c.expected) << c.id;
    else EXPECT_GE(snap.id, 0) << c.id;
  }
  EXPECT_EQ(Speaker("7", std::string(), axis(0)).toSendable().label(), "Speaker 7");

  // Speakers with the same id are equal even if name and embedding differ. Snapshots also compare
  // the name, yet hash alike here; that is legal, since unequal values may share a hash.
  EXPECT_EQ(Speaker("a", "x", axis(0)), Speaker("a", "y", axis(1)));
  const SendableSpeaker one(4, "a", 0, {}, {}, {}), other(4, "b", 0, {}, {}, {});
  EXPECT_FALSE(one == other);
  EXPECT_EQ(std::hash<SendableSpeaker>()(one), std::hash<SendableSpeaker>()(other));
}

TEST(SpeakerTest, UpdateMainEmbedding) {
  Speaker s("1", std::nullopt, axis(0), 2.0f);
  const auto before = s;
  // A zero or empty embedding must be refused before anything changes: duration, count, raw list
  // and update time all stay as they were.
  s.updateMainEmbedding(1.0f, std::vector<float>(256, 0.0f), Uuid(), 0.9f);
  s.updateMainEmbedding(1.0f, {}, Uuid(), 0.9f);
  EXPECT_EQ(s.duration, 2.0f);
  EXPECT_EQ(s.updateCount, 1);
  EXPECT_TRUE(s.rawEmbeddings.empty());
  EXPECT_EQ(s.updatedAt, before.updatedAt);

  // The order inside the update shows here. Blending axis(1) into axis(0) at 0.9 without first
  // recomputing from the raw list would leave component 1 near 0.11, not 1.
  s.updateMainEmbedding(1.0f, axis(1), Uuid(), 0.9f);
  ASSERT_EQ(s.rawEmbeddings.size(), 1u);
  // The raw list (axis 1) replaced the main embedding, then the blend kept it there.
  EXPECT_NEAR(s.currentEmbedding[1], 1.0f, 1e-6);
  EXPECT_EQ(s.duration, 3.0f);
  EXPECT_EQ(s.updateCount, 2);

  // Another length: appended, skipped by the mean, no blend; the counters still move.
  s.updateMainEmbedding(0.5f, axis(0, 128), Uuid(), 0.9f);
  EXPECT_EQ(s.rawEmbeddings.size(), 2u);
  EXPECT_EQ(s.currentEmbedding.size(), 256u);
  EXPECT_EQ(s.duration, 3.5f);
  EXPECT_EQ(s.updateCount, 3);
}

TEST(SpeakerTest, CapacityDropsTheOldestEvenAfterAMerge) {
  Speaker s("1", std::nullopt, axis(0));
  // Timestamps run from 100 to 149 in insertion order, so the front entry is the oldest and the
  // one that the 51st entry must push out.
  for (int i = 0; i < 50; ++i) s.addRawEmbedding(RawEmbedding(Uuid(), axis(0), at(100 + i)));
  const auto oldest = s.rawEmbeddings.front().segmentId;
  s.addRawEmbedding(RawEmbedding(Uuid(), axis(1), at(500)));
  EXPECT_EQ(s.rawEmbeddings.size(), 50u);
  for (const auto& r : s.rawEmbeddings) EXPECT_NE(r.segmentId, oldest);

  // Merge 30 + 30: the 50 newest, newest first; then a new entry replaces the oldest kept.
  Speaker a("a", std::nullopt, axis(0)), b("b", std::nullopt, axis(0));
  // Even seconds go to one speaker and odd ones to the other, so the merged 60 entries have the
  // distinct stamps 0 to 59. Keeping the 50 newest leaves 59 down to 10.
  for (int i = 0; i < 30; ++i) a.rawEmbeddings.push_back(RawEmbedding(Uuid(), axis(0), at(2 * i)));
  for (int i = 0; i < 30; ++i) b.rawEmbeddings.push_back(RawEmbedding(Uuid(), axis(1), at(2 * i + 1)));
  a.mergeWith(b);
  ASSERT_EQ(a.rawEmbeddings.size(), 50u);
  EXPECT_EQ(a.rawEmbeddings.front().timestamp, at(59));
  EXPECT_EQ(a.rawEmbeddings.back().timestamp, at(10));
  EXPECT_EQ(a.updateCount, 2);
  EXPECT_EQ(a.name, "a");
  const auto newest = a.rawEmbeddings.front().segmentId;
  // After the merge the oldest entry sits at the back, so dropping the front one would lose the
  // newest. The entry to drop has to be found by timestamp.
  a.addRawEmbedding(RawEmbedding(Uuid(), axis(2), at(100)));
  ASSERT_EQ(a.rawEmbeddings.size(), 50u);
  EXPECT_EQ(a.rawEmbeddings.front().segmentId, newest);
  for (const auto& r : a.rawEmbeddings) EXPECT_NE(r.timestamp, at(10));

  Speaker c("c", std::nullopt, axis(0)), d("d", std::nullopt, axis(0));
  // Together these are 40 entries, below the limit of 50, so nothing is sorted or cut. Sorting
  // would have put stamp 119 in front instead of 40.
  for (int i = 0; i < 20; ++i) c.rawEmbeddings.push_back(RawEmbedding(Uuid(), axis(0), at(40 - i)));
  for (int i = 0; i < 20; ++i) d.rawEmbeddings.push_back(RawEmbedding(Uuid(), axis(0), at(100 + i)));
  c.mergeWith(d, std::string("both"));
  ASSERT_EQ(c.rawEmbeddings.size(), 40u);
  EXPECT_EQ(c.rawEmbeddings.front().timestamp, at(40));  // joined order kept
  EXPECT_EQ(c.name, "both");
}

TEST(SpeakerTest, RemoveRawEmbedding) {
  Speaker s("1", std::nullopt, axis(0));
  const Uuid first, second;
  s.addRawEmbedding(RawEmbedding(first, axis(0), at(1)));
  s.addRawEmbedding(RawEmbedding(second, axis(1), at(2)));
  const auto stamp = s.updatedAt;
  // An unknown segment id returns false and must not touch the update time.
  EXPECT_FALSE(s.removeRawEmbedding(Uuid()));
  EXPECT_EQ(s.updatedAt, stamp);
  ASSERT_TRUE(s.removeRawEmbedding(first));
  // Only the axis(1) entry is left, so the recomputed mean moves the main embedding there.
  EXPECT_NEAR(s.currentEmbedding[1], 1.0f, 1e-6);
  ASSERT_TRUE(s.removeRawEmbedding(second));
  EXPECT_NEAR(s.currentEmbedding[1], 1.0f, 1e-6);  // the last one leaves the main embedding
}

TEST(SpeakerTest, JsonRoundTripWithAllNineKeys) {
  // The fractions .5 and .25 are exact in binary, so dates and duration can be compared for
  // equality after the round trip.
  Speaker s("3", "Ann", axis(2), 4.25f, at(1000.5), at(2000.25), true);
  s.addRawEmbedding(RawEmbedding(Uuid(), axis(2), at(1500)));
  s.updateCount = 6;
  const auto json = speakerToJson(s);
  EXPECT_EQ(json.size(), 9u);
  EXPECT_EQ(json["createdAt"], 1000.5);
  const auto back = decodeSpeakers(encodeSpeakers({s}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id(), "3");
  EXPECT_EQ(back[0].name, "Ann");
  EXPECT_EQ(back[0].currentEmbedding, s.currentEmbedding);
  EXPECT_EQ(back[0].duration, 4.25f);
  EXPECT_EQ(back[0].createdAt, s.createdAt);
  EXPECT_EQ(back[0].updateCount, 6);
  ASSERT_EQ(back[0].rawEmbeddings.size(), 1u);
  EXPECT_EQ(back[0].rawEmbeddings[0].segmentId, s.rawEmbeddings[0].segmentId);
  EXPECT_TRUE(back[0].isPermanent);
}

TEST(SpeakerTest, StrictDecodingRefusesTheWholeFile) {
  // This record sits at index 0 and the broken copy at index 1. The "Speaker 1" in the messages is
  // that zero-based position, not the id: the prefix stays the same when the id itself is
  // replaced.
  const auto good = speakerToJson(Speaker("1", "A", axis(0), 1.0f, at(0), at(0)));
  struct Case {
    std::string what;
    std::function<void(nlohmann::json&)> edit;
    std::string message;
  };
  // Each edit breaks one field. The limits are probed closely: 1e300 is a finite double but no
  // finite float, 18446744073709551615 fits only an unsigned 64-bit integer, and 1025 bytes and 51
  // entries are one past what is allowed.
  const std::vector<Case> cases = {
      {"missing key", [](auto& j) { j.erase("isPermanent"); }, "\"isPermanent\" is missing"},
      {"wrong type", [](auto& j) { j["duration"] = "long"; }, "\"duration\" is not a number"},
      {"float overflow", [](auto& j) { j["duration"] = 1e300; }, "\"duration\" is not a finite 32-bit number"},
      {"fractional count", [](auto& j) { j["updateCount"] = 1.5; }, "\"updateCount\" is not an integer"},
      {"huge count", [](auto& j) { j["updateCount"] = 18446744073709551615ull; }, "\"updateCount\" does not fit 64 bits"},
      {"bad date", [](auto& j) { j["createdAt"] = 1e30; }, "\"createdAt\" is not a date in range"},
      {"long id", [](auto& j) { j["id"] = std::string(1025, 'x'); }, "\"id\" is longer than 1024 bytes"},
      {"bad uuid", [](auto& j) { j["rawEmbeddings"] = nlohmann::json::array({{{"segmentId", "nope"}, {"embedding", {1}}, {"timestamp", 0}}}); },
       "\"segmentId\" is not a UUID"},
      {"too many raw", [](auto& j) {
         // The entry is valid by itself, so only the count of 51 can cause the refusal.
         nlohmann::json raw = {{"segmentId", Uuid().uuidString()}, {"embedding", {1}}, {"timestamp", 0}};
         j["rawEmbeddings"] = nlohmann::json::array();
         for (int i = 0; i < 51; ++i) j["rawEmbeddings"].push_back(raw);
       }, "\"rawEmbeddings\" holds more than 50 entries"},
      {"embedding of text", [](auto& j) { j["currentEmbedding"] = {"a"}; }, "\"currentEmbedding\" is not a number"},
  };
  for (const auto& c : cases) {
    auto bad = good;
    c.edit(bad);
    const auto text = nlohmann::json::array({good, bad}).dump();
    expectThrowWhat<SpeakerDecodingError>([&] { decodeSpeakers(text); },
                                          "Speaker 1: Invalid speaker record: " + c.message);
  }
  // Well-formed JSON of the wrong shape and text that does not parse get different messages,
  // neither with a record index.
  expectThrowWhat<SpeakerDecodingError>([] { decodeSpeakers("{\"id\":1}"); }, "Speaker database is not a JSON array");
  expectThrowWhat<SpeakerDecodingError>([] { decodeSpeakers("[{"); }, "Speaker database is not valid JSON");
  // Unknown keys are ignored.
  auto extra = good;
  extra["colour"] = "blue";
  EXPECT_EQ(decodeSpeakers(nlohmann::json::array({extra}).dump()).size(), 1u);
}

}  // namespace
}  // namespace kelmora
