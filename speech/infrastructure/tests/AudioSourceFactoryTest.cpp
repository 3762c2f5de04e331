/*
 * Checks that the factory converts an audio file piece by piece into a raw float file in a private
 * temporary folder and serves the samples from there. The result must equal AudioConverter's
 * one-shot output exactly. TMPDIR is redirected for each test, so the folder's name, permissions
 * and contents can be inspected. Failure cases look at the error text, the log on stderr and
 * whether a partial file stays behind.
 */
#include "speech/infrastructure/AudioSourceFactory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/tests/TestAudio.h"

using kelmora::AudioConverter;
using kelmora::AudioSourceError;
using kelmora::AudioSourceFactory;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;

namespace {

// Points the factory's temporary folder into a test folder for the test's lifetime.
class AudioSourceFactoryTest : public ::testing::Test {
 protected:
  // Set before each test body because the factory takes its temporary folder from the environment.
  void SetUp() override { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  // The folder name carries the effective user id, so different users do not share one.
  std::filesystem::path privateFolder() const {
    return tmp_.path() / ("kelmora-" + std::to_string(::geteuid()));
  }
  // A folder that was never created counts as zero files, since iterating over it would throw.
  std::size_t filesLeft() const {
    if (!std::filesystem::exists(privateFolder())) return 0;
    return std::size_t(std::distance(std::filesystem::directory_iterator(privateFolder()),
                                     std::filesystem::directory_iterator()));
  }
  std::vector<float> all(const kelmora::AudioSampleSource& s) const {
    std::vector<float> out(std::size_t(s.sampleCount()));
    s.copySamples(out.data(), 0, s.sampleCount());
    return out;
  }
  TempDir tmp_;
  // Inputs live apart from the temporary folder, so filesLeft counts only what the factory wrote.
  TempDir in_;
};

}  // namespace

TEST_F(AudioSourceFactoryTest, StreamedConversionEqualsOneShotConversion) {
  struct Case {
    const char* name;
    std::vector<std::string> codecArgs;
    int rate, channels, target;
    double seconds;
  };
  // The first case has 12.3 * 48000 = 590400 frames: 36 full pieces and a last one of 576. In the
  // deep.wav case a piece of 16384 frames shrinks to 16384 / 24, about 683.
  const std::vector<Case> cases = {
      {"long.wav", {}, 48000, 2, 16000, 12.3},  // many 16,384-frame pieces
      {"in.flac", {}, 44100, 1, 16000, 3},
      {"in.mp3", {}, 44100, 2, 16000, 3},
      {"in.m4a", {}, 48000, 2, 16000, 2},
      {"in.ogg", {}, 22050, 1, 16000, 2},
      {"same.wav", {}, 16000, 1, 16000, 2},
      {"up.caf", {}, 8000, 1, 16000, 2},
      {"deep.wav", {}, 48000, 1, 2000, 2},  // an output piece under 1,024 frames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = std::size_t(c.seconds * c.rate);
    // The sweep ends at 0.45 of the source rate, just under its Nyquist limit. When downsampling
    // it thus reaches frequencies the filter must remove.
    auto signal = testaudio::sweep(50, c.rate * 0.45, c.rate, n, 0.5);
    if (c.channels == 2) signal = testaudio::interleave({signal, testaudio::noise(n, 0.3, 5)});
    testaudio::encode(in_ / c.name, signal, c.channels, c.rate, c.codecArgs);

    auto made = AudioSourceFactory().makeDiskBackedSource(in_ / c.name, c.target);
    const auto expected = AudioConverter(double(c.target)).resampleAudioFile(in_ / c.name);
    // Exact float equality: cutting the input into pieces must not change a single sample.
    EXPECT_EQ(all(made.source), expected);
    EXPECT_GE(made.loadDuration, 0.0);

    const auto path = made.source.fileURL();
    EXPECT_EQ(path.parent_path(), privateFolder());
    // The name ends in an uppercase version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(
        path.filename().string(),
        std::regex("kelmora-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.raw")));
    // Four bytes for each float and no header, so the size alone gives the sample count.
    EXPECT_EQ(std::filesystem::file_size(path), 4 * expected.size());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits. What remains must be owner read and write, and for the
    // folder below owner access only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(privateFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    made.source.cleanup();
    // cleanup removes the file while the folder itself may stay.
    EXPECT_EQ(filesLeft(), 0u);
  }
}

