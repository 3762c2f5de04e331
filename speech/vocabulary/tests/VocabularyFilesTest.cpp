// Vocabulary records and files: sanitising, the JSON and plain-text formats, thresholds by
// vocabulary size.

#include <gtest/gtest.h>

#include "platform/testing/TempDir.h"
#include "speech/vocabulary/CustomVocabulary.h"

namespace kelmora {
namespace {

using orvek::testing::TempDir;
using orvek::testing::writeFile;
using Strings = std::vector<std::string>;

// Warnings are compared as whole vectors, so their order counts as well as their text: "R2-D2"
// must report numbers before unusual characters. The tab in "new\tyork" is deleted without leaving
// a space, while the zero-width space in the row after it is reported as a control character yet
// stays in the result. Plain spaces come back untouched and without a warning.
TEST(VocabularyFilesTest, SanitisingTable) {
  struct Case {
    std::string in, out;
    Strings warnings;
  };
  const Case cases[] = {
      {"Z\xC3\xBCrich", "Z\xC3\xBCrich", {"contains diacritics - consider adding ASCII alias"}},
      {"\t\n", "", {"contains control characters"}},
      {"R2-D2", "R2-D2", {"contains numbers", "contains unusual characters"}},
      {"check-in", "check-in", {}},
      {"rock'n'roll", "rock'n'roll", {}},
      {"  ", "  ", {}},
      {"new\tyork", "newyork", {"contains control characters"}},
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", {"contains control characters", "contains unusual characters"}},
      {"AT&T", "AT&T", {"contains unusual characters"}},
  };
  for (const auto& c : cases) {
    // A row with a different in and out, such as "\t\n" giving "", shows that a term can vanish
    // entirely, which the loaders then have to handle.
    const auto s = CustomVocabularyContext::sanitizeVocabularyTerm(c.in);
    EXPECT_EQ(s.sanitized, c.out) << c.in;
    EXPECT_EQ(s.warnings, c.warnings) << c.in;
  }
}

// Covers reading a full file, an empty term list, rejected files, and the round trip through
// toJson() and fromJson().
TEST(VocabularyFilesTest, JsonFormat) {
  TempDir dir;
  const auto file = dir / "v.json";
  // Three terms go in and two come out: "\t\n" sanitises to nothing and is dropped, so Kelvin
  // moves up to index 1. The unknown key is ignored, and the null minSimilarity yields the default
  // 0.52 checked below.
  writeFile(file, R"({"alpha": 0.7, "minTermLength": 4, "unknown": 1, "minSimilarity": null, "terms": [
      {"text": "Z\u00fcrich", "weight": 2.5, "aliases": ["Zurich", "\t", ""], "tokenIds": [1, 2]},
      {"text": "\t\n"},
      {"text": "Kelvin", "ctcTokenIds": [], "aliases": ["\n"]}]})");
  const auto v = CustomVocabularyContext::load(file);
  ASSERT_EQ(v.terms.size(), 2u);
  EXPECT_EQ(v.terms[0].text, "Z\xC3\xBCrich");
  EXPECT_EQ(v.terms[0].textLowercased, "z\xC3\xBCrich");
  EXPECT_EQ(v.terms[0].weight, 2.5f);
  EXPECT_EQ(v.terms[0].aliases, (Strings{"Zurich"}));
  EXPECT_EQ(v.terms[0].tokenIds, (std::vector<std::int64_t>{1, 2}));
  // Kelvin's only alias is a newline, which sanitises to nothing; with no alias left the optional
  // is unset rather than an empty list.
  EXPECT_FALSE(v.terms[1].aliases);
  EXPECT_EQ(v.terms[1].ctcTokenIds, std::vector<std::int64_t>{});
  EXPECT_EQ(v.terms[1].spottingTokens(), nullptr);  // an empty list does not fall back
  EXPECT_EQ(v.alpha, 0.7f);
  EXPECT_EQ(v.minTermLength, 4);
  EXPECT_EQ(v.minSimilarity, 0.52f);
  EXPECT_EQ(v.minCtcScore, -12.0f);
  EXPECT_EQ(v.minCombinedConfidence, 0.54f);

