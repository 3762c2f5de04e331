/*
 * Checks how SSML markup becomes plain text plus pronunciation overrides, and how say-as content
 * is put into words. The processor tests compare the final text and then the overrides, whose word
 * indexes depend on elements being replaced from the last to the first. The say-as tests call the
 * interpreter directly with a content, a kind and an optional format.
 */
#include "speech/synthesis-text/SSMLProcessor.h"

#include <gtest/gtest.h>

#include "speech/synthesis-text/SayAsInterpreter.h"

namespace kelmora {
namespace {

TEST(SSMLProcessorTest, AppliesTheThreeElementsInOnePass) {
  // An element that lacks the attribute it needs stays as written, as do elements such as break.
  // Tag and attribute names match in any case. For nested elements only the inner one is replaced:
  // the outer sub keeps its tags around "one two" because the new text is not scanned again.
  const std::pair<const char*, const char*> cases[] = {
      {"Hello world", "Hello world"},
      {"a < b", "a < b"},
      {"<sub alias='World Health Organization'>WHO</sub>", "World Health Organization"},
      {"<say-as interpret-as='digits'>123</say-as>", "one two three"},
      {"<sub alias='x'><say-as interpret-as='digits'>12</say-as></sub>", "<sub alias='x'>one two</sub>"},
      {"<phoneme>y</phoneme>", "<phoneme>y</phoneme>"},
      {"<phoneme ph='x'/>", "<phoneme ph='x'/>"},
      {"<phoneme alphabet='ipa'>y</phoneme>", "<phoneme alphabet='ipa'>y</phoneme>"},
      {"<sub>y</sub>", "<sub>y</sub>"},
      {"<say-as format='y'>1999</say-as>", "<say-as format='y'>1999</say-as>"},
      {"<PHONEME PH='x'>y</PHONEME>", "y"},
      {"<speak>Hi <break time='1s'/></speak>", "<speak>Hi <break time='1s'/></speak>"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(SSMLProcessor::process(input).text, expected) << input;
}

TEST(SSMLProcessorTest, PhonemeOverridesCountWordsOfTheWorkingText) {
  auto r = SSMLProcessor::process("Say <phoneme alphabet='ipa' ph='t\u0259\u02C8me\u026Ato\u028A'>tomato</phoneme> now");
  EXPECT_EQ(r.text, "Say tomato now");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  // "Say" is word 0, so "tomato" has index 1. The ph value has no blanks and makes one token,
  // while scalarTokens splits it into its nine code points.
  EXPECT_EQ(r.phoneticOverrides[0], (TtsPhoneticOverride{1, {"t\u0259\u02C8me\u026Ato\u028A"},
                                                         {"t", "\u0259", "\u02C8", "m", "e", "\u026A", "t", "o", "\u028A"},
                                                         "t\u0259\u02C8me\u026Ato\u028A", "tomato"}));

  r = SSMLProcessor::process("<phoneme ph=' t \u0259 '> x </phoneme>");
  EXPECT_EQ(r.text, " x ");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  EXPECT_EQ(r.phoneticOverrides[0].tokens, (std::vector<std::string>{"t", "\u0259"}));
  // Blanks separate tokens but still count as scalars: blank, t, blank, ə, blank make five. The
  // word is trimmed although the text keeps its blanks.
  EXPECT_EQ(r.phoneticOverrides[0].scalarTokens.size(), 5u);
  EXPECT_EQ(r.phoneticOverrides[0].raw, " t \u0259 ");
  EXPECT_EQ(r.phoneticOverrides[0].word, "x");

  // The earlier elements are still markup, so their tags count as words.
  r = SSMLProcessor::process("<sub alias='A'>B</sub> <phoneme ph='x'>word</phoneme>");
  EXPECT_EQ(r.text, "A word");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  // The words before it are sub, alias, A, B and sub, which makes five.
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 5);

  r = SSMLProcessor::process("a<phoneme ph='x'>b</phoneme><phoneme ph='y'>c</phoneme>");
  EXPECT_EQ(r.text, "abc");
  ASSERT_EQ(r.phoneticOverrides.size(), 2u);
  // "b" joins the "a" before it, so it belongs to word 0.
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 0);
  // "c" follows markup not yet replaced: a, phoneme, ph, x, b and phoneme come before it. The
  // overrides are nonetheless returned in text order.
  EXPECT_EQ(r.phoneticOverrides[1].wordIndex, 6);

  // The alphabet attribute ends in a quote like the others and has no effect.
  const auto tags = SSMLTagParser::parse("<phoneme alphabet=\"x-sampa\" ph='a'>b</phoneme><phoneme ph='c'>d</phoneme>");
  ASSERT_EQ(tags.size(), 2u);
  // Tags are listed from the last element to the first, so index 1 is the first element in the
  // text. The other one names no alphabet and falls back to "ipa".
  EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[1].type).alphabet, "x-sampa");
  EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[0].type).alphabet, "ipa");
}

