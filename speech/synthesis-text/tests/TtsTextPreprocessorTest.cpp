/*
 * Checks the text front end that turns written forms into speakable words and collects
 * pronunciation overrides. One table covers the rewriting rules, including the inputs they must
 * leave alone. Further tests follow the overrides: how spans get their word index, how they merge
 * with those from SSML, and that malformed text does not throw.
 */
#include "speech/synthesis-text/TtsTextPreprocessor.h"

#include <gtest/gtest.h>

#include "speech/synthesis-text/SSMLProcessor.h"

namespace kelmora {
namespace {

struct Reading {
  const char* input;
  const char* expected;
};

TEST(TtsTextPreprocessorTest, ReadsNumbersCurrencyTimesUnitsAndAbbreviations) {
  // The rules depend on context. A unit needs a number before it, in digits or words: "2 in" gives
  // inches, yet "one in a million" keeps its "in". Exactly 1 takes the singular, 1.0 the plural. A
  // hyphen becomes "to" between two numbers, but in longer chains such as 2024-12-25 it stays and
  // each number is read alone. In "abc5-6" the 5 belongs to the letters, so only the 6 is read.
  const Reading cases[] = {
      {"", ""},
      {"Plain words stay as they are.", "Plain words stay as they are."},
      {"\u201CIt\u2019s\u201D", "\"It's\""},
      // Digit-group commas go; punctuation commas reach the chunker.
      {"Hello, world", "Hello, world"},
      {"$1,000", "one thousand dollars"},
      {"1,234,567 people", "one million two hundred thirty-four thousand five hundred sixty-seven people"},
      {"It costs $5.99", "It costs five dollars and ninety-nine cents"},
      {"$1", "one dollar"},
      {"$0.01", "zero dollars and one cent"},
      {"$5.5", "five dollars and five cents"},
      {"\u00A32.50", "two pounds and fifty pence"},
      {"\u20AC3.00", "three euros"},
      {"$5 million", "five million dollars"},
      {"$1.5 billion", "one point five billion dollars"},
      {"Meet at 3:05", "Meet at three oh five"},
      {"12:00", "twelve o'clock"},
      {"13:05", "thirteen oh five"},
      {"9:45", "nine forty-five"},
      {"23:59", "twenty-three fifty-nine"},
      {"pi is 3.14", "pi is three point one four"},
      {"pi is 3.14.", "pi is three point one four."},
      {"0.5", "zero point five"},
      {"2.5kg", "two point five kilograms"},
      {"5 kg", "five kilograms"},
      {"1 kg", "one kilogram"},
      {"1.0 kg", "one point zero kilograms"},
      {"5 lbs", "five pounds"},
      {"3 ft", "three feet"},
      {"2 in", "two inches"},
      {"25\u00B0C", "twenty-five degrees Celsius"},
      {"2.5\u00B0C", "two point five degrees Celsius"},
      {"10 min", "ten minutes"},
      {"wait 5 s", "wait five seconds"},
      {"the 1990s", "the 1990s"},
      {"one in a million", "one in a million"},
      {"two point five kg", "two point five kilograms"},
      {"someone two KG", "someone two kilograms"},
      {"five, six kg", "five, six kilograms"},
      {"Mrs. Smith vs. Dr. Jones", "Missus Smith versus Doctor Jones"},
      {"DR. Smith", "Doctor Smith"},
      {"Main St.", "Main Saint"},
      {"5-10 people", "five to ten people"},
      {"$5-$10", "five dollars to ten dollars"},
      {"2024-12-25", "two thousand twenty-four-twelve-twenty-five"},
      {"555-123-4567", "five hundred fifty-five-one hundred twenty-three-four thousand five hundred sixty-seven"},
      {"abc5-6", "abc5-six"},
      {"[NASA](nasa)", "nasa"},
      {"[A](B)", "B"},
      {"[x](a/)", "a/"},
      {"[ ](/a/)", "[ ](/a/)"},
      {"[x] (/a/)", "[x] (/a/)"},
      {"[x](//)", "[x](//)"},
      {"12345678901234567890", "12345678901234567890"},
  };
  // For links, a target without slashes replaces its label, while a blank label, a gap before the
  // parenthesis or an empty pronunciation leaves the text alone. The number of twenty digits is
  // beyond a signed 64-bit integer and stays in digits.
  for (const Reading& c : cases) {
    const auto r = TtsTextPreprocessor::preprocessDetailed(c.input);
    EXPECT_EQ(r.text, c.expected) << c.input;
  }
  // A label of 257 characters is too long to count as a link, so the brackets survive.
  const std::string longLink = "[" + std::string(257, 'a') + "](b)";
  EXPECT_EQ(TtsTextPreprocessor::preprocessDetailed(longLink).text, longLink);
}

TEST(TtsTextPreprocessorTest, PhoneticSpansPinPronunciationsByWordIndex) {
  auto r = TtsTextPreprocessor::preprocessDetailed("I say [tomato](/t\u0259\u02C8me\u026Ato\u028A/) daily");
  EXPECT_EQ(r.text, "I say tomato daily");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  // "I" and "say" come first, so the index is 2. The pronunciation has no blank and stays one
  // token, with nine code points as scalars.
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 2);
  EXPECT_EQ(r.phoneticOverrides[0].raw, "t\u0259\u02C8me\u026Ato\u028A");
  EXPECT_EQ(r.phoneticOverrides[0].tokens, std::vector<std::string>{"t\u0259\u02C8me\u026Ato\u028A"});
  EXPECT_EQ(r.phoneticOverrides[0].scalarTokens.size(), 9u);
  EXPECT_EQ(r.phoneticOverrides[0].word, "tomato");

