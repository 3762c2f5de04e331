/*
 * Runs the model downloader against FakeHub, a local server that lists files, serves them and
 * records the requests it gets. The environment steers the code under test: REGISTRY_URL points it
 * at the fake server and the token variables decide the authorization header, so tests clear these
 * before setting their own. Assertions then compare three things: the files on disk, the requests
 * the server saw, and the reported progress or error text. Failure cases also look for leftover
 * temporary files.
 */
#include "speech/infrastructure/DownloadUtils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "FakeHub.h"
#include "platform/tasks/Cancellation.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::readFile;
using orvek::testing::writeFile;
using testing::FakeHub;
using Phase = DownloadUtils::DownloadPhase;

// Files must be registered under the names that the Repo values resolve to, since the downloader
// builds its URLs from those.
const std::string eouRepo = "Tavrenic/parakeet-realtime-eou-120m-coreml";
const std::string v3Repo = "Tavrenic/parakeet-tdt-0.6b-v3-coreml";

// A token set on the developer's machine would change the authorization checks, and a proxy could
// take requests away from the local server. Both spellings of the proxy names are cleared because
// environment names are case-sensitive.
void clearEnvironment() {
  for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                           "HUGGINGFACEHUB_API_TOKEN", "https_proxy", "http_proxy", "HTTPS_PROXY",
                           "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
}

// Every file below `root`, as relative paths.
std::set<std::string> treeOf(const fs::path& root) {
  std::set<std::string> names;
  // The directory iterator throws on a missing root, while a download that wrote nothing should
  // simply compare as an empty set.
  if (!fs::exists(root)) return names;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) names.insert(fs::relative(e.path(), root).string());
  return names;
}

// Collects progress reports under a lock, so the handler may be called from any thread. The
// handler captures this, so the recorder has to outlive the download; the tests read the list
// without the lock once the download has returned.
struct Recorder {
  std::mutex mutex;
  std::vector<DownloadUtils::DownloadProgress> reports;
  DownloadUtils::ProgressHandler handler() {
    return [this](DownloadUtils::DownloadProgress p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
};

class DownloadUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearEnvironment();
    // setenv copies the value, so passing the buffer of a temporary string is fine.
    setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  }
  void TearDown() override { clearEnvironment(); }

  // The 160 ms variant of the streaming repository, beside a 320 ms variant and loose files.
  void addStreamingRepository() {
    // Five of these files are wanted. The README, the notes and the 320 ms decoder are there to be
    // left out.
    hub.addFile(eouRepo, "README.md", "read me");
    hub.addFile(eouRepo, "160ms/streaming_encoder.mlmodelc/coremldata.bin", std::string(3000, 'e'));
    hub.addFile(eouRepo, "160ms/streaming_encoder.mlmodelc/weights/weight.bin", std::string(5000, 'w'));
    hub.addFile(eouRepo, "160ms/decoder.mlmodelc/coremldata.bin", "decoder");
    hub.addFile(eouRepo, "160ms/joint_decision.mlmodelc/coremldata.bin", "joint");
    hub.addFile(eouRepo, "160ms/vocab.json", "{\"0\":\"a\"}");
    hub.addFile(eouRepo, "160ms/notes.md", "not needed");
    hub.addFile(eouRepo, "320ms/decoder.mlmodelc/coremldata.bin", "other variant");
  }

  FakeHub hub;
  orvek::testing::TempDir temp;
  // Built from temp, so it has to be declared after it: members are initialised in the order of
  // declaration.
  fs::path models = temp.path() / "Models";
};

