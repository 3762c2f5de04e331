#include "speech/kokoro/KokoroChunker.h"

#include <gtest/gtest.h>

#include "platform/testing/TempDir.h"
#include "speech/kokoro/TtsCustomLexicon.h"
#include "speech/kokoro/tests/KokoroTestSupport.h"
#include "speech/synthesis-text/G2PModel.h"
#include "tools/g2p-models/G2PModelWriter.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

V split(const std::string& spaced) {
  V out;
  std::string current;
  for (char c : spaced) {
    if (c == ' ') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// Words resolve through the lexicon; anything else reaches a G2P model whose files are missing,
// which answers none only because the test allows it.
class KokoroChunkerTest : public ::testing::Test {
 protected:
  KokoroChunkerTest() : noModel_(temp_.path() / "none") {
    for (const char* t : {"k", "æ", "t", "s", "b", "ʌ", "ᵻ", "z", "p", "o", "n", "i", "ə", "ɡ", "r", "d", "w", "ɑ", "ɹ",
                          "e", "ɪ", "ɾ", "g", "ɛ", "ŋ", "ɝ", "f", "ɔ", "u", "a", "l", "m", "j", "h", "x", ",", ".", "!", " "})
      allowed_.insert(t);
    for (const auto& [word, tokens] : std::vector<std::pair<const char*, const char*>>{
             {"cat", "k æ t"}, {"bus", "b ʌ s"}, {"pony", "p o n i"}, {"agree", "ə ɡ r i"}, {"want", "w ɑ n t"},
             {"rate", "ɹ e ɪ t"}, {"dot", "d ɑ t"}, {"get", "g ɛ t"}, {"run", "r ʌ n"}, {"use", "j u z"},
             {"forty", "f ɔ r t i"}, {"two", "t u"}, {"nice", "n a ɪ s"}, {"hello", "h ə l o"}, {"world", "w ɝ l d"},
             {"aa", "a a a a"}, {"bb", "b b b b"}, {"cc", "k k k k"}, {"nine", "n n n n n n n n n"},
             {"silent", "q q"}}) {
      lexicon_[word] = split(tokens);
    }
    caseSensitive_["Nice"] = split("n i s");
  }

  KokoroChunker::WordContext context() {
    return {lexicon_, caseSensitive_, allowed_, std::nullopt, {.english = &noModel_, .multilingual = nullptr}};
  }
  std::vector<TextChunk> chunk(const std::string& text, std::int64_t targetTokens,
                               std::vector<TtsPhoneticOverride> overrides = {}, const TtsCustomLexicon* custom = nullptr) {
    return KokoroChunker::chunk({.text = text,
                                 .wordToPhonemes = &lexicon_,
                                 .caseSensitiveLexicon = &caseSensitive_,
                                 .customLexicon = custom,
                                 .targetTokens = targetTokens,
                                 .allowedPhonemes = &allowed_,
                                 .phoneticOverrides = std::move(overrides),
                                 .models = {.english = &noModel_}});
  }

  orvek::testing::TempDir temp_;
  testing::ScopedEnv optional_{"ORVEK_TTS_G2P_OPTIONAL", std::string("1")};
  G2PModel noModel_;
  Lexicon lexicon_, caseSensitive_;
  TokenSet allowed_;
};

TEST_F(KokoroChunkerTest, WordsResolveThroughLexiconStemsNumbersAndLetters) {
  const std::pair<const char*, std::optional<V>> cases[] = {
      {"cat", split("k æ t")},
      {"cats", split("k æ t s")},
      {"buses", split("b ʌ s ᵻ z")},
      {"ponies", split("p o n i z")},
      {"glass", std::nullopt},  // ends in "ss": "glas" is never tried
      {"agreed", split("ə ɡ r i d")},
      {"proceed", std::nullopt},
      {"wanted", split("w ɑ n t ᵻ d")},
      {"rated", split("ɹ e ɪ ɾ ᵻ d")},
      {"dotted", std::nullopt},
      {"getting", split("g ɛ ɾ ɪ ŋ")},
      {"running", split("r ʌ n ɪ ŋ")},
      {"using", split("j u z ɪ ŋ")},
      {"42", V{"f", "ɔ", "r", "t", "i", " ", "t", "u"}},
      {"x", split("ɛ k s")},
      {"Nice", split("n i s")},  // the case-sensitive entry as written wins
      {"silent", std::nullopt},  // an entry without allowed tokens is missing, no fallback
      {"\u0664\u0662", std::nullopt},  // other digits pass the digit test but do not parse
  };
  for (const auto& [word, expected] : cases) {
    std::set<std::string> missing;
    const auto tokens = KokoroChunker::resolvePhonemes(word, KokoroChunker::normalize(word), context(), missing);
    EXPECT_EQ(tokens, expected) << word;
    EXPECT_EQ(missing.count(KokoroChunker::normalize(word)), expected ? 0u : 1u) << word;
  }
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("Hello, world", context(), nullptr, 100), 9);
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("Hello world", context(), nullptr, 100), 9);
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("nine cat cat", context(), nullptr, 5), 9);  // stops past capacity
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("\U0001F44D hi\U0001F44D", context(), nullptr, 100), 0);
}

