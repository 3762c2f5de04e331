// The text normaliser and role keys.
#include <gtest/gtest.h>

#include "accessibility-helper/ElementQuery.h"

namespace orvek {
namespace {

TEST(ElementQueryTest, NormalizeTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"  Save\u2026  As!", "save as"},
      {"Save", "save"},
      {"", ""},
      {"!?\u2026 --", ""},
      {"open_file-now", "open file now"},
      {"Caf\u00e9", "cafe"},                          // precomposed accent
      {"Cafe\u0301", "cafe"},                         // combining accent
      {"\u00c9L\u00c8VE", "eleve"},
      {"\uff33\uff41\uff56\uff45\u3000\uff11", "save 1"},  // full width letters, space, digit
      {"\uff76\uff9e", "\u30ab"},                     // half-width kana and sound mark
      {"Stra\u00dfe", "strasse"},                     // full case folding
      {"\u0130stanbul", "istanbul"},
      {"\u4fdd\u5b58 \u6587\u4ef6", "\u4fdd\u5b58 \u6587\u4ef6"},
      {"\uc800\uc7a5", "\uc800\uc7a5"},               // Hangul stays composed
      {"Unmute (\u2318+Shift+M)", "unmute shift m"},
      {"Turn on\nmicrophone\t", "turn on microphone"},
      {"\xff" "ab\xc0", "ab"},                        // ill-formed bytes count as symbols
      {"\u00bd x\u00b2", "\u00bd x\u00b2"},           // other numbers are kept
  };
  for (const auto& c : cases) EXPECT_EQ(ElementQuery::normalize(c.text), c.expected) << c.text;
}

TEST(ElementQueryTest, RoleKeys) {
  struct Case {
    const char* role;
    const char* expected;
  };
  const Case cases[] = {
      {"AXButton", "button"},       {"button", "button"},           {"Button", "button"},
      {"AXScrollBar", "scrollbar"}, {"scroll bar", "scrollbar"},    {"AXPopUpButton", "popupbutton"},
      {"", ""},                     {"AX", ""},                     {"ax text-field", "textfield"},
      {"axAXRow", "axrow"},         {"\uff21\uff38Button", "button"}, {"Axe", "e"},
  };
  for (const auto& c : cases) EXPECT_EQ(roleKey(c.role), c.expected) << c.role;
}

}  // namespace
}  // namespace orvek
