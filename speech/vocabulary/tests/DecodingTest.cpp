// The ARPA bigram model and CTC greedy and beam-search decoding.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/vocabulary/ARPALanguageModel.h"
#include "speech/vocabulary/CtcDecoding.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using orvek::testing::writeFile;
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float ln10 = 2.3025851f;
const std::string M = "\xE2\x96\x81";

TEST(DecodingTest, ArpaFile) {
  TempDir dir;
  const auto file = dir / "lm.arpa";
  writeFile(file,
            "\\data\\\r\nngram 1=3\r\nngram 2=2\r\n\r\n\\1-grams:\r\n-1.0\ta\t-0.5\r\n-2.0\tb\r\n"
            "abc\tx\r\n-1.5\r\n-0.25 c   -0.1\r\n\xFF\xFE bad\tbytes\r\n-3.0\t" + std::string(70000, 'w') + "\r\n"
            "\\2-grams:\r\n-0.3\ta b\t-0.2\r\n-0.7 b\ta\r\n-0.9\tc\r\n"
            "\\3-grams:\r\n-0.1\ta b c\r\nnope a b c\r\n"
            "\\end\\\r\n\\1-grams:\r\n-0.1\tlate");
  const auto lm = ARPALanguageModel::load(file);
  EXPECT_EQ(lm.unigrams.size(), 3u);
  EXPECT_FLOAT_EQ(lm.unigrams.at("a").backoff, -0.5f * ln10);
  EXPECT_FLOAT_EQ(lm.unigrams.at("c").logProb, -0.25f * ln10);
  EXPECT_EQ(lm.unigrams.at("b").backoff, 0.0f);
  EXPECT_FALSE(lm.unigrams.count("late"));
  EXPECT_NEAR(lm.score("b", std::string("a")), -0.6908f, 1e-4);  // the bigram, no back-off of a
  EXPECT_FLOAT_EQ(lm.bigrams.at("a").at("b").backoff, -0.2f * ln10);
  EXPECT_NEAR(lm.score("a", std::string("b")), -0.7f * ln10, 1e-5);
  EXPECT_NEAR(lm.score("c", std::string("b")), -0.25f * ln10, 1e-5);  // b has no back-off
  EXPECT_FLOAT_EQ(lm.score("zzz", std::nullopt), -23.026f);
  EXPECT_FLOAT_EQ(lm.score("zzz", std::string("a")), -23.026f - 0.5f * ln10);
  EXPECT_FLOAT_EQ(lm.score("a", std::string("unknown")), -1.0f * ln10);

  // Tabs everywhere read like spaces; LF and a last line without one read like CRLF.
  writeFile(file, "\\1-grams:\n-1.0 a -0.5\n\\2-grams:\n-0.3\ta\tb\t-0.2\n-0.4 b a");
  const auto plain = ARPALanguageModel::load(file);
  EXPECT_EQ(plain.bigrams.at("a").at("b"), lm.bigrams.at("a").at("b"));
  EXPECT_NEAR(plain.score("a", std::string("b")), -0.4f * ln10, 1e-5);
  EXPECT_FLOAT_EQ(ARPALanguageModel().score("x", std::nullopt), -23.026f);
  writeFile(file, "");
  EXPECT_TRUE(ARPALanguageModel::load(file).unigrams.empty());
  expectThrowWhat<ARPAError>([&] { ARPALanguageModel::load(dir / "none.arpa"); },
                             "Cannot open ARPA file: " + (dir / "none.arpa").string());
}

TEST(DecodingTest, TextAndGreedy) {
  const CtcVocabulary v{{1, M + "a"}, {2, M + "hello"}, {3, M + "wor"}, {4, "ld"}, {5, M}};
  EXPECT_EQ(decodeCtcTokenIds({2, 3, 4, 9}, v), "hello world");
  EXPECT_EQ(decodeCtcTokenIds({5, 2, 5}, v), "hello");
  EXPECT_EQ(decodeCtcTokenIds({2, 5, 3}, v), "hello  wor");
  auto frames = [](const std::vector<int>& best) {
    LogProbMatrix m;
    for (int b : best) {
      std::vector<float> f(6, -5.0f);
      f[static_cast<std::size_t>(b)] = -0.1f;
      m.push_back(f);
    }
    return m;
  };
  EXPECT_EQ(ctcGreedyDecode(frames({1, 1, 0, 1}), v, 0), "a a");
  EXPECT_EQ(ctcGreedyDecode(frames({1, 1, 1}), v, 0), "a");
  auto withEmpty = frames({1, 1});
  withEmpty.insert(withEmpty.begin() + 1, std::vector<float>{});
  EXPECT_EQ(ctcGreedyDecode(withEmpty, v, 0), "a");
  EXPECT_EQ(ctcGreedyDecode(LogProbMatrix{{0.0f, 0.0f, 0.0f}}, v, 0), "");  // tie: the lower id (blank)
  EXPECT_EQ(logAddExp(-inf, 1.5f), 1.5f);
  EXPECT_EQ(logAddExp(1.5f, -inf), 1.5f);
  EXPECT_NEAR(logAddExp(2.0f, 2.0f), 2.0f + std::log(2.0f), 1e-6);
}

