// The speaker database: assignment, id counters across imports and insertions, import modes,
// merging, removal, reassignment and statistics.

#include <gtest/gtest.h>

#include <stdexcept>

#include "speech/diarization/SpeakerManager.h"
#include "speech/diarization/tests/TestEmbeddings.h"

namespace kelmora {
namespace {

using testing::atDistance;
using testing::axis;

// Exercises the speaker database through single-axis embeddings, whose distances are easy to
// predict, and through embeddings placed at a chosen distance from an axis. known() builds stored
// speakers with a given id, direction and permanence, which the tests insert, import, merge or
// remove. Most tests then call assignSpeaker() or read the speaker back, because the id counter
// and the recalculated embedding show only through such calls. Permanence runs through the whole
// file, as it decides which speakers survive a reset, an import, a merge or a removal.
Speaker known(const std::string& id, std::size_t direction, bool permanent = false, float duration = 1.0f) {
  Speaker s(id, std::nullopt, axis(direction), duration);
  s.isPermanent = permanent;
  return s;
}

TEST(SpeakerManagerTest, AssignmentCreatesUpdatesAndRefuses) {
  SpeakerManager db(0.84f, 0.56f, 1.0f, 2.0f);
  auto first = db.assignSpeaker(axis(0), 2.0f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "1");
  EXPECT_EQ(first->name, "Speaker 1");
  EXPECT_EQ(first->rawEmbeddings.size(), 1u);

  // A close match adds its duration, 2 + 2 = 4, stores a second raw embedding and raises the
  // update count.
  auto again = db.assignSpeaker(axis(0), 2.0f);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), "1");
  EXPECT_EQ(again->rawEmbeddings.size(), 2u);
  EXPECT_EQ(again->duration, 4.0f);
  EXPECT_EQ(again->updateCount, 2);

  // Distance 0.7 lies between the two thresholds, 0.56 and 0.84. The speech time still counts, 4 +
  // 1 = 5, but the update count stays at 2.
  auto far = db.assignSpeaker(atDistance(0.7f), 1.0f);  // matched, too far to refine
  ASSERT_TRUE(far);
  EXPECT_EQ(far->id(), "1");
  EXPECT_EQ(far->duration, 5.0f);
  EXPECT_EQ(far->updateCount, 2);

  // 0.9 is beyond 0.84, so a second speaker is made. The next call has just 0.5 s of speech, under
  // the 1.0 s needed for a new speaker, and the one after has 255 values instead of 256.
  EXPECT_EQ(db.assignSpeaker(atDistance(0.9f), 2.0f)->id(), "2");
  EXPECT_FALSE(db.assignSpeaker(atDistance(0.9f, 3), 0.5f));
  EXPECT_FALSE(db.assignSpeaker(axis(0, 255), 5.0f));
  // Zero energy: it could never be matched again, so no speaker is made.
  EXPECT_FALSE(db.assignSpeaker(std::vector<float>(256, 0.0f), 5.0f));
  EXPECT_EQ(db.speakerCount(), 2);

  SpeakerManager named;
  EXPECT_EQ(named.assignSpeaker(axis(0), 2.0f, 1.0f, std::nullopt, std::string("Ann"))->name, "Ann");
}

TEST(SpeakerManagerTest, ThresholdEdges) {
  SpeakerManager db(0.5f, 0.3f, 1.0f, 2.0f);
  db.upsertSpeaker(known("1", 0));
  const auto probe = atDistance(0.5f);
  // The distance is measured and then used as the threshold itself, because rounding may keep it
  // from being exactly 0.5. Searching accepts a distance equal to the threshold. For assigning,
  // 0.5 s of speech is too short to make a new speaker, so an empty result shows that nothing
  // matched.
  const float d = db.cosineDistance(probe, axis(0));
  EXPECT_TRUE(db.findSpeaker(probe, d).id);
  EXPECT_EQ(db.findMatchingSpeakers(probe, d).size(), 1u);
  EXPECT_EQ(db.assignSpeaker(probe, 0.5f, 1.0f, d), std::nullopt);  // strictly below to assign
}

