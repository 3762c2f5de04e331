// speaker-diarize and diarizer-timeline driven as a user would: files in, JSON lines out.
// The models are written by diarizer-models and fetched from the loopback hub.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/testing/TempDir.h"
#include "platform/testing/ToolRun.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "tools/coreml/Npy.h"
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::runTool;
using orvek::testing::ToolRun;
using orvek::testing::TempDir;
using tools::SyntheticDiarizerModelSet;

// Runs the command-line tools as child processes and checks their exit status, error text and JSON
// lines. For diarization, the fixture generates a model set, serves it from a fake hub and renders
// two WAV files with a known speaking schedule, so segments can be compared with the times they
// were rendered from. For the timeline tool, small probability tables are written as .npy files
// and the output is compared with hand-computed segments. Files live in a temporary directory, and
// a database written by one run is fed to the next.
void writeWav(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  // These helpers copy the host's bytes as they are; WAV fields are little-endian, so the host has
  // to be too.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes: 36 more header bytes plus two per sample.
  // For 25 s at 16 kHz that is 36 + 800000.
  u32(static_cast<std::uint32_t>(36 + samples.size() * 2));
  out.write("WAVEfmt ", 8);
  // A 16-byte format block: PCM, one channel, 16000 samples and 32000 bytes per second, 2 bytes
  // per frame, 16 bits. The rates must agree with each other and with the rendered audio.
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out.write("data", 4);
  u32(static_cast<std::uint32_t>(samples.size() * 2));
  // Going through int16_t first keeps the two's complement bits of negative samples: −1.0 becomes
  // −32767, stored as 0x8001. Samples must stay within −1 to 1 to fit.
  for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))));
}

// Sets up fresh models, audio and hub for each test, so no downloaded model or database carries
// over from one test to another.
class SpeakerDiarizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model set has to exist before the loop below can walk it and register its files with the
    // hub.
    ASSERT_EQ(runTool(DIARIZER_MODELS_PATH, {(dir_ / "published").string()}).status, 0);
    const fs::path set = dir_ / "published" / "speaker-diarization";
    for (const auto& entry : fs::recursive_directory_iterator(set)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // Paths relative to the set, with forward slashes, become the file names in the repository,
      // so the tool finds the same tree it would download.
      hub_.addFile("Tavrenic/speaker-diarization-coreml", fs::relative(entry.path(), set).generic_string(),
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    // Each entry gives start, end and which of the two voices speak. Both speak from 14.0 to 16.5,
    // which tests overlapping speech.
    writeWav(dir_ / "first.wav", SyntheticDiarizerModelSet::render({{0.5, 4.5, true, false},
                                                                     {5.0, 9.5, false, true},
                                                                     {10.5, 13.5, true, false},
                                                                     {14.0, 16.5, true, true},
                                                                     {16.5, 18.5, false, true}},
                                                                    25.0));
    writeWav(dir_ / "second.wav", SyntheticDiarizerModelSet::render({{1.0, 4.0, false, true}, {5.0, 8.0, true, false}}, 10.0));
  }
  ToolRun diarize(std::vector<std::string> args) {
    args.push_back("--models");
    args.push_back((dir_ / "models").string());
    // The environment points downloads at the fake hub and the data directory into the temporary
    // one, keeping the run away from the user's own files.
    return runTool(SPEAKER_DIARIZE_PATH, args, {{"REGISTRY_URL", hub_.baseUrl()}, {"XDG_DATA_HOME", (dir_ / "data").string()}});
  }
  TempDir dir_;
  testing::FakeHub hub_;
};

