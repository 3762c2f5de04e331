// offline-diarize driven as a user would: a generated recording in, JSON lines out. The models
// are written by `diarizer-models DIR --offline` and fetched from the loopback hub.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/testing/TempDir.h"
#include "platform/testing/ToolRun.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::runTool;
using orvek::testing::ToolRun;
using orvek::testing::TempDir;
using tools::SyntheticDiarizerModelSet;

// 16-bit PCM; `channels` copies of the samples, interleaved.
void writeWav(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels) {
  std::ofstream out(path, std::ios::binary);
  // Both helpers write the bytes of the integer as they lie in memory. WAV fields are
  // little-endian, so this holds only on a little-endian host.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Each sample takes two bytes per channel: 20 s at 44100 Hz in stereo is 882000 × 2 × 2 =
  // 3528000 bytes.
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2 * channels);
  out.write("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file: 44 bytes of header less 8 is 36, plus
  // the data.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  // In order: length of the format block, 1 for PCM, channels, sample rate, bytes per second,
  // bytes per sample frame, bits per sample. For 44100 Hz stereo the two derived values are 176400
  // and 4.
  u32(16), u16(1), u16(channels), u32(rate), u32(rate * 2 * channels), u16(2 * channels), u16(16);
  out.write("data", 4);
  u32(bytes);
  // Nothing is clamped, so samples must stay within -1 to 1. Two tones of amplitude 0.5 sounding
  // together just keep to that.
  for (float s : samples)
    for (int c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))));
}

// The tones at another rate (the synthetic renderer works at 16 kHz).
std::vector<float> renderAt(const std::vector<SyntheticDiarizerModelSet::Span>& spans, double seconds, double rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
  // A span covers samples from its start up to, but not including, its end, and is cut off at the
  // end of the buffer. Overlapping spans add up, which is how two voices sound at once.
  for (const auto& s : spans)
    for (auto n = static_cast<std::size_t>(s.startSeconds * rate); n < static_cast<std::size_t>(s.endSeconds * rate) && n < out.size(); ++n) {
      // Time counts from the start of the recording, not of the span, so a tone's phase does not
      // depend on where its span begins.
      const double t = double(n) / rate;
      if (s.speakerA) out[n] += static_cast<float>(0.5 * std::sin(2 * M_PI * 300.0 * t));
      if (s.speakerB) out[n] += static_cast<float>(0.5 * std::sin(2 * M_PI * 1300.0 * t));
    }
  return out;
}

// The last span puts B over A from 16 to 18 s, the only overlap in the recording. It separates the
// exclusive results from the ones run with --no-exclusive.
const std::vector<SyntheticDiarizerModelSet::Span> conversation = {
    {0, 5, true, false}, {5, 12, false, true}, {12, 20, true, false}, {16, 18, false, true}};