TEST_F(KokoroChunkerTest, EnglishModelResolvesWhatNoLexiconCovers) {
  const fs::path folder = temp_.path() / "g2p";
  g2p::writeEnglishCopyModels(folder, 64);
  g2p::writeEnglishVocabulary(folder, {{"z", "z"}, {"o", "o"}, {"g", "g"}});
  G2PModel copy(folder);
  std::set<std::string> missing;
  KokoroChunker::WordContext c{lexicon_, caseSensitive_, allowed_, std::nullopt, {.english = &copy}};
  EXPECT_EQ(KokoroChunker::resolvePhonemes("Zog", "zog", c, missing), split("z o g"));
  // The strict default: a missing model ends the call.
  const testing::ScopedEnv strict("ORVEK_TTS_G2P_OPTIONAL", std::nullopt);
  EXPECT_THROW(KokoroChunker::resolvePhonemes("zog", "zog", context(), missing), G2PModel::G2PModelError);
}

TEST_F(KokoroChunkerTest, AtomsAndNormalisedForms) {
  const auto atoms = KokoroChunker::tokenizeAtoms("Don\u2019t U.S. a#b \U0001F44D!");
  V texts;
  for (const auto& a : atoms) texts.push_back(a.text + (a.kind == AtomKind::word ? "" : "|p"));
  EXPECT_EQ(texts, (V{"Don't", "U", ".|p", "S", ".|p", "a#b", "\U0001F44D", "!|p"}));
  EXPECT_EQ(KokoroChunker::normalize("Don't\U0001F44D"), "don't");
  EXPECT_EQ(KokoroChunker::capacity(114, false), 100);
  EXPECT_EQ(KokoroChunker::capacity(114, true), 99);
  EXPECT_EQ(KokoroChunker::capacity(15, false), 1);
  EXPECT_EQ(KokoroChunker::collapseNewlines("a\r\nb\n\n\nc \n d"), "a b c   d");
}

TEST_F(KokoroChunkerTest, PacksTokensWithinCapacity) {
  EXPECT_TRUE(chunk(" \n\t", 124).empty());
  // Capacity 10, three words of 4 tokens: 4 + space + 4, then 4 alone.
  auto chunks = chunk("aa bb cc", 24);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].phonemes, (V{"a", "a", "a", "a", " ", "b", "b", "b", "b"}));
  EXPECT_EQ(chunks[0].text, "aa bb");
  EXPECT_EQ(chunks[1].phonemes, split("k k k k"));
  EXPECT_EQ(chunks[1].words, V{"cc"});
  EXPECT_EQ(chunks[1].totalFrames, 0.0f);
  EXPECT_EQ(chunks[1].pauseAfterMs, 0);

  // Marks attach without a space; a mark outside the vocabulary is dropped everywhere.
  chunks = chunk("hello, world; cat.", 124);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].atoms, (V{"hello", ",", "world", "cat", "."}));
  EXPECT_EQ(chunks[0].words, (V{"hello", "world", "cat"}));
  EXPECT_EQ(chunks[0].text, "hello, world cat.");
  EXPECT_EQ(chunks[0].phonemes, (V{"h", "ə", "l", "o", ",", "w", "ɝ", "l", "d", " ", "k", "æ", "t", "."}));

  // Whatever the capacity, no chunk starts or ends with the space token, and only a single
  // word longer than the budget exceeds it.
  for (std::int64_t target = 15; target < 60; ++target) {
    const std::int64_t capacity = KokoroChunker::capacity(target, false);
    for (const auto& c : chunk("nine cat, aa bb. cc nine! hello world cat aa", target)) {
      ASSERT_FALSE(c.phonemes.empty());
      EXPECT_NE(c.phonemes.front(), " ") << target;
      EXPECT_NE(c.phonemes.back(), " ") << target;
      if (static_cast<std::int64_t>(c.phonemes.size()) > capacity) {
        EXPECT_EQ(c.words.size(), 1u) << target;
      }
    }
  }
}

