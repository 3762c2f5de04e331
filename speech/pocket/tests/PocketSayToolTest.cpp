// pocket-say run as a user runs it, on the synthetic repository.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/ToolRun.h"
#include "speech/infrastructure/AudioWAV.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "tools/coreml/Npy.h"
#include "tools/tts-models/pocket/PocketModels.h"

namespace kelmora {
namespace {

using orvek::testing::runTool;

// One constants folder serves the whole suite: it is written once before the first test and
// removed after the last. The members are static because the suite's set-up runs without a test
// object.
class PocketSayToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvek::testing::TempDir;
    coreml::tools::writePocketConstants(dir_->path() / "Models" / "pocket-tts", {});
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string modelsDir() { return dir_->path().string(); }
  static orvek::testing::TempDir* dir_;
};
orvek::testing::TempDir* PocketSayToolTest::dir_ = nullptr;

TEST_F(PocketSayToolTest, PlansChunksWithoutModels) {
  const std::string text =
      "Dr. Smith met Mr. J. R. Jones at 3.5 St. today, and we paid 1,000,000 dollars, then left. Hello there.";
  const auto plan = runTool(POCKET_SAY_PATH, {text, "--plan", "--models-dir", modelsDir()});
  ASSERT_EQ(plan.status, 0) << plan.errors;
  // Normalising capitalises the first letter and ends the chunk with a full stop in place of its
  // comma.
  const struct {
    const char *text, *normalized;
    int framesAfterEos, maxFrames;
  } expected[] = {
      // The abbreviations, the initials and the decimal point end no sentence; the long
      // sentence is cut after its clauses, never inside the thousands.
      {"Dr. Smith met Mr. J. R. Jones at 3.5 St. today,", "Dr. Smith met Mr. J. R. Jones at 3.5 St. today.", 1, 162},
      {"and we paid 1,000,000 dollars, then left. Hello there.", "And we paid 1,000,000 dollars, then left. Hello there.", 1,
       137},
  };
  // Asserted rather than expected, because the loop indexes expected[] by the tool's line count.
  ASSERT_EQ(plan.lines.size(), std::size(expected));
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    const auto& line = plan.lines[i];
    EXPECT_EQ(line["chunk"], i);
    EXPECT_EQ(line["text"], expected[i].text);
    EXPECT_EQ(line["normalized"], expected[i].normalized);
    EXPECT_EQ(line["framesAfterEos"], expected[i].framesAfterEos);
    EXPECT_EQ(line["maxFrames"], expected[i].maxFrames);
    EXPECT_LE(line["ids"].size(), 50u);
    // Tokenizing the normalized text on its own must give the plan's ids, which shows that the
    // plan holds the ids of that text and not of the raw chunk.
    const auto ids = runTool(POCKET_SAY_PATH, {expected[i].normalized, "--tokenize", "--models-dir", modelsDir()});
    ASSERT_EQ(ids.lines.size(), 1u);
    EXPECT_EQ(line["ids"], ids.lines[0]["ids"]);
  }

  // Trimming keeps the inner newline in the chunk's text; normalising turns it and the space after
  // it into one space, and the comma into a full stop.
  const auto shortPlan = runTool(POCKET_SAY_PATH, {"  hello\n world,  ", "--plan", "--models-dir", modelsDir()});
  ASSERT_EQ(shortPlan.lines.size(), 1u);
  EXPECT_EQ(shortPlan.lines[0]["text"], "hello\n world,");
  EXPECT_EQ(shortPlan.lines[0]["normalized"], "        Hello world.");  // padded: fewer than five words
  EXPECT_EQ(shortPlan.lines[0]["framesAfterEos"], 3);
  EXPECT_EQ(shortPlan.lines[0]["maxFrames"], 50);
}