TEST(SayAsInterpreterTest, ReadsEveryKind) {
  // An empty format stands for a say-as element without a format attribute.
  struct Case {
    const char* content;
    const char* kind;
    std::optional<std::string> format;
    const char* expected;
  };
  // The kind is trimmed and matched in any case, as " Digits " shows, and content that cannot be
  // read in its kind comes back unchanged, such as "5-3" or "1/0". Without a format a full date is
  // month first, so 13/01/2024 stays as it is; a date of two parts needs a format. The year 1999
  // is read as two pairs, 1905 with "oh" and 1900 with "hundred", while 999, 2000 and 2005 are
  // read as plain numbers. A clock time ignores its seconds.
  const Case cases[] = {
      {"ABC", "characters", {}, "A B C"},
      {"A B", "spell-out", {}, "A   B"},
      {"123", " Digits ", {}, "one two three"},
      {"4-5", "digits", {}, "four five"},
      {" x ", "currency", {}, " x "},
      {"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
      {"-5", "number", {}, "minus five"},
      {"5-3", "cardinal", {}, "5-3"},
      {"", "cardinal", {}, ""},
      {"-", "cardinal", {}, "-"},
      {"21st", "ordinal", {}, "twenty-first"},
      {"0", "ordinal", {}, "zeroth"},
      {"100", "ordinal", {}, "one hundredth"},
      {"101", "ordinal", {}, "one hundred first"},
      {"112", "ordinal", {}, "one hundred twelfth"},
      {"12/25/2024", "date", {}, "December twenty-fifth twenty twenty-four"},
      {"25.12.2024", "date", "dmy", "twenty-fifth December twenty twenty-four"},
      {"2024-12-25", "date", "YMD", "twenty twenty-four December twenty-fifth"},
      {"3/14", "date", {}, "3/14"},
      {"3/14", "date", "md", "March fourteenth"},
      {"13/01/2024", "date", {}, "13/01/2024"},
      {"2000", "date", "y", "two thousand"},
      {"1999", "date", "y", "nineteen ninety-nine"},
      {"999", "date", "y", "nine hundred ninety-nine"},
      {"1905", "date", "y", "nineteen oh five"},
      {"2005", "date", "y", "two thousand five"},
      {"1900", "date", "y", "nineteen hundred"},
      {"7", "time", {}, "7"},
      {"9:05", "time", {}, "nine oh five"},
      {"14:30", "time", {}, "fourteen thirty"},
      {"10:00:15", "time", {}, "ten o'clock"},
      {"5'30\"", "time", {}, "five minutes thirty seconds"},
      {"1'1\"", "time", {}, "one minute one second"},
      {"0'0\"", "time", {}, "0'0\""},
      {"+1 (800) 555-0199", "telephone", {}, "one eight zero zero five five five zero one nine nine"},
      {"1/2", "fraction", {}, "one half"},
      {"3/2", "fraction", {}, "three halves"},
      {"3/4", "fraction", {}, "three quarters"},
      {"1 1/2", "fraction", {}, "one and one half"},
      {"2+3/4", "fraction", {}, "two and three quarters"},
      {"3/8", "fraction", {}, "three eighths"},
      {"1/3", "fraction", {}, "one third"},
      {"1/0", "fraction", {}, "1/0"},
      {"a/b", "fraction", {}, "a/b"},
  };
  // The content and kind are printed on failure, since the loop gives the cases no names of their
  // own.
  for (const Case& c : cases)
    EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.expected) << c.content << " as " << c.kind;
}

}  // namespace
}  // namespace kelmora