TEST_F(DownloadUtilsTest, VariantRepositoryLandsInItsCacheFolderWithProgress) {
  addStreamingRepository();
  Recorder recorder;
  DownloadUtils::downloadRepo(Repo::parakeetEou160, models, std::nullopt, recorder.handler());

  const fs::path folder = models / "parakeet-eou-streaming" / "160ms";
  // Comparing the whole set also catches extra files, such as the notes or a leftover temporary
  // file.
  EXPECT_EQ(treeOf(models), (std::set<std::string>{
                                "parakeet-eou-streaming/160ms/streaming_encoder.mlmodelc/coremldata.bin",
                                "parakeet-eou-streaming/160ms/streaming_encoder.mlmodelc/weights/weight.bin",
                                "parakeet-eou-streaming/160ms/decoder.mlmodelc/coremldata.bin",
                                "parakeet-eou-streaming/160ms/joint_decision.mlmodelc/coremldata.bin",
                                "parakeet-eou-streaming/160ms/vocab.json"}));
  EXPECT_EQ(readFile(folder / "streaming_encoder.mlmodelc/weights/weight.bin"), std::string(5000, 'w'));
  // The target of listing requests is checked too, so the other variant's folder must not even be
  // listed.
  for (const auto& r : hub.requests()) EXPECT_EQ(r.target.find("320ms"), std::string::npos) << r.target;

  // listing first, then per-file and byte reports that never pass 0.5 and never go back.
  ASSERT_GE(recorder.reports.size(), 6u);
  EXPECT_EQ(recorder.reports.front().fractionCompleted, 0.0);
  EXPECT_EQ(recorder.reports.front().phase, Phase::listing());
  double last = 0;
  std::int64_t perFile = 0;
  // Starts at 1 because report 0 is the listing phase, which has no file counts to check.
  for (std::size_t i = 1; i < recorder.reports.size(); ++i) {
    const auto& r = recorder.reports[i];
    EXPECT_EQ(r.phase.kind, Phase::Kind::downloading);
    EXPECT_EQ(r.phase.totalFiles, 5);
    EXPECT_GE(r.fractionCompleted, last);
    EXPECT_LE(r.fractionCompleted, 0.5);
    last = r.fractionCompleted;
    // Byte reports repeat the current file count, so only a step to the next number is counted. If
    // a count were skipped, for example from 2 to 4, perFile would stay at 2 and fail the check
    // for 5.
    if (r.phase.completedFiles == perFile + 1) ++perFile;
  }
  EXPECT_EQ(perFile, 5);
  EXPECT_EQ(recorder.reports.back().fractionCompleted, 0.5);
  EXPECT_EQ(recorder.reports.back().phase, Phase::downloading(5, 5));

  // A second run finds everything on disk: listing only, one report.
  hub.clearRequests();
  Recorder again;
  DownloadUtils::downloadRepo(Repo::parakeetEou160, models, std::nullopt, again.handler());
  // The listing is still fetched, but no file is requested again.
  EXPECT_EQ(hub.fileRequestCount(), 0u);
  ASSERT_EQ(again.reports.size(), 1u);
  EXPECT_EQ(again.reports[0].phase, Phase::listing());
}

