/*
 * Runs the command-line diarizer as a separate process and checks its JSON lines, error text and
 * exit status. The suite setup writes models and recordings once into a temporary directory that
 * the tests share. A run over the complete recording sets the expected segments, and streamed runs
 * with other step sizes or sample rates are held against it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/ToolRun.h"
#include "speech/diarization-streaming/tests/StreamingTestSupport.h"
#include "speech/infrastructure/AudioWAV.h"
#include "tools/coreml/Npy.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::Subprocess;
using orvek::testing::TempDir;
using tools::SyntheticStreamingDiarizerModels;

// The stream is a temporary, so it is flushed and closed when the statement ends, and the file is
// complete before a tool opens it.
void writeWav(const fs::path& path, const std::vector<float>& samples, double rate) {
  const auto bytes = AudioWAV::data(samples, rate);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

using orvek::testing::ToolRun;

ToolRun run(const std::vector<std::string>& args) { return orvek::testing::runTool(STREAM_DIARIZE_PATH, args); }

// The per-slot lines of a run: finalized segments by slot.
std::vector<nlohmann::json> slots(const ToolRun& r) {
  std::vector<nlohmann::json> out;
  // Progress lines carry an update key and may list finalized segments too; they are skipped so
  // that each slot counts once.
  for (const auto& line : r.lines)
    if (line.contains("finalized") && !line.contains("update")) out.push_back(line["finalized"]);
  return out;
}

class StreamDiarizeToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    Subprocess p(STREAMING_DIARIZER_MODELS_PATH, {dir_->path().string()});
    // With its input closed, the generator cannot wait for more; its exit status is checked before
    // any test relies on the models.
    p.closeInput();
    ASSERT_EQ(p.wait(), 0);
    for (double rate : {8000.0, 16000.0, 44100.0})
      writeWav(*dir_ / ("tones-" + std::to_string(int(rate)) + ".wav"), streaming_test::fourTones(rate), rate);
    // Two seconds of the tone for slot 2, the same slot as the third tone of the recording, so
    // enrolment must land there.
    writeWav(*dir_ / "alice.wav", SyntheticStreamingDiarizerModels::render({{0.0, 2.0, 2}}, 2.0), 16000);
    // A valid recording without samples, for the enrolment that finds no speaker.
    writeWav(*dir_ / "empty.wav", {}, 16000);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::vector<std::string> with(std::vector<std::string> extra, const std::string& audio = "tones-16000.wav") {
    std::vector<std::string> args{(*dir_ / audio).string(), "--model", "sortformer", "--model-path",
                                  (*dir_ / "sortformer" / "Sortformer_v2.1.mlmodelc").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Static because the suite setup and teardown run without a test object; the directory lives
  // until the last test is done.
  static TempDir* dir_;
};
TempDir* StreamDiarizeToolTest::dir_ = nullptr;

TEST_F(StreamDiarizeToolTest, PiecesRatesAndCompleteRunsAgree) {
  // The reference for the streamed runs below, and the one run that also writes the probabilities.
  const auto complete = run(with({"--complete", "--finalize", "--probs", (*dir_ / "probs.npy").string()}));
  ASSERT_EQ(complete.status, 0) << complete.errors;
  const auto expected = slots(complete);
  ASSERT_EQ(expected.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_EQ(expected[k].size(), 1u) << k;
    // The tolerance is one output frame of 0.08 s.
    EXPECT_NEAR(expected[k][0]["start"].get<double>(), streaming_test::fourToneSpans()[k].startSeconds, 0.08);
    EXPECT_NEAR(expected[k][0]["end"].get<double>(), streaming_test::fourToneSpans()[k].endSeconds, 0.08);
    EXPECT_EQ(expected[k][0]["speaker"], k);
  }
  // 10.5 s / 0.08 s = 131.25, so finalizing has to complete a partly filled last frame to reach
  // 132.
  EXPECT_EQ(complete.lines.back()["numFramesProcessed"], 132);
  const auto probs = coreml::tools::readNpy(*dir_ / "probs.npy");
  EXPECT_EQ(probs.descr, "<f4");
  EXPECT_EQ(probs.shape, (std::vector<std::int64_t>{132, 4}));

  struct Case {
    std::string step, audio;
  };
  // The smallest step is 0.0000625 * 16000 = 1 sample at a time, while 1.3 s does not divide the
  // recording evenly.
  for (const Case& c : {Case{"0.0000625", "tones-16000.wav"}, Case{"0.1", "tones-16000.wav"}, Case{"1.3", "tones-16000.wav"},
                        Case{"0.5", "tones-8000.wav"}, Case{"0.5", "tones-44100.wav"}}) {
    const auto streamed = run(with({"--step-seconds", c.step, "--finalize"}, c.audio));
    ASSERT_EQ(streamed.status, 0) << streamed.errors;
    // Compares the JSON exactly: neither step size nor input rate may shift a boundary by even one
    // frame.
    EXPECT_EQ(slots(streamed), expected) << c.step << " " << c.audio;
    EXPECT_TRUE(streamed.lines.front().contains("update"));
  }
}

TEST_F(StreamDiarizeToolTest, LSEENDThroughTheTool) {
  const std::string model = (*dir_ / "ls-eend" / "AMI" / "ls_eend_ami_step.mlmodelc").string();
  auto args = [&](const std::string& audio, std::vector<std::string> extra) {
    std::vector<std::string> a{(*dir_ / audio).string(), "--model", "lseend", "--variant", "AMI", "--model-path", model, "--debug"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const auto complete = run(args("tones-8000.wav", {"--complete", "--finalize"}));
  ASSERT_EQ(complete.status, 0) << complete.errors;
  const auto expected = slots(complete);
  ASSERT_EQ(expected.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_EQ(expected[k].size(), 1u) << k;
    // A frame here lasts 0.1 s, as 105 frames cover 10.5 s; the extra 0.0001 absorbs
    // floating-point error.
    EXPECT_NEAR(expected[k][0]["start"].get<double>(), streaming_test::fourToneSpans()[k].startSeconds, 0.1001);
    EXPECT_NEAR(expected[k][0]["end"].get<double>(), streaming_test::fourToneSpans()[k].endSeconds, 0.1001);
  }
  EXPECT_EQ(complete.lines.back()["numFramesProcessed"], 105);
  for (const std::string step : {"0.1", "1.3"}) {
    const auto streamed = run(args("tones-8000.wav", {"--step-seconds", step, "--finalize"}));
    ASSERT_EQ(streamed.status, 0) << streamed.errors;
    // At the model's own rate no resampling comes into play, so the match must be exact for either
    // step.
    EXPECT_EQ(slots(streamed), expected) << step;
  }
  // Other rates are resampled to the model's 8 kHz: each tone stays on its slot within a frame.
  const auto resampled = slots(run(args("tones-44100.wav", {"--step-seconds", "0.5", "--finalize"})));
  ASSERT_EQ(resampled.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    // Asserted before the element access below, which would be invalid on an empty list.
    ASSERT_EQ(resampled[k].size(), 1u) << k;
    EXPECT_NEAR(resampled[k][0]["start"].get<double>(), expected[k][0]["start"].get<double>(), 0.1001);
    EXPECT_NEAR(resampled[k][0]["end"].get<double>(), expected[k][0]["end"].get<double>(), 0.1001);
  }
}

TEST_F(StreamDiarizeToolTest, EnrolmentDebugAndErrors) {
  const auto r = run(with({"--enroll", "Alice=" + (*dir_ / "alice.wav").string(), "--enroll",
                           "Nobody=" + (*dir_ / "empty.wav").string(), "--debug", "--complete"}));
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.lines[0], (nlohmann::json{{"enrolled", "Alice"}, {"speaker", 2}}));
  // An enrolment without speech reports a null speaker, and the run still goes on and exits with
  // 0.
  EXPECT_EQ(r.lines[1], (nlohmann::json{{"enrolled", "Nobody"}, {"speaker", nullptr}}));
  // Debug text goes to the error output, which keeps the JSON lines parseable.
  EXPECT_NE(r.errors.find("[DEBUG] Phase 2 complete"), std::string::npos);
  const auto speaker2 = r.lines[4];
  EXPECT_EQ(speaker2["name"], "Alice");
  EXPECT_EQ(speaker2["finalized"][0]["name"], "Alice");

  // Status 1 stands for a file or model that cannot be loaded, status 2 for an option value the
  // tool does not know.
  EXPECT_EQ(run(with({}, "missing.wav")).status, 1);
  EXPECT_EQ(run({(*dir_ / "tones-16000.wav").string(), "--model", "sortformer", "--model-path", (*dir_ / "nothing").string()}).status, 1);
  EXPECT_EQ(run({(*dir_ / "tones-16000.wav").string(), "--model", "other"}).status, 2);
  EXPECT_EQ(run({(*dir_ / "tones-16000.wav").string(), "--model", "lseend", "--variant", "NONE"}).status, 2);
}

}  // namespace
}  // namespace kelmora