TEST(SpeakerManagerTest, IdCounters) {
  SpeakerManager db;
  // Inserting a numeric id moves the counter past it, so the next speaker is 8. An id such as
  // "guest" leaves the counter alone. Without a name, the id itself becomes the name.
  db.upsertSpeaker("7", std::nullopt, axis(0), 1.0f, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_EQ(db.getSpeaker("7")->name, "7");
  EXPECT_EQ(db.assignSpeaker(axis(1), 2.0f)->id(), "8");
  db.upsertSpeaker("guest", std::nullopt, axis(2), 1.0f, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_EQ(db.assignSpeaker(axis(3), 2.0f)->id(), "9");

  // Reset keeping permanent 9, then import 1 and 2: the next id is 10.
  db.makeSpeakerPermanent("9");
  db.initializeKnownSpeakers({known("1", 4), known("2", 5)}, SpeakerInitializationMode::reset, true);
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "2", "9"}));
  EXPECT_EQ(db.assignSpeaker(axis(6), 2.0f)->id(), "10");
  // Ids are sorted as text, so "10" comes before "2".
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "10", "2", "9"}));

  // The largest id is refused everywhere; nothing wraps.
  db.initializeKnownSpeakers({known("9223372036854775807", 7)}, SpeakerInitializationMode::merge, true);
  db.upsertSpeaker(known("9223372036854775807", 7));
  EXPECT_FALSE(db.hasSpeaker("9223372036854775807"));
  // This id is accepted, but the next one would be the largest value, which is refused. Assigning
  // then returns nothing instead of wrapping to a negative id.
  db.upsertSpeaker(known("9223372036854775806", 8));
  EXPECT_EQ(db.assignSpeaker(axis(9), 2.0f), std::nullopt);
  EXPECT_FALSE(db.hasSpeaker("-9223372036854775808"));

  // A map written directly moves the counters too: speaker 5 is not replaced.
  SpeakerManager direct;
  direct.setSpeakerDatabase({{"5", known("5", 0)}});
  EXPECT_EQ(direct.assignSpeaker(axis(1), 2.0f)->id(), "6");
  EXPECT_EQ(direct.speakerCount(), 2);

  SpeakerManager keep;
  keep.upsertSpeaker(known("3", 0, true));
  keep.upsertSpeaker(known("voice", 1, true));
  keep.upsertSpeaker(known("5", 2));
  // The counter is worked out again from the speakers that remain. With 5 gone and 3 kept the next
  // id is 4, not 6.
  keep.reset(true);
  EXPECT_EQ(keep.speakerIds(), (std::vector<std::string>{"3", "voice"}));
  EXPECT_EQ(keep.assignSpeaker(axis(3), 2.0f)->id(), "4");
}

TEST(SpeakerManagerTest, ImportModes) {
  struct Case {
    SpeakerInitializationMode mode;
    bool storedPermanent;
    float expectedDuration;
    std::string expectedName;
  };
  // Merging adds the durations, 1 + 2 = 3, and overwriting takes the incoming 2. A permanent
  // stored speaker keeps its name and duration in both modes.
  for (const Case& c : std::vector<Case>{{SpeakerInitializationMode::skip, false, 1.0f, "old"},
                                         {SpeakerInitializationMode::merge, false, 3.0f, "new"},
                                         {SpeakerInitializationMode::merge, true, 1.0f, "old"},
                                         {SpeakerInitializationMode::overwrite, false, 2.0f, "new"},
                                         {SpeakerInitializationMode::overwrite, true, 1.0f, "old"}}) {
    SpeakerManager db;
    Speaker stored("1", std::string("old"), axis(0), 1.0f);
    stored.isPermanent = c.storedPermanent;
    db.upsertSpeaker(stored);
    Speaker incoming("1", std::string("new"), axis(1), 2.0f);
    db.initializeKnownSpeakers({incoming, Speaker("2", std::nullopt, axis(0, 100))}, c.mode, true);
    const auto after = db.getSpeaker("1");
    EXPECT_EQ(after->duration, c.expectedDuration) << int(c.mode);
    EXPECT_EQ(after->name, c.expectedName) << int(c.mode);
    EXPECT_FALSE(db.hasSpeaker("2"));  // wrong embedding size, skipped
  }
}

