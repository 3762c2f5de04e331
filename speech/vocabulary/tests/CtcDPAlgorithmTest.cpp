// The word-spotting programme's edge cases, and spotting thresholds on a given matrix.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/vocabulary/CtcDPAlgorithm.h"
#include "speech/vocabulary/CtcKeywordSpotter.h"

namespace kelmora {
namespace {

using Ids = std::vector<std::int64_t>;
using Match = CtcDPAlgorithm::Match;
constexpr float inf = std::numeric_limits<float>::infinity();

// T frames of V tokens at -10, with the given (frame, token, value) entries.
LogProbMatrix matrix(std::size_t T, std::size_t V, const std::vector<std::tuple<std::size_t, std::size_t, float>>& set) {
  // The -10 background makes the listed entries the clear best choice for their tokens.
  LogProbMatrix m(T, std::vector<float>(V, -10.0f));
  for (auto [t, v, x] : set) m[t][v] = x;
  return m;
}

// The expected matches hold score, start frame and exclusive end frame. Frames before, between and
// after the tokens cost nothing.
TEST(CtcDPAlgorithmTest, ConstrainedSearch) {
  const auto m = matrix(12, 4, {{7, 1, -0.5f}, {2, 2, -1.0f}, {5, 3, -2.0f}});
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, {1}, 0, 12), (Match{-0.5f, 7, 8}));
  // Token 2 at frame 2 and token 3 at frame 5 add up to -3, halved to -1.5 for two tokens. The
  // expected start is frame 5, where the last token lands.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, {2, 3}, 0, 12), (Match{-1.5f, 5, 6}));
  // A wildcard takes a frame at no cost and does not count in the normalisation.
  const auto w = matrix(6, 3, {{2, 1, -1.0f}, {3, 2, -1.0f}, {4, 2, -2.0f}});
  // The wildcard uses up frame 3, so token 2 cannot take its better value there and gets -2 at
  // frame 4. The sum of -3 is divided by 2, not 3.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(w, {1, -1, 2}, 0, 6), (Match{-1.5f, 4, 5}));
  // With wildcards alone there is no token to divide by, and the score must come out as 0.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(w, {-1, -1}, 0, 6).score, 0.0f);
  // Windows: empty, shorter than the term, clamped ends.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, {1}, 5, 5), (Match{-inf, 5, 5}));
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, {1, 2, 3}, 4, 6), (Match{-inf, 4, 4}));
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, {1}, -3, 99), (Match{-0.5f, 7, 8}));
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, {}, 0, 12), (Match{-inf, 0, 0}));
  // Invalid ids never match: the unreachable sentinel divided by the count.
  for (const Ids& bad : {Ids{-2}, Ids{4}, Ids{1, 99}}) {
    const auto r = CtcDPAlgorithm::ctcWordSpotConstrained(m, bad, 3, 12);
    EXPECT_EQ(r.score, CtcDPAlgorithm::neg / float(bad.size()));
    EXPECT_EQ(r.startFrame, 3);
    EXPECT_EQ(r.endFrame, 3);
  }
  // A frame shorter than a token id leaves the token unreachable there only.
  LogProbMatrix ragged{{-1.0f, -1.0f}, {-3.0f, -3.0f, -0.25f}};
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(ragged, {2}, 0, 2), (Match{-0.25f, 1, 2}));
}

TEST(CtcDPAlgorithmTest, MultipleSearchAndMerging) {
  // Spoken twice: one match, the better occurrence; the earlier on a tie.
  const auto twice = matrix(10, 3, {{2, 1, -1.0f}, {7, 1, -0.5f}});
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(twice, {1}, -5.0f, true), (std::vector<Match>{{-0.5f, 7, 8}}));
  const auto tie = matrix(10, 3, {{2, 1, -1.0f}, {7, 1, -1.0f}});
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(tie, {1}, -5.0f, false), (std::vector<Match>{{-1.0f, 2, 3}}));
  // The best score, -1, lies below the threshold of -0.5, so there is no match at all.
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(tie, {1}, -0.5f, true).empty());
  // Eleven tokens cannot fit into ten frames, so even a threshold of -99 lets nothing through.
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(tie, {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1}, -99.0f, true).empty());
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple({}, {1}, -99.0f, true).empty());
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(tie, {-2}, -99.0f, true).empty());
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(tie, {-1}, -99.0f, true).front().score, 0.0f);
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({-1, 3, -1, 4}), 2);
}

