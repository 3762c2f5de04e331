// The diarization timeline and its records: worked streams, bridging and padding, segments
// that stay bridgeable across chunks, storage limits, speaker slots, errors, a property test
// against one-shot rebuilding, and readers on other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "platform/testing/ExpectThrow.h"
#include "speech/diarization/DiarizerTimeline.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;

// Feeds small hand-made probability streams to a DiarizerTimeline and checks the segments that
// come back. The usual path runs from flat float values through chunk() into addChunk(), whose
// update is reduced by frames() to speaker, start and end, so plain lists can be compared.
// Activity and the finalized flag are lost on that path and are checked separately where they
// matter. Later tests compare a stream fed in pieces with one built in a single step, and read a
// timeline while another thread extends it.
struct Seg {
  std::int64_t speaker, start, end;
  bool operator==(const Seg&) const = default;
};
std::vector<Seg> frames(const std::vector<DiarizerSegment>& list) {
  std::vector<Seg> out;
  for (const auto& s : list) out.push_back({s.speakerIndex, s.startFrame, s.endFrame});
  return out;
}
std::ostream& operator<<(std::ostream& o, const Seg& s) { return o << "{" << s.speaker << "," << s.start << "," << s.end << "}"; }

// The counts are taken before the vectors are moved from, since a moved-from vector no longer has
// a size to rely on. The division truncates, so 7 values for 2 speakers give 3 frames. Misaligned
// input can therefore be built here and is left for the timeline to refuse.
DiarizerChunkResult chunk(std::vector<float> fin, std::vector<float> tent = {}, std::int64_t n = 1) {
  DiarizerChunkResult c;
  c.finalizedFrameCount = static_cast<std::int64_t>(fin.size()) / n;
  c.tentativeFrameCount = static_cast<std::int64_t>(tent.size()) / n;
  c.finalizedPredictions = std::move(fin);
  c.tentativePredictions = std::move(tent);
  return c;
}

DiarizerTimelineConfig config(std::int64_t n = 1) { return DiarizerTimelineConfig::defaultConfig(n, 0.08f); }

TEST(DiarizerTimelineTypesTest, ConfigAndConversions) {
  const auto c = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
  EXPECT_EQ(c.onsetThreshold, 0.5f);
  EXPECT_EQ(c.offsetThreshold, 0.5f);
  EXPECT_EQ(c.onsetPadFrames + c.offsetPadFrames + c.minFramesOn + c.minFramesOff, 0);
  EXPECT_FALSE(c.maxStoredFrames);
  EXPECT_EQ(c.activityType, DiarizerActivityType::sigmoids);
  EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault.numSpeakers, 4);
  const auto s = DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.5f, 0.5f, 0.2f, 0.12f, 0, 0,
                                                     DiarizerActivityType::sigmoids, std::nullopt);
  EXPECT_EQ(s.numSpeakers, 1);
  EXPECT_EQ(s.frameDurationSeconds, 0.08f);
  EXPECT_EQ(s.onsetPadFrames, 3);   // 2.5 rounds away from zero
  EXPECT_EQ(s.offsetPadFrames, 2);  // 1.5
  auto quarter = DiarizerTimelineConfig::defaultConfig(1, 0.25f);
  // -0.375 / 0.25 is exactly -1.5 in binary floating point, so this is a true tie. It goes to -2,
  // which shows that ties round away from zero for negative values too and that a negative minimum
  // is not raised to 0.
  quarter.setMinDurationOn(-0.375f);
  EXPECT_EQ(quarter.minFramesOn, -2);
  auto zero = DiarizerTimelineConfig::defaultConfig(1, 0.0f);
  expectThrowWhat<DiarizerTimelineError>([&] { zero.setMinDurationOff(0.5f); },
                                         "Invalid diarizer timeline input: a frame duration of 0 cannot convert seconds to frames");
  EXPECT_THROW(DiarizerSegment::fromTimes(0, 1, 2, true, 0.0f), DiarizerTimelineError);
  // 0.2 / 0.08 = 2.5 becomes frame 3 and 0.4 / 0.08 = 5 stays 5, so times are rounded the same way
  // as the padding settings above.
  const auto byTime = DiarizerSegment::fromTimes(0, 0.2f, 0.4f, true, 0.08f);
  EXPECT_EQ(byTime.startFrame, 3);
  EXPECT_EQ(byTime.endFrame, 5);

  // The logit ln(p / (1 - p)) is infinite at 0 and 1, so the input has to be held away from both
  // ends. -13.8155 is ln(0.000001). The value at 1 is slightly smaller in size, 13.8023, because a
  // float just below 1 cannot hold 1 - 0.000001 exactly.
  EXPECT_NEAR(diarizerActivityEvaluate(DiarizerActivityType::logits, 0.0f), -13.8155f, 1e-3);
  EXPECT_EQ(diarizerActivityEvaluate(DiarizerActivityType::logits, 0.5f), 0.0f);
  EXPECT_NEAR(diarizerActivityEvaluate(DiarizerActivityType::logits, 0.9f), 2.1972f, 1e-4);
  EXPECT_NEAR(diarizerActivityEvaluate(DiarizerActivityType::logits, 1.0f), 13.8023f, 1e-3);
  EXPECT_EQ(diarizerActivityEvaluate(DiarizerActivityType::sigmoids, 0.3f), 0.3f);
}