TEST(SpeakerManagerTest, MergingPairsAndRemoval) {
  SpeakerManager db(0.5f, 0.3f, 1.0f, 2.0f);
  db.upsertSpeaker(known("1", 0));
  db.upsertSpeaker(known("2", 0, true));
  db.mergeSpeaker("2", "1");  // source permanent: nothing
  EXPECT_TRUE(db.hasSpeaker("2"));
  db.makeSpeakerPermanent("1");
  db.revokePermanence("2");
  // Only the source must not be permanent. The permanent destination takes the name and the
  // duration, 1 + 1 = 2, and stays permanent.
  db.mergeSpeaker("2", "1", std::string("Both"));
  EXPECT_FALSE(db.hasSpeaker("2"));
  EXPECT_EQ(db.getSpeaker("1")->name, "Both");
  EXPECT_EQ(db.getSpeaker("1")->duration, 2.0f);
  EXPECT_TRUE(db.getSpeaker("1")->isPermanent);

  SpeakerManager pairs(0.5f, 0.3f, 1.0f, 2.0f);
  pairs.upsertSpeaker(known("a", 0, true));
  pairs.upsertSpeaker(known("b", 0, true));
  EXPECT_TRUE(pairs.findMergeablePairs(std::nullopt, true).empty());
  // A pair is reported once, not once in each direction.
  const auto both = pairs.findMergeablePairs(std::nullopt, false);
  ASSERT_EQ(both.size(), 1u);
  // The later of the two is permanent, so the earlier merges into it.
  const auto ids = pairs.findSpeakers([](const Speaker&) { return true; });
  EXPECT_EQ(both[0], (MergeablePair{ids[0], ids[1]}));
  // The direction follows permanence: the speaker that may disappear is named first, so revoking
  // it on the other one turns the pair round.
  pairs.revokePermanence(ids[1]);
  EXPECT_EQ(pairs.findMergeablePairs(std::nullopt, false)[0], (MergeablePair{ids[1], ids[0]}));

  db.upsertSpeaker(known("3", 1));
  db.removeSpeaker("1");  // permanent, kept
  EXPECT_TRUE(db.hasSpeaker("1"));
  // A limit of 0 seconds makes every speaker inactive, so "3" goes and "1" stays because permanent
  // speakers are kept. The next call passes false and removes those too.
  db.removeSpeakersInactive(0.0, true);
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1"}));
  db.removeSpeakers([](const Speaker&) { return true; }, false);
  EXPECT_EQ(db.speakerCount(), 0);
}

TEST(SpeakerManagerTest, ReassignKeepsTheCapAndRecalculates) {
  SpeakerManager db;
  Speaker from("1", std::nullopt, axis(0)), to("2", std::nullopt, axis(1));
  const Uuid moved;
  from.rawEmbeddings.push_back(RawEmbedding(moved, axis(2), dateFromReferenceSeconds(1)));
  from.rawEmbeddings.push_back(RawEmbedding(Uuid(), axis(0), dateFromReferenceSeconds(2)));
  for (int i = 0; i < 50; ++i) to.rawEmbeddings.push_back(RawEmbedding(Uuid(), axis(1), dateFromReferenceSeconds(10 + i)));
  db.upsertSpeaker(from);
  db.upsertSpeaker(to);
  // An unknown segment or an unknown destination gives false and must leave the source untouched,
  // since the third call still has to find the segment there.
  EXPECT_FALSE(db.reassignSegment(Uuid(), "1", "2"));
  EXPECT_FALSE(db.reassignSegment(moved, "1", "nobody"));
  EXPECT_TRUE(db.reassignSegment(moved, "1", "2"));
  const auto source = *db.getSpeaker("1"), destination = *db.getSpeaker("2");
  EXPECT_EQ(source.rawEmbeddings.size(), 1u);
  EXPECT_NEAR(source.currentEmbedding[0], 1.0f, 1e-6);
  // The destination was already at its limit of 50, so an older entry makes room. The moved one
  // goes to the end although its timestamp is the earliest, so it is not itself the entry dropped.
  // Both embeddings are then recalculated: the source returns to axis 0 and the destination gains
  // a part along axis 2.
  ASSERT_EQ(destination.rawEmbeddings.size(), 50u);
  EXPECT_EQ(destination.rawEmbeddings.back().segmentId, moved);
  EXPECT_GT(destination.currentEmbedding[2], 0.0f);
}

TEST(SpeakerManagerTest, StatsAndPredicateCallingBack) {
  SpeakerManager db;
  EXPECT_EQ(db.getGlobalSpeakerStats().totalSpeakers, 0);
  db.upsertSpeaker("1", std::nullopt, axis(0), 2.0f, {RawEmbedding(Uuid(), axis(0), {})}, 30, {}, {}, false);
  db.upsertSpeaker("2", std::nullopt, axis(1), 1.0f, {}, 2, {}, {}, false);
  const auto stats = db.getGlobalSpeakerStats();
  EXPECT_EQ(stats.totalSpeakers, 2);
  EXPECT_EQ(stats.totalDuration, 3.0f);
  EXPECT_EQ(stats.averageConfidence, 1.0f);
  // Just one of the two speakers was inserted with a raw embedding, and that is what counts as
  // history here.
  EXPECT_EQ(stats.speakersWithHistory, 1);
  // A predicate that calls back into the manager gets an exception instead of hanging. The count
  // that follows shows that the manager was not left locked.
  EXPECT_THROW(db.findSpeakers([&](const Speaker&) { return db.hasSpeaker("1"); }), std::logic_error);
  EXPECT_EQ(db.speakerCount(), 2);  // the manager is still usable
}

}  // namespace
}  // namespace kelmora
