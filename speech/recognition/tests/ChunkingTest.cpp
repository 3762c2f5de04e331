// Chunk planning, chunk merging and the sequence matchers against worked examples.

#include <gtest/gtest.h>

#include "speech/recognition/ChunkProcessor.h"
#include "speech/recognition/SequenceMatcher.h"

namespace kelmora {
namespace {

std::vector<ChunkPlanEntry> planFor(std::int64_t total) {
  return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), total).plan();
}

TEST(ChunkPlanTest, SpanOverlapAndHop) {
  ChunkProcessor chunker(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0);
  EXPECT_EQ(chunker.chunkSpan(), 238080);
  EXPECT_EQ(chunker.overlapSamples(), 32000);
  EXPECT_EQ(chunker.hopSamples(), 206080);
  EXPECT_TRUE(planFor(0).empty());
}

TEST(ChunkPlanTest, JustOverOneWindowMakesTwoChunks) {
  auto plan = planFor(240001);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].readStart, 0);
  EXPECT_EQ(plan[0].readEnd, 238080);
  EXPECT_FALSE(plan[0].isLastChunk);
  EXPECT_DOUBLE_EQ(*plan[0].progress, 238080.0 / 240001.0);
  EXPECT_EQ(plan[1].start, 206080);
  EXPECT_EQ(plan[1].readStart, 204800);
  EXPECT_EQ(plan[1].readEnd, 240001);
  EXPECT_EQ(plan[1].contextFrames, 1);
  EXPECT_EQ(plan[1].globalFrameOffset, 161);
  EXPECT_EQ(plan[1].actualAudioFrames, 27);
  EXPECT_TRUE(plan[1].isLastChunk);
  EXPECT_FALSE(plan[1].progress);
}

TEST(ChunkPlanTest, SixtySecondsMakeFiveChunks) {
  auto plan = planFor(960000);
  ASSERT_EQ(plan.size(), 5u);
  const std::int64_t starts[] = {0, 206080, 412160, 618240, 824320};
  const double progress[] = {238080, 444160, 650240, 856320};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(plan[k].start, starts[k]);
    EXPECT_EQ(plan[k].globalFrameOffset, starts[k] / 1280);
    if (k < 4) {
      EXPECT_DOUBLE_EQ(*plan[k].progress, progress[k] / 960000.0);
    }
  }
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(plan[k].readEnd - plan[k].readStart, 239360);
    EXPECT_EQ(plan[k].actualAudioFrames, 186);
  }
  EXPECT_EQ(plan[4].readStart, 823040);
  EXPECT_EQ(plan[4].readEnd - plan[4].readStart, 136960);
  EXPECT_EQ(plan[4].actualAudioFrames, 106);
  EXPECT_TRUE(plan[4].isLastChunk);
  // Short recordings (the disk-backed path chunks them too).
  EXPECT_EQ(planFor(238080).size(), 1u);
  EXPECT_EQ(planFor(238081).size(), 2u);
  EXPECT_EQ(planFor(238081)[1].start, 206080);
  EXPECT_EQ(planFor(238080)[0].globalFrameOffset, 0);
}

std::vector<ChunkToken> framesWithOwnIds(std::int64_t first, std::int64_t last) {
  std::vector<ChunkToken> tokens;
  for (std::int64_t f = first; f <= last; ++f) tokens.push_back({f + 5000, f, 0.5f, 1});
  return tokens;
}

std::vector<std::int64_t> ids(const std::vector<ChunkToken>& tokens) {
  std::vector<std::int64_t> out;
  for (const auto& t : tokens) out.push_back(t.token);
  return out;
}

TEST(ChunkMergeTest, WorkedExamples) {
  // Not overlapping in time: appended.
  auto a = framesWithOwnIds(0, 3), b = framesWithOwnIds(4, 6);
  EXPECT_EQ(ChunkProcessor::mergeChunks(a, b, 2.0).size(), 7u);
  // A contiguous run over frames 2575 ... 2600 joins the chunks, left copies kept.
  auto left = framesWithOwnIds(2570, 2600), right = framesWithOwnIds(2575, 2630);
  for (auto& t : right) t.confidence = 0.9f;
  auto merged = ChunkProcessor::mergeChunks(left, right, 2.0);
  ASSERT_EQ(merged.size(), 61u);
  for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].timestamp, 2570 + std::int64_t(i));
  EXPECT_EQ(merged[30].confidence, 0.5f);
  EXPECT_EQ(merged[31].confidence, 0.9f);
  // A run of 1 is below the minimum 2 for five left tokens: the common subsequence decides,
  // and of the equally long gaps (12 and 99) the left one is kept.
  std::vector<ChunkToken> l{{10, 100, 1, 1}, {11, 101, 1, 1}, {12, 102, 1, 1}, {13, 103, 1, 1}, {14, 104, 1, 1}};
  std::vector<ChunkToken> r{{11, 101, 1, 1}, {99, 102, 1, 1}, {13, 103, 1, 1}, {98, 104, 1, 1}, {15, 105, 1, 1}};
  EXPECT_EQ(ids(ChunkProcessor::mergeChunks(l, r, 2.0)), (std::vector<std::int64_t>{10, 11, 12, 13, 98, 15}));
  // The same ids 12 frames (0.96 s) apart match; 13 frames (1.04 s) apart they do not, and the
  // chunks are cut at the midpoint of the left end (8.88 s) and the right start (8.4 s).
  std::vector<ChunkToken> l2{{1, 100, 1, 1}, {2, 101, 1, 1}, {9, 110, 1, 1}};
  EXPECT_EQ(ids(ChunkProcessor::mergeChunks(l2, {{5, 105, 1, 1}, {1, 112, 1, 1}, {2, 113, 1, 1}}, 2.0)),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ids(ChunkProcessor::mergeChunks(l2, {{5, 105, 1, 1}, {1, 113, 1, 1}, {2, 114, 1, 1}}, 2.0)),
            (std::vector<std::int64_t>{1, 2, 1, 2}));
  // One overlap token on the right: cut at 4.12 s.
  EXPECT_EQ(ids(ChunkProcessor::mergeChunks({{6, 40, 1, 1}, {8, 51, 1, 1}}, {{7, 51, 1, 1}}, 2.0)),
            (std::vector<std::int64_t>{6, 8}));
}

TEST(SequenceMatcherTest, WorkedExamples) {
  auto eq = [](int a, int b) { return a == b; };
  EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch<int>({5, 6, 7, 8}, {7, 8, 9}, 10, eq), (SequenceMatch{2, 0, 2}));
  EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch<int>({5, 6, 7}, {7, 9}, 10, eq));
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch<int>({1, 2, 3, 4, 5}, {9, 3, 4, 7}, 5, 20, eq),
            (SequenceMatch{2, 1, 2}));
  EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch<int>({1, 2, 3, 4, 5}, {9, 3, 4, 7}, 5, 1, eq));
  auto lcs = SequenceMatcher::findLongestCommonSubsequence(std::vector<char>{'a', 'b', 'c'},
                                                           std::vector<char>{'b', 'a', 'c'},
                                                           [](char x, char y) { return x == y; });
  EXPECT_EQ(lcs, (std::vector<SequenceMatch>{{1, 0, 1}, {2, 2, 1}}));
}

}  // namespace
}  // namespace kelmora