TEST(DiarizerTimelineTypesTest, SegmentsAndSpeakers) {
  // Touching counts as overlapping: an end of 20 meets a start of 20, although the end frame
  // itself is not part of the segment. A start of 21 leaves one frame between them and does not
  // overlap.
  EXPECT_TRUE(DiarizerSegment(0, 10, 20, true, 0.08f).overlaps(DiarizerSegment(0, 20, 30, true, 0.08f)));
  EXPECT_FALSE(DiarizerSegment(0, 10, 20, true, 0.08f).overlaps(DiarizerSegment(0, 21, 30, true, 0.08f)));
  EXPECT_FALSE(DiarizerSegment(1, 5, 9, true, 0.08f) == DiarizerSegment(0, 5, 9, true, 0.08f));
  EXPECT_TRUE(DiarizerSegment(0, 5, 9, true, 0.08f) < DiarizerSegment(1, 5, 9, true, 0.08f));
  // Equality looks at neither the finalized flag nor the activity, so tests that care about those
  // must compare them on their own.
  EXPECT_TRUE(DiarizerSegment(0, 5, 9, true, 0.08f, 0.1f) == DiarizerSegment(0, 5, 9, false, 0.08f, 0.9f));
  DiarizerSegment merged(0, 10, 30, true, 0.08f, 0.5f);
  // The range becomes the union of both, and the activity is averaged by length: (20 * 0.5 + 10 *
  // 1.0) / 30 = 0.6667.
  merged.absorb(DiarizerSegment(0, 0, 10, true, 0.08f, 1.0f));
  EXPECT_EQ(merged.startFrame, 0);
  EXPECT_EQ(merged.endFrame, 30);
  EXPECT_NEAR(merged.activity, 0.6667f, 1e-4);
  // Two segments of length zero have no weight to divide by. The activity becomes 0 instead of
  // NaN.
  DiarizerSegment empty(0, 3, 3, true, 0.08f, 1.0f);
  empty.absorb(DiarizerSegment(0, 3, 3, true, 0.08f, 1.0f));
  EXPECT_EQ(empty.activity, 0.0f);
  EXPECT_EQ(DiarizerSegment(3, 0, 1, true, 0.08f).speakerLabel(), "Speaker 3");

  DiarizerSpeaker speaker(Uuid(), 2);
  EXPECT_EQ(speaker.description(), "Speaker 2");
  // append() picks the list from the segment's own flag, so this one lands among the finalized
  // segments and the next among the tentative ones. Speech frames are summed over both lists: 4 +
  // 2 = 6, or 0.48 s.
  speaker.append(DiarizerSegment(2, 0, 4, true, 0.08f));
  DiarizerSegment open(2, 6, 8, false, 0.08f);
  speaker.append(open);
  EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
  EXPECT_EQ(speaker.lastSegment()->startFrame, 6);
  EXPECT_EQ(speaker.numSpeechFrames(), 6);
  EXPECT_NEAR(speaker.speechDuration(), 0.48f, 1e-6);
  // The tentative list is emptied before the finalized one is touched, and an empty speaker gives
  // an empty optional.
  EXPECT_EQ(speaker.popLast()->startFrame, 6);
  EXPECT_EQ(speaker.popLast()->startFrame, 0);
  EXPECT_FALSE(speaker.popLast());
  // appendFinalized() chooses the list but leaves the segment's flag as it was, so a finalized
  // list can hold a segment with isFinalized false.
  speaker.appendFinalized(open);
  EXPECT_FALSE(speaker.finalizedSegments()[0].isFinalized);
  for (std::int64_t length : {2, 3, 5}) speaker.appendTentative(DiarizerSegment(2, 0, length, false, 0.08f));
  // One segment is already on the finalized list, so a count of 3 means that two of the three
  // tentative ones moved over. The third is dropped, not left behind.
  speaker.finalize(3);
  EXPECT_EQ(speaker.finalizedSegmentCount(), 3);
  EXPECT_EQ(speaker.tentativeSegmentCount(), 0);

  // Values lie frame by frame and the arguments are speaker, frame and speaker count. Speaker 1 in
  // tentative frame 0 is therefore index 0 * 2 + 1. Speaker 2 must be refused by its own check,
  // because index 0 * 2 + 2 is still inside the array and would read frame 1 of speaker 0. Out of
  // range gives 0 here, while the timeline's own lookups give NaN.
  DiarizerChunkResult c = chunk({0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.6f}, 2);
  EXPECT_EQ(c.probability(1, 1, 2), 0.4f);
  EXPECT_EQ(c.probability(0, 2, 2), 0.0f);
  EXPECT_EQ(c.probability(2, 0, 2), 0.0f);
  EXPECT_EQ(c.tentativeProbability(1, 0, 2), 0.6f);
}

