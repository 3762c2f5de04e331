// `vad` run as a user would: the model written by streaming-models, served by the loopback
// hub into an empty cache; a recording of constant-level chunks in, JSON lines out.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/testing/TempDir.h"
#include "platform/testing/ToolRun.h"
#include "speech/infrastructure/tests/FakeHub.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::runTool;
using orvek::testing::ToolRun;
using orvek::testing::TempDir;

// 16-bit WAV of 4,096-sample chunks, each at a constant level (`channels` copies, `rate` Hz).
void writeLevels(const fs::path& path, const std::string& pattern) {
  // Each pattern character becomes one run of 4,096 samples: `S` at 31000, `b` at 24500, anything
  // else at 0. "S.b" therefore gives 12,288 samples, or 0.768 s at 16 kHz.
  std::vector<std::int16_t> samples;
  for (char c : pattern)
    samples.insert(samples.end(), 4096, static_cast<std::int16_t>(c == 'S' ? 31000 : c == 'b' ? 24500 : 0));
  std::ofstream out(path, std::ios::binary);
  // Both writers copy the integer's bytes as they lie in memory, which matches the little-endian
  // WAV layout on a little-endian host.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
  // and 8 for the data header make the 36, and the samples follow.
  u32(static_cast<std::uint32_t>(36 + samples.size() * 2));
  out.write("WAVEfmt ", 8);
  // In order: format chunk length, PCM, one channel, sample rate, bytes per second (16000 * 2),
  // bytes per frame, bits per sample. The fields depend on each other, so a new rate or width has
  // to change several of them.
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out.write("data", 4);
  u32(static_cast<std::uint32_t>(samples.size() * 2));
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// GoogleTest builds a new fixture for each test, so every test gets its own directory, hub and
// empty model root. SetUp publishes the model files to the hub before the test body calls `vad`.
class VadToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runTool(STREAMING_MODELS_PATH, {"vad", (dir_ / "published").string(), "--output-suffix"}).status, 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "published")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The hub path is relative to the published folder and uses forward slashes on every
      // platform, as a URL path needs.
      hub_.addFile("Tavrenic/silero-vad-coreml", fs::relative(entry.path(), dir_ / "published").generic_string(),
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
  }
  // `args` is taken by value, so the appended model root stays out of the caller's list.
  ToolRun vad(std::vector<std::string> args) {
    args.push_back("--models-root");
    args.push_back((dir_ / "root").string());
    return runTool(VAD_PATH, args, {{"REGISTRY_URL", hub_.baseUrl()}, {"XDG_DATA_HOME", (dir_ / "data").string()}});
  }
  std::string recording(const std::string& pattern) {
    // The counter gives each recording of a test its own name (0.wav, 1.wav, ...), so a later one
    // does not overwrite an earlier one.
    const auto path = dir_ / (std::to_string(count_++) + ".wav");
    writeLevels(path, pattern);
    return path.string();
  }
  TempDir dir_;
  testing::FakeHub hub_;
  int count_ = 0;
};

TEST_F(VadToolTest, ProbabilitiesPerChunk) {
  const auto r = vad({"--probabilities", recording("S.b")});
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[1]["chunk"], 1);
  // The expected probability is the chunk's level as a fraction of full scale: 31000 / 32768 is
  // about 0.946 and 24500 / 32768 about 0.748. The threshold cases below rely on these two values.
  EXPECT_NEAR(r.lines[0]["probability"].get<double>(), 31000.0 / 32768.0, 1e-4);
  EXPECT_NEAR(r.lines[1]["probability"].get<double>(), 0.0, 1e-6);
  EXPECT_NEAR(r.lines[2]["probability"].get<double>(), 24500.0 / 32768.0, 1e-4);
  EXPECT_TRUE(fs::exists(dir_ / "root" / "Models" / "silero-vad" / "silero-vad-unified-256ms-v6.0.0.mlmodelc"));
}

