#include "speech/infrastructure/TokenLanguageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelmora {
namespace {

const std::string kMarker = "\xE2\x96\x81";  // U+2581

TEST(LanguageTest, CodesScriptsAndOrder) {
  const auto& all = Languages::allCases();
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(all.front(), Language::english);
  EXPECT_EQ(all.back(), Language::serbian);
  std::string codes;
  for (auto l : all) codes += std::string(Languages::rawValue(l)) + " ";
  EXPECT_EQ(codes, "en es fr de it pt ro pl cs sk sl hr bs ru uk be bg sr ");
  EXPECT_EQ(Languages::script(Language::bosnian), Script::latin);
  EXPECT_EQ(Languages::script(Language::russian), Script::cyrillic);
  EXPECT_EQ(Languages::fromRawValue("uk"), Language::ukrainian);
  EXPECT_FALSE(Languages::fromRawValue("EN"));
  EXPECT_FALSE(Languages::fromRawValue("ja"));
}

TEST(TokenLanguageFilterTest, ScriptMatching) {
  struct Case {
    std::string text;
    bool latin, cyrillic;
  } cases[] = {
      {"", true, true},
      {"hello", true, false},
      {"\xD0\xBF\xD1\x80\xD0\xB8", false, true},  // при
      {"123", true, true},
      {",", true, true},
      {"caf\xC3\xA9", true, false},               // U+00E9
      {"na\xC3\xAF" "ve", true, false},           // U+00EF
      {"\xC3\x86", true, false},                  // U+00C6
      {"\xC2\xAB", true, false},                  // U+00AB
      {"e\xCC\x81", true, false},                 // combining acute
      {"\xE1\xBA\xA1", true, false},              // U+1EA1
      {"\xE4\xB8\xAD", false, false},             // CJK
      {"a\tb", false, false},
      {"\n", false, false},
      {"\x7F", true, true},
      {"\xFF", false, false},                     // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin) << c.text;
    EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic) << c.text;
  }
}

TEST(TokenLanguageFilterTest, PicksTheBestCandidateInTheScript) {
  std::unordered_map<std::int64_t, std::string> vocabulary{
      {1, kMarker + "hello"}, {2, kMarker + "\xD0\xBF\xD1\x80\xD0\xB8"}, {3, kMarker},
      {4, "\xE4\xB8\xAD"},     {5, "42"}};
  // Only the second matches: its share of the softmax over (2, 1).
  auto pick = TokenLanguageFilter::filterTopK({1, 2}, {2.0f, 1.0f}, vocabulary, Script::cyrillic);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->tokenId, 2);
  EXPECT_NEAR(pick->probability, std::exp(-1.0) / (1 + std::exp(-1.0)), 1e-6);
  // The marker alone competes in any script; equal logits keep the earlier one.
  pick = TokenLanguageFilter::filterTopK({4, 3, 5}, {9.0f, 1.0f, 1.0f}, vocabulary, Script::latin);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->tokenId, 3);
  // Unknown ids are skipped; nothing that matches gives nothing.
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({1, 99, 4}, {1, 2, 3}, vocabulary, Script::cyrillic));
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocabulary, Script::latin));
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({1}, {1.0f}, {}, Script::latin));
  // Only the shorter list's length counts: id 2 at position 1 has no logit.
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({1, 2}, {1.0f}, vocabulary, Script::cyrillic));
}

TEST(TokenLanguageFilterTest, ProbabilityWithNonFiniteLogits) {
  std::unordered_map<std::int64_t, std::string> vocabulary{{1, "a"}, {2, "b"}};
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  auto p = TokenLanguageFilter::filterTopK({1, 2}, {inf, 1.0f}, vocabulary, Script::latin);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tokenId, 1);
  EXPECT_EQ(p->probability, 0.0f);
  p = TokenLanguageFilter::filterTopK({1, 2}, {nan, 1.0f}, vocabulary, Script::latin);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->probability, 0.0f);  // the sum is not a number
  p = TokenLanguageFilter::filterTopK({1, 2}, {0.0f, 0.0f}, vocabulary, Script::latin);
  EXPECT_FLOAT_EQ(p->probability, 0.5f);
}

}  // namespace
}  // namespace kelmora
