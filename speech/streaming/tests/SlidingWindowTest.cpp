// The sliding-window recognizer and its session on the synthetic transducer set, whose
// tone bursts are known tokens at known frames.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/testing/TempDir.h"
#include "speech/recognition/ASRError.h"
#include "speech/streaming/SlidingWindowAsrSession.h"
#include "speech/streaming/tests/StreamingTestSupport.h"
#include "speech/vocabulary/tests/VocabularyTestSupport.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::TempDir;
using Asr = tools::SyntheticAsrModelSet;
using Bursts = std::vector<std::pair<std::int64_t, int>>;

// Feeds recordings to SlidingWindowAsrManager in buffers and checks the text, the per-window
// updates and the lifecycle errors. The models are written and loaded once and shared by the
// fixture's tests, and each test makes its own manager. A run loads models, starts the stream,
// pushes buffers with feed() and calls finish(), which returns the whole text; the updates arrive
// on a separate stream taken from the manager. The remaining tests cover reset, cancellation, the
// frame offset arithmetic, copies of the decoder state and a session that shares one model load
// between streams.
const Bursts& spread = testing::streamingBursts();

class SlidingWindowTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so tests must leave models_ and the files in dir_ unchanged for the
  // ones after them.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Asr::write(dir_->path() / "parakeet-tdt-0.6b-v3");
    models_ = new AsrModels(AsrModels::load(dir_->path() / "parakeet-tdt-0.6b-v3", std::nullopt, AsrModelVersion::v3));
  }
  static void TearDownTestSuite() {
    // The models go before the directory they were loaded from, in reverse order of creation.
    delete models_;
    delete dir_;
  }

  static void feed(SlidingWindowAsrManager& asr, const std::vector<float>& samples, std::size_t bufferFrames) {
    for (std::size_t at = 0; at < samples.size(); at += bufferFrames) {
      // The last buffer is shorter when the samples do not divide evenly. 400,000 samples in
      // buffers of 16,000 make 25 full ones.
      const auto n = std::min(bufferFrames, samples.size() - at);
      AudioPcmBuffer buffer(*AudioFormat::monoFloat(16000), static_cast<std::uint32_t>(n));
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.floatChannelData(0));
      buffer.setFrameLength(static_cast<std::uint32_t>(n));
      asr.streamAudio(buffer);
    }
  }

  static inline TempDir* dir_ = nullptr;
  static inline AsrModels* models_ = nullptr;
};

TEST_F(SlidingWindowTest, StreamingWindowsDecodeTheWholeRecording) {
  SlidingWindowAsrManager asr(SlidingWindowAsrConfig::streaming());
  asr.loadModels(*models_);
  auto updates = asr.transcriptionUpdates();
  // Audio pushed before the start waits in the input.
  feed(asr, testing::streamingRecording(), 16000);
  asr.startStreaming(AudioSource::system);
  EXPECT_EQ(asr.source(), AudioSource::system);
  const auto text = asr.finish();
  EXPECT_EQ(text, Asr::transcript(spread));

  // Windows [0, 208000), [144000, 384000) and the final [320000, 400000).
  const auto published = updates->drain();
  // The windows follow from chunks of 11 s with 2 s of context on each side: 0 to 13 s, 9 to 24 s,
  // and 20 s to the end at 25 s. The chunks themselves are 0 to 11, 11 to 22 and 22 to 25 s.
  ASSERT_EQ(published.size(), 3u);
  // Neighbouring windows share 4 s of audio, yet each symbol is expected in one update, the one
  // whose chunk contains it.
  const std::vector<std::vector<int>> symbols = {{1, 2}, {3}, {4}};
  for (std::size_t w = 0; w < 3; ++w) {
    std::vector<std::int64_t> expected;
    for (int s : symbols[w]) expected.push_back(Asr::tokenId(s));
    EXPECT_EQ(published[w].tokenIds, expected) << "window " << w;
  }
  // Token times are on the stream's time line (frame × 80 ms, window offset added).
  ASSERT_EQ(published[1].tokenTimings.size(), 1u);
  // The window starts at 144,000 samples, which is 112.5 frames of 1,280, so its frame grid lies
  // half a frame off the recording's. The tolerance allows one frame of 80 ms.
  EXPECT_NEAR(published[1].tokenTimings[0].startTime, 200 * 0.08, 0.081);
  
  // 13 s had arrived at the first window, so every confident window is confirmed: each
  // promotes the text of the window before.
  for (const auto& update : published) EXPECT_TRUE(update.isConfirmed) << update.text << " " << update.confidence;
  EXPECT_EQ(asr.confirmedTranscript(), published[0].text + " " + published[1].text);
  // No window follows the last one to promote its text, so it stays volatile.
  EXPECT_EQ(asr.volatileTranscript(), published[2].text);
}

TEST_F(SlidingWindowTest, BufferSizesGiveTheSameText) {
  const auto samples = testing::streamingRecording();
  // From 10 ms per buffer up to the whole recording in one, with a new manager each time.
  for (std::size_t frames : {160u, 1600u, 16000u, 400000u}) {
    SlidingWindowAsrManager asr(SlidingWindowAsrConfig::streaming());
    asr.loadModels(*models_);
    asr.startStreaming();
    feed(asr, samples, frames);
    EXPECT_EQ(asr.finish(), Asr::transcript(spread)) << frames;
  }
}