TEST_F(DownloadUtilsTest, SelectionEmptyFilesSpacesAndUnlistedSizes) {
  // Leaving the size out of the listing forces the downloader to work without knowing lengths in
  // advance, which is why no byte reports are expected further down.
  for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"})
    hub.addFile(v3Repo, std::string(name) + ".mlmodelc/coremldata.bin", "data", /*listSize=*/false);
  hub.addFile(v3Repo, "Encoder.mlmodelc/empty.txt", "");
  hub.addFile(v3Repo, "parakeet_vocab.json", "{}", false);
  hub.addFile(v3Repo, "with space.txt", "spaced", false);
  hub.addFile(v3Repo, "Unrelated.mlmodelc/coremldata.bin", "skip me");
  hub.addFile(v3Repo, "big.safetensors", "skip me too");
  Recorder recorder;
  DownloadUtils::downloadRepo(Repo::parakeetV3, models, std::nullopt, recorder.handler());

  const fs::path folder = models / "parakeet-tdt-0.6b-v3";
  EXPECT_EQ(readFile(folder / "with space.txt"), "spaced");
  EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc/empty.txt"));
  EXPECT_FALSE(fs::exists(folder / "Unrelated.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "big.safetensors"));
  bool sawEncoded = false;
  // The request log shows what the folder alone cannot: that unwanted files were never fetched and
  // that the space in a name went out as %20.
  for (const auto& r : hub.requests()) {
    EXPECT_EQ(r.target.find("Unrelated"), std::string::npos);
    EXPECT_EQ(r.target.find("empty.txt"), std::string::npos);  // size 0: made locally
    sawEncoded |= r.target == "/" + v3Repo + "/resolve/main/with%20space.txt";
  }
  EXPECT_TRUE(sawEncoded);
  // 7 kept files; the empty one sits at position 2 (sorted listing) and makes no report.
  std::vector<double> perFile;
  for (const auto& r : recorder.reports)
    if (r.phase.kind == Phase::Kind::downloading) perFile.push_back(r.fractionCompleted);
  ASSERT_EQ(perFile.size(), 6u);  // no byte reports without listed sizes
  EXPECT_DOUBLE_EQ(perFile.back(), 0.5);
  // Each file is worth an equal share of the first half, so one finished file out of seven gives
  // 0.5 / 7.
  EXPECT_DOUBLE_EQ(perFile.front(), 0.5 / 7);
}

// Adds the four model folders that are enough for a V3 download to succeed. The vocabulary is left
// out, as downloadRepo does not insist on it.
void addRequiredV3(FakeHub& hub) {
  for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"})
    hub.addFile(v3Repo, std::string(name) + ".mlmodelc/coremldata.bin", std::string(2048, 'x'));
}

TEST(DownloadUtilsFailureTest, HubFailuresAreClearErrorsAndLeaveNoPartialFiles) {
  struct Case {
    const char* label;
    std::function<void(FakeHub&)> arrange;
    std::string description;
  };
  // Each row changes one thing on a fresh hub and gives the exact message expected. Statuses 503
  // and 429 both count as rate limiting, while a JSON object where an array belongs is an invalid
  // response. In the HTML row the folder name is empty, hence the two spaces after "for". The file
  // rows first add a complete repository, so the listing succeeds and only the Encoder transfer
  // fails.
  const Case cases[] = {
      {"listing 503", [](FakeHub& h) { h.setListing(v3Repo, "", {.status = 503}); },
       "Hugging Face rate limit encountered: Rate limited while listing files"},
      {"HTML page",
       [](FakeHub& h) {
         h.setListing(v3Repo, "", {.status = 200, .body = "\n  <!DOCTYPE html><html>busy</html>"});
       },
       "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): "
       "<!DOCTYPE html><html>busy</html>"},
      {"JSON object with 404",
       [](FakeHub& h) {
         h.setListing(v3Repo, "", {.status = 404, .body = "{\"error\":\"Repository not found\"}"});
       },
       "Received an invalid response from Hugging Face."},
      {"missing required file",
       [](FakeHub& h) { h.addFile(v3Repo, "Preprocessor.mlmodelc/coremldata.bin", "p"); },
       "Model file not found: Decoder.mlmodelc"},
      {"file 404",
       [](FakeHub& h) {
         addRequiredV3(h);
         h.setFile(v3Repo, "Encoder.mlmodelc/coremldata.bin", {.status = 404, .body = "gone"});
       },
       "Failed to download Encoder.mlmodelc/coremldata.bin: The operation couldn\u2019t be "
       "completed. (HTTP error 404.)"},
      {"file 429",
       [](FakeHub& h) {
         addRequiredV3(h);
         h.setFile(v3Repo, "Encoder.mlmodelc/coremldata.bin", {.status = 429, .body = "slow down"});
       },
       "Hugging Face rate limit encountered: Rate limited while downloading "
       "Encoder.mlmodelc/coremldata.bin"},
      {"truncated file",
       [](FakeHub& h) {
         addRequiredV3(h);
         h.setFile(v3Repo, "Encoder.mlmodelc/coremldata.bin",
                   {.body = std::string(4096, 'x'), .contentType = "application/octet-stream",
                    .truncateAfter = 1024});
       },
       "The network connection was lost."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clearEnvironment();
    FakeHub hub;
    orvek::testing::TempDir temp;
    setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
    c.arrange(hub);
    // The rows throw different error classes, so the shared base type is named here and the
    // message tells them apart.
    expectThrowWhat<std::runtime_error>(
        [&] { DownloadUtils::downloadRepo(Repo::parakeetV3, temp.path(), std::nullopt, {}); },
        c.description);
    const fs::path encoder = temp.path() / "parakeet-tdt-0.6b-v3/Encoder.mlmodelc";
    EXPECT_FALSE(fs::exists(encoder / "coremldata.bin"));
    // Temporary names carry ".download-", so finding one would mean that a failed transfer was not
    // tidied up.
    for (const auto& name : treeOf(temp.path()))
      EXPECT_EQ(name.find(".download-"), std::string::npos) << name;
  }
  clearEnvironment();
}

TEST(DownloadUtilsFailureTest, UnreachableHubAndNonJsonListing) {
  clearEnvironment();
  orvek::testing::TempDir temp;
  int deadPort = 0;
  {
    // Starting and destroying a server yields a port on which nothing listens any more, so the
    // connection is refused at once and no timeout is needed.
    FakeHub gone;
    deadPort = gone.port();
  }
  setenv("REGISTRY_URL", ("http://127.0.0.1:" + std::to_string(deadPort)).c_str(), 1);
  expectThrowWhat<HttpSessionError>(
      [&] { DownloadUtils::downloadRepo(Repo::vad, temp.path(), std::nullopt, {}); },
      "Could not connect to the server.");

  FakeHub hub;
  setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  // The body has no HTML in it, so it passes the HTML check and the JSON library's own parse error
  // reaches the caller.
  hub.setListing("Tavrenic/silero-vad-coreml", "", {.body = "not json"});
  EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, temp.path(), std::nullopt, {}),
               nlohmann::json::parse_error);
  clearEnvironment();
}

TEST_F(DownloadUtilsTest, MaliciousListingsAreRefusedAndWriteNothing) {
  struct Case {
    const char* label;
    std::string folder;
    std::string body;
    std::string description;
  };
  const Case cases[] = {
      {"traversal", "", R"([{"type":"file","path":"../../escape.txt","size":3}])",
       "Refused unsafe path in Hugging Face listing: ../../escape.txt"},
      {"inner traversal", "",
       R"([{"type":"file","path":"Encoder.mlmodelc/../../../escape.txt","size":3}])",
       "Refused unsafe path in Hugging Face listing: Encoder.mlmodelc/../../../escape.txt"},
      {"absolute", "", R"([{"type":"file","path":"/tmp/escape.txt","size":3}])",
       "Refused unsafe path in Hugging Face listing: /tmp/escape.txt"},
      {"NUL", "", std::string(R"([{"type":"file","path":"a\u0000.txt","size":3}])"),
       "Refused unsafe path in Hugging Face listing: a\\0.txt"},
      {"self listing", "Encoder.mlmodelc",
       R"([{"type":"directory","path":"Encoder.mlmodelc"}])",
       "Refused unsafe path in Hugging Face listing: Encoder.mlmodelc"},
      {"sibling loop", "Encoder.mlmodelc",
       R"([{"type":"directory","path":"Decoder.mlmodelc"}])",
       "Refused unsafe path in Hugging Face listing: Decoder.mlmodelc"},
  };
  // The genuine root listing has to contain Encoder.mlmodelc, or the downloader would never ask
  // for the forged folder.
  hub.addFile(v3Repo, "Encoder.mlmodelc/coremldata.bin", "e");
  hub.addFile(v3Repo, "Decoder.mlmodelc/coremldata.bin", "d");
  // The repository folder lies two levels below temp, so "../../escape.txt" would land exactly on
  // this file. Its content shows whether anything was overwritten.
  writeFile(temp.path() / "escape.txt", "mine");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHub::Behaviour b;
    b.body = c.body;
    hub.setListing(v3Repo, c.folder, b);
    expectThrowWhat<HuggingFaceDownloadError>(
        [&] { DownloadUtils::downloadRepo(Repo::parakeetV3, models, std::nullopt, {}); },
        c.description);
    // Replaces the forged listing, so that it does not carry over into the next row.
    hub.setListing(v3Repo, c.folder, {});
  }
  EXPECT_EQ(readFile(temp.path() / "escape.txt"), "mine");
  EXPECT_EQ(treeOf(temp.path()), (std::set<std::string>{"escape.txt"}));
}