// Speech opens at frame 1 and closes at frame 3, the first frame below the threshold, so ends are
// exclusive. The activity is the mean over the segment, (0.7 + 0.8) / 2 = 0.75. Speech also brings
// a speaker without a name into the slot.
TEST(DiarizerTimelineTest, WorkedCases) {
  DiarizerTimeline t(config());
  auto u = t.addChunk(chunk({0.2f, 0.7f, 0.8f, 0.3f}));
  EXPECT_EQ(frames(u.finalizedSegments), (std::vector<Seg>{{0, 1, 3}}));
  EXPECT_TRUE(u.finalizedSegments[0].isFinalized);
  EXPECT_FLOAT_EQ(u.finalizedSegments[0].activity, 0.75f);
  EXPECT_TRUE(u.tentativeSegments.empty());
  EXPECT_EQ(t.numFinalizedFrames(), 4);
  ASSERT_EQ(t.speakers().size(), 1u);
  EXPECT_FALSE(t.speakers().at(0)->name());

  auto logits = config();
  logits.activityType = DiarizerActivityType::logits;
  DiarizerTimeline l(logits);
  // The mean is taken over the logits, (0.8473 + 1.3863) / 2 = 1.1168. The logit of the mean
  // probability would be ln(3) = 1.0986.
  EXPECT_NEAR(l.addChunk(chunk({0.2f, 0.7f, 0.8f, 0.3f})).finalizedSegments[0].activity, 1.1168f, 1e-4);

  // Onset strictly above, offset at or above; NaN closes and never opens.
  DiarizerTimeline edges(config());
  // Both thresholds are 0.5. Frame 0 does not open, 0.6 opens at frame 1, the 0.5 at frame 2 holds
  // the segment open and the NaN closes it at 3. The second NaN changes nothing, and 0.7 opens
  // again at 5.
  const float nan = std::nanf("");
  auto e = edges.addChunk(chunk({0.5f, 0.6f, 0.5f, nan, nan, 0.7f, 0.1f}));
  EXPECT_EQ(frames(e.finalizedSegments), (std::vector<Seg>{{0, 1, 3}, {0, 5, 6}}));

  DiarizerTimeline stream(config());
  // The slot is still speaking at the end of the chunk, so nothing is final yet and the listed
  // segment runs through the preview frame to 3.
  auto first = stream.addChunk(chunk({0.9f, 0.9f}, {0.9f}));
  EXPECT_TRUE(first.finalizedSegments.empty());
  EXPECT_EQ(frames(first.tentativeSegments), (std::vector<Seg>{{0, 0, 3}}));
  // The new chunk replaces the preview instead of following it: its 0.9 is frame 2 again and its
  // 0.1 closes the segment at 3. Counting the preview as real frames would give an end of 4.
  auto second = stream.addChunk(chunk({0.9f, 0.1f}));
  EXPECT_EQ(frames(second.finalizedSegments), (std::vector<Seg>{{0, 0, 3}}));
  EXPECT_FLOAT_EQ(second.finalizedSegments[0].activity, 0.9f);
  EXPECT_TRUE(second.tentativeSegments.empty());
}

