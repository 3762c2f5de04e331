// stream-transcribe run as a user would: the synthetic transducer set served by the loopback
// hub into an empty cache, a tone-burst recording fed in buffers, JSON lines out.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"
#include "speech/streaming/tests/StreamingTestSupport.h"
#include "speech/vocabulary/tests/VocabularyTestSupport.h"
#include "speech/infrastructure/Repo.h"
#include "tools/ctc-models/SyntheticCtcModelSet.h"
#include "tools/streaming-models/SyntheticStreamingModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvek::testing::Subprocess;
using orvek::testing::TempDir;
using Asr = tools::SyntheticAsrModelSet;

// 32-bit float WAV at `rate` with `channels` copies of the (linearly resampled) samples.
void writeWav(const fs::path& path, const std::vector<float>& samples16k, std::uint32_t rate, std::uint16_t channels) {
  std::vector<float> resampled;
  // Source samples per output sample: about 0.363 for 44,100 Hz, and exactly 1 for 16,000 Hz,
  // where f stays 0 and the samples are copied unchanged.
  const double step = 16000.0 / rate;
  // Stops before the last sample because the interpolation reads i + 1. At 16 kHz a source of
  // 16,000 samples therefore gives 15,999.
  for (double x = 0; x < double(samples16k.size() - 1); x += step) {
    const auto i = static_cast<std::size_t>(x);
    const double f = x - double(i);
    resampled.push_back(static_cast<float>(samples16k[i] * (1 - f) + samples16k[i + 1] * f));
  }
  std::vector<float> interleaved;
  // WAV keeps the channels of one frame side by side, so each sample is repeated before the next
  // one begins.
  for (float s : resampled)
    for (int c = 0; c < channels; ++c) interleaved.push_back(s);
  // Takes the bytes in the host's order, which is the order WAV needs on a little-endian machine.
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(interleaved.size() * 4);
  // The size after "RIFF" counts what follows it: 36 bytes of header plus the data. Format 3 is
  // floating point. For 44.1 kHz stereo a frame is 8 bytes and the byte rate 352,800.
  std::string out = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(3) + u16(channels) + u32(rate) +
                    u32(rate * 4 * channels) + u16(static_cast<std::uint16_t>(4 * channels)) + u16(32) + "data" +
                    u32(bytes);
  out.append(reinterpret_cast<const char*>(interleaved.data()), bytes);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream(path, std::ios::binary) << out;
}

// Each test gets its own hub and directory, so no test finds models that another one downloaded.
// The tool runs as a child process, and tests judge it by its exit status, its JSON lines and its
// error output.
class StreamTranscribeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Asr::write(dir_ / "published");
    testing::publish(hub_, "Tavrenic/parakeet-tdt-0.6b-v3-coreml", dir_ / "published");
  }
  // Kept out of SetUp() because one test needs these repositories; that test must call it before
  // run().
  void publishEngines() {
    tools::SyntheticStreamingModelSet::writeEouRepository(dir_ / "eou");
    tools::SyntheticStreamingModelSet::writeNemotronRepository(dir_ / "nemotron");
    testing::publish(hub_, repoRemotePath(Repo::parakeetEou160), dir_ / "eou");
    testing::publish(hub_, repoRemotePath(Repo::nemotronStreaming560), dir_ / "nemotron");
  }
  struct Run {
    int status;
    std::vector<json> lines;
    std::string errors;
  };
  // The models root is added to whatever the test passes, so an empty argument list still reaches
  // the tool with that option but without an audio file. Runs that name the same root share one
  // cache.
  Run run(std::vector<std::string> args, const std::string& modelsRoot = "models") {
    args.push_back("--models-root");
    args.push_back((dir_ / modelsRoot).string());
    // REGISTRY_URL sends downloads to the loopback hub, and XDG_DATA_HOME points into the test's
    // own directory.
    Subprocess tool(STREAM_TRANSCRIBE_PATH, args,
                    {{"REGISTRY_URL", hub_.baseUrl()}, {"MODEL_REGISTRY_URL", std::nullopt}, {"HF_TOKEN", std::nullopt},
                     {"XDG_DATA_HOME", (dir_ / "data").string()}});
    tool.closeInput();
    Run r{0, {}, {}};
    // Output is read to its end before wait(): a child blocked on a full pipe would not exit. A
    // line that is not JSON throws here and fails the test.
    for (const auto& line : tool.readAllLines()) r.lines.push_back(json::parse(line));
    r.status = tool.wait();
    r.errors = tool.standardError();
    return r;
  }
  TempDir dir_;
  testing::FakeHub hub_;
};