  writeFile(file, R"({"terms": []})");
  EXPECT_TRUE(CustomVocabularyContext::load(file).terms.empty());
  // Each entry breaks one rule: a missing "terms" or "text", a wrong type, a fraction where an
  // integer is due, malformed JSON, a top level that is not an object, or a number out of range.
  // For instance 1e300 and -1e39 do not fit a float, whose limit is about 3.4e38, and 1e30 does
  // not fit a 64-bit token id.
  for (const char* bad : {R"({"alpha": 1})", R"({"terms": [{"weight": 1}]})", R"({"terms": [], "alpha": "x"})",
                          R"({"terms": [], "minTermLength": 2.5})", "not json", "[]",
                          R"({"terms": [], "alpha": 1e300})", R"({"terms": [{"text": "a", "weight": -1e39}]})",
                          R"({"terms": [{"text": "a", "tokenIds": [1, 2.5]}]})",
                          R"({"terms": [{"text": "a", "ctcTokenIds": [1e30]}]})"}) {
    writeFile(file, bad);
    EXPECT_ANY_THROW(CustomVocabularyContext::load(file)) << bad;
  }
  EXPECT_ANY_THROW(CustomVocabularyContext::load(dir / "missing.json"));

  // Writing back: optional keys only when present, never textLowercased.
  CustomVocabularyConfig config;
  config.terms = {CustomVocabularyTerm("Kelvin", std::nullopt, Strings{"kelvyn"})};
  config.minTermLength = 2;
  // Comparing the dumped string pins the key order too: "terms" before "minTermLength", and "text"
  // before "aliases".
  EXPECT_EQ(config.toJson().dump(), R"({"terms":[{"text":"Kelvin","aliases":["kelvyn"]}],"minTermLength":2})");
  EXPECT_EQ(CustomVocabularyConfig::fromJson(nlohmann::json::parse(config.toJson().dump())).terms, config.terms);
}

TEST(VocabularyFilesTest, PlainTextFormat) {
  TempDir dir;
  const auto file = dir / "v.txt";
  // Besides \n and \r\n, the bytes E2 80 A8 (U+2028) and C2 85 (U+0085) end a line here. A #
  // starts a comment only at the beginning of a line, ":alias" has no term and is skipped, and the
  // repeated Kelvin is kept. "A: b:c" splits at its first colon only, giving the alias "b:c".
  writeFile(file,
            "\n   \n  # comment\nsalt: salt marsh, marsh,,\r\nKelvin\r\nbare:\n:alias\nA: b:c\nKelvin\n"
            "x # not a comment\xE2\x80\xA8last\xC2\x85  spaced \t \n");
  const auto v = CustomVocabularyContext::loadFromSimpleFormat(file);
  Strings texts;
  for (const auto& t : v.terms) texts.push_back(t.text);
  EXPECT_EQ(texts, (Strings{"salt", "Kelvin", "bare", "A", "Kelvin", "x # not a comment", "last", "spaced"}));
  EXPECT_EQ(v.terms[0].aliases, (Strings{"salt marsh", "marsh"}));
  EXPECT_FALSE(v.terms[1].aliases);
  EXPECT_FALSE(v.terms[2].aliases);
  EXPECT_EQ(v.terms[3].aliases, (Strings{"b:c"}));
  EXPECT_EQ(v.terms[1].weight, 10.0f);
  EXPECT_FALSE(v.terms[1].tokenIds);
  EXPECT_EQ(v.minTermLength, 3);

  // A lone E9 byte followed by a newline is not valid UTF-8, and the whole file is refused rather
  // than just that line.
  writeFile(file, "caf\xE9\n");
  EXPECT_ANY_THROW(CustomVocabularyContext::loadFromSimpleFormat(file));
  writeFile(file, std::string(CustomVocabularyContext::maxFileBytes + 1, 'a'));
  EXPECT_ANY_THROW(CustomVocabularyContext::loadFromSimpleFormat(file));
  // A term over the length cap is skipped; the others stay.
  writeFile(file, std::string(CustomVocabularyContext::maxTermBytes + 1, 'a') + "\nKelvin\n");
  ASSERT_EQ(CustomVocabularyContext::loadFromSimpleFormat(file).terms.size(), 1u);
}

TEST(VocabularyFilesTest, ThresholdsByVocabularySize) {
  // Sizes 10 and 11 sit on either side of the switch. Only the first row spells out std::tuple;
  // the other braces take their type from it.
  for (auto [size, sim, cbw] : {std::tuple{0, 0.5f, 3.0f}, {10, 0.5f, 3.0f}, {11, 0.6f, 2.5f}}) {
    const auto c = ContextBiasingConstants::rescorerConfig(size);
    EXPECT_EQ(c.minSimilarity, sim);
    EXPECT_EQ(c.cbw, cbw);
  }
}

}  // namespace
}  // namespace kelmora
