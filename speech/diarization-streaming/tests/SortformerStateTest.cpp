/*
 * Drives the streaming diarizer's state by hand, feeding made-up embeddings and predictions to the
 * updater instead of running a model. Core frames of a chunk enter the FIFO, overflow moves on
 * into the speaker cache, and a full cache is compressed; the state object carries all this from
 * one update to the next, so the order of updates matters. The last two tests cover the input
 * side, checking chunk boundaries and that features do not depend on how the audio is cut.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "platform/testing/ExpectThrow.h"
#include "speech/diarization-streaming/SortformerModels.h"
#include "speech/diarization-streaming/SortformerStateUpdater.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;

// S is the width of a prediction row, one value per speaker, and D the width of an embedding row;
// flat vector sizes below are frame counts times one of them.
constexpr std::int64_t S = 4, D = 512;

// Row 2, column 3 with base 0.1 holds 0.1203. At width S no two cells are equal, so a slice taken
// one row or column off fails the comparison.
std::vector<float> rows(std::int64_t n, std::int64_t width, float base) {
  std::vector<float> v(std::size_t(n * width));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < width; ++j) v[std::size_t(i * width + j)] = base + float(i) * 0.01f + float(j) * 0.0001f;
  return v;
}

TEST(SortformerStateTest, FirstUpdateSplitsCoreAndRightContext) {
  const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
  SortformerStreamingState state(SortformerConfig::defaultConfig());
  const auto preds = rows(13, S, 0.1f);
  // Left context 0 and right context 7 leave 13 - 0 - 7 = 6 core frames, which become confirmed;
  // the 7 after them stay tentative and must not enter the FIFO.
  const auto result = updater.streamingUpdate(state, rows(13, D, 1.0f), preds, 0, 7);
  EXPECT_EQ(result.confirmedFrameCount(), 6);
  EXPECT_EQ(result.tentativeFrameCount(), 7);
  EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin(), preds.begin() + 6 * S));
  EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 6 * S, preds.end()));
  EXPECT_EQ(state.fifoLength, 6);
  EXPECT_EQ(state.fifo.size(), std::size_t(6 * D));
  EXPECT_EQ(*state.fifoPreds, result.confirmed);
  EXPECT_FALSE(state.spkcachePreds);
}

TEST(SortformerStateTest, ShortListsFailBeforeTheStateChanges) {
  const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
  struct Case {
    std::int64_t predValues, chunkFrames;
    std::string message;
  };
  // Each message gives the values needed, then those supplied: 6 core and 7 right frames need 13 *
  // 4 = 52, and the core alone needs 6 * 4 = 24.
  const Case cases[] = {
      {13 * S - 1, 13, "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 52 > 51"},
      {6 * S - 1, 13, "Insufficient preds length: Not enough predictions for chunk in streaming update: 24 > 23"},
  };
  for (const auto& c : cases) {
    SortformerStreamingState state(SortformerConfig::defaultConfig());
    // Width 1 makes the prediction list any length, including one that ends in the middle of a
    // row.
    expectThrowWhat<SortformerError>(
        [&] { updater.streamingUpdate(state, rows(c.chunkFrames, D, 1), rows(c.predValues, 1, 0.1f), 0, 7); }, c.message);
    EXPECT_EQ(state.fifoLength, 0);
  }
  SortformerStreamingState state(SortformerConfig::defaultConfig());
  updater.streamingUpdate(state, rows(13, D, 1), rows(13, S, 0.1f), 0, 7);
  // The first update left 6 frames in the FIFO, whose predictions take 24 values at the front of
  // the list; 5 rows supply 20, so the FIFO part already runs short before the chunk is reached.
  expectThrowWhat<SortformerError>([&] { updater.streamingUpdate(state, rows(14, D, 1), rows(5, S, 0.1f), 1, 7); },
                                   "Insufficient preds length: Not enough predictions for FIFO in streaming update: 24 > 20");
}

TEST(SortformerStateTest, SilentFramesFeedTheSilenceMean) {
  const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
  SortformerStreamingState state(SortformerConfig::defaultConfig());
  std::vector<float> embs(2 * D);
  std::fill(embs.begin(), embs.begin() + D, 2.0f);
  std::fill(embs.begin() + D, embs.end(), 8.0f);
  // The first row adds up to 0.19 and the second to 0.30. Just the first counts as silence, so the
  // mean equals its embedding and the 8.0 row leaves no trace.
  updater.updateSilenceProfile(state, embs, std::vector<float>{0.05f, 0.05f, 0.05f, 0.04f, 0.1f, 0.1f, 0.05f, 0.05f}, 2);
  EXPECT_EQ(state.silenceFrameCount, 1);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 2.0f);
  // The mean is weighted by the frames already counted: (2.0 * 1 + 4.0) / 2 = 3.0. Checking the
  // last element shows that the update spans the full width.
  updater.updateSilenceProfile(state, std::vector<float>(D, 4.0f), std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}, 1);
  EXPECT_EQ(state.silenceFrameCount, 2);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[D - 1], 3.0f);
}

// Predictions of a chunk in which speaker (frame / 6) % 4 alone is active, packed after the
// cache and FIFO rows the state holds.
std::vector<float> packed(const SortformerStreamingState& state, std::int64_t chunkIndex, std::int64_t T) {
  std::vector<float> p;
  if (state.spkcachePreds) p = *state.spkcachePreds;
  else p.assign(std::size_t(state.spkcacheLength * S), 0.9f);
  if (state.fifoPreds) p.insert(p.end(), state.fifoPreds->begin(), state.fifoPreds->end());
  // Chunk 2, frame 3 gives speaker 2 the value 0.6 + 0.01 * 17 = 0.77. Active values stay between
  // 0.6 and 0.89 and the others at 0.02, so the 0.5 cutoff used on the cache below separates them
  // clearly.
  for (std::int64_t f = 0; f < T; ++f)
    for (std::int64_t s = 0; s < S; ++s)
      p.push_back((chunkIndex % 4 == s) ? 0.6f + 0.01f * float((chunkIndex * 7 + f) % 30) : 0.02f);
  return p;
}

TEST(SortformerStateTest, FifoMovesAndCompressedCache) {
  const SortformerConfig config = SortformerConfig::defaultConfig();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  std::vector<std::int64_t> moves;
  for (std::int64_t k = 0; k < 60; ++k) {
    // The first chunk has no left context and spans 13 frames, later ones 14; the core is 6 frames
    // either way.
    const std::int64_t L = k == 0 ? 0 : 1, T = L + 6 + 7;
    const auto before = state.spkcacheLength;
    updater.streamingUpdate(state, rows(T, D, float(k)), packed(state, k, T), L, 7);
    // Records just the chunks that change the cache length. Once the cache stays at its limit,
    // further moves no longer show up here.
    if (state.spkcacheLength != before) moves.push_back(k);
    ASSERT_LE(state.fifoLength, 40);
    ASSERT_EQ(state.fifo.size(), std::size_t(state.fifoLength * D));
    ASSERT_LE(state.spkcacheLength, 188);
    if (state.spkcachePreds) {
      ASSERT_EQ(state.spkcachePreds->size(), std::size_t(state.spkcacheLength * S));
    }
  }
  // The seventh chunk brings the FIFO to 42 frames, and 31 of them move.
  ASSERT_FALSE(moves.empty());
  // Chunks count from 0, so the seventh is index 6: six chunks leave 36 frames, which still fit in
  // 40.
  EXPECT_EQ(moves[0], 6);
  // Sixty chunks bring 360 core frames and the FIFO holds at most 40, so at least 320 have left
  // it, far more than the cache's 188 rows.
  EXPECT_EQ(state.spkcacheLength, 188);
  ASSERT_TRUE(state.spkcachePreds);
  // At least three silence rows (zero predictions) per speaker, speakers in order.
  std::int64_t silent = 0, lastSpeaker = -1;
  bool ordered = true;
  for (std::int64_t r = 0; r < 188; ++r) {
    const float* p = state.spkcachePreds->data() + r * S;
    std::int64_t best = -1;
    for (std::int64_t s = 0; s < S; ++s)
      if (p[s] > 0.5f) best = s;
    if (best < 0) {
      ++silent;
      // A silence row must hold the running silence mean bit for bit, hence exact equality and not
      // a tolerance.
      for (std::int64_t j = 0; j < D; ++j) ASSERT_EQ(state.spkcache[std::size_t(r * D + j)], state.meanSilenceEmbedding[std::size_t(j)]);
    } else {
      // Silence rows are left out of the order check, as they carry no speaker of their own.
      if (best < lastSpeaker) ordered = false;
      lastSpeaker = best;
    }
  }
  EXPECT_GE(silent, 3 * S);
  EXPECT_TRUE(ordered);
}

TEST(SortformerStateTest, TopKPrefersEarlierFramesOnTies) {
  SortformerConfig config = SortformerConfig::defaultConfig();
  // With one speaker and no silence rows, a position in the score list is simply a frame number.
  config.numSpeakers = 1;
  config.spkcacheSilFramesPerSpk = 0;
  const SortformerStateUpdater updater(config);
  // Negative infinity marks a frame that cannot be chosen.
  const float inf = -std::numeric_limits<float>::infinity();
  const auto [indices, disabled] = updater.getTopKIndices(std::vector<float>{1.0f, 3.0f, 2.0f, 2.0f, inf}, 5, 2);
  EXPECT_EQ(indices, (std::vector<std::int64_t>{1, 2}));  // frame 3 ties with frame 2 and stays out
  EXPECT_EQ(disabled, (std::vector<bool>{false, false}));
  // One finite score cannot fill two places. The result keeps its length, and the second place
  // returns index 0 with its disabled flag set, so an index must be read together with its flag.
  const auto [some, off] = updater.getTopKIndices(std::vector<float>{inf, 3.0f, inf}, 3, 2);
  EXPECT_EQ(some, (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(off, (std::vector<bool>{false, true}));
  std::vector<float> scores{1.0f, 2.0f, 2.0f, inf};
  updater.boostTopKScores(scores, 4, 2, 10.0f);
  EXPECT_EQ(scores, (std::vector<float>{1.0f, 12.0f, 12.0f, inf}));
  scores = {2.0f, 1.0f, 2.0f};
  // With a single place and two scores of 2.0, the earlier frame takes the boost.
  updater.boostTopKScores(scores, 3, 1, 10.0f);
  EXPECT_EQ(scores, (std::vector<float>{12.0f, 1.0f, 2.0f}));
}

TEST(SortformerStateTest, LoaderHandsOutWholeChunksOfTwoSeconds) {
  const SortformerConfig config = SortformerConfig::defaultConfig();
  SortformerFeatureLoader loader(config, std::vector<float>(32000, 0.01f));
  // 32000 samples at a hop of 160 give 200 steps plus one frame.
  EXPECT_EQ(loader.featLength, 201);
  struct Expect {
    std::int64_t first, length, leftOffset;
  };
  // The core is 48 frames. The first chunk has nothing to its left, so 48 + 56 = 104; the later
  // ones start 8 frames before cores 48 and 96, so 8 + 48 + 56 = 112. A fourth would need frame
  // 248 of 201, so the loader stops.
  for (const Expect e : {Expect{0, 104, 0}, Expect{40, 112, 8}, Expect{88, 112, 8}}) {
    const auto chunk = loader.next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunkLength, e.length);
    EXPECT_EQ(chunk->leftOffset, e.leftOffset);
    EXPECT_EQ(chunk->rightOffset, 56);
    EXPECT_EQ(chunk->chunkFeatures,
              std::vector<float>(loader.featSeq.begin() + e.first * 128, loader.featSeq.begin() + (e.first + e.length) * 128));
  }
  EXPECT_FALSE(loader.next());
  // Half the audio gives 101 frames, fewer than the 104 a first chunk needs.
  SortformerFeatureLoader shortOne(config, std::vector<float>(16000, 0.01f));
  EXPECT_FALSE(shortOne.next());
  // Padded to complete its last chunk, the recording's frames are all covered.
  SortformerFeatureLoader padded(config, std::vector<float>(32000, 0.01f), true);
  int chunks = 0;
  while (padded.next()) ++chunks;
  // Four cores cover 192 of the 201 frames, so a fifth is needed.
  EXPECT_EQ(chunks, 5);
}

TEST(SortformerStateTest, FeatureStreamIsIndependentOfPieces) {
  std::vector<float> audio(40000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * float(i)) + 0.1f * std::sin(0.31f * float(i));
  AudioMelSpectrogram mel(sortformerMelParameters());
  const auto whole = mel.computeFlatTransposed(audio, 0.0f);
  // 1599 is one short of ten hops of 160, so piece boundaries drift across the frame grid.
  for (std::size_t piece : {std::size_t(1), std::size_t(1599), std::size_t(16000), audio.size()}) {
    SortformerFeatureStream stream;
    std::vector<float> features;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
      stream.append(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)));
      // Single samples are converted just now and then, which also lets input pile up between
      // conversions.
      if (piece > 1 || at % 997 == 0) stream.convert(features);
    }
    stream.convert(features);
    const std::size_t frames = features.size() / 128;
    // For 40000 samples this is 39800 / 160, rounded down to 248, plus 1 = 249 frames; the
    // whole-signal transform may have more at its end.
    EXPECT_EQ(frames, (audio.size() - 200) / 160 + 1) << piece;
    ASSERT_LE(frames, std::size_t(whole.melLength));
    for (std::size_t i = 0; i < features.size(); ++i) ASSERT_NEAR(features[i], whole.mel[i], 1e-3f) << piece << " at " << i;
  }
}

}  // namespace
}  // namespace kelmora
