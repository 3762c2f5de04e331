#include "speech/infrastructure/StringUtils.h"

#include <gtest/gtest.h>

namespace kelmora {
namespace {

TEST(StringUtilsTest, LevenshteinOnCharacters) {
  struct Case {
    const char* a;
    const char* b;
    std::int64_t distance;
  } cases[] = {
      {"saturday", "sunday", 3},
      {"flaw", "lawn", 2},
      {"same", "same", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"Word", "word", 1},
      {"e\xCC\x81", "\xC3\xA9", 0},                             // decomposed vs precomposed
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D", 1},  // emoji with a skin tone
      {"caf\xC3\xA9", "cafe", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
}

TEST(StringUtilsTest, LevenshteinOnLists) {
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{4, 5}), 2);
  EXPECT_EQ(StringUtils::characters("a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "b").size(), 3u);
}

}  // namespace
}  // namespace kelmora
