// kokoro-say run as a user runs it, against the synthetic Kokoro repository on a loopback hub.
#include <gtest/gtest.h>

#include "platform/testing/ToolRun.h"
#include "speech/kokoro/tests/KokoroSynthesisTestSupport.h"
#include "tools/coreml/Npy.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::readFile;
using orvek::testing::runTool;
using orvek::testing::writeFile;

const std::string text = "The morning was cold. We walk to the river, then over the old road to the town.";

// The tool runs as its own process, where the base URL set inside the test has no effect, so the
// hub and cache folder are passed through the environment. Runs within one test share that cache.
class KokoroSayToolTest : public testing::KokoroHubFixture {
 protected:
  orvek::testing::ToolRun say(std::vector<std::string> args) {
    return runTool(KOKORO_SAY_PATH, args,
                   {{"XDG_CACHE_HOME", (cache.root() / "cache").string()}, {"REGISTRY_URL", hub.baseUrl()}});
  }
};

TEST_F(KokoroSayToolTest, SpeaksIntoAFileAndFetchesOnlyOnce) {
  const fs::path out = cache.root() / "out.wav", chunks = cache.root() / "chunks";
  auto r = say({text, "--out", out.string(), "--chunks-out", chunks.string(), "--de-ess"});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_GT(hub.fileRequestCount(), 0u);
  EXPECT_EQ(r.errors.find("morning"), std::string::npos) << r.errors;  // the text stays off standard error
  ASSERT_GE(r.lines.size(), 2u);
  // The expected chunks are computed apart from the tool, with 249 as the token length. The output
  // must hold one JSON line for each chunk and a closing summary line.
  const auto ids = testing::referenceIds(text, 249);
  ASSERT_EQ(r.lines.size(), ids.size() + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& line = r.lines[i];
    EXPECT_EQ(line["index"], i);
    EXPECT_EQ(line["tokenCount"], ids[i].size());
    // A chunk of 71 tokens still goes to the 5 s model, and 72 would move it to the 15 s one.
    EXPECT_EQ(line["variant"], ids[i].size() <= 71 ? "5s" : "15s");
    // Each chunk is also saved as a one-dimensional array of little-endian 32-bit floats, whose
    // length must equal the sample count printed for it.
    const auto npy = coreml::tools::readNpy(chunks / ("chunk-" + std::to_string(i) + ".npy"));
    EXPECT_EQ(npy.descr, "<f4");
    EXPECT_EQ(npy.shape, (std::vector<std::int64_t>{line["samples"].get<std::int64_t>()}));
  }
  EXPECT_EQ(r.lines[0]["text"], "The morning was cold. We walk to the river, then over the old road to the town.");
  const auto& last = r.lines.back();
  EXPECT_EQ(last["out"], out.string());
  EXPECT_EQ(last["sampleRate"], 24000);
  const std::string wavBytes = readFile(out);
  const auto wav = testing::decodeWav(std::vector<std::uint8_t>(wavBytes.begin(), wavBytes.end()));
  EXPECT_EQ(wav.rate, 24000u);
  // The summary counts samples of the finished WAV, while outputWavBytes measures the whole file,
  // header included.
  EXPECT_EQ(last["samples"], wav.samples.size());
  EXPECT_EQ(last["diagnostics"]["outputWavBytes"], wavBytes.size());
  EXPECT_GT(last["diagnostics"]["variantFootprints"]["15s"].get<std::int64_t>(), 0);

  // The second run finds the models in the shared cache and fetches just one file. Half speed must
  // give exactly twice the samples of the first run.
  hub.clearRequests();
  r = say({text, "--out", out.string(), "--voice", "bf_emma", "--speed", "0.5", "--variant", "15s"});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(hub.fileRequestCount(), 1u);  // the new voice only
  EXPECT_EQ(r.lines.back()["samples"].get<std::int64_t>(), 2 * static_cast<std::int64_t>(wav.samples.size()));
}

TEST_F(KokoroSayToolTest, ErrorsGoToStandardErrorAndKeepTheOldFile) {
  const fs::path out = cache.root() / "out.wav";
  writeFile(out, "old");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 1 marks a request that fails in synthesis, such as a bad voice or blank text; status 2
  // marks a wrong command line.
  const Case cases[] = {
      {{text, "--out", out.string(), "--voice", "../x"}, 1,
       "kokoro-say: Processing failed: Invalid voice identifier: it must be a plain file name\n"},
      {{"  ", "--out", out.string()}, 1, "kokoro-say: Processing failed: Input text is empty\n"},
      {{text, "--out", out.string(), "--variant", "7s"}, 2, "kokoro-say: --variant must be 5s or 15s\n"},
      {{text}, 2, "kokoro-say: --out is missing\n"},
  };
  for (const Case& c : cases) {
    const auto r = say(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    // Only the start of standard error is compared, so further output may follow the message.
    EXPECT_EQ(r.errors.substr(0, c.message.size()), c.message);
    EXPECT_TRUE(r.lines.empty());
  }
  // After four failed runs the earlier content must be intact, so the output file may not be
  // opened for writing before synthesis has succeeded.
  EXPECT_EQ(readFile(out), "old");
  // The refused voice must not reach the hub as written, nor in the shortened form that resolving
  // ".." would give.
  for (const auto& request : hub.requests()) {
    EXPECT_EQ(request.target.find(".."), std::string::npos) << request.target;
    EXPECT_EQ(request.target.find("/x.json"), std::string::npos) << request.target;
  }
}

}  // namespace
}  // namespace kelmora