TEST_F(StreamTranscribeToolTest, BuffersAndFormatsGiveTheSameText) {
  const auto samples = testing::streamingRecording();
  writeWav(dir_ / "mono.wav", samples, 16000, 1);
  writeWav(dir_ / "stereo.wav", samples, 44100, 2);
  const auto expected = Asr::transcript(testing::streamingBursts());
  struct Case {
    std::string file, bufferMs;
  };
  for (const auto& c : std::vector<Case>{{"mono.wav", "10"}, {"mono.wav", "100"}, {"mono.wav", "1000"}, {"stereo.wav", "100"}}) {
    const auto r = run({"--buffer-ms", c.bufferMs, "--source", "system", (dir_ / c.file).string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    // One update for each of the three windows, then the final line. The ASSERT protects the
    // indexing below.
    ASSERT_EQ(r.lines.size(), 4u) << c.file << " " << c.bufferMs;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r.lines[i]["event"], "update");
      EXPECT_TRUE(r.lines[i].contains("confirmed") && r.lines[i].contains("confidence") && r.lines[i].contains("audioMs"));
    }
    // The bursts at frames 20 and 60 start at 1.6 s and 4.8 s, both within the first window's 11 s
    // chunk.
    EXPECT_EQ(r.lines[0]["text"], Asr::transcript({{20, 1}, {60, 2}})) << c.file << " " << c.bufferMs;
    const auto& last = r.lines.back();
    EXPECT_EQ(last["event"], "final");
    EXPECT_EQ(last["text"], expected) << c.file << " " << c.bufferMs;
    // 400,000 samples at 16 kHz are 25,000 ms. The stereo file must report the same length despite
    // its other rate.
    EXPECT_EQ(last["audioMs"], 25000);
    EXPECT_TRUE(last.contains("processingMs"));
  }
  // The four runs use the default root, so this is where the first of them put the models.
  EXPECT_TRUE(fs::exists(dir_ / "models" / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json"));
}

// Each cache-aware engine, its models fetched into an empty cache: the same text with growing
// partials for any buffer size and for 44.1 kHz stereo; the end-of-utterance engines report
// the end of the first utterance once.
TEST_F(StreamTranscribeToolTest, EnginesGiveTheTextWithGrowingPartials) {
  publishEngines();
  // The pause after the first burst outlasts every engine's debounce (two whole 1,280 ms chunks).
  const std::vector<std::pair<std::int64_t, int>> bursts{{10, 1}, {50, 2}, {70, 3}, {90, 5}};
  // The first two bursts start 40 frames apart, which is 3.2 s and longer than two chunks of 1,280
  // ms (2.56 s). The later ones are 20 frames apart, 1.6 s, too short to end an utterance. 130
  // frames of 1,280 samples make the 10,400 ms expected below.
  const auto samples = Asr::toneBursts(bursts, 130 * 1280);
  writeWav(dir_ / "engine-mono.wav", samples, 16000, 1);
  writeWav(dir_ / "engine-stereo.wav", samples, 44100, 2);
  const auto expected = Asr::transcript(bursts);
  for (const std::string engine : {"parakeet-eou-160ms", "parakeet-eou-320ms", "parakeet-eou-1280ms", "nemotron-560ms",
                                   "nemotron-1120ms"}) {
    // The engines named parakeet report ends of utterance; the nemotron ones are expected to
    // report none.
    const bool eou = engine.rfind("parakeet", 0) == 0;
    for (const auto& [file, bufferMs] : std::vector<std::pair<std::string, std::string>>{
             {"engine-mono.wav", "10"}, {"engine-mono.wav", "100"}, {"engine-mono.wav", "1000"}, {"engine-stereo.wav", "100"}}) {
      const auto where = engine + " " + file + " " + bufferMs;
      // One models root per engine: its first run starts with an empty cache and the other three
      // find it filled.
      const auto r = run({"--engine", engine, "--buffer-ms", bufferMs, (dir_ / file).string()}, "engine-models-" + engine);
      ASSERT_EQ(r.status, 0) << where << r.errors;
      std::vector<std::string> partials;
      int eous = 0;
      for (const auto& line : r.lines) {
        if (line["event"] == "partial") partials.push_back(line["text"]);
        if (line["event"] == "eou") {
          ++eous;
          // The text at the end of utterance covers the first burst alone, as the others have not
          // been heard yet.
          EXPECT_EQ(line["text"], Asr::transcript({{10, 1}})) << where;
        }
      }
      // One partial per burst, so a repeated partial without new text would fail here.
      ASSERT_EQ(partials.size(), 4u) << where;
      // rfind with position 0 looks at the start of the string alone, which makes it a prefix
      // test: each partial must extend the one before.
      for (std::size_t i = 1; i < partials.size(); ++i) EXPECT_EQ(partials[i].rfind(partials[i - 1], 0), 0u) << where;
      EXPECT_EQ(eous, eou ? 1 : 0) << where;
      EXPECT_EQ(r.lines.back()["event"], "final");
      EXPECT_EQ(r.lines.back()["text"], expected) << where;
      EXPECT_EQ(r.lines.back()["audioMs"], 10400);
    }
  }
  EXPECT_TRUE(fs::exists(dir_ / "engine-models-nemotron-560ms" / "nemotron-streaming" / "560ms" / "encoder" /
                         "encoder_int8.mlmodelc"));
  EXPECT_TRUE(fs::exists(dir_ / "engine-models-parakeet-eou-320ms" / "parakeet-eou-streaming" / "320ms" / "vocab.json"));
}

TEST_F(StreamTranscribeToolTest, RefusesWhatItCannotRun) {
  writeWav(dir_ / "mono.wav", std::vector<float>(16000, 0.0f), 16000, 1);
  // An unknown engine, a name without its "ms", a vocabulary with an engine that does not take
  // one, a buffer of zero length, an unknown source, and no audio file.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--engine", "other", (dir_ / "mono.wav").string()},
                                                               {"--engine", "nemotron-560", (dir_ / "mono.wav").string()},
                                                               {"--engine", "nemotron-560ms", "--vocabulary", "terms.txt",
                                                                (dir_ / "mono.wav").string()},
                                                               {"--buffer-ms", "0", (dir_ / "mono.wav").string()},
                                                               {"--source", "radio", (dir_ / "mono.wav").string()},
                                                               {}}) {
    const auto r = run(args);
    // Status 2 with the usage text marks a command line that is refused. Status 1, tested below,
    // marks a valid command line whose run fails.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find("usage: stream-transcribe"), std::string::npos);
  }
  // `default` windows (27 s) do not fit the models' 15 s input.
  const auto r = run({"--preset", "default", (dir_ / "mono.wav").string()});
  EXPECT_EQ(r.status, 1);
  // 27 s at 16,000 samples per second are 432,000 samples. The message goes to the error output,
  // and no JSON line is written before it.
  EXPECT_NE(r.errors.find("Invalid configuration: windows of 432000 samples exceed"), std::string::npos) << r.errors;
  EXPECT_TRUE(r.lines.empty());
}

