// Post-processing filters, chunk joining, the speed rule, the predicted length and the array pool.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/testing/ExpectThrow.h"
#include "speech/kokoro/AudioPostProcessor.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/detail/SourceNoise.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;
using Variant = KokoroSynthesizer::Variant;

TEST(AudioPostProcessorTest, ShelfHasTheCookbookCoefficientsAndShortArraysStay) {
  const auto k = AudioPostProcessor::shelfCoefficients(24000, 6000, -3);
  EXPECT_NEAR(k.b0, 0.841395, 2e-6);
  EXPECT_NEAR(k.b1, 0.085032, 2e-6);
  EXPECT_NEAR(k.b2, 0.145819, 2e-6);
  EXPECT_NEAR(k.a1, -0.101060, 2e-6);
  EXPECT_NEAR(k.a2, 0.173306, 2e-6);

  for (std::size_t n : {0, 1, 2}) {
    std::vector<float> s(n, 0.7f), original = s;
    AudioPostProcessor::deEss(s, 24000, 6000, -3);
    if (n < 2) {
      AudioPostProcessor::removeRumble(s, 24000, 80);
      AudioPostProcessor::smoothHighFrequencies(s, 24000, 10000);
    }
    EXPECT_EQ(s, original) << n;
  }
  // 0 dB makes the shelf an identity; a constant stays constant through the low-pass.
  std::vector<float> ramp = {0.1f, -0.4f, 0.9f, 0.3f, -0.2f};
  std::vector<float> shelved = ramp;
  AudioPostProcessor::deEss(shelved, 24000, 6000, 0);
  for (std::size_t i = 0; i < ramp.size(); ++i) EXPECT_NEAR(shelved[i], ramp[i], 1e-6);
  std::vector<float> flat(6, 0.5f);
  AudioPostProcessor::smoothHighFrequencies(flat, 24000, 10000);
  for (float v : flat) EXPECT_NEAR(v, 0.5f, 1e-7);
}

TEST(AudioPostProcessorTest, RumbleFilterStartsFromRestAndChainSkipsTheShelfAtZero) {
  std::vector<float> ones = {1, 1, 1};
  AudioPostProcessor::removeRumble(ones, 24000, 80);
  EXPECT_EQ(ones, (std::vector<float>{1, 0, 0}));
  // The chain with deEssAmount 0 and no smoothing is the rumble filter alone.
  std::vector<float> a = {0.3f, -0.5f, 0.8f, 0.1f, -0.9f, 0.4f}, b = a;
  AudioPostProcessor::applyTtsPostProcessing(a, 24000, 0, false);
  AudioPostProcessor::removeRumble(b, 24000, 80);
  EXPECT_EQ(a, b);
}

TEST(KokoroAssemblyTest, PausesCrossfadesAndLevel) {
  using R = KokoroSynthesizer::ChunkSynthesisResult;
  // A pause of 250 ms puts exactly 6,000 zeros between two chunks.
  auto paused = KokoroSynthesizer::assemble({R{0, std::vector<float>(600, 0.5f), 0.1}, R{1, std::vector<float>(600, -0.25f), 0.2}},
                                            {250, 999}, false);
  ASSERT_EQ(paused.joined.size(), 600u + 6000u + 600u);
  EXPECT_EQ(paused.joined[599], 1.0f);
  for (std::size_t i = 600; i < 6600; ++i) ASSERT_EQ(paused.joined[i], 0.0f);
  EXPECT_EQ(paused.joined[6600], -0.5f);
  EXPECT_EQ(paused.perChunk[1], std::vector<float>(600, -0.5f));  // scaled by the joined peak
  EXPECT_EQ(paused.totalFrames, 2);
  EXPECT_NEAR(paused.predictionTime, 0.3, 1e-12);

  // 1,000 then 100 samples without a pause: the second lies wholly in the ramp.
  auto faded = KokoroSynthesizer::assemble({R{0, std::vector<float>(1000, 1.0f), 0}, R{1, std::vector<float>(100, 0.0f), 0}},
                                           {0, 0}, false);
  ASSERT_EQ(faded.joined.size(), 1000u);
  EXPECT_EQ(faded.joined[899], 1.0f);
  for (int j = 0; j < 100; ++j) EXPECT_NEAR(faded.joined[900 + j], 1.0f - j / 99.0f, 1e-6) << j;

  // A chunk after nothing is appended whole; a join of g = 1 replaces the last sample; 1,199
  // samples are 1 frame.
  auto single = KokoroSynthesizer::assemble({R{0, {}, 0}, R{1, {0.2f}, 0}, R{2, {0.8f}, 0}, R{3, std::vector<float>(1199, 0.1f), 0}},
                                            {0, 0, 0, 0}, false);
  ASSERT_GE(single.joined.size(), 1u);
  EXPECT_EQ(single.joined.front(), 1.0f);  // 0.2, replaced by 0.8, replaced by 0.1, scaled to 1
  EXPECT_EQ(single.joined.size(), 1199u);
  EXPECT_EQ(single.totalFrames, 1);

  // All-zero audio is not scaled and is no error; nothing at all is.
  EXPECT_EQ(KokoroSynthesizer::assemble({R{0, std::vector<float>(5, 0.0f), 0}}, {0}, false).joined, std::vector<float>(5, 0.0f));
  expectThrowWhat<TTSError>([] { KokoroSynthesizer::assemble({R{0, {}, 0}, R{1, {}, 0}}, {0, 0}, false); },
                            "Processing failed: Synthesis produced no samples");
}