TEST_F(SpeakerDiarizeTest, SegmentsAndIdsAcrossFilesAndDatabases) {
  const auto r = diarize({(dir_ / "first.wav").string(), (dir_ / "second.wav").string(), "--speakers-out",
                          (dir_ / "db.json").string()});
  ASSERT_EQ(r.status, 0) << r.errors;
  // Reported times lie 495 samples, about 0.031 s, before the rendered ones, and may then differ
  // by one frame. A start at 0.5 is expected near 0.469, within 0.017.
  const double shift = 495.0 / 16000.0, frame = 0.016875;
  struct Expected {
    int file;
    const char* speaker;
    double start, end;
  };
  // The second voice's joint and solo parts, 14.0 to 16.5 and 16.5 to 18.5, come out as one
  // segment. In the second file times restart but ids carry on, so the voice heard first there is
  // still "2".
  const std::vector<Expected> expected = {{0, "1", 0.5, 4.5},  {0, "2", 5.0, 9.5},  {0, "1", 10.5, 13.5},
                                          {0, "1", 14.0, 16.5}, {0, "2", 14.0, 18.5}, {1, "2", 1.0, 4.0},
                                          {1, "1", 5.0, 8.0}};
  ASSERT_EQ(r.lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& line = r.lines[i];
    EXPECT_EQ(line["file"], expected[i].file) << line;
    EXPECT_EQ(line["speakerId"], expected[i].speaker) << line;
    EXPECT_NEAR(line["start"].get<double>(), expected[i].start - shift, frame) << line;
    EXPECT_NEAR(line["end"].get<double>(), expected[i].end - shift, frame) << line;
    EXPECT_TRUE(line.contains("quality"));
  }
  EXPECT_TRUE(fs::exists(dir_ / "models" / "speaker-diarization" / "pyannote_segmentation.mlmodelc"));

  // A reloaded database keeps the ids: B alone in a new run is speaker 2.
  const auto reloaded = diarize({(dir_ / "second.wav").string(), "--speakers-in", (dir_ / "db.json").string(), "--debug"});
  ASSERT_EQ(reloaded.status, 0) << reloaded.errors;
  ASSERT_EQ(reloaded.lines.size(), 3u);
  EXPECT_EQ(reloaded.lines[0]["speakerId"], "2");
  EXPECT_EQ(reloaded.lines[1]["speakerId"], "1");
  // With --debug one more line follows the two segments, holding timings per file and the speaker
  // embeddings by id.
  const auto& debug = reloaded.lines[2];
  ASSERT_EQ(debug["timings"].size(), 1u);
  EXPECT_TRUE(debug["timings"][0].contains("segmentationSeconds"));
  EXPECT_EQ(debug["speakerDatabase"].size(), 2u);
  EXPECT_EQ(debug["speakerDatabase"]["1"].size(), 256u);

  // With --embedding the file gives a single line with one vector instead of segments.
  const auto embedding = diarize({(dir_ / "second.wav").string(), "--embedding"});
  ASSERT_EQ(embedding.status, 0) << embedding.errors;
  ASSERT_EQ(embedding.lines.size(), 1u);
  EXPECT_EQ(embedding.lines[0]["embedding"].size(), 256u);
}

TEST_F(SpeakerDiarizeTest, BrokenDatabasesFailClearly) {
  auto good = nlohmann::json::array();
  // 256 elements of 0.0625 make a vector of length 1, so the base record is valid and each bad
  // case differs from it only as intended.
  good.push_back({{"id", "1"}, {"name", "A"}, {"currentEmbedding", std::vector<float>(256, 0.0625f)}, {"duration", 2.0},
                  {"createdAt", 0.0}, {"updatedAt", 0.0}, {"updateCount", 1}, {"rawEmbeddings", nlohmann::json::array()},
                  {"isPermanent", false}});
  struct Case {
    std::string content, message;
  };
  auto missing = good;
  missing[0].erase("updateCount");
  const std::vector<Case> cases = {
      {"[{", "speaker-diarize: Speaker database is not valid JSON"},
      {missing.dump(), "speaker-diarize: Speaker 0: Invalid speaker record: \"updateCount\" is missing"},
      {R"({"speakers":[]})", "speaker-diarize: Speaker database is not a JSON array"},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the tool starts.
    std::ofstream(dir_ / "bad.json", std::ios::binary) << c.content;
    const auto r = diarize({(dir_ / "second.wav").string(), "--speakers-in", (dir_ / "bad.json").string()});
    // A refused database ends the run before any segment is printed, so callers never see partial
    // output.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
  }
  const auto missingFile = diarize({(dir_ / "second.wav").string(), "--speakers-in", (dir_ / "none.json").string()});
  EXPECT_EQ(missingFile.status, 1);
  const auto badAudio = diarize({(dir_ / "none.wav").string()});
  EXPECT_EQ(badAudio.status, 1);
  // The unedited record is accepted with the same audio, which shows that the failures above come
  // from the database content.
  std::ofstream(dir_ / "good.json", std::ios::binary) << good.dump();
  EXPECT_EQ(diarize({(dir_ / "second.wav").string(), "--speakers-in", (dir_ / "good.json").string()}).status, 0);
}

