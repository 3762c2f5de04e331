#include "speech/synthesis-text/PhonemeMapper.h"

#include <gtest/gtest.h>

namespace kelmora {
namespace {

TEST(PhonemeMapperTest, KeepsJoinsMapsAndDrops) {
  const TokenSet allowed = {"\u02A7", "t", "\u0283", "r", "e", "\u026A", "a", "o"};
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{"t", "\u0283"}, {"t", "\u0283"}},                // each allowed: no pair formed
      {{"t\u0283"}, {"\u02A7"}},                          // the table
      {{"t\u0361\u0283", "i"}, {"\u02A7"}},               // "i" has no allowed form
      {{"\u0279"}, {"r"}},
      {{"\u027E"}, {"t"}},
      {{"a", "\u026A"}, {"a", "\u026A"}},
      {{"a\u026A"}, {"a"}},
      {{"d", "\u0292"}, {}},                              // the pair maps to "ʤ", not allowed
      {{"x", "t", "\u0283"}, {"t", "\u0283"}},            // "xt" is nothing; x dropped
      {{"x", "y"}, {}},
      {{}, {}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(PhonemeMapper::mapIPA(input, allowed), expected);
  EXPECT_EQ(PhonemeMapper::mapIPA({"\u026A", "\u0259"}, {"\u026A\u0259"}), V{"\u026A\u0259"});  // an allowed pair joins
  EXPECT_TRUE(PhonemeMapper::mapIPA({"t"}, {}).empty());
}

}  // namespace
}  // namespace kelmora