// Each table row gets a fresh timeline and one chunk. A closed segment is final only when no later
// onset could still join it, so the row results depend on how many quiet frames follow the close
// as well as on the settings.
TEST(DiarizerTimelineTest, PaddingMinimumsAndBridges) {
  struct Case {
    const char* what;
    std::int64_t onsetPad, offsetPad, minOn, minOff;
    std::vector<float> fin;
    std::vector<Seg> finalized, tentative;
  };
  // A closed segment must be longer than the minimum on time, so two frames fail a minimum of 2. A
  // gap is bridged when it is no longer than the minimum off time. In the late close row the gap
  // of 2 exceeds 1 and splits the speech, but the second segment ends at 6 of 7 frames, and an
  // onset at frame 7 would leave a gap of just 1. In the last row the padded end, 2 + 2 = 4,
  // touches the next possible frame.
  const std::vector<Case> cases = {
      {"onset pad stops at 0", 2, 0, 0, 0, {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {{0, 0, 2}}, {}},
      {"minimum on drops two", 0, 0, 2, 0, {0.9f, 0.9f, 0.1f, 0.1f}, {}, {}},
      {"minimum on keeps three", 0, 0, 2, 0, {0.9f, 0.9f, 0.9f, 0.1f}, {{0, 0, 3}}, {}},
      {"gap of one bridged", 0, 0, 0, 1, {0.2f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f}, {{0, 1, 5}}, {}},
      {"late close is tentative", 0, 0, 0, 1, {0.2f, 0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f}, {{0, 1, 3}}, {{0, 5, 6}}},
      {"offset pad near the end", 0, 2, 0, 0, {0.9f, 0.9f, 0.1f, 0.1f}, {}, {{0, 0, 4}}},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.onsetPadFrames = c.onsetPad;
    cfg.offsetPadFrames = c.offsetPad;
    cfg.minFramesOn = c.minOn;
    cfg.minFramesOff = c.minOff;
    DiarizerTimeline t(cfg);
    const auto u = t.addChunk(chunk(c.fin));
    EXPECT_EQ(frames(u.finalizedSegments), c.finalized) << c.what;
    EXPECT_EQ(frames(u.tentativeSegments), c.tentative) << c.what;
  }
  // Trailing segment of an open slot: to B + N + offset pad; finalize() with a minimum.
  auto cfg = config();
  cfg.offsetPadFrames = 1;
  cfg.minFramesOn = 2;
  DiarizerTimeline t(cfg);
  // Speech opens at preview frame 3, and its end is 2 finalized + 2 tentative + 1 pad = 5.
  // finalize() turns the preview into finalized frames, giving 4, while the padded end stays at 5.
  // This trailing segment is kept with a length equal to the minimum of 2, unlike the closed one
  // in the table.
  auto u = t.addChunk(chunk({0.1f, 0.1f}, {0.1f, 0.9f}));
  EXPECT_EQ(frames(u.tentativeSegments), (std::vector<Seg>{{0, 3, 5}}));
  t.finalize();
  EXPECT_EQ(frames(t.speakers().at(0)->finalizedSegments()), (std::vector<Seg>{{0, 3, 5}}));
  EXPECT_EQ(t.numFinalizedFrames(), 4);
}

TEST(DiarizerTimelineTest, ALateSegmentStaysListedThenFinalizesOnce) {
  auto cfg = config();
  cfg.minFramesOff = 1;
  // Closed at the horizon: listed as tentative, and still there after the next chunk clears
  // the tentative lists; finalized once when no later onset can reach it.
  DiarizerTimeline t(cfg);
  // The segment ends at 2 and the next frame is 3. Speech there would leave a gap of 1, which is
  // still bridged.
  auto first = t.addChunk(chunk({0.2f, 0.9f, 0.1f}));
  EXPECT_TRUE(first.finalizedSegments.empty());
  EXPECT_EQ(frames(first.tentativeSegments), (std::vector<Seg>{{0, 1, 2}}));
  // Silence in a preview proves nothing, because a later chunk can replace it. The segment stays
  // tentative until finalized frames rule out a bridge.
  auto second = t.addChunk(chunk({}, {0.1f, 0.1f}));
  EXPECT_TRUE(second.finalizedSegments.empty());
  EXPECT_EQ(frames(second.tentativeSegments), (std::vector<Seg>{{0, 1, 2}}));
  // With frame 3 finalized as silence, the earliest new onset is frame 4. That gap of 2 is more
  // than the limit of 1, so the segment is now final.
  auto third = t.addChunk(chunk({0.1f}));
  ASSERT_EQ(frames(third.finalizedSegments), (std::vector<Seg>{{0, 1, 2}}));
  EXPECT_TRUE(third.finalizedSegments[0].isFinalized);
  EXPECT_TRUE(third.tentativeSegments.empty());
  t.finalize();
  EXPECT_EQ(frames(t.speakers().at(0)->finalizedSegments()), (std::vector<Seg>{{0, 1, 2}}));

  // A later onset bridges into it: one segment, nothing left behind.
  DiarizerTimeline b(cfg);
  b.addChunk(chunk({0.2f, 0.9f, 0.1f}));
  // The new onset is at frame 3, one frame after the held segment's end. The joined segment closes
  // at 5 of 8 frames, far enough back to be final in the same update.
  auto bridged = b.addChunk(chunk({0.9f, 0.9f, 0.1f, 0.1f, 0.1f}));
  EXPECT_EQ(frames(bridged.finalizedSegments), (std::vector<Seg>{{0, 1, 5}}));
  EXPECT_TRUE(bridged.tentativeSegments.empty());
  EXPECT_EQ(frames(b.speakers().at(0)->finalizedSegments()), (std::vector<Seg>{{0, 1, 5}}));

  // finalize() while it is still reachable moves it, once.
  DiarizerTimeline f(cfg);
  f.addChunk(chunk({0.2f, 0.9f, 0.1f}));
  f.finalize();
  EXPECT_EQ(frames(f.speakers().at(0)->finalizedSegments()), (std::vector<Seg>{{0, 1, 2}}));
  // Three more quiet frames pass the point where the segment would have become final by itself. It
  // must not be added a second time.
  f.addChunk(chunk({0.1f, 0.1f, 0.1f}));
  EXPECT_EQ(frames(f.speakers().at(0)->finalizedSegments()), (std::vector<Seg>{{0, 1, 2}}));
}

// The limit trims the stored values, not the frame numbering. After five finalized frames with
// room for two, frames 3 and 4 can still be read under their original numbers, while the count
// stays 5.
TEST(DiarizerTimelineTest, StorageAndProbabilities) {
  auto cfg = config();
  cfg.maxStoredFrames = 2;
  DiarizerTimeline t(cfg);
  t.addChunk(chunk({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {0.6f, 0.7f}));
  EXPECT_EQ(t.finalizedPredictions(), (std::vector<float>{0.4f, 0.5f}));
  EXPECT_EQ(t.numFinalizedFrames(), 5);
  EXPECT_EQ(t.probability(0, 4), 0.5f);
  EXPECT_TRUE(std::isnan(t.probability(0, 2)));
  // Frame 5 exists but is tentative, so the finalized lookup refuses it. The tentative lookup
  // covers just frames 5 and 6, and neither falls back on the other.
  EXPECT_TRUE(std::isnan(t.probability(0, 5)));
  EXPECT_TRUE(std::isnan(t.probability(1, 4)));
  EXPECT_EQ(t.tentativeProbability(0, 5), 0.6f);
  EXPECT_TRUE(std::isnan(t.tentativeProbability(0, 4)));
  EXPECT_TRUE(std::isnan(t.tentativeProbability(0, 7)));
  // Extreme frame numbers must be rejected without first subtracting the start of the stored
  // range, since INT64_MIN minus a positive number overflows.
  EXPECT_TRUE(std::isnan(t.probability(0, INT64_MIN)));
  EXPECT_TRUE(std::isnan(t.tentativeProbability(0, INT64_MAX)));
  EXPECT_TRUE(std::isnan(t.probability(-1, 4)));
  EXPECT_EQ(t.numFrames(), 7);
  EXPECT_NEAR(t.duration(), 0.56f, 1e-6);
}

// Input is checked as a whole before state changes. After each refused call the frame counts,
// stored values or segments are compared with what was there before.
TEST(DiarizerTimelineTest, ErrorsChangeNothing) {
  DiarizerTimeline two(config(2));
  two.addChunk(chunk({0.9f, 0.1f}, {}, 2));
  expectThrowWhat<DiarizerTimelineError>([&] { two.addChunk(chunk(std::vector<float>(7, 0.9f), {}, 2)); },
                                         "The number of finalized predictions (7) isn't a multiple of the speaker count (2).");
  EXPECT_EQ(two.numFinalizedFrames(), 1);
  EXPECT_EQ(two.finalizedPredictions().size(), 2u);
  DiarizerTimeline four(config(4));
  // The 8 finalized values are fine by themselves, two frames for four speakers. The frame count
  // of 0 afterwards shows that they are not stored before the tentative part has been checked.
  expectThrowWhat<DiarizerTimelineError>([&] { four.addPredictions(std::vector<float>(8, 0.9f), std::vector<float>(6, 0.9f)); },
                                         "The number of tentative predictions (6) isn't a multiple of the speaker count (4).");
  EXPECT_EQ(four.numFrames(), 0);
  EXPECT_FALSE(four.hasSegments());
  auto wrongCount = chunk({0.9f, 0.9f});
  wrongCount.finalizedFrameCount = 5;
  // 8 values are a multiple of 4, so the size check passes. The chunk was built for 2 speakers and
  // claims 4 frames where 4 speakers make 2, so the count check has to catch it.
  EXPECT_THROW(four.addChunk(chunk(std::vector<float>(8, 0.9f), {}, 2)), DiarizerTimelineError);
  DiarizerTimeline one(config());
  expectThrowWhat<DiarizerTimelineError>([&] { one.addChunk(wrongCount); },
                                         "Invalid diarizer timeline input: a chunk's frame counts must equal its values divided by the speaker count");
  EXPECT_EQ(one.numFinalizedFrames(), 0);
  EXPECT_THROW(DiarizerTimeline(config(0)), DiarizerTimelineError);
  auto negative = config();
  negative.maxStoredFrames = -1;
  // The braces matter: with parentheses the statement would declare a variable named negative
  // instead of constructing a timeline from the configuration.
  EXPECT_THROW(DiarizerTimeline{negative}, DiarizerTimelineError);
  EXPECT_THROW(DiarizerTimeline(std::vector<float>(3, 0.5f), config(2), true), DiarizerTimelineError);

  // A call from inside the timeline's own work item fails at once instead of hanging.
  one.addChunk(chunk({0.9f, 0.1f}));
  expectThrowWhat<DiarizerTimelineError>(
      [&] { one.reset([&](const DiarizerSpeaker&) { return one.numFrames() > 0; }); },
      "A diarizer timeline operation was called from inside one of the timeline's own work items.");
  EXPECT_EQ(one.numFinalizedFrames(), 2);
  EXPECT_TRUE(one.hasSegments());
}

// Without an index a new speaker takes the lowest free slot, here 1 because 0 and 2 are taken. An
// index beyond the speaker count, or no free slot, gives null and not an exception.
TEST(DiarizerTimelineTest, SpeakerSlots) {
  DiarizerTimeline t(config(4));
  t.upsertSpeaker(std::string("zero"), 0);
  t.upsertSpeaker(std::string("two"), 2);
  auto free = t.upsertSpeaker(std::string("one"), std::nullopt);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->index(), 1);
  EXPECT_FALSE(t.upsertSpeaker(std::string("x"), 4));
  t.upsertSpeaker(std::string("three"), std::nullopt);
  EXPECT_FALSE(t.upsertSpeaker(std::string("none"), std::nullopt));
  EXPECT_EQ(t.upsertSpeaker(std::nullopt, 0)->name(), std::nullopt);

  auto a = std::make_shared<DiarizerSpeaker>(Uuid(), 9), b = std::make_shared<DiarizerSpeaker>(Uuid(), 9),
       c = std::make_shared<DiarizerSpeaker>(Uuid(), 9);
  // Keys outside 0 to 3 are dropped, and the speaker that is kept has its own index rewritten from
  // 9 to match its key.
  t.setSpeakers({{-1, a}, {0, b}, {7, c}});
  ASSERT_EQ(t.speakers().size(), 1u);
  EXPECT_EQ(b->index(), 0);

  // Transfer of the open segment on a speaking slot.
  DiarizerTimeline s(config());
  s.addChunk(chunk({0.9f, 0.9f}, {0.9f}));
  auto previous = s.speakers().at(0);
  auto enrolled = std::make_shared<DiarizerSpeaker>(Uuid(), 0, std::string("Ann"));
  // The last argument moves the segment still in progress to the new speaker. The old one loses
  // it, so the same speech is not listed under two speakers.
  s.upsertSpeaker(enrolled, 0, true);
  EXPECT_EQ(frames(enrolled->tentativeSegments()), (std::vector<Seg>{{0, 0, 3}}));
  EXPECT_FALSE(previous->hasSegments());
  auto removed = s.removeSpeaker(0, false);
  EXPECT_EQ(removed, enrolled);
  EXPECT_FALSE(s.removeSpeaker(5, false));
  // Speech continues on a slot whose speaker was removed, so a new speaker without a name has to
  // appear there.
  s.addChunk(chunk({0.9f, 0.1f}));
  EXPECT_FALSE(s.speakers().at(0)->name());

  DiarizerTimeline r(config());
  r.addChunk(chunk({0.9f, 0.1f}));
  auto kept = r.speakers().at(0);
  // The map hands out shared pointers, so the name set here is seen by the timeline. reset(true)
  // then keeps this very object and clears its segments, while reset(false) empties the slots.
  kept->setName(std::string("Bo"));
  r.reset(true);
  EXPECT_EQ(r.speakers().at(0), kept);
  EXPECT_FALSE(kept->hasSegments());
  EXPECT_EQ(r.numFinalizedFrames(), 0);
  r.reset(false);
  EXPECT_TRUE(r.speakers().empty());
}

// Random streams, chunkings and settings: a stream fed chunk by chunk (with random previews
// in between) and then finalized gives exactly what one complete rebuild gives.
TEST(DiarizerTimelineTest, ChunkedStreamsEqualOneRebuild) {
  // The fixed seed repeats the same generator sequence on every run, so the trial number in a
  // failure message is enough to find the case again.
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int trial = 0; trial < 300; ++trial) {
    auto cfg = config(1 + trial % 3);
    cfg.onsetThreshold = 0.3f + 0.4f * unit(rng);
    // The offset threshold is never above the onset threshold. The gap of up to 0.2 lets some
    // values keep a segment open that could not have opened it.
    cfg.offsetThreshold = cfg.onsetThreshold - 0.2f * unit(rng);
    cfg.onsetPadFrames = rng() % 3;
    cfg.offsetPadFrames = rng() % 3;
    cfg.minFramesOn = rng() % 4;
    cfg.minFramesOff = rng() % 4;
    cfg.activityType = trial % 2 ? DiarizerActivityType::logits : DiarizerActivityType::sigmoids;
    const auto n = cfg.numSpeakers;
    const int total = 10 + static_cast<int>(rng() % 60);
    std::vector<float> stream(static_cast<std::size_t>(total * n));
    for (auto& p : stream) p = unit(rng) < 0.5f ? 0.1f + 0.3f * unit(rng) : 0.6f + 0.4f * unit(rng);
    std::vector<float> lastPreview(static_cast<std::size_t>((rng() % 4) * n));
    for (auto& p : lastPreview) p = unit(rng);

    DiarizerTimeline chunked(cfg);
    std::vector<Seg> reported;
    for (int at = 0; at < total;) {
      const int count = std::min<int>(total - at, 1 + static_cast<int>(rng() % 7));
      std::vector<float> fin(stream.begin() + at * n, stream.begin() + (at + count) * n);
      const bool last = at + count == total;
      // Previews in the middle of the stream are random, since the next chunk must wipe out their
      // effect. The last one has to be the preview given to the rebuild, because finalize() turns
      // it into real frames.
      std::vector<float> preview = last ? lastPreview : std::vector<float>(static_cast<std::size_t>((rng() % 5) * n));
      if (!last)
        for (auto& p : preview) p = unit(rng);
      const auto u = chunked.addChunk(chunk(fin, preview, n));
      for (auto& s : frames(u.finalizedSegments)) reported.push_back(s);
      // Misaligned input is refused and changes nothing.
      auto bad = chunk(std::vector<float>(static_cast<std::size_t>(n), 0.9f), {}, n);
      bad.finalizedFrameCount += 1;
      EXPECT_THROW(chunked.addChunk(bad), DiarizerTimelineError);
      // For one speaker, n + 1 = 2 values would be two valid frames. They would be accepted and
      // spoil the comparison.
      if (n > 1) {
        EXPECT_THROW(chunked.addChunk(chunk(std::vector<float>(static_cast<std::size_t>(n + 1), 0.9f), {}, 1)),
                     DiarizerTimelineError);
      }
      at += count;
    }
    chunked.finalize();
    DiarizerTimeline whole(stream, lastPreview, cfg, true);
    ASSERT_EQ(chunked.numFinalizedFrames(), whole.numFinalizedFrames());
    const auto a = chunked.speakers(), b = whole.speakers();
    for (std::int64_t s = 0; s < n; ++s) {
      // A slot in which nobody spoke may have no speaker, so a missing entry counts as an empty
      // list.
      const auto fa = a.count(s) ? a.at(s)->finalizedSegments() : std::vector<DiarizerSegment>{};
      const auto fb = b.count(s) ? b.at(s)->finalizedSegments() : std::vector<DiarizerSegment>{};
      ASSERT_EQ(frames(fa), frames(fb)) << "trial " << trial << " slot " << s;
      for (std::size_t k = 0; k < fa.size(); ++k) {
        // The floats are compared exactly, so the activity must not depend on where the stream was
        // cut into chunks.
        EXPECT_EQ(fa[k].activity, fb[k].activity) << "trial " << trial;
        EXPECT_EQ(fa[k].isFinalized, fb[k].isFinalized) << "trial " << trial;
      }
      EXPECT_TRUE(a.count(s) == 0 || a.at(s)->tentativeSegments().empty());
    }
    // Every segment an update reported as finalized was reported once.
    for (std::size_t i = 0; i < reported.size(); ++i)
      for (std::size_t j = i + 1; j < reported.size(); ++j) EXPECT_FALSE(reported[i] == reported[j]) << "trial " << trial;
  }
  // Rebuild without completing, then finalize(), equals a complete rebuild.
  auto cfg = config(2);
  cfg.minFramesOff = 2;
  const std::vector<float> fin = {0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f};
  // Speaker 0 speaks in frames 0, 1 and 4, speaker 1 in frames 1 and 2, and both in preview frame
  // 5. Each has a silence of two frames, which the limit of 2 bridges. For speaker 1 the bridge
  // reaches from finalized frames into the preview, so the unfinished rebuild must keep that
  // segment open to joining.
  DiarizerTimeline open(fin, {0.9f, 0.9f}, cfg, false), done(fin, {0.9f, 0.9f}, cfg, true);
  open.finalize();
  for (std::int64_t s = 0; s < 2; ++s)
    EXPECT_EQ(frames(open.speakers().at(s)->finalizedSegments()), frames(done.speakers().at(s)->finalizedSegments()));
}

TEST(DiarizerTimelineTest, SpeakersReadWhileChunksArrive) {
  DiarizerTimeline t(config(2));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::int64_t seen = 0;
    while (!done.load()) {
      for (const auto& [slot, speaker] : t.speakers()) {
        seen += speaker->numSpeechFrames() + speaker->segmentCount();
        (void)speaker->description();
      }
      (void)t.hasSegments();
      (void)t.probability(0, t.numFinalizedFrames() - 1);
    }
    EXPECT_GE(seen, 0);
  });
  for (int k = 0; k < 400; ++k) t.addChunk(chunk({0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {0.9f, 0.9f}, 2));
  // The flag must be set before join(), or the reader would loop forever. Each chunk has 6 / 2 = 3
  // finalized frames, so 400 chunks make 1200, and the previews are not counted.
  done = true;
  reader.join();
  EXPECT_EQ(t.numFinalizedFrames(), 1200);
}

}  // namespace
}  // namespace kelmora