TEST(KokoroAssemblyTest, AdjustSamplesTable) {
  const std::vector<float> s = {1, 2, 3, 4, 5, 6, 7};
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float factor;
    std::size_t repeat, stride;  // repeat each sample, or keep every stride-th
  };
  const Case cases[] = {{0.5f, 2, 1}, {0.25f, 4, 1}, {0.7f, 1, 1}, {1.5f, 1, 1}, {1.2f, 1, 1}, {2.0f, 1, 2},
                        {2.9f, 1, 2}, {3.0f, 1, 3},  {0.05f, 10, 1}, {nan, 10, 1}, {1e30f, 1, 1000}};
  for (const Case& c : cases) {
    std::vector<float> expected;
    for (std::size_t i = 0; i < s.size(); i += c.stride) expected.insert(expected.end(), c.repeat, s[i]);
    EXPECT_EQ(KokoroSynthesizer::adjustSamples(s, c.factor), expected) << c.factor;
  }
}

TEST(KokoroChunkInferenceTest, PredictedLengthCutsAndGuards) {
  struct Case {
    std::int64_t audio;
    std::optional<double> durations;
    Variant variant;
    std::int64_t expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {2401, std::nullopt, Variant::fiveSecond, 1},       {2400, std::nullopt, Variant::fiveSecond, 2400},
      {108000, std::nullopt, Variant::fiveSecond, 108000}, {107999, std::nullopt, Variant::fiveSecond, 105599},
      {50000, std::nullopt, Variant::fifteenSecond, 50000}, {148800, 10.0, Variant::fifteenSecond, 6000},
      {148800, 10.0, Variant::fiveSecond, 3600},           {5000, 100.0, Variant::fifteenSecond, 5000},
      {5000, 0.0, Variant::fifteenSecond, 5000},           {5000, -3.0, Variant::fifteenSecond, 5000},
      {5000, std::nan(""), Variant::fifteenSecond, 5000},   {5000, inf, Variant::fifteenSecond, 5000},
      {5000, 1e300, Variant::fifteenSecond, 5000},         {5000, 0.0008, Variant::fifteenSecond, 5000},
      {5000, 0.001, Variant::fifteenSecond, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KokoroSynthesizer::predictedLength(c.audio, c.durations, c.variant), c.expected)
        << c.audio << " " << (c.durations ? *c.durations : -99);
}

TEST(MultiArrayPoolTest, RentsLastInFirstOutByTheArraysOwnKey) {
  KokoroSynthesizer::MultiArrayPool pool;
  using T = coreml::MLMultiArrayDataType;
  auto a = pool.rent({1, 7}, T::float32, false);
  auto b = pool.rent({1, 7}, T::float32, false);
  EXPECT_NE(a, b);
  pool.recycle(a, false);
  pool.recycle(b, false);
  EXPECT_EQ(pool.rent({1, 7}, T::float32, false), b);
  EXPECT_EQ(pool.rent({1, 7}, T::float32, false), a);
  EXPECT_NE(pool.rent({1, 7}, T::int32, false), a);  // another element type is another key

  pool.preallocate({2, 3}, T::float16, 0, true);
  EXPECT_EQ(pool.freeCount({2, 3}, T::float16), 0u);
  pool.preallocate({2, 3}, T::float16, 2, true);
  pool.preallocate({2, 3}, T::float16, 1, true);
  EXPECT_EQ(pool.freeCount({2, 3}, T::float16), 2u);

  // Zero-filling a half array clears exactly its 12 bytes.
  auto block = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 8}, T::float16);
  auto* raw = static_cast<std::uint16_t*>(block->dataPointer());
  std::fill_n(raw, 8, 0x3C00);
  auto view = std::make_shared<coreml::MLMultiArray>(raw, std::vector<std::int64_t>{2, 3}, T::float16,
                                                     std::vector<std::int64_t>{3, 1});
  pool.recycle(view, true);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(raw[6], 0x3C00);
  EXPECT_EQ(pool.freeCount({2, 3}, T::float16), 3u);  // keyed by its own shape and type
}

TEST(SourceNoiseTest, HalvesRoundToNearestEvenAndNoiseStaysInRange) {
  EXPECT_EQ(kokoro::detail::floatToHalf(1.0f), 0x3C00);
  EXPECT_EQ(kokoro::detail::floatToHalf(-1.0f), 0xBC00);
  EXPECT_EQ(kokoro::detail::floatToHalf(1.0f + 1.0f / 2048), 0x3C00);           // tie: stays even
  EXPECT_EQ(kokoro::detail::floatToHalf(1.0f + 3.0f / 2048), 0x3C02);           // tie: up to even
  EXPECT_EQ(kokoro::detail::floatToHalf(65520.0f), 0x7C00);                     // past the largest half
  EXPECT_EQ(kokoro::detail::floatToHalf(5.9604645e-8f), 0x0001);                // the smallest subnormal
  std::vector<std::uint16_t> a(100000), b(100000);
  kokoro::detail::fillSourceNoise(a.data(), a.size());
  kokoro::detail::fillSourceNoise(b.data(), b.size());
  EXPECT_NE(a, b);  // fresh per call
  for (std::uint16_t h : a) ASSERT_LE(h & 0x7FFFu, 0x3C00u);  // |x| <= 1
}

}  // namespace
}  // namespace kelmora
