/*
 * Checks the bytes that AudioWAV::data produces for 16-bit mono audio: the 44-byte header, the
 * scaling of samples and the refusal of unusable sample rates. Small readers pick little-endian
 * values out of the byte vector at fixed offsets. A last test writes the bytes to disk and decodes
 * them with AudioConverter, so the format is also judged by a reader.
 */
#include "speech/infrastructure/AudioWAV.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/AudioConverter.h"

using kelmora::AudioWAV;
using kelmora::AudioWAVError;
using orvek::testing::expectThrowWhat;

namespace {

// Widening each byte to unsigned before shifting keeps a top byte of 0x80 or more from running
// into the sign bit. The caller makes sure that four bytes exist at the offset.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
// Samples follow the 44-byte header at two bytes each, so sample 3 sits at bytes 50 and 51.
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t i) {
  return std::int16_t(std::uint16_t(b[44 + 2 * i]) | std::uint16_t(b[45 + 2 * i]) << 8);
}

}  // namespace

TEST(AudioWAVTest, HeaderOfAnEmptyArray) {
  const auto b = AudioWAV::data({}, 16000);
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0,
      2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(b, expected);
}

TEST(AudioWAVTest, SamplesArePeakNormalisedAndQuantised) {
  struct Case {
    std::vector<float> in;
    double rate;
    std::vector<std::int16_t> out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Samples are divided by the peak, multiplied by 32767 and cut toward zero: -0.25 / 0.5 * 32767
  // = -16383.5 becomes -16383. Quiet input is raised to full scale as well, while an all-zero
  // array stays zero.
  const std::vector<Case> cases = {
      {{0.5f, -0.25f}, 24000, {32767, -16383}},
      {{0.0f, 0.0f, 0.0f}, 16000, {0, 0, 0}},
      {{-2.0f, 1.0f, 0.0f}, 16000, {-32767, 16383, 0}},  // -32768 never appears
      {{0.001f, -0.0005f}, 8000, {32767, -16383}},
      // Not-finite samples: NaN is silence, infinity full scale; the peak ignores both.
      {{0.5f, nan, inf, -inf, -0.25f}, 16000, {32767, 0, 32767, -32767, -16383}},
      {{nan, nan}, 16000, {0, 0}},
  };
  for (const auto& c : cases) {
    const auto b = AudioWAV::data(c.in, c.rate);
    // Must stop the test on a mismatch, because the reads below index the vector without a bounds
    // check.
    ASSERT_EQ(b.size(), 44 + 2 * c.in.size());
    EXPECT_EQ(u32(b, 4), 36 + 2 * c.in.size());
    EXPECT_EQ(u32(b, 40), 2 * c.in.size());
    EXPECT_EQ(u32(b, 24), std::uint32_t(c.rate));
    EXPECT_EQ(u32(b, 28), std::uint32_t(2 * c.rate));
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(s16(b, i), c.out[i]) << i;
  }
  // The byte rate comes from the unrounded rate: 2 * 22050.7 = 44101.4 gives 44101, not twice the
  // stored 22050.
  const auto odd = AudioWAV::data(std::vector<float>{0.1f}, 22050.7);
  EXPECT_EQ(u32(odd, 24), 22050u);
  EXPECT_EQ(u32(odd, 28), 44101u);
}

TEST(AudioWAVTest, RatesOutsideTheFormatFail) {
  expectThrowWhat<AudioWAVError>([] { AudioWAV::data(std::vector<float>{0.1f}, -1); }, "Invalid WAV sample rate -1.0");
  // 3e9 would fit an unsigned 32-bit field, but the byte rate of 6e9 would not.
  expectThrowWhat<AudioWAVError>([] { AudioWAV::data(std::vector<float>{0.1f}, 3e9); },
                                 "Invalid WAV sample rate 3e+09");
  expectThrowWhat<AudioWAVError>(
      [] { AudioWAV::data(std::vector<float>{0.1f}, std::numeric_limits<double>::quiet_NaN()); },
      "Invalid WAV sample rate nan");
}

TEST(AudioWAVTest, WrittenFilesReadBack) {
  orvek::testing::TempDir dir;
  std::vector<float> s(16000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.25f * std::sin(float(i) * 0.3f);
  const auto bytes = AudioWAV::data(s, 16000);
  orvek::testing::writeFile(dir / "out.wav", std::string(bytes.begin(), bytes.end()));
  const auto back = kelmora::AudioConverter().resampleAudioFile(dir / "out.wav");
  ASSERT_EQ(back.size(), s.size());
  // The sine peaks at 0.25, so normalising multiplies it by 4. The tolerance of 1e-4 covers about
  // three 16-bit steps of 1 / 32767.
  for (std::size_t i = 0; i < s.size(); i += 97) EXPECT_NEAR(back[i], s[i] * 4, 1e-4);
}