TEST_F(PocketSayToolTest, TokenizesAndReportsErrors) {
  const auto ids = runTool(POCKET_SAY_PATH, {"hello world", "--tokenize", "--models-dir", modelsDir()});
  ASSERT_EQ(ids.status, 0) << ids.errors;
  ASSERT_EQ(ids.lines.size(), 1u);
  EXPECT_EQ(ids.lines[0], nlohmann::json::parse(R"({"ids": [108, 109]})"));  // "▁hello", "▁world"

  orvek::testing::TempDir empty;
  // A failure at run time exits with 1, prints no result line and names the file it lacks; a bad
  // option, below, exits with 2.
  const auto missing = runTool(POCKET_SAY_PATH, {"hello", "--plan", "--models-dir", empty.path().string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.lines.empty());
  EXPECT_NE(missing.errors.find("tokenizer.model"), std::string::npos) << missing.errors;
  EXPECT_EQ(runTool(POCKET_SAY_PATH, {"hello", "--bogus"}).status, 2);
}


// Synthesis fetches the synthetic repository from the loopback hub once, into one folder.
class PocketSaySynthesisTest : public ::testing::Test {
 protected:
  // The hub serves the files of the source folder; the models folder starts empty and is filled by
  // the tool's download.
  static void SetUpTestSuite() {
    source_ = new orvek::testing::TempDir;
    models_ = new orvek::testing::TempDir;
    hub_ = new testing::FakeHub;
    coreml::tools::writePocketRepository(source_->path(), {.eosPosition = 0});
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source_->path())) {
      if (entry.is_regular_file()) {
        hub_->addFile("Tavrenic/pocket-tts-coreml",
                      std::filesystem::relative(entry.path(), source_->path()).generic_string(),
                      orvek::testing::readFile(entry.path()));
      }
    }
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete models_;
    delete source_;
  }
  static orvek::testing::ToolRun run(std::vector<std::string> args) {
    // Each run gets the same models folder and the loopback hub as registry, so what an earlier
    // test downloaded is there for a later one.
    args.insert(args.end(), {"--models-dir", models_->path().string()});
    return runTool(POCKET_SAY_PATH, args, {{"REGISTRY_URL", hub_->baseUrl()}});
  }
  static std::filesystem::path file(const std::string& name) { return models_->path() / name; }
  static orvek::testing::TempDir *source_, *models_;
  static testing::FakeHub* hub_;
};
orvek::testing::TempDir* PocketSaySynthesisTest::source_ = nullptr;
orvek::testing::TempDir* PocketSaySynthesisTest::models_ = nullptr;
testing::FakeHub* PocketSaySynthesisTest::hub_ = nullptr;

TEST_F(PocketSaySynthesisTest, BatchRepeatsWithASeed) {
  std::vector<std::string> samples;
  // The two runs write separate sample files but the same WAV path, so the size check below sees
  // the second run's file.
  for (const char* name : {"a.npy", "b.npy"}) {
    const auto r = run({"hello world", "--seed", "9", "--out", file("out.wav").string(), "--samples-out", file(name).string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(r.lines.size(), 1u);
    // Frames are 1,920 samples each: 5 × 1,920 = 9,600. Speech ends at step 0 and the other frames
    // follow it.
    EXPECT_EQ(r.lines[0], nlohmann::json::parse(R"({"frames": 5, "eosStep": 0, "samples": 9600})"));
    samples.push_back(orvek::testing::readFile(file(name)));
  }
  EXPECT_EQ(samples[0], samples[1]);
  EXPECT_EQ(coreml::tools::readNpy(file("a.npy")).shape, std::vector<std::int64_t>{9600});
  // A 44-byte header and two bytes a sample: 44 + 19,200 = 19,244 bytes.
  EXPECT_EQ(orvek::testing::readFile(file("out.wav")).size(), 44u + 9600 * 2);
  // Another seed must change the samples; otherwise the equality above would also hold for a tool
  // that ignored the seed.
  const auto other = run({"hello world", "--seed", "10", "--samples-out", file("c.npy").string()});
  EXPECT_NE(orvek::testing::readFile(file("c.npy")), samples[0]);
}

TEST_F(PocketSaySynthesisTest, StreamsFramesAsJsonLines) {
  const auto r = run({"hello world. one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen",
                      "--mode", "stream", "--seed", "1"});
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.lines.size(), 9u);  // 3 frames (twelve words), 5 (three words), then the summary
  std::int64_t last = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& line = r.lines[i];
    EXPECT_TRUE(line["utterance"].is_null());
    EXPECT_EQ(line["chunk"], i < 3 ? 0 : 1);
    EXPECT_EQ(line["chunkCount"], 2);
    // Frame numbers start again at 0 in each chunk, while the time may not go back across the
    // whole stream.
    EXPECT_EQ(line["frame"], i < 3 ? i : i - 3);
    EXPECT_EQ(line["samples"], 1920);
    EXPECT_GE(line["ms"].get<std::int64_t>(), last);
    last = line["ms"];
  }
  // 8 × 1,920 = 15,360 samples over both chunks; the end-of-speech step is null here, unlike in
  // the batch summary.
  EXPECT_EQ(r.lines[8], nlohmann::json::parse(R"({"frames": 8, "eosStep": null, "samples": 15360})"));
}