TEST(CtcDPAlgorithmTest, SpottingThresholdsOnAMatrix) {
  // Token 1..5 at frames 1..5; a 3-token term missing one token scores -20/3, a 5-token term
  // missing one -4.
  auto m = matrix(8, 7, {});
  for (std::size_t k = 1; k <= 5; ++k) m[k][k] = 0.0f;
  // Token 6 costs -20 in every frame, so a term ending in it pays the same wherever it is placed,
  // and only the term's length changes the average.
  for (auto& row : m) row[6] = -20.0f;
  const CustomVocabularyTerm three("three", std::nullopt, std::nullopt, std::nullopt, Ids{1, 2, 6});
  // The fifth argument wins over the fourth: id 9 lies outside the seven-token matrix, yet the
  // term is found.
  const CustomVocabularyTerm five("fives", std::nullopt, std::nullopt, Ids{9}, Ids{1, 2, 3, 4, 6});
  // This term would score 0 at frame 1, yet it is expected in none of the lists.
  const CustomVocabularyTerm shortTerm("ab", std::nullopt, std::nullopt, std::nullopt, Ids{1});
  const CustomVocabularyTerm fallback("fallback", std::nullopt, std::nullopt, Ids{5});
  // A present but empty fifth list does not fall back to the fourth, so this term is never found,
  // whereas "fallback", with no fifth list, is matched by its id 5.
  const CustomVocabularyTerm empty("empty", std::nullopt, std::nullopt, Ids{5}, Ids{});
  CtcKeywordSpotter spotter(CtcModels{}, 0);
  const CustomVocabularyContext vocabulary({three, five, shortTerm, fallback, empty}, 0.5f, -12.0f, 0.52f, 0.54f, 3);
  struct Case {
    std::optional<float> minScore;
    std::vector<std::string> found;
  };
  // The five-token term gets 2 of slack and the three-token term none. At -1.9 the limit for five
  // tokens is -3.9, just above the score of -4, so only "fallback" remains.
  const Case cases[] = {{std::nullopt, {"three", "fives", "fallback"}},
                        {-5.0f, {"fives", "fallback"}},  // -6.67 < -5; -4 >= -5 - 2
                        {-2.5f, {"fives", "fallback"}},  // -4 >= -4.5
                        {-1.9f, {"fallback"}},
                        {-8.0f, {"three", "fives", "fallback"}}};
  for (const auto& c : cases) {
    const auto r = spotter.spotKeywordsFromLogProbs(m, 0.08, vocabulary, c.minScore);
    std::vector<std::string> found;
    for (const auto& d : r.detections) found.push_back(d.term.text);
    EXPECT_EQ(found, c.found) << (c.minScore ? *c.minScore : 0.0f);
    EXPECT_EQ(r.totalFrames, 8);
  }
  const auto r = spotter.spotKeywordsFromLogProbs(m, 0.08, vocabulary, std::nullopt);
  // Detections follow the order of the vocabulary, so index 2 is "fallback". Its token sits at
  // frame 5: start 5 * 0.08 = 0.4, and end 6 * 0.08 = 0.48 because the end frame is exclusive.
  EXPECT_EQ(r.detections[2].startFrame, 5);
  EXPECT_DOUBLE_EQ(r.detections[2].startTime, 0.4);
  EXPECT_DOUBLE_EQ(r.detections[2].endTime, 0.48);
  EXPECT_EQ(r.detections[2].totalFrames, 8);
  EXPECT_TRUE(spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary, std::nullopt).detections.empty());
  // Without frames the duration is reported as 0, not as the 0.08 passed in.
  EXPECT_EQ(spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary, std::nullopt).frameDuration, 0.0);
}

TEST(CtcDPAlgorithmTest, LogSoftmaxChunksAndTrimming) {
  const auto s = CtcKeywordSpotter::applyLogSoftmax({{0.0f, 0.0f}, {}, {2.0f, 0.0f}}, 1, 2.0f, 0.5f);
  EXPECT_NEAR(s[0][0], -std::log(2.0f), 1e-6);
  EXPECT_NEAR(s[0][1], -std::log(2.0f) - 0.5f, 1e-6);
  EXPECT_TRUE(s[1].empty());
  // Adding the 0.5 back to token 1 makes the probabilities sum to 1, so the penalty comes after
  // the softmax and is not normalised away.
  EXPECT_NEAR(std::exp(s[2][0]) + std::exp(s[2][1] + 0.5f), 1.0f, 1e-6);
  using Layout = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Chunks are 240000 long and start 208000 apart, sharing 32000. At 448000 the second chunk ends
  // exactly at the end of the input, so no third one follows.
  EXPECT_EQ(CtcKeywordSpotter::chunkLayout(240001), (Layout{{0, 240000}, {208000, 240001}}));
  EXPECT_EQ(CtcKeywordSpotter::chunkLayout(448000), (Layout{{0, 240000}, {208000, 448000}}));
  EXPECT_EQ(CtcKeywordSpotter::chunkLayout(500000), (Layout{{0, 240000}, {208000, 448000}, {416000, 500000}}));
  const LogProbMatrix a{{1, 1}, {2, 2}, {3, 3}}, b{{5, 5}, {7, 7}, {9, 9}}, c{{0, 0}};
  // The empty chunk is skipped and the two shared frames are averaged: (2 + 5) / 2 = 3.5 and (3 +
  // 7) / 2 = 5.
  EXPECT_EQ(CtcKeywordSpotter::joinChunks({a, {}, b}, 2), (LogProbMatrix{{1, 1}, {3.5f, 3.5f}, {5, 5}, {9, 9}}));
  // The overlap of 5 shrinks to the single frame of c, giving (3 + 0) / 2 = 1.5.
  EXPECT_EQ(CtcKeywordSpotter::joinChunks({{}, a, c}, 5), (LogProbMatrix{{1, 1}, {2, 2}, {1.5f, 1.5f}}));
}

}  // namespace
}  // namespace kelmora
