/*
 * Tests what KokoroSynthesizer does before a model runs: cleaning the input text, loading and
 * filtering the lexicon, and finding words the lexicon lacks. CacheFolder comes first wherever
 * files are used, because it points XDG_CACHE_HOME at a temporary folder against which later
 * lookups resolve. The tests that go through the shared KokoroSynthesizer::lexiconCache() load
 * their own entries before they ask about it.
 */
#include "speech/kokoro/KokoroSynthesizer.h"

#include <gtest/gtest.h>

#include "platform/testing/ExpectThrow.h"
#include "speech/infrastructure/ModelRegistry.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/tests/KokoroTestSupport.h"
#include "speech/synthesis-text/G2PModel.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::writeFile;

TEST(KokoroSynthesizerTest, SanitizeInput) {
  EXPECT_EQ(KokoroSynthesizer::sanitizeInput("  Hello   (there)\n world [x]{y} "), "Hello there world xy");
  EXPECT_EQ(KokoroSynthesizer::removeDelimiterCharacters("a(b)[c]{d}"), "abcd");
  expectThrowWhat<TTSError>([] { KokoroSynthesizer::sanitizeInput(" \n\t "); }, "Processing failed: Input text is empty");
  expectThrowWhat<TTSError>([] { KokoroSynthesizer::sanitizeInput("  ( ) "); },
                            "Processing failed: Input text is empty after stripping parentheses");
}

TEST(KokoroSynthesizerTest, LexiconCacheKeepsOnlyVocabularyTokens) {
  testing::CacheFolder cache;
  const fs::path file = cache.kokoro() / "us_lexicon_cache.json";
  KokoroSynthesizer::LexiconCache lexicon;
  const TokenSet allowed = {"h", "ə", "l", "o"};
  const std::string missing = "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)";
  expectThrowWhat<TTSError>([&] { lexicon.ensureLoaded(cache.kokoro(), allowed); }, missing);
  writeFile(file, R"({"lower": {}, "caseSensitive": {"A": ["x"]}})");
  // A file whose lower map is empty counts as missing, even though it has a case-sensitive entry.
  expectThrowWhat<TTSError>([&] { lexicon.ensureLoaded(cache.kokoro(), allowed); }, missing);
  writeFile(file, R"({"lower": {"hello": ["h", "ə", "X", "l", "o"], "zz": ["q"]}, "caseSensitive": {"Hi": ["h"]}})");
  lexicon.ensureLoaded(cache.kokoro(), allowed);
  // X is not allowed and drops out of hello; zz loses its one phoneme but stays as a key with an
  // empty list.
  EXPECT_EQ(lexicon.wordToPhonemes(), (Lexicon{{"hello", {"h", "ə", "l", "o"}}, {"zz", {}}}));
  const auto m = lexicon.metrics();
  EXPECT_EQ(m.entryCount, 3);
  EXPECT_EQ(m.phonemeTokenCount, 5);
  // hello and its four kept phonemes, zz, then Hi and its h make 14 units. The ə counts as one,
  // although it takes two bytes in UTF-8.
  EXPECT_EQ(m.utf16Units, 5 + 4 + 2 + 2 + 1);
  // A damaged file empties the cache.
  for (const char* bad : {"{", R"({"lower": {"a": "b"}, "caseSensitive": {}})", R"({"lower": {}})", "[]"}) {
    writeFile(file, bad);
    EXPECT_FALSE(lexicon.loadFromCache(file, allowed)) << bad;
    // On the first pass the cache still held the entries loaded above, so the empty map shows that
    // they were cleared.
    EXPECT_TRUE(lexicon.wordToPhonemes().empty());
  }
}

TEST(KokoroSynthesizerTest, LoadSimplePhonemeDictionaryFetchesWhatIsMissing) {
  testing::CacheFolder cache;
  testing::FakeHub hub;
  ModelRegistry::setBaseURL(hub.baseUrl());
  // The hub offers only the vocabulary, since the lexicon is already in the cache folder. Its keys
  // a and b are the allowed phonemes, so c is dropped.
  hub.addFile("Tavrenic/kokoro-82m-coreml", "vocab_index.json", R"({"vocab": {"a": 1, "b": 2}})");
  writeFile(cache.kokoro() / "us_lexicon_cache.json",
            R"({"lower": {"ab": ["a", "c", "b"]}, "caseSensitive": {"AB": ["b"]}})");
  KokoroSynthesizer::loadSimplePhonemeDictionary();
  EXPECT_EQ(KokoroSynthesizer::lexiconCache().wordToPhonemes(), (Lexicon{{"ab", {"a", "b"}}}));
  ModelRegistry::setBaseURL("");
}

TEST(KokoroSynthesizerTest, CoverageNeedsTheModelOnlyForMissingWords) {
  testing::CacheFolder cache;
  writeFile(cache.kokoro() / "us_lexicon_cache.json",
            R"({"lower": {"hello": ["h"], "don't": ["d"], "42": ["f"], "email": ["e"]}, "caseSensitive": {"X": ["x"]}})");
  ASSERT_TRUE(KokoroSynthesizer::lexiconCache().loadFromCache(cache.kokoro() / "us_lexicon_cache.json",
                                                              {"h", "d", "f", "e", "x"}));
  const testing::ScopedEnv ci("CI", std::string("true"));
  G2PModel none(cache.root() / "no-models");
  // The curly apostrophe, the capitals and the hyphen must fold to don't and email, for the model
  // folder does not exist and a single miss would throw.
  KokoroSynthesizer::validateTextHasDictionaryCoverage("Hello DON\u2019T 42 e-mail ?!", &none);
  const std::string words = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w0";
  const std::string text =
      "Processing failed: G2P models unavailable but required for OOV words (w1, w2, w3, w4, w5): Failed to load G2P "
      "g2p_vocab.json: g2p_vocab.json not found at " + (cache.root() / "no-models" / "g2p_vocab.json").string();
  // CI alone does not soften the error. w0 sorts first but is not named: the list stops after the
  // first five words in text order.
  expectThrowWhat<TTSError>([&] { KokoroSynthesizer::validateTextHasDictionaryCoverage(words, &none); }, text);
  testing::JournalRecorder journal;
  const testing::ScopedEnv optional("ORVEK_TTS_G2P_OPTIONAL", std::string("1"));
  KokoroSynthesizer::validateTextHasDictionaryCoverage("hello zed zed abc", &none);
  EXPECT_EQ(journal.lines(), std::vector<std::string>{"Warning: G2P models unavailable in CI environment. OOV words (abc, "
                                                      "zed) will be skipped or incorrect."});
}

}  // namespace
}  // namespace kelmora
