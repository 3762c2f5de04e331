/*
 * Runs the downloader against a local fake hub, once for each transfer mode, since both modes must
 * skip, replace and fail in the same way. The hub records requests and the temporary directory
 * shows what was written, so the tests can check side effects as well as results.
 */
#include "speech/infrastructure/AssetDownloader.h"

#include <gtest/gtest.h>

#include "FakeHub.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::readFile;
using orvek::testing::writeFile;
using testing::FakeHub;

class AssetDownloaderTest : public ::testing::Test {
 protected:
  AssetDownloader::Descriptor descriptor(const std::string& file, bool skip,
                                         AssetDownloader::TransferMode mode) {
    return {.description = "voice " + file,
            .remoteURL = hub.baseUrl() + "/Owner/voices/resolve/main/" + file,
            .destinationURL = temp.path() / "cache" / file,
            .skipIfExists = skip,
            .transferMode = std::move(mode)};
  }
  // Members are destroyed in reverse order, so the session goes away before the hub it talks to.
  FakeHub hub;
  orvek::testing::TempDir temp;
  HttpSession session;
  AppLogger logger{"AssetDownloaderTest"};
};

TEST_F(AssetDownloaderTest, EnsureFetchesSkipsAndReplaces) {
  hub.addFile("Owner/voices", "af.bin", "new bytes");
  for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
                    AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())}) {
    const auto d = descriptor("af.bin", /*skip=*/true, mode);
    writeFile(d.destinationURL, "");  // exists, even empty: accepted without a request
    // Earlier requests are cleared so that the empty list below speaks for this call alone.
    hub.clearRequests();
    EXPECT_EQ(AssetDownloader::ensure(d, session, logger), d.destinationURL);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(readFile(d.destinationURL), "");

    auto fetchAgain = descriptor("af.bin", /*skip=*/false, mode);
    // With skipping off, the empty file already in place must be overwritten by the hub's bytes.
    EXPECT_EQ(AssetDownloader::ensure(fetchAgain, session, logger), d.destinationURL);
    EXPECT_EQ(readFile(d.destinationURL), "new bytes");
    EXPECT_EQ(std::distance(fs::directory_iterator(d.destinationURL.parent_path()),
                            fs::directory_iterator()),
              1);  // no temporary file left beside it
    // Removed so that the next mode does not start with this mode's result.
    fs::remove(d.destinationURL);
  }
  EXPECT_EQ(AssetDownloader::fetchData(hub.baseUrl() + "/Owner/voices/resolve/main/af.bin", "af",
                                       session, logger),
            "new bytes");
}

TEST_F(AssetDownloaderTest, UnsuccessfulAnswersWriteNothing) {
  for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
                    AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())}) {
    // The hub has no such file and answers 404; the error must name the status and the
    // description, not the URL.
    const auto d = descriptor("missing.bin", false, mode);
    expectThrowWhat<AssetDownloader::Error>(
        [&] { AssetDownloader::ensure(d, session, logger); },
        "Unexpected response (status 404) while downloading voice missing.bin");
    // is_empty throws for a path that does not exist, so the parent directory must have been
    // created before the failure, with no partial or temporary file left in it.
    EXPECT_TRUE(fs::is_empty(d.destinationURL.parent_path()));
  }
  expectThrowWhat<AssetDownloader::Error>(
      [&] {
        AssetDownloader::fetchData(hub.baseUrl() + "/Owner/voices/resolve/main/x", "x", session, logger);
      },
      "Unexpected response (status 404) while downloading x");
}

}  // namespace
}  // namespace kelmora
