// The shipped program with the real recognizer: the synthetic model set is served by a model
// hub on 127.0.0.1, so "preload" runs the real download, cache and load; generated tone
// bursts then have a known transcript.

#include <filesystem>
#include <fstream>

#include "speech-helper/tests/HelperProcess.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"

namespace orvek::testing {
namespace {

using kelmora::tools::SyntheticAsrModelSet;
using nlohmann::json;
using Bursts = std::vector<std::pair<std::int64_t, int>>;
namespace fs = std::filesystem;

const char* const kRepo = "Tavrenic/parakeet-tdt-0.6b-v3-coreml";

// Little-endian 16-bit PCM of the samples, written to `path`.
void writePcm(const fs::path& path, const std::vector<float>& samples, bool extraByte = false) {
  std::string bytes;
  for (float s : samples) {
    // Clamping first keeps the value inside 16 bits. Full scale maps to 32767 and -1.0 to -32767,
    // and 0.5 rounds to 16384, stored as the bytes 00 40.
    auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  // An odd byte count cannot be whole 16-bit samples, which makes the recording malformed.
  if (extraByte) bytes.push_back(0);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every line up to and including the answer of `id`.
std::vector<json> untilAnswer(Subprocess& helper, const std::string& id) {
  std::vector<json> lines;
  // The loop also ends when no line arrives, so the result may be empty or lack the answer;
  // callers have to check it.
  while (auto line = helper.readLine(std::chrono::seconds(60))) {
    auto j = parseObject(*line);
    lines.push_back(j);
    // Progress events carry the same id as the answer, so only a line without "event" ends the
    // wait.
    if (j.value("id", "") == id && !j.contains("event")) break;
  }
  return lines;
}

std::string transcribeLine(const std::string& id, const fs::path& path, int rate) {
  return json{{"id", id}, {"type", "transcribe"}, {"path", path.string()}, {"sampleRate", rate}}.dump();
}

// The model set and the hub are costly and shared by the whole suite, while scratch_ is new for
// each test. Every test therefore starts with an empty model cache and downloads from the hub
// again.
class SpeechEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ = new TempDir();
    // The files must be on disk before publish runs, as it walks this folder to fill the hub.
    SyntheticAsrModelSet::write(set_->path());
    hub_ = new kelmora::testing::FakeHub();
    publish(*hub_);
  }
  // Takes the hub as a parameter so that a test can fill a second one of its own with the same
  // files.
  static void publish(kelmora::testing::FakeHub& hub) {
    for (const auto& entry : fs::recursive_directory_iterator(set_->path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The hub needs names relative to the repository root and with forward slashes, for example
      // "Preprocessor.mlmodelc/model.mil".
      hub.addFile(kRepo, fs::relative(entry.path(), set_->path()).generic_string(), std::move(content));
    }
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete set_;
  }

  Subprocess start() { return Subprocess(kHelper, {}, isolatedEnvironment(scratch_, hub_->baseUrl())); }
  fs::path recording(const std::string& name, const std::vector<float>& samples, bool extraByte = false) {
    auto path = scratch_.path() / name;
    writePcm(path, samples, extraByte);
    return path;
  }

  static TempDir* set_;
  static kelmora::testing::FakeHub* hub_;
  TempDir scratch_;
};
TempDir* SpeechEndToEndTest::set_ = nullptr;
kelmora::testing::FakeHub* SpeechEndToEndTest::hub_ = nullptr;

TEST_F(SpeechEndToEndTest, PreloadDownloadsWithProgressThenTranscribesShortAndLongRecordings) {
  auto helper = start();
  helper.writeLine(R"({"id":"p","type":"preload"})");
  auto preload = untilAnswer(helper, "p");
  ASSERT_GE(preload.size(), 3u);
  EXPECT_EQ(preload.front(), (json{{"id", "p"}, {"event", "progress"}, {"phase", "downloading"}, {"percentage", 0}}));
  int last = -1;
  // Covers all but the last two lines, which are the "preparing" event and the answer. Percentages
  // may repeat but never fall, and the last download event must reach 100.
  for (std::size_t i = 0; i + 2 < preload.size(); ++i) {
    EXPECT_EQ(preload[i]["phase"], "downloading");
    EXPECT_GE(preload[i]["percentage"].get<int>(), last);
    last = preload[i]["percentage"];
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(preload[preload.size() - 2],
            (json{{"id", "p"}, {"event", "progress"}, {"phase", "preparing"}, {"percentage", 100}}));
  EXPECT_EQ(preload.back()["ok"], true);
  EXPECT_EQ(preload.back()["model"], "parakeet-tdt-0.6b-v3");
  // ORVEK_SPEECH_MODEL_DIR is <scratch>/models/speech: the files land beside it.
  EXPECT_TRUE(fs::exists(scratch_.path() / "models" / "parakeet-tdt-0.6b-v3" / "JointDecisionv3.mlmodelc"));

  // Each pair is a frame and a symbol. A frame lasts 80 ms, so frame 40 begins at 3.2 s, inside
  // the 4 s recording. Symbol 7 is spoken as "trot" and joins the word before it, hence
  // "bravotrot" in the transcript.
  const Bursts shortBursts{{2, 1}, {9, 2}, {10, 7}, {20, 5}, {40, 11}};
  helper.writeLine(transcribeLine("s", recording("short.pcm", SyntheticAsrModelSet::toneBursts(shortBursts, 4 * 16000)), 16000));
  Bursts longBursts;  // 40 s: four chunks
  // Gives 71 bursts at frames 3, 10, up to 493, cycling through symbols 1 to 12. The last one
  // starts at 39.44 s, so it still fits in the recording.
  for (std::int64_t f = 3, i = 0; f < 495; f += 7, ++i) longBursts.push_back({f, int(i % 12) + 1});
  helper.writeLine(transcribeLine("l", recording("long.pcm", SyntheticAsrModelSet::toneBursts(longBursts, 40 * 16000)), 16000));
  // The same bursts at 48 kHz go through the resampler first.
  std::vector<float> at48k(std::size_t(4 * 48000), 0.0f);
  // At 48 kHz a frame is 3840 samples, so the burst at frame 2 fills samples 7680 to 11519. The
  // symbol is carried by the loudness of the 500 Hz tone, so resampling has to preserve the
  // amplitude for the transcript to match.
  for (auto [frame, symbol] : shortBursts)
    for (std::int64_t n = frame * 3840; n < (frame + 1) * 3840; ++n)
      at48k[std::size_t(n)] = float(SyntheticAsrModelSet::amplitude(symbol) *
                                    std::sin(2 * 3.14159265358979 * 500.0 * double(n) / 48000.0));
  helper.writeLine(transcribeLine("h", recording("short48k.pcm", at48k), 48000));
  // The three requests were sent without waiting, so this collects all their answers. A count of
  // three also shows that no progress events came between them.
  auto answers = untilAnswer(helper, "h");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["text"], "alpha bravotrot echo juliet");
  EXPECT_EQ(answers[0]["ok"], true);
  EXPECT_EQ(answers[1]["text"], SyntheticAsrModelSet::transcript(longBursts));
  EXPECT_EQ(answers[2]["text"], "alpha bravotrot echo juliet");
  helper.closeInput();
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(SpeechEndToEndTest, RecordingsThatCannotBeTranscribedAnswerTheirMessages) {
  auto helper = start();
  const auto tone = SyntheticAsrModelSet::toneBursts({{1, 3}}, 16000);
  // The recordings are written while this table is being built, so each needs its own file name.
  // The rates 7999 and 96001 are refused as formats, while 8000 gets as far as the length check.
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {transcribeLine("a", recording("odd.pcm", tone, true), 16000), "The local audio format is invalid."},
      {transcribeLine("a", recording("rate.pcm", tone), 7999), "The local audio format is invalid."},
      {transcribeLine("a", recording("high.pcm", tone), 96001), "The local audio format is invalid."},
      // 1999 samples at 8 kHz are 3998 after resampling.
      {transcribeLine("a", recording("brief.pcm", std::vector<float>(1999, 0.1f)), 8000),
       "The recording was too short to transcribe locally."},
      {transcribeLine("a", recording("silence.pcm", std::vector<float>(16000)), 16000), "The local transcription was empty."},
  };
  for (const auto& c : cases) {
    helper.writeLine(c.line);
    // Every case uses the id "a", so each answer must be read before the next request goes out.
    auto lines = untilAnswer(helper, "a");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (json{{"id", "a"}, {"ok", false}, {"message", c.message}})) << c.line;
  }
  helper.closeInput();
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(SpeechEndToEndTest, TranscribeAfterUnloadLoadsFromTheCacheWithoutTheHub) {
  auto helper = start();
  const auto path = recording("r.pcm", SyntheticAsrModelSet::toneBursts({{4, 8}, {12, 9}}, 2 * 16000));
  helper.writeLine(transcribeLine("t1", path, 16000));
  auto first = untilAnswer(helper, "t1");
  ASSERT_EQ(first.size(), 1u);  // a transcribe that downloads reports no progress
  EXPECT_EQ(first[0]["text"], "golf hotel");
  helper.writeLine(R"({"id":"u","type":"unload"})");
  EXPECT_EQ(untilAnswer(helper, "u").back(), (json{{"id", "u"}, {"ok", true}}));
  // Forgets the requests of the first download, so that anything recorded afterwards could only
  // come from the second transcription.
  hub_->clearRequests();
  helper.writeLine(transcribeLine("t2", path, 16000));
  auto second = untilAnswer(helper, "t2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["text"], "golf hotel");
  EXPECT_TRUE(hub_->requests().empty());
  helper.closeInput();
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(SpeechEndToEndTest, CancelledPreloadEndsWithTheCancellationErrorAndKeepsTheCache) {
  // A hub of its own, so the slowed file does not affect the tests that share hub_.
  kelmora::testing::FakeHub slow;
  publish(slow);
  kelmora::testing::FakeHub::Behaviour crawl;
  crawl.contentType = "application/octet-stream";
  // One second per chunk for a single file keeps the download unfinished long enough for the
  // cancel to arrive.
  crawl.chunkDelay = std::chrono::milliseconds(1000);
  slow.setFile(kRepo, "Preprocessor.mlmodelc/model.mil", crawl);
  Subprocess helper(kHelper, {}, isolatedEnvironment(scratch_, slow.baseUrl()));
  helper.writeLine(R"({"id":"p","type":"preload"})");
  // Wait until the download is under way, then cancel it.
  while (auto line = helper.readLine()) {
    auto j = parseObject(*line);
    if (j.value("percentage", 0) > 0) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the quick files are in by now
  helper.writeLine(R"({"id":"c","type":"cancel","targetId":"p"})");
  // The answer to the cancel itself may be among these lines; only the last one, for "p", is
  // checked.
  auto rest = untilAnswer(helper, "p");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), (json{{"id", "p"}, {"ok", false}, {"message", "The operation was cancelled."}}));
  const auto modelFolder = scratch_.path() / "models" / "parakeet-tdt-0.6b-v3";
  std::size_t kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(modelFolder))
    if (entry.is_regular_file()) ++kept;
  EXPECT_GT(kept, 0u);  // what was fetched stays; nothing was deleted
  helper.closeInput();
  EXPECT_EQ(helper.wait(), 0);
  // A later preload completes from where the cache is.
  auto again = start();
  // This process uses the shared, fast hub but the same scratch folder, so it finds the files the
  // cancelled run left behind.
  again.writeLine(R"({"id":"p2","type":"preload"})");
  EXPECT_EQ(untilAnswer(again, "p2").back()["ok"], true);
  again.closeInput();
  EXPECT_EQ(again.wait(), 0);
}

TEST_F(SpeechEndToEndTest, CancelOfALongTranscriptionAnswersAtOnceAndEndsIt) {
  auto helper = start();
  helper.writeLine(R"({"id":"p","type":"preload"})");
  // Loading the model first keeps download time out of the transcription, so the cancel below
  // reaches recognition work.
  ASSERT_EQ(untilAnswer(helper, "p").back()["ok"], true);
  // Fifteen minutes of speech: 70 chunks, well over half a second of work even on many cores,
  // while the request starts running within a few milliseconds of its line.
  Bursts bursts;
  // Frames run up to 11192, about 895 s, which stays inside the 900 s recording.
  for (std::int64_t f = 5, i = 0; f < 11200; f += 9, ++i) bursts.push_back({f, int(i % 12) + 1});
  const auto path = recording("long.pcm", SyntheticAsrModelSet::toneBursts(bursts, 900 * 16000));
  helper.writeLine(transcribeLine("t", path, 16000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto sent = std::chrono::steady_clock::now();
  helper.writeLine(R"({"id":"c","type":"cancel","targetId":"t"})");
  // The very next line must be the answer to the cancel. It may not queue behind the transcription
  // it is meant to stop.
  auto cancel = helper.readLine();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(parseObject(*cancel), (json{{"id", "c"}, {"ok", true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  auto rest = untilAnswer(helper, "t");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), (json{{"id", "t"}, {"ok", false}, {"message", "The operation was cancelled."}}));
  helper.closeInput();
  EXPECT_EQ(helper.wait(), 0);
  // Cancelling a transcription leaves the downloaded model in place.
  EXPECT_TRUE(fs::exists(scratch_.path() / "models" / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json"));
}

}  // namespace
}  // namespace orvek::testing