// The model set, the hub and the recordings are made once and shared by the tests. Each test then
// starts the real executable and judges it by its exit status, its JSON lines and its error text.
class OfflineDiarizeToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    hub_ = new testing::FakeHub;
    // The assertion needs a function returning void. If the generator fails, setup stops here,
    // before anything is served or any recording is written.
    ASSERT_EQ(runTool(DIARIZER_MODELS_PATH, {(dir_->path() / "published").string(), "--offline"}).status, 0);
    const fs::path set = dir_->path() / "published" / "speaker-diarization";
    for (const auto& entry : fs::recursive_directory_iterator(set)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // Files are registered under their path relative to the set, with forward slashes, so the
      // hub offers the same tree that the generator wrote.
      hub_->addFile("Tavrenic/speaker-diarization-coreml", fs::relative(entry.path(), set).generic_string(),
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    writeWav(dir_->path() / "talk.wav", SyntheticDiarizerModelSet::render(conversation, 20.0), 16000, 1);
    writeWav(dir_->path() / "talk-44k-stereo.wav", renderAt(conversation, 20.0, 44100), 44100, 2);
    // A valid header with no samples: the file can be opened, and the failure has to come from the
    // lack of speech.
    writeWav(dir_->path() / "empty.wav", {}, 16000, 1);
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete dir_;
  }
  // The default for models is evaluated at each call, so dir_ is already set by then. Runs that
  // use it share one models folder, and both that folder and XDG_DATA_HOME lie inside the
  // temporary directory.
  static ToolRun diarize(std::vector<std::string> args, const fs::path& models = dir_->path() / "models") {
    args.push_back("--models");
    args.push_back(models.string());
    return runTool(OFFLINE_DIARIZE_PATH, args,
               {{"REGISTRY_URL", hub_->baseUrl()}, {"XDG_DATA_HOME", (dir_->path() / "data").string()}});
  }
  struct Segment {
    std::string speaker;
    double start, end;
  };
  // Lines without speakerId, such as the closing summary, are left out, so the result holds
  // segments only, in the order printed.
  static std::vector<Segment> segments(const ToolRun& r) {
    std::vector<Segment> out;
    for (const auto& line : r.lines)
      if (line.contains("speakerId")) out.push_back({line["speakerId"], line["start"], line["end"]});
    return out;
  }
  // A failed ASSERT in here leaves this helper only; the test that called it carries on with its
  // next line.
  static void expectSegments(const ToolRun& r, const std::vector<Segment>& want) {
    ASSERT_EQ(r.status, 0) << r.errors;
    const auto got = segments(r);
    ASSERT_EQ(got.size(), want.size()) << r.lines.size();
    // Each boundary may be off by one mask frame, 10 / 589 or about 0.017 s, since that is the
    // finest step a mask can place it on.
    const double frame = 10.0 / 589;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
      EXPECT_NEAR(got[i].start, want[i].start, frame) << i;
      EXPECT_NEAR(got[i].end, want[i].end, frame) << i;
    }
    // The summary must be the last line printed; segments come before it.
    const auto& last = r.lines.back();
    ASSERT_TRUE(last.contains("speakers") && last.contains("timings"));
    EXPECT_EQ(last["timings"].size(), 8u);
  }
  static inline TempDir* dir_ = nullptr;
  static inline testing::FakeHub* hub_ = nullptr;
};

TEST_F(OfflineDiarizeToolTest, ExclusiveSegmentsWithTheFirstSpeakerAsS1) {
  const auto r = diarize({(dir_->path() / "talk.wav").string()});
  // B's turn from 16 to 18 s is missing on purpose: it lies wholly inside A's, and exclusive
  // output gives that time to A alone.
  expectSegments(r, {{"S1", 0, 5}, {"S2", 5, 12}, {"S1", 12, 20}});
  EXPECT_EQ(r.lines.back()["speakers"].size(), 2u);
  // The summary holds a vector for each speaker. S1 is tone A, whose values fill the first half,
  // so the first value must be high.
  EXPECT_GT(r.lines.back()["speakers"]["S1"][0].get<double>(), 0.9);
}

TEST_F(OfflineDiarizeToolTest, OverlapKeptWithoutExclusion) {
  // Segments are expected in order of start time, so B's short turn comes after A's long one
  // although it ends earlier.
  expectSegments(diarize({(dir_->path() / "talk.wav").string(), "--no-exclusive"}),
                 {{"S1", 0, 5}, {"S2", 5, 12}, {"S1", 12, 20}, {"S2", 16, 18}});
}

TEST_F(OfflineDiarizeToolTest, StereoAt44kDiarizesTheSame) {
  // The tones are rendered directly at 44100 Hz and doubled into two channels, so the tool must
  // bring them to the models' 16 kHz mono input and still find the same boundaries.
  const auto r = diarize({(dir_->path() / "talk-44k-stereo.wav").string()});
  expectSegments(r, {{"S1", 0, 5}, {"S2", 5, 12}, {"S1", 12, 20}});
  EXPECT_GT(r.lines.back()["timings"]["audioLoadingSeconds"].get<double>(), 0.0);
}

