/*
 * Runs the Pocket TTS downloader between a fake hub and a temporary directory, and checks what
 * lands on disk and how many requests that took. The fixture points the static registry URL at the
 * hub; a test then fills the hub, the disk or both, calls the downloader and compares the two
 * ends. Request counts carry much of the proof: a stored file must not raise the count, while a
 * refused one must raise it again on the next call.
 */
#include "speech/pocket/PocketTtsResourceDownloader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/AssetDownloader.h"
#include "speech/infrastructure/ModelRegistry.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/kokoro/tests/KokoroTestSupport.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::writeFile;

const std::string kRepo = "Tavrenic/pocket-tts-coreml";

// A frame is 4096 bytes, that is 1024 four-byte floats, so voiceBytes(3, 1.5f) gives 12288 bytes
// that load with a promptLength of 3. The count must be at least 1, since the memcpy needs four
// bytes to write into.
std::string voiceBytes(int frames, float first) {
  std::string bytes(static_cast<std::size_t>(frames) * 4096, '\0');
  std::memcpy(bytes.data(), &first, 4);
  return bytes;
}

class PocketTtsResourceDownloaderTest : public ::testing::Test {
 protected:
  PocketTtsResourceDownloaderTest() { ModelRegistry::setBaseURL(hub.baseUrl()); }
  // The URL is static and outlives the fixture; left set, it would still name this hub after the
  // hub is destroyed.
  ~PocketTtsResourceDownloaderTest() override { ModelRegistry::setBaseURL(""); }

  void serveRepository() {
    // The encoder is served along with the required models, so its absence after ensureModels
    // shows that it was not asked for, not that the hub lacked it.
    for (const char* model : {"cond_step", "flowlm_step", "flow_decoder", "mimi_decoder_v2", "mimi_encoder"}) {
      hub.addFile(kRepo, std::string(model) + ".mlmodelc/model.mil", std::string("program ") + model);
    }
    hub.addFile(kRepo, "constants_bin/bos_emb.bin", std::string(128, '\0'));
  }
  fs::path repo() const { return dir.path() / "Models" / "pocket-tts"; }

  testing::FakeHub hub;
  testing::CacheFolder cache;
  orvek::testing::TempDir dir;
};

TEST_F(PocketTtsResourceDownloaderTest, FindsAPresentRepositoryWithoutTheNetwork) {
  // Empty directories are enough, because these names alone mark the repository as present. The
  // encoder is left out and must not cause a download.
  for (const char* entry : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
                            "mimi_decoder_v2.mlmodelc", "constants_bin"}) {
    fs::create_directories(repo() / entry);
  }
  int reports = 0;
  EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(dir.path(), [&](auto) { ++reports; }), repo());
  // Without an argument the path lies under the cache root, whatever directory was passed to
  // ensureModels.
  EXPECT_EQ(PocketTtsResourceDownloader::repositoryDirectory(),
            cache.root() / "cache" / "kelmora" / "Models" / "pocket-tts");
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(PocketTtsResourceDownloaderTest, FetchesTheModelsBeforeTheEncoder) {
  serveRepository();
  EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(dir.path()), repo());
  EXPECT_TRUE(fs::exists(repo() / "cond_step.mlmodelc/model.mil"));
  EXPECT_TRUE(fs::exists(repo() / "constants_bin/bos_emb.bin"));
  EXPECT_FALSE(fs::exists(repo() / "mimi_encoder.mlmodelc"));  // not in the required set
  // Starting again from an empty disk shows that ensureMimiEncoder brings the required models too,
  // not just the encoder.
  fs::remove_all(repo());
  EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(dir.path()), repo() / "mimi_encoder.mlmodelc");
  EXPECT_TRUE(fs::exists(repo() / "mimi_encoder.mlmodelc/model.mil"));
  EXPECT_TRUE(fs::exists(repo() / "flowlm_step.mlmodelc/model.mil"));
}

TEST_F(PocketTtsResourceDownloaderTest, FetchesAVoiceOnceAndOnlyWhenItIsWhole) {
  fs::create_directories(repo() / "constants_bin");
  hub.addFile(kRepo, "constants_bin/alba_audio_prompt.bin", voiceBytes(3, 1.5f));
  // The space is dropped before the file name is built, so "al ba" finds alba_audio_prompt.bin.
  const auto voice = PocketTtsResourceDownloader::ensureVoice("al ba", repo());
  EXPECT_EQ(voice.promptLength, 3);
  EXPECT_EQ(voice.audioPrompt[0], 1.5f);
  EXPECT_EQ(hub.fileRequestCount(), 1u);
  // The cleaned name leads to the file stored by the first call, so the request count stays at 1.
  EXPECT_EQ(PocketTtsResourceDownloader::ensureVoice("alba", repo()).promptLength, 3);
  EXPECT_EQ(hub.fileRequestCount(), 1u);

  // Not found: the status is in the error and no file stays.
  hub.setFile(kRepo, "constants_bin/gone_audio_prompt.bin", {.status = 404, .body = std::string("missing")});
  try {
    PocketTtsResourceDownloader::ensureVoice("gone", repo());
    ADD_FAILURE() << "no error";
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading gone voice prompt");
  }
  // An error page served as a success is refused before it is stored, so a later call retries.
  hub.addFile(kRepo, "constants_bin/page_audio_prompt.bin", "<html>busy</html>");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      PocketTtsResourceDownloader::ensureVoice("page", repo());
      ADD_FAILURE() << "no error";
    } catch (const PocketTtsConstantsLoader::LoadError& e) {
      EXPECT_EQ(e.kind(), PocketTtsConstantsLoader::LoadError::Kind::invalidSize);
      // The page has 17 bytes, which hold 17 / 4 = 4 whole floats, fewer than one frame of 1024.
      EXPECT_EQ(e.actual(), 4);
    }
  }
  // One request for alba, one for gone and two for page. Had the page been stored, its second
  // attempt would have made no request and the sum would be 3.
  EXPECT_EQ(hub.fileRequestCount(), 4u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(repo() / "constants_bin")) left.push_back(entry.path().filename());
  // Listing the whole directory also catches partial files left under some other name.
  EXPECT_EQ(left, std::vector<std::string>{"alba_audio_prompt.bin"});

  orvek::testing::expectThrowWhat<PocketTTSError>([&] { PocketTtsResourceDownloader::ensureVoice("?!", repo()); },
                                                  "Processing failed: Invalid voice name: ?!");
}

}  // namespace
}  // namespace kelmora