TEST_F(DownloadUtilsTest, TokenGoesOnlyToTheHubAndNotAcrossRedirects) {
  FakeHub cdn;  // another port: another host
  cdn.addFile(v3Repo, "Encoder.mlmodelc/coremldata.bin", "from the cdn");
  addRequiredV3(hub);
  // The hub still lists the file but answers the download with a redirect to the second server,
  // which holds different content to show where the bytes came from.
  hub.setFile(v3Repo, "Encoder.mlmodelc/coremldata.bin",
              {.redirectTo = cdn.baseUrl() + "/" + v3Repo + "/resolve/main/Encoder.mlmodelc/coremldata.bin"});
  setenv("HUGGINGFACEHUB_API_TOKEN", "third", 1);
  // The first variable that exists decides, even when empty, so "third" must not appear in any
  // header.
  setenv("HF_TOKEN", "", 1);  // present and empty: still wins
  DownloadUtils::downloadRepo(Repo::parakeetV3, models, std::nullopt, {});

  EXPECT_EQ(readFile(models / "parakeet-tdt-0.6b-v3/Encoder.mlmodelc/coremldata.bin"), "from the cdn");
  ASSERT_FALSE(hub.requests().empty());
  for (const auto& r : hub.requests()) {
    EXPECT_TRUE(r.hadAuthorization) << r.target;
    EXPECT_EQ(r.authorization, "Bearer");  // the server drops the trailing space
  }
  // The second server sees just the redirected request, and the token must have been dropped on
  // the way.
  ASSERT_EQ(cdn.requests().size(), 1u);
  EXPECT_FALSE(cdn.requests()[0].hadAuthorization);
}

