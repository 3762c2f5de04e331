// The vocabulary rescorer: text rules, match evaluation, gates, overlap resolution and the
// two search orders, on the synthetic CTC set's tokenizer and hand-made matrices.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/testing/TempDir.h"
#include "speech/vocabulary/VocabularyRescorer.h"
#include "tools/ctc-models/SyntheticCtcModelSet.h"

namespace kelmora {
namespace {

using orvek::testing::TempDir;
using Fixture = tools::SyntheticCtcModelSet;
using Ids = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;
using R = VocabularyRescorer;
constexpr float inf = std::numeric_limits<float>::infinity();
const std::string M = "\xE2\x96\x81";

class RescorerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Fixture::write(dir_->path() / "ctc");
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::filesystem::path folder() { return dir_->path() / "ctc"; }
  static CustomVocabularyTerm term(const std::string& text, std::optional<Strings> aliases = std::nullopt) {
    const auto tokenizer = CtcTokenizer::load(folder());
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, tokenizer->encode(text));
  }
  static R rescorer(std::vector<CustomVocabularyTerm> terms) {
    const CustomVocabularyContext v(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
    return R::create(CtcKeywordSpotter(CtcModels{}, 1024), v, R::Config::defaultConfig(), folder());
  }
  // 40 frames at -30 with the given tokens at 0, one frame each from frame 9 on.
  static LogProbMatrix evidence(const Strings& tokens) {
    LogProbMatrix m(40, std::vector<float>(1025, -30.0f));
    for (std::size_t i = 0; i < tokens.size(); ++i) m[9 + i][static_cast<std::size_t>(Fixture::idOf(tokens[i]))] = 0.0f;
    return m;
  }
  static std::vector<TokenTiming> timings(const std::vector<std::pair<std::string, double>>& tokens) {
    std::vector<TokenTiming> out;
    for (const auto& [text, start] : tokens) out.push_back({text, 0, start, start + 0.08, 1.0f});
    return out;
  }
  static inline TempDir* dir_ = nullptr;
};

TEST_F(RescorerTest, WordsFromTokenTimings) {
  std::vector<TokenTiming> t{{M + "new", 1, 0.0, 0.2, 1}, {M + "yo", 2, 0.2, 0.3, 1}, {"rk", 3, 0.3, 0.5, 1}};
  EXPECT_EQ(R::buildWordTimings(t), (std::vector<R::WordTiming>{{"new", 0.0, 0.2}, {"york", 0.2, 0.5}}));
  t = {{"ka", 1, 0.0, 0.1, 1}, {"<blank>", 0, 0.1, 0.2, 1}, {"<pad>", 0, 0.2, 0.3, 1}, {"te", 1, 0.3, 0.4, 1},
       {" ", 1, 0.4, 0.5, 1},  {" go", 1, 0.6, 0.7, 1},     {"", 1, 0.7, 0.8, 1}};
  EXPECT_EQ(R::buildWordTimings(t), (std::vector<R::WordTiming>{{"kate", 0.0, 0.4}, {"go", 0.6, 0.7}}));
  EXPECT_TRUE(R::buildWordTimings({}).empty());
}

TEST_F(RescorerTest, NormalisationSimilarityAndForms) {
  EXPECT_EQ(R::normalizeForSimilarity("  Hello,   World! "), "hello world");
  EXPECT_EQ(R::normalizeForSimilarity("Rock-'n'-Roll"), "rock-'n'-roll");
  EXPECT_EQ(R::normalizeForSimilarity("R&D"), "rd");
  EXPECT_EQ(R::normalizeForSimilarity("one,two\r\nthree"), "onetwo three");
  EXPECT_EQ(R::stringSimilarity("", ""), 1.0f);
  EXPECT_FLOAT_EQ(R::stringSimilarity("kelvin", "Kevin"), 1.0f - 1.0f / 6.0f);
  const auto r = rescorer({term("Mariposa", Strings{"M8"}), term("mariposa", Strings{"mari posa"})});
  EXPECT_EQ(r.buildNormalizedForms(r.vocabulary.terms[0]),
            (std::vector<R::NormalizedForm>{{"mariposa", 1}, {"m8", 1}, {"mari posa", 2}}));
  EXPECT_EQ(r.buildVocabularyNormalizedSet().size(), 3u);
}

TEST_F(RescorerTest, ThresholdRulesAndCapitals) {
  const auto r = rescorer({});
  EXPECT_FLOAT_EQ(r.checkLengthRatioRules("ai", "Kaiser", 0.9f, 0.5f), 0.8f);
  EXPECT_FLOAT_EQ(r.checkLengthRatioRules("kaiser", "Kaiser", 0.9f, 0.5f), 0.5f);
  EXPECT_TRUE(r.checkStopwordRules("the", 1, {"the"}, "Thea", 1.0f, 0.5f).shouldSkip);
  const auto kettle = r.checkStopwordRules("the", 2, {"the", "kettle"}, "Thekettle", 0.8f, 0.55f);
  EXPECT_TRUE(kettle.shouldSkip);
  EXPECT_FLOAT_EQ(kettle.adjustedMinSimilarity, 0.85f);
  const auto corn = r.checkStopwordRules("kettle", 2, {"kettle", "corn"}, "Kettlecorn", 0.8f, 0.55f);
  EXPECT_FALSE(corn.shouldSkip);
  EXPECT_FLOAT_EQ(corn.adjustedMinSimilarity, 0.55f);
  for (auto [original, replacement, expected] :
       {std::tuple{"Hello", "world", "World"}, {"hello", "world", "world"}, {"Hello", "x-ray", "X-ray"},
        {"Hello", "WORLD", "WORLD"}, {"Hello", "3d", "3d"}, {"", "word", "word"},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"}})
    EXPECT_EQ(R::preserveCapitalization(original, replacement), expected) << original << " " << replacement;
}

TEST_F(RescorerTest, MatchEvaluation) {
  auto r = rescorer({});
  EXPECT_FLOAT_EQ(r.config.adaptiveCbw(2.5f, 6), 3.25f);
  EXPECT_FLOAT_EQ(r.config.adaptiveCbw(2.5f, 3), 2.5f);
  EXPECT_FLOAT_EQ(r.config.adaptiveCbw(1.0f, 12), 1.6f);
  const R::Config fixed{false, 3};
  EXPECT_FLOAT_EQ(fixed.adaptiveCbw(2.5f, 12), 2.5f);

  // "r" encodes to ▁ r; the one-token term scores -8, the phrase (a + b) / 2.
  const Ids term{Fixture::idOf("ber")};
  auto matrix = [&](float a, float b) {
    LogProbMatrix m(30, std::vector<float>(1025, -30.0f));
    m[10][1] = a;
    m[11][static_cast<std::size_t>(Fixture::idOf("r"))] = b;
    m[12][static_cast<std::size_t>(term[0])] = -8.0f;
    return m;
  };
  const R::CTCMatchCandidate candidate{"r", "Ber", term, 0.6f, 1, {0}, 0.8, 0.96};
  auto replaced = r.evaluateCTCMatch(candidate, matrix(-5.5f, -5.5f), 0.08, 3.0f, 0.5);
  EXPECT_TRUE(replaced.shouldReplace);
  EXPECT_FLOAT_EQ(replaced.originalScore, -5.5f);
  EXPECT_FLOAT_EQ(replaced.boostedVocabScore, -5.0f);
  EXPECT_EQ(replaced.reason, "CTC-vs-CTC: 'Ber'=-5.00 > 'r'=-5.50");
  EXPECT_FALSE(r.evaluateCTCMatch(candidate, matrix(-5.0f, -5.0f), 0.08, 3.0f, 0.5).shouldReplace);  // equal

  // The window: a span at 1.00-1.40 s with 0.08 s frames and a 0.5 s margin is frames 6 ... 22.
  LogProbMatrix w(30, std::vector<float>(1025, -30.0f));
  for (auto [frame, value] : {std::pair{5, 0.0f}, {6, -1.0f}, {22, -0.5f}, {23, 0.0f}})
    w[static_cast<std::size_t>(frame)][static_cast<std::size_t>(term[0])] = value;
  const R::CTCMatchCandidate span{"r", "Ber", term, 0.6f, 1, {0}, 1.0, 1.4};
  EXPECT_FLOAT_EQ(r.evaluateCTCMatch(span, w, 0.08, 3.0f, 0.5).boostedVocabScore, 2.5f);
  w.resize(20);  // clipped to the matrix
  EXPECT_FLOAT_EQ(r.evaluateCTCMatch(span, w, 0.08, 3.0f, 0.5).boostedVocabScore, 2.0f);

  // Capitals and the multi-word reason.
  const R::CTCMatchCandidate flower{"Sun Flower", "sunflower", term, 0.9f, 2, {0, 1}, 0.8, 0.96};
  const auto f = r.evaluateCTCMatch(flower, matrix(-9, -9), 0.08, 3.0f, 0.5);
  EXPECT_EQ(f.replacement, "Sunflower");
  EXPECT_EQ(f.reason.rfind("CTC-vs-CTC (multi-word): 'sunflower'=", 0), 0u);

  // Windows that cannot be formed are never replaced.
  const double nan = std::numeric_limits<double>::quiet_NaN(), dinf = std::numeric_limits<double>::infinity();
  for (auto [duration, start, margin] : {std::tuple{0.0, 0.8, 0.5}, {-0.08, 0.8, 0.5}, {nan, 0.8, 0.5},
                                        {dinf, 0.8, 0.5}, {0.08, nan, 0.5}, {0.08, dinf, 0.5}, {0.08, 0.8, nan}}) {
    auto c = candidate;
    c.spanStartTime = start;
    EXPECT_FALSE(r.evaluateCTCMatch(c, matrix(-30, -30), duration, 3.0f, margin).shouldReplace);
  }
  // Without a tokenizer nothing is replaced.
  r.ctcTokenizer.reset();
  const auto none = r.evaluateCTCMatch(candidate, matrix(-30, -30), 0.08, 3.0f, 0.5);
  EXPECT_FALSE(none.shouldReplace);
  EXPECT_EQ(none.originalScore, -inf);
  EXPECT_FLOAT_EQ(none.boostedVocabScore, -8.0f);
  EXPECT_EQ(none.reason, "No tokenizer available");
}

TEST_F(RescorerTest, TranscriptRescoringAndBothSearchOrders) {
  const auto zephyrIn = timings({{" zep", 0.8}, {"hyr", 0.88}, {" in", 1.04}});
  const auto favoured = evidence({M + "ze", "phy", "rine"});
  auto r = rescorer({term("zephyrine"), term("Kubernetes")});
  // Term-centric: the two words join into one span (zephyrin beats zephyr alone).
  auto out = r.ctcTokenRescore("zephyr in", zephyrIn, favoured, 0.08, 3.0f, 0.5, 0.5f);
  EXPECT_EQ(out.text, "zephyrine");
  ASSERT_EQ(out.replacements.size(), 1u);
  EXPECT_EQ(out.replacements[0].originalWord, "zephyr in");
  EXPECT_EQ(out.replacements[0].replacementWord, "zephyrine");
  EXPECT_TRUE(out.wasModified);
  EXPECT_EQ(r.ctcTokenRescore("Zephyr in", timings({{" Zep", 0.8}, {"hyr", 0.88}, {" in", 1.04}}), favoured, 0.08,
                              3.0f, 0.5, 0.5f)
                .text,
            "Zephyrine");
  // Word-centric: every candidate of a word is examined and the shorter span is applied first,
  // so "zephyr" alone (similarity 0.67) takes the term.
  r.useBKTree = true;
  EXPECT_EQ(r.ctcTokenRescore("zephyr in", zephyrIn, favoured, 0.08, 3.0f, 0.5, 0.5f).text, "zephyrine in");

  // A one-word misreading: all three search orders agree.
  const auto one = timings({{" Zefirine", 0.8}});
  for (int order = 0; order < 3; ++order) {
    r.useBKTree = order > 0;
    if (order == 2) r.bkTree.emplace(r.vocabulary.terms);
    const auto o = r.ctcTokenRescore("Zefirine", one, favoured, 0.08, 3.0f, 0.5, 0.5f);
    EXPECT_EQ(o.text, "Zephyrine") << order;
    EXPECT_EQ(o.replacements.size(), 1u) << order;
    // The evidence of the recognized words wins: kept, and the text rebuilt from the words.
    const auto kept = r.ctcTokenRescore("zephyr  in", zephyrIn, evidence({M + "ze", "phy", "r", M + "in"}), 0.08,
                                        3.0f, 0.5, 0.5f);
    EXPECT_EQ(kept.text, "zephyr in") << order;
    EXPECT_FALSE(kept.wasModified);
  }
  // No words or no frames: the transcript as given.
  EXPECT_EQ(r.ctcTokenRescore(" as  is ", {}, favoured, 0.08, 3.0f, 0.5, 0.5f).text, " as  is ");
  EXPECT_EQ(r.ctcTokenRescore(" as  is ", timings({{"<blank>", 0.1}}), favoured, 0.08, 3.0f, 0.5, 0.5f).text, " as  is ");
  EXPECT_EQ(r.ctcTokenRescore(" as  is ", zephyrIn, {}, 0.08, 3.0f, 0.5, 0.5f).text, " as  is ");
}

TEST_F(RescorerTest, GatesAndOverlaps) {
  const auto all = evidence({M + "ze", "phy", "f", "y", "r", "rine", M + "in"});
  const auto zephyrIn = timings({{" zep", 0.8}, {"hyr", 0.88}, {" in", 1.04}});
  // Two accepted candidates share "zephyr": the shorter span wins (term-centric: Zephyrine
  // over two words, Zefyr over one) ...
  auto r = rescorer({term("Zephyrine"), term("Zefyr")});
  auto out = r.ctcTokenRescore("zephyr in", zephyrIn, all, 0.08, 3.0f, 0.5, 0.5f);
  EXPECT_EQ(out.text, "Zefyr in");
  ASSERT_EQ(out.replacements.size(), 1u);
  // ... and between equal spans the higher similarity, then the earlier (word-centric: both one
  // word at 0.67, Zephyrine first).
  r.useBKTree = true;
  out = r.ctcTokenRescore("zephyr in", zephyrIn, all, 0.08, 3.0f, 0.5, 0.5f);
  EXPECT_EQ(out.text, "Zephyrine in");
  ASSERT_EQ(out.replacements.size(), 1u);
  // A stopword is never replaced by a one-word match; a short word needs 0.8 similarity; a
  // phrase that reads as another term stays; too-short terms and terms without ids are never
  // proposed.
  struct Case {
    std::vector<CustomVocabularyTerm> terms;
    std::vector<std::pair<std::string, double>> tokens;
    std::string text;
  };
  CustomVocabularyTerm noIds("Zephyrina");
  const Case cases[] = {
      {{term("Thea")}, {{" the", 0.8}}, "the"},
      {{term("Kaiser")}, {{" ai", 0.8}}, "ai"},
      {{term("Zephyrine"), term("Zephyrin")}, {{" zephyrin", 0.8}}, "zephyrin"},
      {{term("Ze")}, {{" zee", 0.8}}, "zee"},
      {{noIds}, {{" zephyrin", 0.8}}, "zephyrin"},
  };
  for (const auto& c : cases)
    for (bool wordCentric : {false, true}) {
      auto g = rescorer(c.terms);
      g.useBKTree = wordCentric;
      EXPECT_EQ(g.ctcTokenRescore(c.text, timings(c.tokens), all, 0.08, 3.0f, 0.5, 0.5f).text, c.text)
          << c.text << " " << wordCentric;
    }
}

TEST_F(RescorerTest, WordCentricCandidates) {
  auto r = rescorer({term("Zephyrine"), term("New Amsterdam"), term("abcdefg")});
  auto find = [&](const std::string& word, const Strings& following, std::int64_t span) -> std::optional<float> {
    for (const auto& c : r.findCandidateTermsForWord(word, following, 0.5f))
      if (c.spanLength == span) return c.similarity;
    return std::nullopt;
  };
  EXPECT_NEAR(*find("zephyr", {"in"}, 2), (1.0f - 1.0f / 9.0f) * std::sqrt(8.0f / 9.0f), 1e-6);
  EXPECT_NEAR(*find("new", {"amster", "dam"}, 3), 1.0f - 1.0f / 14.0f, 1e-6);
  EXPECT_TRUE(find("new", {"amster", "dam"}, 2));
  EXPECT_FALSE(find("a", {"b", "c"}, 3));
  EXPECT_TRUE(r.findCandidateTermsForWord("", {}, 0.5f).empty());
  // Best first; equal similarity puts the longer span first.
  const auto list = r.findCandidateTermsForWord("new", {"amster", "dam"}, 0.1f);
  for (std::size_t i = 1; i < list.size(); ++i)
    EXPECT_TRUE(list[i - 1].similarity > list[i].similarity ||
                (list[i - 1].similarity == list[i].similarity && list[i - 1].spanLength >= list[i].spanLength));
  // The BK-tree finds the same candidates as the scan here.
  r.useBKTree = true;
  r.bkTree.emplace(r.vocabulary.terms);
  EXPECT_NEAR(*find("zephyr", {"in"}, 2), (1.0f - 1.0f / 9.0f) * std::sqrt(8.0f / 9.0f), 1e-6);
  EXPECT_TRUE(find("new", {"amster", "dam"}, 3));
}

}  // namespace
}  // namespace kelmora
