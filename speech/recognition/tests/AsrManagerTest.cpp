// The recognizer over the synthetic model set: generated tone bursts have a known transcript
// and known token timings, for one window and for chunked long audio.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/tasks/Cancellation.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/recognition/ASRError.h"
#include "speech/recognition/AsrManager.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"

namespace kelmora {
namespace {

using tools::SyntheticAsrModelSet;
using Bursts = std::vector<std::pair<std::int64_t, int>>;

// One model set for the whole suite: writing and loading it is the slow part.
class AsrManagerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. Both statics are raw owning pointers: each test builds its
  // manager from *models_, and TearDownTestSuite deletes the models before the directory they were
  // loaded from.
  static void SetUpTestSuite() {
    dir_ = new orvek::testing::TempDir();
    const auto folder = dir_->path() / "models" / "parakeet-tdt-0.6b-v3";
    SyntheticAsrModelSet::write(folder);
    models_ = new AsrModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3));
  }
  static void TearDownTestSuite() {
    delete models_;
    delete dir_;
  }
  static orvek::testing::TempDir* dir_;
  static AsrModels* models_;
};
orvek::testing::TempDir* AsrManagerTest::dir_ = nullptr;
AsrModels* AsrManagerTest::models_ = nullptr;

TEST_F(AsrManagerTest, OneWindowGivesTheBurstsTranscriptAndTimings) {
  AsrManager asr(ASRConfig::defaultConfig(), *models_);
  // Each pair is a start frame and a symbol number. A frame lasts 80 ms, so frame 3 starts at 3 *
  // 0.08 = 0.24 s and frame 60 at 4.8 s. Symbol 7 has no leading space, so it joins symbol 2 as
  // "bravotrot": five tokens, four words.
  const Bursts bursts{{3, 1}, {10, 2}, {11, 7}, {30, 3}, {60, 12}};
  TdtDecoderState state(2);
  auto result = asr.transcribe(SyntheticAsrModelSet::toneBursts(bursts, 5 * 16000), state, std::nullopt);
  EXPECT_EQ(result.text(), "alpha bravotrot charlie kilo");
  EXPECT_DOUBLE_EQ(result.duration(), 5.0);
  ASSERT_TRUE(result.tokenTimings());
  ASSERT_EQ(result.tokenTimings()->size(), 5u);
  const auto& first = result.tokenTimings()->front();
  EXPECT_EQ(first.token, " alpha");
  EXPECT_EQ(first.tokenId, SyntheticAsrModelSet::tokenId(1));
  EXPECT_NEAR(first.startTime, 0.24, 1e-9);
  // One frame after the start. The next burst begins at 0.8 s, so the end comes from the token's
  // own length and not from its neighbour.
  EXPECT_NEAR(first.endTime, 0.32, 1e-9);
  EXPECT_NEAR((*result.tokenTimings())[4].startTime, 4.8, 1e-9);
  EXPECT_GT(result.confidence(), 0.99f);
  EXPECT_TRUE(state.lastToken.has_value());
}

TEST_F(AsrManagerTest, LongAudioIsChunkedAndMergedWithoutDuplicates) {
  AsrManager asr(ASRConfig::defaultConfig(), *models_);
  // Frames 2, 8, ... 494 give 83 bursts, the last starting at 39.52 s and so still inside the
  // audio.
  Bursts bursts;
  // 40 s: a burst every 0.48 s, symbols cycling so no two neighbours repeat.
  for (std::int64_t f = 2, i = 0; f < 495; f += 6, ++i) bursts.push_back({f, int(i % 12) + 1});
  TdtDecoderState state(2);
  // Taken before the run it reports on and read after it. The loop below stops at the first empty
  // value, so it depends on transcribe having ended the stream.
  auto stream = asr.transcriptionProgressStream();
  auto result = asr.transcribe(SyntheticAsrModelSet::toneBursts(bursts, 40 * 16000), state, std::nullopt);
  EXPECT_EQ(result.text(), SyntheticAsrModelSet::transcript(bursts));
  // A token decoded twice in the overlap of two chunks and not merged would raise this count above
  // 83.
  EXPECT_EQ(result.tokenTimings()->size(), bursts.size());
  EXPECT_FALSE(state.lastToken.has_value());  // the chunked path leaves the caller's state alone
  std::vector<double> progress;
  while (auto v = stream->next()) progress.push_back(*v);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), 1.0);
}