TEST_F(VadToolTest, SegmentsBridgeSplitAndTouch) {
  auto seconds = [](double samples) { return samples / 16000.0; };
  struct Case {
    std::string pattern;
    std::vector<std::string> options;
    std::vector<std::pair<double, double>> expected;  // samples
  };
  const double C = 4096;
  // Default padding shows as 1,600 samples (0.1 s), cut off at the recording's start and end.
  // Three silent chunks are bridged, four split. Sixty speech chunks (15.36 s) are cut after chunk
  // 53. With a 0.2 s pad, two pads of 3,200 exceed the 4,096-sample gap, so both segments meet at
  // its middle, 6,144. Level `b` (0.748) prolongs speech by default but ends it once the negative
  // threshold is 0.78, and a threshold of 0.97 lies above even `S`.
  const std::vector<Case> cases = {
      {"SS...SS.....", {}, {{0, 7 * C + 1600}}},
      {"SS....SS.....", {}, {{0, 2 * C + 1600}, {6 * C - 1600, 8 * C + 1600}}},
      {std::string(60, 'S'), {}, {{0, 53 * C + 1600}, {54 * C - 1600, 60 * C}}},
      {"S.S", {"--min-silence", "0", "--pad", "0.2"}, {{0, 2 * C - 2048}, {2 * C - 2048, 3 * C}}},
      {"SSbbbbbb....", {}, {{0, 8 * C + 1600}}},
      {"SSbbbbbb....", {"--negative-threshold", "0.78"}, {{0, 2 * C + 1600}}},
      {"...S....", {"--threshold", "0.97"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--segments", recording(c.pattern)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = vad(args);
    ASSERT_EQ(r.status, 0) << r.errors;
    // The count has to be asserted before the loop, which indexes `r.lines` by the expected size.
    ASSERT_EQ(r.lines.size(), c.expected.size()) << c.pattern;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_DOUBLE_EQ(r.lines[i]["start"].get<double>(), seconds(c.expected[i].first)) << c.pattern;
      EXPECT_DOUBLE_EQ(r.lines[i]["end"].get<double>(), seconds(c.expected[i].second)) << c.pattern;
    }
  }
}

TEST_F(VadToolTest, StreamEventIndices) {
  const auto file = recording("..SSS.....SS....");
  const auto r = vad({"--stream", file});
  ASSERT_EQ(r.status, 0) << r.errors;
  // Times are samples / 16000 with the 1,600-sample pad included: 2 * 4096 - 1600 = 6,592 gives
  // 0.412 s, and 5 * 4096 + 1600 = 22,080 gives 1.38 s.
  const std::vector<nlohmann::json> expected = {
      {{"event", "speechStart"}, {"sample", 2 * 4096 - 1600}, {"time", 0.412}},
      {{"event", "speechEnd"}, {"sample", 5 * 4096 + 1600}, {"time", 1.38}},
      {{"event", "speechStart"}, {"sample", 10 * 4096 - 1600}, {"time", 2.46}},
      {{"event", "speechEnd"}, {"sample", 12 * 4096 + 1600}, {"time", 3.172}},
  };
  EXPECT_EQ(r.lines, expected);
  // Half-size chunks see the same starts; the end waits for 12,000 samples after the pause.
  const auto halves = vad({"--stream", file, "--chunk", "2048"});
  ASSERT_EQ(halves.status, 0) << halves.errors;
  ASSERT_EQ(halves.lines.size(), 4u);
  EXPECT_EQ(halves.lines[0]["sample"], 2 * 4096 - 1600);
  // The two 2,048 terms cancel, leaving 22,080, the same end as with full chunks.
  EXPECT_EQ(halves.lines[1]["sample"], 5 * 4096 + 2048 + 1600 - 2048);
}

TEST_F(VadToolTest, UsageErrors) {
  const auto file = recording("S");
  // In turn: no mode, two modes, a negative minimum, a zero maximum, a zero chunk size and a pad
  // that is no number. Each must exit with 2, print the usage text and write no JSON.
  for (const auto& args : std::vector<std::vector<std::string>>{{file},
                                                               {"--segments", "--stream", file},
                                                               {"--segments", "--min-speech", "-1", file},
                                                               {"--segments", "--max-speech", "0", file},
                                                               {"--stream", "--chunk", "0", file},
                                                               {"--segments", "--pad", "x", file}}) {
    const auto r = vad(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.lines.empty());
    EXPECT_NE(r.errors.find("usage: vad"), std::string::npos);
  }
  // A well-formed command whose input does not exist is a run failure, told apart from misuse by
  // status 1.
  const auto missing = vad({"--segments", (dir_ / "absent.wav").string()});
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
}  // namespace kelmora
