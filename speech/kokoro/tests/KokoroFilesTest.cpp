// The vocabulary, lexicon and voice files, fetched from a loopback hub into the Kokoro folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/ExpectThrow.h"
#include "speech/infrastructure/ModelRegistry.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/kokoro/KokoroVocabulary.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/kokoro/TtsResourceDownloader.h"
#include "speech/kokoro/tests/KokoroTestSupport.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::readFile;
using orvek::testing::writeFile;

// The hub registers its files under this name and the expected request target below is built from
// it, so it has to equal the repository the downloader asks for by default.
const std::string repo = "Tavrenic/kokoro-82m-coreml";

// The registry base URL is static state shared by the whole process, so the fixture points it at a
// hub of its own for each test and replaces it afterwards. Members are built before the
// constructor body and destroyed after the destructor body, so the hub exists at both calls.
class KokoroFilesTest : public ::testing::Test {
 protected:
  KokoroFilesTest() { ModelRegistry::setBaseURL(hub.baseUrl()); }
  ~KokoroFilesTest() override { ModelRegistry::setBaseURL(""); }
  testing::FakeHub hub;
  testing::CacheFolder cache;
  AppLogger logger{"KokoroFilesTest"};
};

TEST_F(KokoroFilesTest, CacheFolderIsPrivateAndMadeOnce) {
  const fs::path folder = TtsModels::cacheDirectoryURL();
  EXPECT_EQ(folder, cache.root() / "cache" / "kelmora");
  // The call above must have created the folder already, or stat fails here. The mask 0777 drops
  // the file type bits, and what is left must be 0700: full access for the owner and none for
  // group or others.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(TtsModels::cacheDirectoryURL(), folder);
  // XDG_CACHE_HOME takes precedence, so it has to be unset before the fallback to .cache under
  // HOME can show.
  const testing::ScopedEnv noXdg("XDG_CACHE_HOME", std::nullopt);
  const testing::ScopedEnv home("HOME", (cache.root() / "home").string());
  EXPECT_EQ(TtsModels::cacheDirectoryURL(), cache.root() / "home" / ".cache" / "kelmora");
}

