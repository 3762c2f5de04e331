/*
 * Pins the sample arithmetic of the constants and the text and JSON forms of the performance
 * metrics, including which fields may be missing.
 */
#include "speech/infrastructure/ASRConstants.h"

#include <gtest/gtest.h>

namespace kelmora {
namespace {

TEST(ASRConstantsTest, FramesAndMinimumSamples) {
  // Frames are rounded up in steps of 1280 samples: 1281 needs 2, and 240000 / 1280 = 187.5 gives
  // 188. Zero samples give zero frames.
  for (auto [samples, frames] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {1, 1}, {1280, 1},
                                 {1281, 2}, {240000, 188}})
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
  // The minimum is 0.3 of the rate with the fraction dropped, so a rate of 1 gives 0.
  for (auto [rate, minimum] : {std::pair<std::int64_t, std::int64_t>{16000, 4800}, {44100, 13230},
                               {22050, 6615}, {8000, 2400}, {1, 0}})
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(rate), minimum) << rate;
  EXPECT_EQ(ASRConstants::punctuationTokens(), (std::vector<std::int64_t>{7883, 7952, 7948}));
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame,
            ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
  EXPECT_EQ(ASRConstants::maxModelSamples,
            static_cast<std::int64_t>(ASRConstants::maxDurationSeconds * ASRConstants::sampleRate));
}

TEST(ASRPerformanceMetricsTest, SummaryLines) {
  // The inputs carry more digits than are printed, which shows the rounding: 0.0123 to 0.012 and
  // 512.06 to 512.1.
  ASRPerformanceMetrics m{.preprocessorTime = 0.0123, .encoderTime = 1.5, .decoderTime = 0.25,
                          .totalProcessingTime = 2.0, .rtfx = 12.34f, .peakMemoryMB = 512.06f,
                          .gpuUtilization = std::nullopt};
  EXPECT_EQ(m.summary(),
            "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 1.500s\n- Decoder: 0.250s\n"
            "- Total: 2.000s\n- RTFx: 12.3x real-time\n- Peak Memory: 512.1 MB\n"
            "- GPU Utilization: N/A");
  m.gpuUtilization = 42;
  auto s = m.summary();
  // The summary has no trailing newline, so the text after the last one is the utilization line.
  EXPECT_EQ(s.substr(s.rfind('\n') + 1), "- GPU Utilization: 42.0%");
}

TEST(ASRPerformanceMetricsTest, JsonKeysAndRequiredFields) {
  auto j = nlohmann::json::parse(
      R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":6,)"
      R"("rtfx":4.5,"peakMemoryMB":100,"unknown":true})");
  auto m = ASRPerformanceMetrics::fromJson(j);
  EXPECT_FALSE(m.gpuUtilization);
  // Whole numbers come back as 1.0 because the fields are floating point, and the unset
  // utilization is left out. Plain nlohmann::json would sort the keys, so this also pins the order
  // in which they are written.
  EXPECT_EQ(m.toJson().dump(),
            R"({"preprocessorTime":1.0,"encoderTime":2.0,"decoderTime":3.0,)"
            R"("totalProcessingTime":6.0,"rtfx":4.5,"peakMemoryMB":100.0})");
  // An explicit null reads the same as an absent key.
  j["gpuUtilization"] = nullptr;
  EXPECT_FALSE(ASRPerformanceMetrics::fromJson(j).gpuUtilization);
  j["gpuUtilization"] = 7.5;
  EXPECT_EQ(ASRPerformanceMetrics::fromJson(j).gpuUtilization, 7.5f);
  EXPECT_EQ(ASRPerformanceMetrics::fromJson(m.toJson()), m);
  // Any other field is treated differently: the test removes rtfx, then gives it the wrong type,
  // and both must throw.
  j.erase("rtfx");
  EXPECT_THROW(ASRPerformanceMetrics::fromJson(j), nlohmann::json::exception);
  j["rtfx"] = "fast";
  EXPECT_THROW(ASRPerformanceMetrics::fromJson(j), nlohmann::json::exception);
}

}  // namespace
}  // namespace kelmora
