// The text normaliser, role keys, query parsing and the scoring of one element.
#include <gtest/gtest.h>

#include "accessibility-helper/ElementQuery.h"

namespace orvek {
namespace {

using nlohmann::json;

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

TEST(ElementQueryTest, TextMatchTable) {
  struct Case {
    const char* candidate;
    const char* term;
    int score;  // 0: no match
    const char* kind;
  };
  const Case cases[] = {
      {"Save", "Save", 1000, "exact"},
      {"Caf\u00e9", "Cafe\u0301", 1000, "exact"},  // canonically equivalent
      {"save", "Save", 960, "case_insensitive_exact"},
      {"Save\u2026", "Save", 920, "normalized_exact"},
      {"Save As", "Save", 758, "partial"},           // 690 + 4/7 of 120
      {"save document", "save", 726, "partial"},
      {"Save", "Save As", 758, "partial"},           // containment either way
      {"open file", "file open", 710, "partial"},    // shared words
      {"open new file", "file close", 643, "partial"},
      {"setings", "settings", 561, "fuzzy"},         // s = 0.875
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqr1234567", 538, "fuzzy"},  // s = 0.72
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvw12", 568, "fuzzy"},  // s = 0.92
      {"\u00e9l\u00e8ve", "eleve", 920, "normalized_exact"},
      {"colour", "color", 555, "fuzzy"},             // one edit in six: 0.8333
      {"Save", "Open", 0, ""},
      {"!!!", "Save", 0, ""},
      {"Save", "", 0, ""},
      {"abcdefghij", "abcdefgxyz", 0, ""},           // s = 0.7
  };
  for (const auto& c : cases) {
    auto m = directTextMatch(c.candidate, c.term);
    if (c.score == 0) {
      EXPECT_FALSE(m) << c.candidate << " / " << c.term;
      continue;
    }
    ASSERT_TRUE(m) << c.candidate << " / " << c.term;
    EXPECT_EQ(m->score, c.score) << c.candidate << " / " << c.term;
    EXPECT_STREQ(rawValue(m->kind), c.kind) << c.candidate << " / " << c.term;
  }
  // Characters are grapheme clusters: one edit over an accented word of four characters.
  EXPECT_EQ(levenshteinDistance(characters("e\u0301t\u00e9"), characters("e\u0301te")), 1);
  EXPECT_EQ(levenshteinDistance({}, characters("abc")), 3);
  EXPECT_EQ(levenshteinDistance(characters("abc"), {}), 3);
  EXPECT_EQ(levenshteinDistance(characters("kitten"), characters("sitting")), 3);
}

TEST(ElementQueryTest, MatchKindRawValues) {
  const char* raws[] = {"exact", "case_insensitive_exact", "normalized_exact", "alias",
                        "partial", "fuzzy", "field_constraint", "role_only"};
  for (const char* r : raws) EXPECT_STREQ(rawValue(*matchKindFromRawValue(r)), r);
  EXPECT_FALSE(matchKindFromRawValue("Exact"));
}

TEST(ElementQueryTest, ParsingTable) {
  struct Case {
    json query;
    std::optional<std::vector<std::int64_t>> path;
    std::optional<std::string> fingerprint;
  };
  const std::int64_t big = INT64_MAX;
  std::vector<Case> cases = {
      {{{"elementId", "path:0.3.1#ab12"}}, std::vector<std::int64_t>{0, 3, 1}, "ab12"},
      {{{"elementId", "path:root"}}, std::vector<std::int64_t>{}, std::nullopt},
      {{{"elementId", "path:"}}, std::vector<std::int64_t>{}, std::nullopt},
      {{{"elementId", "path:root#"}}, std::vector<std::int64_t>{}, std::nullopt},
      {{{"elementId", "path:#ff"}}, std::vector<std::int64_t>{}, "ff"},
      {{{"elementId", "path:0..2"}}, std::vector<std::int64_t>{0, 2}, std::nullopt},
      {{{"elementId", "path:0.x"}}, std::nullopt, std::nullopt},
      {{{"elementId", "path:-1"}}, std::nullopt, std::nullopt},
      {{{"elementId", "0.3.1"}}, std::nullopt, std::nullopt},
      {{{"elementId", "path:99999999999999999999"}}, std::nullopt, std::nullopt},
      {{{"elementId", "path:9223372036854775807"}}, std::vector<std::int64_t>{big}, std::nullopt},
      {{{"path", {0, "2", 1.9}}}, std::vector<std::int64_t>{0, 2, 1}, std::nullopt},
      {{{"path", {true, false, "+3"}}}, std::vector<std::int64_t>{1, 0, 3}, std::nullopt},
      {{{"path", {0, "x"}}}, std::nullopt, std::nullopt},
      {{{"path", {0, nullptr}}}, std::nullopt, std::nullopt},
      {{{"path", {0, -1}}}, std::nullopt, std::nullopt},
      {{{"path", {1e300, 2}}}, std::vector<std::int64_t>{big, 2}, std::nullopt},
      {{{"path", json::array()}}, std::vector<std::int64_t>{}, std::nullopt},
      // A "path" list wins; "elementId" is then not read.
      {{{"path", {0, "x"}}, {"elementId", "path:1#ab"}}, std::nullopt, std::nullopt},
      {{{"path", "0.1"}, {"elementId", "path:1#ab"}}, std::vector<std::int64_t>{1}, "ab"},
  };
  for (const auto& c : cases) {
    ElementQuery q(c.query);
    EXPECT_EQ(q.path, c.path) << c.query;
    EXPECT_EQ(q.expectedFingerprint, c.fingerprint) << c.query;
  }

  ElementQuery q(json{{"target", "   "}, {"roles", {"button", "Button", "AXScrollBar"}},
                      {"role", "scroll bar"}, {"aliases", {"", "Store", 3}},
                      {"title", " OK "}, {"value", "  "}, {"help", 4}, {"minimumScore", 1e9}});
  EXPECT_FALSE(q.target);
  EXPECT_EQ(q.roles, (std::vector<std::string>{"button", "scrollbar"}));
  EXPECT_EQ(q.aliases, (std::vector<std::string>{"Store"}));
  EXPECT_EQ(q.fields, (std::map<std::string, std::string>{{"title", " OK "}}));
  EXPECT_EQ(q.minimumScore, 2000);
  EXPECT_EQ(ElementQuery(json{{"target", " Save\n"}}).target, "Save");
  EXPECT_EQ(ElementQuery(json{{"minimumScore", -5}}).minimumScore, 0);
  EXPECT_EQ(ElementQuery(json{{"target", 3}}).target, std::nullopt);
  EXPECT_EQ(ElementQuery(json::array()).minimumScore, 430);
}

ElementMetadata button(const char* title) {
  ElementMetadata m;
  m.role = "AXButton";
  if (title) m.title = title;
  m.actions = {"AXPress"};
  m.enabled = true;
  return m;
}

// Score of the element against the query for "press", or -1 when rejected; the kind, field
// and text of the match.
struct Scored {
  int score = -1;
  std::string kind, field, text;
};
Scored score(const ElementMetadata& m, const json& query, const std::string& operation = "press") {
  auto c = evaluateCandidate({}, m, {0}, 1, ElementQuery(query), operation);
  if (!c) return {};
  return {c->score, rawValue(c->matchKind), c->matchedField, c->matchedText};
}

TEST(ElementQueryTest, ScoringTable) {
  ElementMetadata save = button("Save");
  save.identifier = "save-button";
  ElementMetadata ok = button("OK");
  ElementMetadata disabled = button("OK");
  disabled.enabled = false;
  ElementMetadata plain = button(nullptr);
  plain.actions.clear();
  plain.enabled.reset();
  ElementMetadata helped = button("Go");
  helped.help = "abcdefghijklmnopqrstuvwxy";
  ElementMetadata field;
  field.role = "AXTextField";
  field.title = "Name";
  field.valueSettable = true;
  field.focusedSettable = true;

  struct Case {
    const ElementMetadata* element;
    json query;
    const char* operation;
    int score;
    const char* kind;
    const char* field;
  };
  const Case cases[] = {
      // identifier partial 34 + 733 loses to title 32 + 960; + 55 press + 10 enabled
      {&save, {{"target", "save"}}, "press", 32 + 960 + 65, "case_insensitive_exact", "title"},
      {&save, {{"target", "Save"}, {"aliases", {"Save"}}}, "press", 32 + 1000 + 65, "exact", "title"},
      {&save, {{"target", "Save It"}, {"aliases", {"Save"}}}, "press", 32 + 850 + 65, "alias", "title"},
      {&save, {{"aliases", {"Sav"}}}, "press", 34 + 650 + 65, "alias", "identifier"},
      {&ok, {{"role", "AXButton"}}, "press", 520 + 65, "role_only", "role"},
      {&ok, {{"roles", {"button", "Button"}}}, "focus", 520 + 10, "role_only", "role"},
      {&disabled, {{"role", "button"}}, "press", 520 + 55 - 300, "role_only", "role"},
      {&plain, {{"role", "button"}}, "press", 520, "role_only", "role"},
      {&plain, {{"role", "button"}}, "other", 520, "role_only", "role"},
      {&ok, {{"role", "textfield"}}, "press", -1, "", ""},
      {&ok, {{"title", " OK "}}, "press", 760 + 65 + 65, "field_constraint", "title"},
      {&ok, {{"title", "OK"}, {"target", "Nothing"}}, "press", 760 + 75 + 65, "field_constraint", "title"},
      {&ok, {{"title", "Cancel"}}, "press", -1, "", ""},
      {&ok, {{"value", "OK"}}, "press", -1, "", ""},
      {&ok, {{"target", "Nothing"}}, "press", -1, "", ""},
      {&ok, json::object(), "press", -1, "", ""},
      // similarity 0.72 exactly: 430 + 108 = 538, bonus (538 - 400) / 8 = 17
      {&helped, {{"help", "abcdefghijklmnopqr1234567"}}, "press", 760 + 17 + 65, "field_constraint", "help"},
      {&field, {{"target", "name"}}, "setValue", 32 + 960 + 55, "case_insensitive_exact", "title"},
      {&field, {{"target", "name"}}, "focus", 32 + 960 + 45, "case_insensitive_exact", "title"},
  };
  for (const auto& c : cases) {
    Scored s = score(*c.element, c.query, c.operation);
    EXPECT_EQ(s.score, c.score) << c.query;
    if (s.score >= 0) {
      EXPECT_EQ(s.kind, c.kind) << c.query;
      EXPECT_EQ(s.field, c.field) << c.query;
    }
  }
  ElementMetadata bar;
  bar.role = "AXScrollBar";
  EXPECT_EQ(score(bar, {{"role", "scroll bar"}}, "scroll").score, 520 + 45);
  EXPECT_EQ(score(bar, {{"role", "scroll bar"}}, "scroll").text, "AXScrollBar");
  // The matched text of a field-constraint match is the element's own text.
  EXPECT_EQ(score(ok, {{"title", "ok"}, {"identifier", "x"}}).score, -1);
  EXPECT_EQ(score(ok, {{"title", "ok"}}).text, "OK");
}

}  // namespace
}  // namespace orvek