TEST_F(OfflineDiarizeToolTest, SpeakerCountsWhenAsked) {
  // Three clusters from two distinct voices: k-means re-clusters, repeatably with a seed.
  const auto r = diarize({(dir_->path() / "talk.wav").string(), "--num-speakers", "3", "--seed", "7"});
  ASSERT_EQ(r.status, 0) << r.errors;
  const auto again = diarize({(dir_->path() / "talk.wav").string(), "--num-speakers", "3", "--seed", "7"});
  ASSERT_EQ(again.lines.size(), r.lines.size());
  // The last line is left out because its timings differ from run to run; its speakers are
  // compared separately below. Writing i + 1 < size, not i < size - 1, avoids wrapping round when
  // there are no lines.
  for (std::size_t i = 0; i + 1 < r.lines.size(); ++i) EXPECT_EQ(again.lines[i], r.lines[i]);
  EXPECT_EQ(again.lines.back()["speakers"], r.lines.back()["speakers"]);
  // One speaker forced: everything is S1.
  expectSegments(diarize({(dir_->path() / "talk.wav").string(), "--num-speakers", "1", "--seed", "7"}), {{"S1", 0, 20}});
}

TEST_F(OfflineDiarizeToolTest, ExportHoldsNineKeysAndTheAssignments) {
  const fs::path path = dir_->path() / "embeddings.json";
  const auto r = diarize({(dir_->path() / "talk.wav").string(), "--export-embeddings", path.string()});
  ASSERT_EQ(r.status, 0) << r.errors;
  std::ifstream in(path);
  const auto records = nlohmann::json::parse(in);
  ASSERT_GT(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record.size(), 9u);
    for (const char* key : {"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime", "endTime",
                            "embedding256", "rho128", "cluster"})
      EXPECT_TRUE(record.contains(key)) << key;
    EXPECT_EQ(record["embedding256"].size(), 256u);
    EXPECT_EQ(record["rho128"].size(), 128u);
    // Tone A fills values 0-127 of the embedding, and A is cluster 0 ("S1").
    EXPECT_EQ(record["cluster"].get<int>(), record["embedding256"][5].get<double>() > 0.5 ? 0 : 1);
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  // The export is written under a temporary name beside its target, so a leftover would show up in
  // this directory.
  for (const auto& entry : fs::directory_iterator(dir_->path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(OfflineDiarizeToolTest, Failures) {
  auto empty = diarize({(dir_->path() / "empty.wav").string()});
  EXPECT_EQ(empty.status, 1);
  // A failed run prints nothing on standard output, so a reader of the JSON lines never sees half
  // a result.
  EXPECT_TRUE(empty.lines.empty());
  EXPECT_NE(empty.errors.find("No speech detected in audio"), std::string::npos) << empty.errors;
  auto invalid = diarize({(dir_->path() / "talk.wav").string(), "--threshold", "0"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.errors.find("Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"),
            std::string::npos);
  // A set whose segmentation and embedding models both fail: the segmentation error wins.
  const fs::path broken = dir_->path() / "broken";
  // The damage is done to a copy, which leaves the published set as it was. Each swapped folder
  // keeps the expected name but holds a different model, so the run gets as far as using it and
  // fails on its inputs.
  fs::create_directories(broken);
  fs::copy(dir_->path() / "published" / "speaker-diarization", broken / "speaker-diarization", fs::copy_options::recursive);
  fs::remove_all(broken / "speaker-diarization" / "Segmentation.mlmodelc");
  fs::copy(broken / "speaker-diarization" / "FBank.mlmodelc", broken / "speaker-diarization" / "Segmentation.mlmodelc",
           fs::copy_options::recursive);
  fs::remove_all(broken / "speaker-diarization" / "Embedding.mlmodelc");
  fs::copy(broken / "speaker-diarization" / "PldaRho.mlmodelc", broken / "speaker-diarization" / "Embedding.mlmodelc",
           fs::copy_options::recursive);
  auto both = diarize({(dir_->path() / "talk.wav").string()}, broken);
  EXPECT_EQ(both.status, 1);
  // Only the text from the last "offline-diarize: " onward is compared, which skips earlier
  // output. If the prefix were absent, substr would throw and the test would fail.
  const auto verdict = both.errors.substr(both.errors.rfind("offline-diarize: "));
  // The shape names the culprit: ten windows of 160000 samples were sent at once, while the FBank
  // model standing in for segmentation takes one. An exact comparison also proves that no second
  // error follows.
  EXPECT_EQ(verdict, "offline-diarize: Input feature audio has an unsupported shape: [10, 1, 160000], expected [1, 1, 160000]\n");
}

}  // namespace
}  // namespace kelmora