TEST(DecodingTest, MultiArraysThroughStridesAndTypes) {
  const CtcVocabulary v{{1, M + "a"}, {2, M + "b"}};
  // [1, 3, 3] with rows padded to 4 values: best ids 1, 2, 2.
  std::vector<float> padded{-1, 0, -2, 99, -1, -2, 0, 99, -1, -2, 0, 99};
  coreml::MLMultiArray strided(padded.data(), {1, 3, 3}, coreml::MLMultiArrayDataType::float32, {12, 4, 1});
  EXPECT_EQ(ctcGreedyDecode(strided, v, 0), "a b");
  EXPECT_EQ(ctcBeamSearch(strided, v, nullptr, 4, 0, 0, 0, 3), "a b");
  coreml::MLMultiArray half({1, 3, 3}, coreml::MLMultiArrayDataType::float16);
  for (int i = 0; i < 9; ++i) half.setValue(padded[static_cast<std::size_t>(i / 3 * 4 + i % 3)], i);
  EXPECT_EQ(ctcGreedyDecode(half, v, 0), "a b");
  EXPECT_EQ(ctcBeamSearch(half, v, nullptr, 4, 0, 0, 0, 3), "a b");
  coreml::MLMultiArray flat({3, 3}, coreml::MLMultiArrayDataType::float32);
  EXPECT_EQ(ctcGreedyDecode(flat, v, 0), "");
  coreml::MLMultiArray allMinus({1, 1, 3}, coreml::MLMultiArrayDataType::float32);
  for (int i = 0; i < 3; ++i) allMinus.setValue(-inf, i);
  EXPECT_EQ(ctcGreedyDecode(allMinus, CtcVocabulary{{0, "zero"}}, 5), "zero");  // all minus infinity: id 0
}

TEST(DecodingTest, BeamSearch) {
  const CtcVocabulary v{{1, M + "a"}, {2, M + "b"}, {3, "c"}};
  const float l = std::log(0.6f), s = std::log(0.4f), n = -inf;
  // Greedy takes blank twice; the beam sums the three paths of "a" (0.56 against 0.25).
  const float half = std::log(0.5f), a = std::log(0.4f), rest = std::log(0.05f);
  const LogProbMatrix merged{{half, a, rest, rest}, {half, a, rest, rest}};
  EXPECT_EQ(ctcGreedyDecode(merged, v, 0), "");
  EXPECT_EQ(ctcBeamSearch(merged, v, nullptr, 8, 0, 0, 0, 3), "a");
  EXPECT_EQ(ctcBeamSearch(merged, v, nullptr, 1, 0, 0, 0, 3), "");  // "a" pruned after the first frame
  const LogProbMatrix m{{s, l, n, n}, {l, n, s, n}};  // a-blank 0.36 beats a-b 0.24 and blank-b 0.16
  EXPECT_EQ(ctcBeamSearch(m, v, nullptr, 8, 0, 0, 0, 3), "a");
  for (auto [width, candidates] : {std::pair{0, 3}, {8, 0}}) EXPECT_EQ(ctcBeamSearch(m, v, nullptr, width, 0, 0, 0, candidates), "");
  EXPECT_EQ(ctcBeamSearch({}, v, nullptr, 8, 0, 0, 0, 3), "");
  EXPECT_EQ(ctcBeamSearch({{}}, v, nullptr, 8, 0, 0, 0, 3), "");
  // A frame shorter than the first: its missing values are minus infinity.
  EXPECT_EQ(ctcBeamSearch({{s, l, n, n}, {l}}, v, nullptr, 8, 0, 0, 0, 3), "a");
  // A blank id outside the frame: every id is a candidate, no blank score.
  EXPECT_EQ(ctcBeamSearch({{-0.1f, -3.0f}}, CtcVocabulary{{0, M + "z"}}, nullptr, 4, 0, 0, 7, 2), "z");
}

TEST(DecodingTest, LanguageModelFlipsTheChoice) {
  TempDir dir;
  // "▁a ▁c" is acoustically better than "▁b ▁c", the bigram b c much more likely than a c.
  writeFile(dir / "lm.arpa", "\\1-grams:\n-1.0 a -1.0\n-1.0 b -1.0\n-1.0 c\n\\2-grams:\n-0.1 b c\n\\end\\\n");
  const auto lm = ARPALanguageModel::load(dir / "lm.arpa");
  const CtcVocabulary v{{1, M + "a"}, {2, M + "b"}, {3, M + "c"}, {4, "x"}};
  const float n = -inf;
  const LogProbMatrix m{{std::log(0.1f), std::log(0.5f), std::log(0.4f), n, n},
                        {std::log(0.1f), n, n, std::log(0.9f), n}};
  EXPECT_EQ(ctcBeamSearch(m, v, nullptr, 8, 0, 0, 0, 4), "a c");
  EXPECT_EQ(ctcBeamSearch(m, v, &lm, 8, 1.0f, 0.0f, 0, 4), "b c");
  EXPECT_EQ(ctcBeamSearch(m, v, &lm, 8, 0.0f, 0.0f, 0, 4), "a c");
  // Without a word-start token no word completes during the search; the pieces count at the end.
  const CtcVocabulary pieces{{1, "a"}, {2, "b"}};
  EXPECT_EQ(ctcBeamSearch({{n, std::log(0.6f), std::log(0.4f)}}, pieces, &lm, 8, 1.0f, 0.0f, 0, 2), "a");
}

}  // namespace
}  // namespace kelmora
