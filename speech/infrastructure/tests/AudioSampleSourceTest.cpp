/*
 * Checks that in-memory and disk-backed sample sources copy ranges by the same rule, including
 * ranges that start before the audio, run past its end or are empty. A small written-out version
 * of the rule supplies the expected destination, which is prefilled with a marker value so that
 * untouched elements show. The disk-backed source is also checked after its file has been removed.
 */
#include "speech/infrastructure/AudioSampleSource.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing/TempDir.h"
#include "speech/infrastructure/AudioSourceFactory.h"
#include "speech/infrastructure/tests/TestAudio.h"

using kelmora::ArrayAudioSampleSource;
using kelmora::AudioSampleSource;
using kelmora::AudioSourceFactory;

namespace {

// The copy rule, written out on its own: what `into` holds afterwards.
std::vector<float> expectedCopy(const std::vector<float>& samples, std::vector<float> into,
                                std::int64_t offset, std::int64_t count) {
  const auto n = std::int64_t(samples.size());
  if (count <= 0 || n == 0) return into;
  // A negative offset moves to 0 without shortening the count: offset -5 with count 10 copies
  // samples 0 to 9, not 0 to 4.
  if (offset < 0) offset = 0;
  // Stops at the end of the audio and leaves the rest of the destination as it was, not zeroed.
  for (std::int64_t i = 0; i < count && offset + i < n; ++i) {
    into[std::size_t(i)] = samples[std::size_t(offset + i)];
  }
  return into;
}

}  // namespace

TEST(AudioSampleSourceTest, CopyRuleAtTheEdges) {
  std::vector<float> samples(100);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i);
  const ArrayAudioSampleSource source(samples);
  EXPECT_EQ(source.sampleCount(), 100);
  struct Case {
    std::int64_t offset, count;
    std::vector<float> head;  // the first values of a destination filled with -1
  };
  // Offset 95 with count 10 finds five samples, so five markers survive. Offset 100 is already
  // past the last sample, and a count of zero or less copies nothing.
  const std::vector<Case> cases = {
      {-5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1}},
      {95, 10, {95, 96, 97, 98, 99, -1, -1, -1, -1, -1}},
      {100, 10, {-1, -1}},
      {3, 0, {-1, -1}},
      {3, -2, {-1, -1}},
  };
  for (const auto& c : cases) {
    std::vector<float> into(20, -1.0f);
    source.copySamples(into.data(), c.offset, c.count);
    EXPECT_EQ(std::vector<float>(into.begin(), into.begin() + std::ptrdiff_t(c.head.size())), c.head)
        << c.offset << " " << c.count;
  }
  const ArrayAudioSampleSource empty({});
  std::vector<float> into(4, -1.0f);
  empty.copySamples(into.data(), 0, 4);
  EXPECT_EQ(into, std::vector<float>(4, -1.0f));
}

TEST(AudioSampleSourceTest, DiskBackedSourceGivesTheSamplesOfTheInMemoryOneForEveryRange) {
  orvek::testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // 16 kHz mono WAV, so the disk-backed samples are the decoded ones unchanged.
  const auto tone = testaudio::sine(440, 16000, 61, 0.7);
  testaudio::writeBytes(dir / "in.wav", testaudio::wavBytes(tone, {}));
  auto made = AudioSourceFactory().makeDiskBackedSource(dir / "in.wav", 16000);
  // A reference into made, which therefore has to stay alive as long as disk is used.
  const auto& disk = made.source;
  std::vector<float> decoded(std::size_t(disk.sampleCount()));
  disk.copySamples(decoded.data(), 0, disk.sampleCount());
  ASSERT_EQ(decoded.size(), 61u);
  for (std::size_t i = 0; i < decoded.size(); ++i) ASSERT_NEAR(decoded[i], tone[i], 1e-4);
  // Built from the decoded values, not from tone, because encoding changes the samples slightly
  // and the comparisons below are exact.
  const ArrayAudioSampleSource memory(decoded);

  const std::vector<const AudioSampleSource*> sources = {&memory, &disk};
  // With 61 samples, these ranges cross both ends of the audio. The destination of 70 is larger
  // than the greatest count, 66, so a write beyond the requested range would overwrite a marker.
  for (std::int64_t offset = -4; offset <= 66; ++offset) {
    for (std::int64_t count = -1; count <= 66; ++count) {
      const std::vector<float> want =
          expectedCopy(decoded, std::vector<float>(70, -7.0f), offset, count);
      for (const auto* source : sources) {
        std::vector<float> into(70, -7.0f);
        source->copySamples(into.data(), offset, count);
        ASSERT_EQ(into, want) << offset << " " << count;
      }
    }
  }
  // Copies share the file; cleanup removes it.
  const auto copy = disk;
  EXPECT_EQ(copy.fileURL(), disk.fileURL());
  disk.cleanup();
  // fileURL still gives the path after cleanup, although nothing exists there any more.
  EXPECT_FALSE(std::filesystem::exists(disk.fileURL()));
  std::vector<float> again(61);
  copy.copySamples(again.data(), 0, 61);  // the mapping outlives the file
  EXPECT_EQ(again, decoded);
  ::unsetenv("TMPDIR");
}