// A 16-bit mono WAV file of the samples.
void writeWav(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::string data;
  for (float s : samples) {
    // Full scale 1.0 becomes 32767. Nothing clamps, so the samples must lie within [-1, 1] to fit
    // 16 bits.
    auto v = static_cast<std::int16_t>(std::lround(s * 32767.0f));
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  // WAV fields are little-endian: the low byte goes first, and the narrowing to char keeps just
  // the lowest eight bits of each shift.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::ofstream out(path, std::ios::binary);
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. Five seconds give 160000 data bytes and a size of 160036. The
  // byte rate is 16000 samples * 2 bytes = 32000.
  out << "RIFF" << u32(36 + std::uint32_t(data.size())) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(16000)
      << u32(32000) << u16(2) << u16(16) << "data" << u32(std::uint32_t(data.size())) << data;
}

TEST_F(AsrManagerTest, FilesAboveTheStreamingThresholdGoThroughTheDiskBackedChunker) {
  const Bursts bursts{{5, 4}, {20, 6}, {21, 7}, {50, 10}};
  const auto path = dir_->path() / "bursts.wav";
  writeWav(path, SyntheticAsrModelSet::toneBursts(bursts, 5 * 16000));
  // The file holds 80000 samples: below 480000 it is decoded in memory, above 16000 it is chunked
  // from disk. Text and duration must not depend on the path taken.
  for (std::int64_t threshold : {480000, 16000}) {
    AsrManager asr(ASRConfig(16000, TdtConfig::defaultConfig(), 1024, 4, true, threshold), *models_);
    TdtDecoderState state(2);
    auto result = asr.transcribe(path, state, std::nullopt);
    EXPECT_EQ(result.text(), "delta foxtrot india") << threshold;
    EXPECT_DOUBLE_EQ(result.duration(), 5.0);
    // The in-memory window decodes with the caller's state; the disk-backed chunker does not.
    EXPECT_EQ(state.lastToken.has_value(), threshold == 480000);
  }
}

TEST_F(AsrManagerTest, RefusesShortAudioAndMissingModels) {
  AsrManager asr(ASRConfig::defaultConfig(), *models_);
  TdtDecoderState state(2);
  // 300 ms at 16 kHz is 4800 samples, so 4799 is the longest refused input. The 4800 zeros below
  // are accepted and, being silence, give an empty text instead of an error.
  orvek::testing::expectThrowWhat<ASRError>([&] { asr.transcribe(std::vector<float>(4799), state, std::nullopt); },
                                            "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
  EXPECT_EQ(asr.transcribe(std::vector<float>(4800), state, std::nullopt).text(), "");
  // Drops the models, so the call that has just succeeded now fails as uninitialized until
  // loadModels supplies them again.
  asr.cleanup();
  orvek::testing::expectThrowWhat<ASRError>([&] { asr.transcribe(std::vector<float>(4800), state, std::nullopt); },
                                            "AsrManager not initialized. Call initialize() first.");
  asr.loadModels(*models_);
  EXPECT_TRUE(asr.isAvailable());
  EXPECT_EQ(AsrManager(ASRConfig::defaultConfig(), std::nullopt).makeWorkerClone(), nullptr);
}

TEST_F(AsrManagerTest, CancelledLongTranscriptionEndsWithTheCancellationError) {
  AsrManager asr(ASRConfig::defaultConfig(), *models_);
  TdtDecoderState state(2);
  tasks::CancellationSource source;
  source.cancel();
  // transcribe takes no token argument; it sees the cancellation through this scope, which must
  // therefore be open during the call. The source is cancelled beforehand, so the outcome does not
  // depend on timing.
  tasks::CancellationScope scope(source.token());
  orvek::testing::expectThrowWhat<tasks::CancellationError>(
      [&] { asr.transcribe(std::vector<float>(40 * 16000), state, std::nullopt); }, "The operation was cancelled.");
}

}  // namespace
}  // namespace kelmora