// The values are given row by row, one row per frame and one column per speaker, so their number
// must be a multiple of the speaker count. Seven frames of two speakers take 14 values.
void writeProbabilities(const fs::path& path, const std::vector<float>& values, std::int64_t speakers) {
  coreml::tools::NpyArray a{"<f4", {static_cast<std::int64_t>(values.size()) / speakers, speakers}, {}};
  // The array holds raw bytes, four for each 32-bit float, hence the resize before the copy.
  a.data.resize(values.size() * 4);
  std::memcpy(a.data.data(), values.data(), a.data.size());
  coreml::tools::writeNpy(path, a);
}

TEST(DiarizerTimelineToolTest, UpdatesAndFinalSegments) {
  TempDir dir;
  // Frames 1 and 2 are active, so the segment runs from 1 to an exclusive end of 3, and its
  // activity is the mean of 0.7 and 0.8.
  writeProbabilities(dir / "p.npy", {0.2f, 0.7f, 0.8f, 0.3f}, 1);
  const auto one = runTool(DIARIZER_TIMELINE_PATH, {(dir / "p.npy").string()});
  ASSERT_EQ(one.status, 0) << one.errors;
  ASSERT_EQ(one.lines.size(), 2u);
  EXPECT_EQ(one.lines[0].dump(), R"({"finalized":[{"activity":0.75,"end":3,"speaker":0,"start":1}],"tentative":[],"update":0})");
  EXPECT_EQ(one.lines[1].dump(), R"({"finalized":[{"activity":0.75,"end":3,"speaker":0,"start":1}],"speaker":0})");

  // Two speakers in chunks of 2 finalized + 1 tentative rows, then finalized, equal a rebuild.
  const std::vector<float> probs = {0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f};
  writeProbabilities(dir / "two.npy", probs, 2);
  const auto chunked = runTool(DIARIZER_TIMELINE_PATH, {(dir / "two.npy").string(), "--chunk", "2:1", "--min-off", "1", "--finalize"});
  const auto rebuilt = runTool(DIARIZER_TIMELINE_PATH, {(dir / "two.npy").string(), "--rebuild", "--min-off", "1", "--finalize"});
  ASSERT_EQ(chunked.status, 0) << chunked.errors;
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.errors;
  // Seven rows taken two at a time give four updates, the last with a single row; --finalize then
  // adds one line per speaker.
  ASSERT_EQ(chunked.lines.size(), 4u + 2u);
  EXPECT_EQ(chunked.lines[0]["tentative"].size(), 2u);  // speaker 0 closing, speaker 1 trailing
  ASSERT_EQ(rebuilt.lines.size(), 2u);
  // Streaming must end in the same segments as processing the table at once, so the last two
  // chunked lines equal the whole rebuild output.
  EXPECT_EQ(chunked.lines[4], rebuilt.lines[0]);
  EXPECT_EQ(chunked.lines[5], rebuilt.lines[1]);

  const auto logits = runTool(DIARIZER_TIMELINE_PATH, {(dir / "p.npy").string(), "--activity", "logits"});
  // Here the activity is the mean of ln(p / (1 − p)): 0.8473 for 0.7 and 1.3863 for 0.8 average to
  // 1.1168.
  EXPECT_NEAR(logits.lines[0]["finalized"][0]["activity"].get<double>(), 1.1168, 1e-4);

  std::ofstream(dir / "bad.npy") << "not numpy";
  const auto bad = runTool(DIARIZER_TIMELINE_PATH, {(dir / "bad.npy").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.errors.find("diarizer-timeline: "), std::string::npos);
  // A chunk of zero finalized rows is a usage error with status 2, unlike the status 1 for an
  // unreadable input file.
  EXPECT_EQ(runTool(DIARIZER_TIMELINE_PATH, {(dir / "p.npy").string(), "--chunk", "0:1"}).status, 2);
}

}  // namespace
}  // namespace kelmora