TEST_F(KokoroFilesTest, VocabularyReadsBothMapFormsAndNamesTheFileOnFormatErrors) {
  const fs::path file = cache.kokoro() / "vocab_index.json";
  struct Case {
    const char* json;
    KokoroVocabulary::Map expected;
  };
  // Fractional ids are cut toward zero, so 2.5 gives 2 and -3.9 gives -3, where rounding down
  // would give -4. Strings and null are skipped without failing the rest, and an empty map is a
  // valid result. The big and low ids lie just outside the signed 32-bit range.
  const Case good[] = {
      {R"({"vocab": {"a": 1, "b": 2}, "other": 0})", {{"a", 1}, {"b", 2}}},
      {R"({"vocab": {}})", {}},
      {R"({"vocab": {"a": 1, "b": 2.5, "c": "x", "d": null, "e": -3.9}})", {{"a", 1}, {"b", 2}, {"e", -3}}},
      // Ids beyond 32 bits are skipped.
      {R"({"vocab": {"a": 1, "big": 4294967296, "low": -2147483649, "f": 1e300}})", {{"a", 1}}},
  };
  for (const Case& c : good) {
    writeFile(file, c.json);
    // Each case needs a new object, because one that has loaded keeps its map and would not read
    // the rewritten file.
    EXPECT_EQ(KokoroVocabulary().getVocabulary(), c.expected) << c.json;
  }
  // A root that is not an object gets the same message as text that does not parse. A vocab value
  // of the wrong type, here an array, is reported as if the key were absent.
  const std::pair<const char*, std::string> bad[] = {
      {"[1, 2]", "Processing failed: Unexpected Kokoro vocabulary format: " + file.string()},
      {"not json", "Processing failed: Unexpected Kokoro vocabulary format: " + file.string()},
      {R"({"other": {}})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary: " + file.string()},
      {R"({"vocab": [1]})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary: " + file.string()},
  };
  for (const auto& [json, text] : bad) {
    writeFile(file, json);
    KokoroVocabulary vocabulary;
    expectThrowWhat<TTSError>([&] { vocabulary.getVocabulary(); }, text);
  }
  // Loaded once: the file going away changes nothing.
  writeFile(file, R"({"vocab": {"a": 7}})");
  KokoroVocabulary vocabulary;
  EXPECT_EQ(vocabulary.getVocabulary().at("a"), 7);
  fs::remove(file);
  EXPECT_EQ(vocabulary.getVocabulary().at("a"), 7);
  // This covers the malformed files above too: a file that exists but cannot be used is reported,
  // not replaced by a download.
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroFilesTest, VocabularyIsFetchedWhenMissingAndOnlyJsonIsStored) {
  const fs::path file = cache.kokoro() / "vocab_index.json";
  // An error page served with status 200 must not wedge the cache.
  hub.addFile(repo, "vocab_index.json", "<html>rate limited</html>");
  // One object serves all three attempts, which shows that a failed load is not remembered and the
  // next call asks the hub again.
  KokoroVocabulary vocabulary;
  expectThrowWhat<TTSError>([&] { vocabulary.getVocabulary(); },
                            "Download failed: Failed to obtain Kokoro vocabulary: The response for vocab_index.json is not JSON");
  // Had the page been stored, later calls would find a file, skip the download and fail on its
  // format each time.
  EXPECT_FALSE(fs::exists(file));
  hub.setFile(repo, "vocab_index.json", {.status = 404});
  expectThrowWhat<TTSError>(
      [&] { vocabulary.getVocabulary(); },
      "Download failed: Failed to obtain Kokoro vocabulary: Unexpected response (status 404) while downloading vocab_index.json");
  EXPECT_FALSE(fs::exists(file));
  hub.setFile(repo, "vocab_index.json", {});
  hub.addFile(repo, "vocab_index.json", R"({"vocab": {"ə": 83}})");
  EXPECT_EQ(vocabulary.getVocabulary(), (KokoroVocabulary::Map{{"ə", 83}}));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(KokoroFilesTest, LexiconFileIsFetchedOnceAndFailuresLeaveNoFile) {
  const fs::path file = cache.kokoro() / "us_lexicon_cache.json";
  hub.setFile(repo, "us_lexicon_cache.json", {.status = 404});
  // The failure text is wrapped as a missing model, which is why it starts with "Model" and ends
  // with "not found"; TtsConstantsTest shows that frame on its own.
  expectThrowWhat<TTSError>([] { TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"); },
                            "Model Failed to download us_lexicon_cache.json: Unexpected response (status 404) while "
                            "downloading us_lexicon_cache.json not found");
  EXPECT_FALSE(fs::exists(file));
  // Unlike ensureLexiconFile, which throws on the same 404, this entry point swallows the failure,
  // so the tests below can only see it by the file being absent.
  LexiconAssetManager assets;
  EXPECT_NO_THROW(assets.ensureCoreAssets());  // logs a warning, never fails
  hub.setFile(repo, "us_lexicon_cache.json", {.status = 200, .body = "<!doctype html>", .contentType = "text/html"});
  EXPECT_NO_THROW(assets.ensureCoreAssets());
  EXPECT_FALSE(fs::exists(file));
  hub.setFile(repo, "us_lexicon_cache.json", {});
  hub.addFile(repo, "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {}})");
  assets.ensureCoreAssets();
  EXPECT_TRUE(fs::exists(file));
  // From here both entry points must be satisfied by the file on disk, as the empty request list
  // shows.
  hub.clearRequests();
  assets.ensureCoreAssets();
  EXPECT_EQ(TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"), file);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroFilesTest, VoiceFilesAreFetchedByEncodedNameAndUnsafeIdsAreRefused) {
  const fs::path voices = cache.kokoro() / "voices";
  hub.addFile(repo, "voices/af_heart.json", R"({"embedding": [0.5]})");
  TtsResourceDownloader::ensureVoiceEmbedding("af_heart");
  EXPECT_EQ(readFile(voices / "af_heart.json"), R"({"embedding": [0.5]})");
  hub.clearRequests();
  TtsResourceDownloader::ensureVoiceEmbedding("af_heart");
  EXPECT_TRUE(hub.requests().empty());

  hub.addFile(repo, "voices/a b%.json", "[]");
  TtsResourceDownloader::ensureVoiceEmbedding("a b%");
  // The assertion stops the test on a wrong count, so that the index on the next line stays in
  // range. In the target the space becomes %20 and the percent sign %25.
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].target, "/" + repo + "/resolve/main/voices/a%20b%25.json");

  expectThrowWhat<TTSError>([] { TtsResourceDownloader::ensureVoiceEmbedding("zz_missing"); },
                            "Model Voice embedding JSON unavailable for zz_missing: Unexpected response (status 404) "
                            "while downloading zz_missing voice embedding JSON not found");
  EXPECT_FALSE(fs::exists(voices / "zz_missing.json"));
  hub.addFile(repo, "voices/html.json", "<html></html>");
  EXPECT_THROW(TtsResourceDownloader::ensureVoiceEmbedding("html"), TTSError);
  EXPECT_FALSE(fs::exists(voices / "html.json"));

  // Clearing the requests lets the check at the end prove that each refused name was turned down
  // before anything was sent.
  hub.clearRequests();
  // The explicit length 3 keeps the embedded null character; built from the literal alone, the
  // string would end after "a" and be an ordinary name.
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "..", ".", "", std::string("a\0b", 3), "a\\b"}) {
    expectThrowWhat<TTSError>([&] { TtsResourceDownloader::ensureVoiceEmbedding(id); },
                              "Processing failed: Invalid voice identifier: it must be a plain file name");
    // The download function is called directly as well, since it must refuse the name by itself
    // and not rely on ensureVoiceEmbedding.
    EXPECT_THROW(TtsResourceDownloader::downloadVoiceEmbedding(id), TTSError);
  }
  EXPECT_THROW(TtsResourceDownloader::ensureLexiconFile("../us_lexicon_cache.json"), TTSError);
  EXPECT_TRUE(hub.requests().empty());
  // Joined to the voices folder, "../x" would have landed one level up as this file.
  EXPECT_FALSE(fs::exists(cache.kokoro() / "x.json"));
}

TEST(TtsConstantsTest, ValuesAndErrors) {
  EXPECT_EQ(TtsConstants::availableVoices().size(), 54u);
  // The position in the list is fixed by this check, so inserting or sorting voices ahead of the
  // fourth entry breaks it.
  EXPECT_EQ(TtsConstants::availableVoices()[3], TtsConstants::recommendedVoice);
  EXPECT_STREQ(TTSError::modelNotFound("kokoro_21_5s.mlmodelc").what(), "Model kokoro_21_5s.mlmodelc not found");
  EXPECT_STREQ(TTSError::downloadFailed("x").what(), "Download failed: x");
  EXPECT_STREQ(TTSError::corruptedModel("x").what(), "Model x is corrupted");
  EXPECT_STREQ(TTSError::processingFailed("x").what(), "Processing failed: x");
}

}  // namespace
}  // namespace kelmora