TEST_F(KokoroChunkerTest, MergesShortSentencesUpToTheThreshold) {
  // "nine" has 9 tokens: ten of them and a full stop count 100; five and a stop count 50.
  std::string hundred, fifty;
  // Sentences start with a capital: the sentence rules never break before a lower-case word.
  for (int i = 0; i < 10; ++i) hundred += (i ? " nine" : "Nine");
  for (int i = 0; i < 5; ++i) fifty += (i ? " nine" : "Nine");
  hundred += ".";
  fifty += ".";
  EXPECT_EQ(KokoroChunker::tokenCountForSegment(hundred, context(), nullptr, 1000), 100);
  const auto chunks = chunk(hundred + " " + hundred + " " + fifty, 400);  // capacity 386, threshold 242
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].phonemes.size(), 200u);
  EXPECT_EQ(chunks[0].text, hundred + " " + hundred);
  EXPECT_EQ(chunks[1].phonemes.size(), 50u);
}

TEST_F(KokoroChunkerTest, CutsOverLongSegmentsAfterCommas) {
  // Capacity 20: "aa aa," counts 10, so two pieces fit, the third starts a segment.
  auto chunks = chunk("aa aa, bb bb, cc cc.", 34);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, "aa aa, bb bb,");
  EXPECT_EQ(chunks[1].text, "cc cc.");
  // A later piece alone over the budget: the segment is kept whole for the word packer.
  chunks = chunk("aa, nine nine nine cc.", 30);  // capacity 16
  std::string joined;
  for (const auto& c : chunks) joined = KokoroChunker::appendSegment(joined, c.text);
  EXPECT_EQ(joined, "aa, nine nine nine cc.");
  EXPECT_EQ(KokoroChunker::splitByPunctuation("a;; b, c: d"), (V{"a;;", "b,", "c:", "d"}));
}

TEST_F(KokoroChunkerTest, OverridesCustomLexiconAndLexiconInThatOrder) {
  testing::JournalRecorder journal;
  const TtsCustomLexicon custom = TtsCustomLexicon::parse("cat=bʌs\nworld=qq\n");
  auto o = [](std::int64_t index, const char* tokens, const char* word) {
    return TtsPhoneticOverride{index, split(tokens), {}, tokens, word};
  };
  // Word 1 ("zzz") gets no phonemes but keeps its index, so word 2 gets the override.
  const auto chunks = chunk("cat zzz hello world cat", 124,
                            {o(2, "d o", "hello"), o(2, "p", "twice"), o(0, "k", "first"), o(9, "x", "late")}, &custom);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].words, (V{"cat", "hello", "world", "cat"}));
  EXPECT_EQ(chunks[0].phonemes,
            (V{"k", " ", "d", "o", " ", "w", "ɝ", "l", "d", " ", "b", "ʌ", "s"}));
  const auto lines = journal.lines();
  auto logged = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(logged("Skipping stale phonetic override for word: twice (index 2)"));
  EXPECT_TRUE(logged("Unused phonetic overrides for words: late"));
  EXPECT_TRUE(logged("Missing phoneme entries for: zzz"));
  EXPECT_TRUE(logged("Custom lexicon entry for 'world' has no tokens in Kokoro vocabulary (first invalid: q q). "
                     "Ensure your custom phonemes match the Kokoro vocabulary."));
}

}  // namespace
}  // namespace kelmora