TEST_F(PocketSaySynthesisTest, SessionSpeaksEachLine) {
  // Run as a live process, since a session takes its utterances line by line from standard input
  // until that is closed.
  orvek::testing::Subprocess tool(POCKET_SAY_PATH, {"--mode", "session", "--models-dir", models_->path().string()},
                                  {{"REGISTRY_URL", hub_->baseUrl()}});
  tool.writeLine("hello world");
  // A blank line is no utterance and uses up no number: the next line is utterance 1, not 2.
  tool.writeLine("   ");
  tool.writeLine("one two three four five");
  tool.closeInput();
  const auto lines = tool.readAllLines();
  ASSERT_EQ(tool.wait(), 0) << tool.standardError();
  // Five frames for the two-word line, three for the five-word line and one summary.
  ASSERT_EQ(lines.size(), 9u);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto line = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(line["utterance"], i < 5 ? 0 : 1);
    EXPECT_EQ(line["frame"], i < 5 ? i : i - 5);
  }
  EXPECT_EQ(nlohmann::json::parse(lines[8])["frames"], 8);
}

TEST_F(PocketSaySynthesisTest, ClonesAVoiceAndSpeaksInIt) {
  const auto wav = AudioWAV::data(std::vector<float>(36000, 0.25f), 24000);  // 1.5 s
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool reads it.
  std::ofstream(file("me.wav"), std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  const auto cloned = run({"--clone", file("me.wav").string(), "--save-voice", file("me.bin").string()});
  ASSERT_EQ(cloned.status, 0) << cloned.errors;
  EXPECT_EQ(cloned.lines.at(0), nlohmann::json::parse(R"({"frames": 19})"));  // 36,000 samples padded to 19 × 1920
  // Each frame is 1,024 floats of four bytes, 4,096 bytes: 19 frames make 77,824, with no header.
  EXPECT_EQ(std::filesystem::file_size(file("me.bin")), 19u * 4096);
  const auto spoken = run({"hello world", "--voice-file", file("me.bin").string(), "--seed", "3"});
  ASSERT_EQ(spoken.status, 0) << spoken.errors;
  EXPECT_EQ(spoken.lines.at(0)["frames"], 5);

  // The hub has no prompt for this name, so the download fails and the tool exits with 1, unlike
  // the bad mode below, which exits with 2.
  const auto unknown = run({"hello world", "--voice", "nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.errors.find("Unexpected response (status 404) while downloading nobody voice prompt"), std::string::npos)
      << unknown.errors;
  EXPECT_EQ(run({"hello", "--mode", "loud"}).status, 2);
}

}  // namespace
}  // namespace kelmora