// Boosting: the recognizer reads symbols 1-3 as "zephyr in", which the CTC evidence corrects
// to the term "Zephyrine". They lie in the second window's centre (shifted to its frame grid);
// only that confirmed window is corrected, and the final text keeps the correction.
TEST_F(StreamTranscribeToolTest, BoostingCorrectsATermInTheSecondWindow) {
  // U+2581, the marker at the start of a word. "hyr" lacks it and so joins the token before: "zep"
  // and "hyr" read as "zephyr".
  const std::string M = "\xE2\x96\x81";
  // A separate hub, because these models go by the repository name that SetUp() already used on
  // hub_.
  testing::FakeHub hub;
  Asr::write(dir_ / "boost-asr", {M + "zep", "hyr", M + "in"});
  tools::SyntheticCtcModelSet::write(dir_ / "boost-ctc");
  testing::publish(hub, "Tavrenic/parakeet-tdt-0.6b-v3-coreml", dir_ / "boost-asr");
  testing::publish(hub, "Tavrenic/parakeet-ctc-110m-coreml", dir_ / "boost-ctc");
  auto samples = Asr::toneBursts({{20, 6}}, 400000);
  const auto term = Asr::toneBursts({{180, 1}, {182, 2}, {184, 3}}, 400000);
  // Moves the term by 640 samples, half a frame. The second window starts at frame 112.5, so a
  // burst at 180.5 lies exactly 68 frames into it; unshifted it would straddle two of the window's
  // frames. The loop ends 640 samples early to stay inside the buffer.
  for (std::size_t i = 0; i + 640 < samples.size(); ++i) samples[i + 640] += term[i];
  writeWav(dir_ / "term.wav", samples, 16000, 1);
  orvek::testing::writeFile(dir_ / "terms.txt", "Zephyrine: zephyr in\n");

  // Does the work of run() against the local hub, with the audio file placed last.
  auto runWith = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--models-root", (dir_ / "boost-models").string(), (dir_ / "term.wav").string()});
    Subprocess tool(STREAM_TRANSCRIBE_PATH, args,
                    {{"REGISTRY_URL", hub.baseUrl()}, {"XDG_DATA_HOME", (dir_ / "data").string()}});
    tool.closeInput();
    Run r{0, {}, {}};
    for (const auto& line : tool.readAllLines()) r.lines.push_back(json::parse(line));
    r.status = tool.wait();
    r.errors = tool.standardError();
    return r;
  };
  // The run without a vocabulary shows that the recognizer really reads "zephyr in", so the
  // difference in the second run comes from boosting.
  const auto plain = runWith({});
  ASSERT_EQ(plain.status, 0) << plain.errors;
  // The text does not begin with a space, so the marker's three bytes are cut from the first
  // token.
  EXPECT_EQ(plain.lines.back()["text"], Asr::tokenText(6).substr(M.size()) + " zephyr in");
  const auto boosted = runWith({"--vocabulary", (dir_ / "terms.txt").string()});
  ASSERT_EQ(boosted.status, 0) << boosted.errors;
  ASSERT_EQ(boosted.lines.size(), 4u);
  EXPECT_EQ(boosted.lines[1]["text"], "Zephyrine");
  EXPECT_EQ(boosted.lines[1]["confirmed"], true);
  // The final text must carry the corrected term and not go back to the recognizer's reading.
  EXPECT_EQ(boosted.lines.back()["text"], Asr::tokenText(6).substr(M.size()) + " Zephyrine");
}