TEST_F(SlidingWindowTest, ConfigurationAndLifecycleErrors) {
  using Kind = SlidingWindowAsrError::Kind;
  // Returns nullopt when nothing is thrown. An exception of another type passes through and fails
  // the test.
  auto kindOf = [](auto&& action) -> std::optional<Kind> {
    try {
      action();
    } catch (const SlidingWindowAsrError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // Each row spoils one value of {11, 1, 2, 2, 10, 0.8}. The chunk of 0.00001 s is positive but
  // shorter than one sample at 16 kHz (0.16 of a sample).
  for (const auto& bad : std::vector<SlidingWindowAsrConfig>{{0, 1, 2, 2, 10, 0.8},
                                                            {0.00001, 1, 2, 2, 10, 0.8},
                                                            {nan, 1, 2, 2, 10, 0.8},
                                                            {11, 1, inf, 2, 10, 0.8},
                                                            {11, 1, 2, -2, 10, 0.8},
                                                            {11, 1, 2, 2, 10, 1.5}})
    EXPECT_EQ(kindOf([&] { SlidingWindowAsrManager asr(bad); }), Kind::invalidConfiguration) << bad.chunkSeconds;

  // `default` windows (432,000 samples) cannot enter 240,000-sample models.
  SlidingWindowAsrManager tooLong(SlidingWindowAsrConfig::defaultConfig());
  EXPECT_EQ(kindOf([&] { tooLong.loadModels(*models_); }), Kind::invalidConfiguration);

  SlidingWindowAsrManager asr(SlidingWindowAsrConfig::streaming());
  EXPECT_THROW(asr.startStreaming(), ASRError);
  asr.loadModels(*models_);
  asr.startStreaming();
  // One manager runs one stream, so asking for another source does not help.
  EXPECT_EQ(kindOf([&] { asr.startStreaming(AudioSource::system); }), Kind::streamAlreadyExists);
  EXPECT_EQ(asr.finish(), "");  // no audio: no window
  asr.cleanup();
  // cleanup() takes the models away, so starting fails as it did before loadModels().
  EXPECT_THROW(asr.startStreaming(), ASRError);
  EXPECT_EQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).what(),
            std::string("A stream already exists for source: system"));
}

TEST_F(SlidingWindowTest, ResetStartsTheStreamOver) {
  SlidingWindowAsrManager asr(SlidingWindowAsrConfig::streaming());
  asr.loadModels(*models_);
  asr.startStreaming();
  // 208,000 samples are 13 s, just what the first window needs, so it can be decoded without
  // finish().
  feed(asr, Asr::toneBursts({{20, 5}, {60, 6}}, 208000), 208000);
  // Let the first window be decoded, then start over with other audio.
  auto updates = asr.transcriptionUpdates();
  // Polls for at most two seconds (200 times 10 ms).
  for (int i = 0; i < 200 && asr.volatileTranscript().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asr.reset();
  EXPECT_EQ(asr.volatileTranscript(), "");
  // The stream goes on after reset() without another startStreaming().
  feed(asr, Asr::toneBursts({{10, 7}}, 50000), 50000);
  // Tokens 5 and 6 from before the reset must not show up in the text.
  EXPECT_EQ(asr.finish(), Asr::transcript({{10, 7}}));
}

TEST_F(SlidingWindowTest, CancelStopsDecodingAndEndsTheUpdates) {
  SlidingWindowAsrManager asr(SlidingWindowAsrConfig::streaming());
  asr.loadModels(*models_);
  auto updates = asr.transcriptionUpdates();
  asr.cancel();
  feed(asr, testing::streamingRecording(), 16000);  // dropped: the input is closed
  // Starting after cancel() does not throw, but finish() then has no text to return.
  asr.startStreaming();
  EXPECT_EQ(asr.finish(), "");
  EXPECT_FALSE(updates->next());  // finished by cancel()
}

TEST(SlidingWindowFrames, GlobalOffsetAndDeepCopy) {
  // 144,000 / 1,280 is 112.5 and is rounded down, so 0 and 5 become 112 and 117. An offset of
  // 1,279 samples is less than one frame and moves nothing.
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 144000), (std::vector<std::int64_t>{112, 117}));
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({3}, 1279), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 144000).empty());

  TdtDecoderState state(2);
  state.hiddenState->setValue(0.5, 3);
  state.lastToken = 7;
  // The state holds its arrays through pointers, so a copy of the pointers would share the values.
  // Writes to the copy must not appear in the original.
  auto copy = state.deepCopy();
  copy.hiddenState->setValue(2.0, 3);
  copy.cellState->setValue(1.0, 0);
  EXPECT_EQ(state.hiddenState->valueAt(3), 0.5);
  EXPECT_EQ(state.cellState->valueAt(0), 0.0);
  EXPECT_EQ(copy.lastToken, 7);
  EXPECT_NE(copy.hiddenState.get(), state.hiddenState.get());
}

TEST_F(SlidingWindowTest, SessionSharesOneModelLoad) {
  testing::FakeHub hub;
  testing::publish(hub, "Tavrenic/parakeet-tdt-0.6b-v3-coreml", dir_->path() / "parakeet-tdt-0.6b-v3");
  TempDir cache;
  ::setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  // The cache is empty and REGISTRY_URL already names the fake hub, so the first stream has to
  // download its models from there.
  SlidingWindowAsrSession session(cache / "parakeet-tdt-0.6b-v3");
  auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  const auto downloads = hub.fileRequestCount();
  EXPECT_GT(downloads, 0u);
  auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
  EXPECT_NE(mic, system);
  // A source that already has a stream gets that stream back, whatever configuration is passed.
  EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(5, 0.5)), mic);
  EXPECT_EQ(session.activeStreams().size(), 2u);
  // Removing one source leaves the session usable; cleanup() then drops the remaining one.
  session.removeStream(AudioSource::system);
  EXPECT_FALSE(session.getStream(AudioSource::system));
  session.cleanup();
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(hub.fileRequestCount(), downloads);  // the second stream loaded nothing
  ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
}

}  // namespace
}  // namespace kelmora