TEST_F(AudioSourceFactoryTest, FailuresAreReportedAndLeaveNoFileBehind) {
  const auto missing = in_ / "missing.wav";
  ::testing::internal::CaptureStderr();
  // The capture has to start before this call, since the log line is written while the factory
  // fails.
  expectThrowWhat<AudioSourceError>(
      [&] { AudioSourceFactory().makeDiskBackedSource(missing, 16000); },
      "Processing failed: Streaming audio source creation failed: Cannot open audio file " +
          missing.string() + ": No such file or directory");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] [Kelmora.AudioSourceFactory] Streaming audio source creation "
                     "failed: Cannot open audio file " + missing.string()),
            std::string::npos) << log;

  // Cut off after the header's promise: fails while converting, and the partial file goes.
  const auto cut = in_ / "cut.wav";
  // The header announces 400000 data bytes, more than 40000 samples fill, so opening succeeds and
  // the shortage shows up only during reading.
  testaudio::writeBytes(cut, testaudio::wavBytes(testaudio::noise(40000, 0.5, 1),
                                                 {.dataSizeOverride = 400000}));
  ::testing::internal::CaptureStderr();
  expectThrowWhat<AudioSourceError>(
      [&] { AudioSourceFactory().makeDiskBackedSource(cut, 16000); },
      "Processing failed: Failed while reading audio: Truncated audio file " + cut.string());
  // The log line wraps the whole exception text, so "Processing failed:" appears inside it as
  // well.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "Streaming conversion failed before file mapping: Processing failed: Failed "
                "while reading audio: Truncated audio file "),
            std::string::npos);
  EXPECT_EQ(filesLeft(), 0u);

  const auto good = in_ / "good.wav";
  testaudio::writeBytes(good, testaudio::wavBytes(testaudio::noise(1600, 0.5, 1), {}));
  // The input is valid here, so the zero target rate alone must cause the failure.
  expectThrowWhat<AudioSourceError>(
      [&] { AudioSourceFactory().makeDiskBackedSource(good, 0); },
      "Processing failed: Invalid target sample rate 0 Hz");
  EXPECT_EQ(filesLeft(), 0u);
}

// Prepares the folder in advance in two unacceptable forms, first with open permissions and then
// as a symbolic link, and expects both to be refused without anything being written.
TEST_F(AudioSourceFactoryTest, AFolderOthersCanReachIsRefused) {
  const auto good = in_ / "good.wav";
  testaudio::writeBytes(good, testaudio::wavBytes(testaudio::noise(1600, 0.5, 1), {}));
  // The open mode is set by chmod afterwards because mkdir applies the process umask, which would
  // usually strip the write bits for others.
  ASSERT_EQ(::mkdir(privateFolder().c_str(), 0700), 0);
  ::chmod(privateFolder().c_str(), 0777);
  try {
    AudioSourceFactory().makeDiskBackedSource(good, 16000);
    ADD_FAILURE() << "a world-writable folder was used";
  } catch (const AudioSourceError& e) {
    // Only the start of the message is compared, as a path follows it.
    EXPECT_EQ(std::string(e.what()).rfind("Processing failed: Failed to create temporary audio buffer at ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(filesLeft(), 0u);
  // std::filesystem::remove deletes a directory only when it is empty, which the check above has
  // just confirmed.
  std::filesystem::remove(privateFolder());
  std::filesystem::create_directory_symlink(in_.path(), privateFolder());
  EXPECT_THROW(AudioSourceFactory().makeDiskBackedSource(good, 16000), AudioSourceError);
  // good.wav must still be the single entry, which shows that nothing was written through the
  // link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(in_.path()),
                          std::filesystem::directory_iterator()), 1);
}
