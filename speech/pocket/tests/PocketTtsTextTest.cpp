/*
 * Pins down how the synthesizer prepares text before speech: normalizing it, cutting it into
 * sentences, clauses and word groups, packing those into chunks under a token limit, and
 * estimating a frame limit. Most tests are tables of input and exact output, with the input
 * printed on failure. The chunk test uses a tokenizer that spends one token per character, so its
 * limits can be checked by counting letters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/pocket/PocketTtsSynthesizer.h"
#include "speech/pocket/tests/TokenizerFixture.h"

namespace kelmora {

// Forwards to the splitting steps that chunkText builds on, so they can be tested alone. It must
// stay in kelmora itself: inside the unnamed namespace it would be a different type from one that
// a header names.
struct PocketTtsSynthesizerTestAccess {
  static auto sentences(const std::string& t) { return PocketTtsSynthesizer::splitSentences(t); }
  static auto clauses(const std::string& t) { return PocketTtsSynthesizer::splitAtClauseBoundaries(t); }
  static auto words(const std::string& t, const SentencePieceTokenizer& k, int n) {
    return PocketTtsSynthesizer::splitAtWordBoundaries(t, k, n);
  }
};

namespace {

using Strings = std::vector<std::string>;
using Access = PocketTtsSynthesizerTestAccess;
const std::string kPad(8, ' ');

TEST(PocketTtsTextTest, NormalizesWhitespacePunctuationCaseAndPadding) {
  const struct {
    std::string in, out;
    // Four words or fewer get the eight-space pad and 3 frames after the end; five words get no
    // pad and 1 frame. Trailing commas, semicolons and colons give way to a full stop, but a text
    // with nothing else in it becomes the bare pad with no stop added.
    int framesAfterEos;
  } cases[] = {
      {"hello there,,;", kPad + "Hello there.", 3},
      {"  one two\n\nthree   four five  ", "One two three four five.", 1},
      {"one two three four", kPad + "One two three four.", 3},
      {"\u00dfe ok", kPad + "SSe ok.", 3},  // the upper-case form may be longer
      {"3 apples!", kPad + "3 apples!", 3},
      {"really?", kPad + "Really?", 3},
      {"", kPad, 3},
      {" ,;: ", kPad, 3},
      {"tab\tand\u00a0nbsp: runs", kPad + "Tab and nbsp: runs.", 3},
  };
  for (const auto& c : cases) {
    const auto n = PocketTtsSynthesizer::normalizeText(c.in);
    EXPECT_EQ(n.text, c.out) << c.in;
    EXPECT_EQ(n.framesAfterEos, c.framesAfterEos) << c.in;
  }
}

TEST(PocketTtsTextTest, SplitsSentencesExceptAfterAbbreviationsInitialsAndDecimals) {
  const struct {
    // Abbreviations match in either case, so "MR." and "ETC." do not end a sentence. A run of dots
    // is not kept together: each further dot becomes a sentence of its own. A tail with no end
    // mark is still returned.
    std::string in;
    Strings out;
  } cases[] = {
      {"Dr. Smith met MR. Jones. Then ETC. went on", {"Dr. Smith met MR. Jones.", "Then ETC. went on"}},
      {"J. R. wrote it. a. b", {"J. R. wrote it.", "a.", "b"}},  // only an upper-case initial holds
      {"Pi is 3.14 today. Yes", {"Pi is 3.14 today.", "Yes"}},
      {"Wait! Why? No", {"Wait!", "Why?", "No"}},
      {"Hmm... ok", {"Hmm.", ".", ".", "ok"}},
      {"line one\nline two. next", {"line one\nline two.", "next"}},
      {"  \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Access::sentences(c.in), c.out) << c.in;
}

TEST(PocketTtsTextTest, SplitsClausesButNotThousands) {
  const struct {
    // A comma between two digits holds, as in 1,000,000, but "1, 2" splits because a space follows
    // the comma. A leading comma comes out as a piece by itself.
    std::string in;
    Strings out;
  } cases[] = {
      {"We paid 1,000,000 dollars, then left; sadly: yes", {"We paid 1,000,000 dollars,", "then left;", "sadly:", "yes"}},
      {",start, 1, 2 end,", {",", "start,", "1,", "2 end,"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Access::clauses(c.in), c.out) << c.in;
}

TEST(PocketTtsTextTest, ChunksWithinTheTokenBudget) {
  // One token per scalar plus the leading mark: a text fits 20 tokens at 19 scalars.
  const auto tokenizer = testing::characterTokenizer();
  const std::string longWord(40, 'w');
  const struct {
    // Sentences are joined while they fit, then split at clauses, then at words. "Third sentence
    // is long." has 23 scalars, over the limit of 19, so "long." moves on; "eee fff ggg hhh iii"
    // has exactly 19 and stays whole. Blank input still gives one empty chunk.
    std::string in;
    Strings out;
  } cases[] = {
      {"  Short. Two. Three.\n", {"Short. Two. Three."}},
      {"", {""}},
      {" \n\t ", {""}},
      {"First one here. Second one. Third sentence is long.",
       {"First one here.", "Second one.", "Third sentence is", "long."}},
      {"aaa bbb, ccc ddd; eee fff ggg hhh iii", {"aaa bbb, ccc ddd;", "eee fff ggg hhh iii"}},
      {"ab. " + longWord + " cd", {"ab.", longWord, "cd"}},
      {"Hmm... hmm... hmm... hmm... hmm.", {"Hmm. . . hmm. . .", "hmm. . . hmm. . .", "hmm."}},
  };
  for (const auto& c : cases) EXPECT_EQ(PocketTtsSynthesizer::chunkText(c.in, tokenizer, 20), c.out) << c.in;
  // A single word over the limit is returned whole, so a chunk can exceed the budget.
  EXPECT_EQ(Access::words(longWord, tokenizer, 20), Strings{longWord});
  // A budget of 8 leaves 7 scalars after the leading mark, just enough for "a b c d".
  EXPECT_EQ(Access::words("a b c d e f g h i j k", tokenizer, 8), (Strings{"a b c d", "e f g h", "i j k"}));
}

TEST(PocketTtsTextTest, EstimatesTwoSecondsPlusOnePerWord) {
  const struct {
    // The results fit (words + 2) * 12.5, rounded down: three words give 62.5, so 62. Only spaces
    // part words here, so the text with tabs counts as one word and gives 37.
    std::string text;
    std::int64_t frames;
  } cases[] = {{"", 25}, {"one two  three", 62}, {"one\ttwo\tthree", 37}, {"a b c d e f g h i j", 150}};
  for (const auto& c : cases) EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames(c.text), c.frames) << c.text;
}

}  // namespace
}  // namespace kelmora