TEST_F(StreamTranscribeToolTest, CommitLayerSplitsCommittedAndGhostText) {
  const std::string M = "\xE2\x96\x81";
  testing::FakeHub hub;
  // Symbol 2 ends in a full stop, which is what makes the commit layer cut after it.
  Asr::write(dir_ / "commit-asr", {M + "one", M + "two.", M + "three"});
  testing::publish(hub, "Tavrenic/parakeet-tdt-0.6b-v3-coreml", dir_ / "commit-asr");
  // The burst at frame 305 needs no shift: the last window starts at 320,000 samples, exactly
  // frame 250. The one at frame 200 belongs to the second window, whose grid is half a frame off,
  // and is moved by 640 samples below.
  auto samples = Asr::toneBursts({{20, 1}, {60, 2}, {305, 1}}, 400000);
  const auto shifted = Asr::toneBursts({{200, 3}}, 400000);
  for (std::size_t i = 0; i + 640 < samples.size(); ++i) samples[i + 640] += shifted[i];
  writeWav(dir_ / "commit.wav", samples, 16000, 1);
  Subprocess tool(STREAM_TRANSCRIBE_PATH,
                  {"--commit-marks", ".?!", "--models-root", (dir_ / "commit-models").string(), (dir_ / "commit.wav").string()},
                  {{"REGISTRY_URL", hub.baseUrl()}, {"XDG_DATA_HOME", (dir_ / "data").string()}});
  tool.closeInput();
  std::vector<json> commits;
  for (const auto& line : tool.readAllLines()) {
    auto j = json::parse(line);
    // The tool also writes update and final lines; they are left out of the comparison.
    if (j["event"] == "commit") commits.push_back(j);
  }
  ASSERT_EQ(tool.wait(), 0) << tool.standardError();
  // The first window ends in a mark, so "one two. " is committed at once. "three" and then "three
  // one" have no mark and stay ghost text with a null reason, until the end of the recording
  // commits them as the end of an utterance.
  const std::vector<json> expected = {
      {{"event", "commit"}, {"committed", "one two. "}, {"ghost", ""}, {"reason", "punctuation"}},
      {{"event", "commit"}, {"committed", "one two. "}, {"ghost", "three"}, {"reason", nullptr}},
      {{"event", "commit"}, {"committed", "one two. "}, {"ghost", "three one"}, {"reason", nullptr}},
      {{"event", "commit"}, {"committed", "one two. three one"}, {"ghost", ""}, {"reason", "endOfUtterance"}},
  };
  // The whole list is compared, so an extra commit, such as one from a timeout, would fail the
  // test.
  EXPECT_EQ(commits, expected);
}

}  // namespace
}  // namespace kelmora