TEST_F(DownloadUtilsTest, TokenIsNotSentOverPlainHttpToAnotherHost) {
  setenv("HF_TOKEN", "secret", 1);
  setenv("REGISTRY_URL", "http://hub.example", 1);  // plain http, not loopback
  const HttpRequest request = DownloadUtils::makeRequest("http://hub.example/x");
  // The request carries the token, but the session only attaches it over https or loopback.
  ASSERT_TRUE(request.authorization);
  EXPECT_EQ(*request.authorization, "Bearer secret");
  // The port is filled in from the scheme, so the host that may receive the token is compared
  // together with its port.
  EXPECT_EQ(request.authorizedHost, "hub.example:80");
  setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  std::string body;
  HttpRequest elsewhere = DownloadUtils::makeRequest(hub.baseUrl() + "/x");
  // The request goes to the local server while its token is bound to another host. Loopback alone
  // would allow the header, so it is this mismatch that must hold it back.
  elsewhere.authorizedHost = "hub.example:80";
  DownloadUtils::sharedSession().data(elsewhere, body);
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_FALSE(hub.requests()[0].hadAuthorization);
}

TEST_F(DownloadUtilsTest, CancellationEndsTheTransferAtOnce) {
  addRequiredV3(hub);
  // The 30 s stall keeps the transfer open long enough to be cancelled while it is running.
  hub.setFile(v3Repo, "Decoder.mlmodelc/coremldata.bin",
              {.body = std::string(8192, 'd'), .contentType = "application/octet-stream",
               .stall = std::chrono::milliseconds(30000)});
  tasks::CancellationSource source;
  // Waits until the server has seen a file request, then a little longer, so the cancellation
  // arrives during a transfer and not during the listing.
  std::thread canceller([&] {
    while (hub.fileRequestCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  {
    // downloadRepo takes no token argument; the scope makes this one current for the calling
    // thread while the block runs.
    tasks::CancellationScope scope(source.token());
    expectThrowWhat<tasks::CancellationError>(
        [&] { DownloadUtils::downloadRepo(Repo::parakeetV3, models, std::nullopt, {}); },
        "The operation was cancelled.");
  }
  canceller.join();
  // A download that ignored the token would sit out the 30 s stall, so the 10 s limit tells the
  // two apart with room for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const fs::path folder = models / "parakeet-tdt-0.6b-v3";
  EXPECT_FALSE(fs::exists(folder / "Decoder.mlmodelc/coremldata.bin"));
  for (const auto& name : treeOf(models)) EXPECT_EQ(name.find(".download-"), std::string::npos);
}

TEST_F(DownloadUtilsTest, BlockingFilesAreReplacedOnlyInsideTheRepositoryFolder) {
  const fs::path root = models / "repo";
  // A plain file stands where a directory is needed, so creating "weights" below it cannot work
  // until it is removed.
  writeFile(root / "Encoder.mlmodelc", "stale file");
  ::testing::internal::CaptureStderr();
  DownloadUtils::createDirectoryRobustly(root / "Encoder.mlmodelc/weights", root);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(root / "Encoder.mlmodelc/weights"));
  EXPECT_NE(log.find("[Kelmora.DownloadUtils] Removing file blocking directory creation: " +
                     (root / "Encoder.mlmodelc").string()),
            std::string::npos)
      << log;

  // The same obstacle outside the root passed as second argument must raise an error and keep its
  // content.
  writeFile(temp.path() / "outside", "keep me");
  EXPECT_THROW(DownloadUtils::createDirectoryRobustly(temp.path() / "outside/inner", root),
               fs::filesystem_error);
  EXPECT_EQ(readFile(temp.path() / "outside"), "keep me");
}

TEST(DownloadUtilsJsonCheckTest, HtmlBodiesAreRefused) {
  const std::string longPage = "<html>" + std::string(200, 'a');
  struct Case {
    std::string body;
    std::optional<std::string> snippet;
  };
  // An empty snippet means that the body is accepted. The marker is found in any letter case and
  // anywhere in the body, even inside a JSON string. The quoted text is trimmed at both ends and
  // cut to 100 characters: for the long page, "<html>" and 94 letters.
  const Case cases[] = {
      {"[]", {}},
      {"  \r\n<html></html>\n", "<html></html>"},
      {"{\"x\": \"<!DocType HTML>\"}", "{\"x\": \"<!DocType HTML>\"}"},
      {longPage, longPage.substr(0, 100)},
      {std::string("<\xff\xfe"), {}},  // not UTF-8: left to the JSON reader
  };
  for (const Case& c : cases) {
    if (c.snippet) {
      expectThrowWhat<HuggingFaceDownloadError>(
          [&] { DownloadUtils::validateJSONResponse(c.body, "some/folder"); },
          "HuggingFace returned HTML instead of JSON for some/folder (rate limit or server issue): " +
              *c.snippet);
    } else {
      EXPECT_NO_THROW(DownloadUtils::validateJSONResponse(c.body, "some/folder"));
    }
  }
}

TEST_F(DownloadUtilsTest, SubdirectoryDownloadCopiesTheWholeTree) {
  const std::string repo = "Tavrenic/kokoro-82m-coreml";
  hub.addFile(repo, "voices/af.bin", "af");
  hub.addFile(repo, "voices/en/us.bin", "us");
  hub.addFile(repo, "voices/en/empty.bin", "");
  hub.addFile(repo, "other/skip.bin", "skip");
  const fs::path destination = temp.path() / "dest";
  // The folder name is kept below the destination, so files land in dest/voices and not directly
  // in dest.
  DownloadUtils::downloadSubdirectory(Repo::kokoro, "voices", destination);
  EXPECT_EQ(treeOf(destination),
            (std::set<std::string>{"voices/af.bin", "voices/en/us.bin", "voices/en/empty.bin"}));
  EXPECT_EQ(readFile(destination / "voices/en/us.bin"), "us");
  // Three files are written but two are requested, because the empty one is created locally.
  EXPECT_EQ(hub.fileRequestCount(), 2u);

  // A tree nested without end is cut off.
  std::string deep = "deep";
  // Builds a path 71 folders deep, past the depth at which the downloader gives up with an
  // unsafeListing error.
  for (int i = 0; i < 70; ++i) deep += "/d";
  hub.addFile(repo, deep + "/f.bin", "f");
  try {
    DownloadUtils::downloadSubdirectory(Repo::kokoro, "deep", destination);
    ADD_FAILURE() << "listed a tree of any depth";
  } catch (const HuggingFaceDownloadError& e) {
    EXPECT_EQ(e.kind(), HuggingFaceDownloadError::Kind::unsafeListing);
  }
  // The refusal has to come before the first write, so not even the top folder may exist.
  EXPECT_FALSE(fs::exists(destination / "deep"));

  // The files from the first call are still on disk, yet the folder is listed again, so the
  // failure surfaces.
  hub.setListing(repo, "voices", {.status = 503});
  expectThrowWhat<HuggingFaceDownloadError>(
      [&] { DownloadUtils::downloadSubdirectory(Repo::kokoro, "voices", destination); },
      "Hugging Face rate limit encountered: Rate limited while listing files in voices");
}

TEST_F(DownloadUtilsTest, SingleFileFetchRetriesEveryFailure) {
  hub.addFile(v3Repo, "config.json", "{\"ok\":true}");
  const std::string good = hub.baseUrl() + "/" + v3Repo + "/resolve/main/config.json";
  // The last two arguments are the number of attempts and the delay in seconds before a retry.
  EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(good, "config", 3, 0.01), "{\"ok\":true}");

  const std::string missing = hub.baseUrl() + "/" + v3Repo + "/resolve/main/missing.json";
  hub.clearRequests();
  ::testing::internal::CaptureStderr();
  expectThrowWhat<HuggingFaceDownloadError>(
      [&] { DownloadUtils::fetchHuggingFaceFile(missing, "the missing file", 3, 0.01); },
      "Received an invalid response from Hugging Face.");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hub.requests().size(), 3u);
  // The delay of 0.01 s prints as 0.0 with one decimal. The two full stops are expected: one ends
  // the error message, the other the log sentence.
  EXPECT_NE(log.find("Download attempt 1 for the missing file failed: Received an invalid "
                     "response from Hugging Face.. Retrying in 0.0s."),
            std::string::npos)
      << log;

  hub.clearRequests();
  hub.setFile(v3Repo, "config.json", {.status = 503, .body = "busy"});
  // With a single attempt there is nothing to wait for, so the 5 s delay must not be used.
  expectThrowWhat<HuggingFaceDownloadError>(
      [&] { DownloadUtils::fetchHuggingFaceFile(good, "config", 1, 5.0); },
      "Hugging Face rate limit encountered: HTTP 503");
  EXPECT_EQ(hub.requests().size(), 1u);

  // A cancelled back-off ends at once with the cancellation.
  tasks::CancellationSource source;
  // The 503 set above still applies, so the first of two attempts fails quickly and the
  // cancellation at 200 ms falls into the 60 s wait.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.cancel();
  });
  // Stays current until the end of the test, so any fetch added below this point would be
  // cancelled as well.
  tasks::CancellationScope scope(source.token());
  expectThrowWhat<tasks::CancellationError>(
      [&] { DownloadUtils::fetchHuggingFaceFile(good, "config", 2, 60.0); },
      "The operation was cancelled.");
  canceller.join();
}

}  // namespace
}  // namespace kelmora
