/*
 * Checks how lexicon text becomes words with phoneme lists and how a lookup finds a word written
 * in another way. Both tests build their lexicons from strings with parse and read them back
 * through phonemes. Bad input is compared with the full error message, including the line number.
 */
#include "speech/kokoro/TtsCustomLexicon.h"

#include <gtest/gtest.h>

#include "platform/testing/ExpectThrow.h"
#include "speech/kokoro/TTSError.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;
using V = std::vector<std::string>;

TEST(TtsCustomLexiconTest, ParsesLinesAndReportsTheFirstBadOne) {
  // Blank and "#" lines are skipped and spaces around the word and its phonemes are trimmed.
  // "a=b=c" splits at the first "=", so the second one is a phoneme. Kelmora appears twice, which
  // leaves two entries.
  const auto lexicon = TtsCustomLexicon::parse("  \n# note\n\nKelmora = k\u0259 \u02C8mi\u02D0\na=b=c\r\nKelmora=x\n");
  EXPECT_EQ(lexicon.count(), 2u);
  EXPECT_EQ(lexicon.phonemes("Kelmora"), V{"x"});  // a later line replaces an earlier one
  EXPECT_EQ(lexicon.phonemes("a"), (V{"b", "=", "c"}));
  // A run of blanks inside the phonemes becomes a single " " token, and each other character
  // becomes a token of its own.
  EXPECT_EQ(TtsCustomLexicon::parse("w=k\u0259 \t \u02C8mi\u02D0").phonemes("w"),
            (V{"k", "\u0259", " ", "\u02C8", "m", "i", "\u02D0"}));
  EXPECT_TRUE(TtsCustomLexicon::parse("# only\n\n").isEmpty());
  // Comment lines count towards the line number, and in the last case "\r\n" advances it by two,
  // giving 3.
  const std::pair<const char*, const char*> bad[] = {
      {"word", "Processing failed: Invalid lexicon format at line 1: missing '=' separator"},
      {"# c\n=ab", "Processing failed: Invalid lexicon format at line 2: empty word"},
      {"a=b\r\nword =   ", "Processing failed: Invalid lexicon format at line 3: empty phonemes for 'word'"},
  };
  for (const auto& [input, what] : bad) {
    const std::string text = input;
    expectThrowWhat<TTSError>([&] { TtsCustomLexicon::parse(text); }, what);
  }
}

TEST(TtsCustomLexiconTest, LooksUpWrittenThenLowerCaseThenLookupForm) {
  const auto lexicon = TtsCustomLexicon::parse("Don't=d o n t\ne-mail=i m e l\nNike=n a j k\nnike=n i k\nNIKA=a\nNika=b\n");
  // The curly apostrophe matches the plain one, and the capitals are lowered.
  EXPECT_EQ(lexicon.phonemes("DON\u2019T"), lexicon.phonemes("Don't"));
  // The apostrophe's place matters, whereas the hyphen in "e-mail" may be left out.
  EXPECT_EQ(lexicon.phonemes("dont'"), std::nullopt);
  EXPECT_EQ(lexicon.phonemes("email"), lexicon.phonemes("e-mail"));
  EXPECT_EQ(lexicon.phonemes("E-MAIL"), lexicon.phonemes("e-mail"));
  EXPECT_EQ(lexicon.phonemes("NIKE"), lexicon.phonemes("nike"));  // the canonical lower-case entry
  EXPECT_EQ(lexicon.phonemes("nika"), V{"a"});                    // "NIKA" sorts before "Nika"
  EXPECT_EQ(lexicon.phonemes("?!"), std::nullopt);
  // On a shared word the argument of merged wins.
  const auto merged = lexicon.merged(TtsCustomLexicon::parse("nike=z"));
  EXPECT_EQ(merged.phonemes("nike"), V{"z"});
  EXPECT_EQ(lexicon.merged(lexicon).entries(), lexicon.entries());
}

}  // namespace
}  // namespace kelmora