  r = TtsTextPreprocessor::preprocessDetailed("[New York](/nu\u02D0 j\u0254\u0279k/) is big");
  EXPECT_EQ(r.text, "New York is big");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  // A label of two words gives one override at the index of its first word; the blank in the
  // pronunciation splits it into two tokens.
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(r.phoneticOverrides[0].tokens, (std::vector<std::string>{"nu\u02D0", "j\u0254\u0279k"}));

  r = TtsTextPreprocessor::preprocessDetailed("foo[bar](/b/) and [e\u0301t\u00E9](/ete/)");
  EXPECT_EQ(r.text, "foobar and \u00E9t\u00E9");  // the word is brought to NFC
  ASSERT_EQ(r.phoneticOverrides.size(), 2u);
  // "foo" counts as a word of its own although the output joins it to "bar". The later span
  // therefore has foo, bar and "and" before it and gets index 3.
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 1);
  EXPECT_EQ(r.phoneticOverrides[1].wordIndex, 3);
}

TEST(TtsTextPreprocessorTest, SsmlOverridesComeFirstOnEqualIndexes) {
  // Only the index and the word differ between these overrides, so the word alone shows where each
  // one came from.
  auto o = [](std::int64_t index, const char* word) { return TtsPhoneticOverride{index, {"x"}, {"x"}, "x", word}; };
  // Both lists are already in index order. At index 2 each has an entry, and s2 has to come before
  // m2; the rest interleave as 3, 5 and 9.
  const auto merged = TtsTextPreprocessor::mergePhoneticOverrides({o(0, "s0"), o(2, "s2"), o(5, "s5")},
                                                                  {o(2, "m2"), o(3, "m3"), o(9, "m9")});
  std::vector<std::string> words;
  for (const auto& m : merged) words.push_back(m.word);
  EXPECT_EQ(words, (std::vector<std::string>{"s0", "s2", "m2", "m3", "s5", "m9"}));

  // Through the whole front end: an SSML element and a span on the same word index.
  const auto r = TtsTextPreprocessor::preprocessDetailed("<phoneme ph='a'>x</phoneme> [y](/b/)");
  // Both kinds of markup vanish from the text, and each leaves its raw pronunciation: "a" for x,
  // then "b" for y.
  EXPECT_EQ(r.text, "x y");
  ASSERT_EQ(r.phoneticOverrides.size(), 2u);
  EXPECT_EQ(r.phoneticOverrides[0].raw, "a");
  EXPECT_EQ(r.phoneticOverrides[1].raw, "b");
}

TEST(TtsTextPreprocessorTest, OddTextNeverFails) {
  // The samples hold bytes that are not UTF-8, brackets that never close, a sequence cut short
  // inside an attribute, NUL bytes and combining marks without a base letter. The NULs are built
  // by count because a plain literal would end at the first one. Only the absence of an exception
  // is checked, not the output.
  const std::string odd[] = {"\xff\xfe<say-as interpret-as='date'>\xc3</say-as>", "[[[(((/", "$$$...:::",
                             "<phoneme ph='\xe2\x82'>a</phoneme>", std::string(3, '\0') + "5-6", "\u0301\u0301[a](/\u0301/)"};
  for (const std::string& text : odd) EXPECT_NO_THROW(TtsTextPreprocessor::preprocessDetailed(text));
}

}  // namespace
}  // namespace kelmora
