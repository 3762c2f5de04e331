// Speech ranges from chunk probabilities, segmentation settings, and streaming events on the
// synthetic model (whose probability is the chunk's level).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/testing/TempDir.h"
#include "speech/streaming/VadManager.h"
#include "tools/streaming-models/SyntheticStreamingModelSet.h"

namespace kelmora {
namespace {

using orvek::testing::TempDir;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
constexpr std::int64_t C = 4096;

// Probabilities from a pattern: 'S' 0.9, '.' 0.1, 'm' 0.5 (below the silence threshold but
// above the split threshold), 'b' 0.75 (between the thresholds), 'x' exactly 0.85.
std::vector<float> pattern(const std::string& text) {
  std::vector<float> p;
  for (char c : text) p.push_back(c == 'S' ? 0.9f : c == 'm' ? 0.5f : c == 'b' ? 0.75f : c == 'x' ? 0.85f : 0.1f);
  return p;
}

TEST(VadSegmentationTest, RangesFromProbabilities) {
  auto config = VadSegmentationConfig::defaultConfig();
  auto splitConfig = config;
  splitConfig.minSilenceAtMaxSpeech = 0.256;
  auto touching = config;
  touching.minSilenceDuration = 0;
  touching.speechPadding = 0.2;
  struct Case {
    const char* name;
    std::string probabilities;
    std::int64_t length;  // 0: chunks × 4,096
    VadSegmentationConfig config;
    Ranges expected;
  };
  const std::vector<Case> cases = {
      {"no speech", "..........", 0, config, {}},
      {"no chunks", "", 0, config, {}},
      {"one chunk, padded both sides", "..S..........", 0, config, {{2 * C - 1600, 3 * C + 1600}}},
      {"exactly the threshold is speech", ".x.....", 0, config, {{C - 1600, 2 * C + 1600}}},
      {"three silence chunks are bridged", "SS...SS.....", 0, config, {{0, 7 * C + 1600}}},
      {"the fourth silence chunk closes speech", "SS....SS.....", 0, config, {{0, 2 * C + 1600}, {6 * C - 1600, 8 * C + 1600}}},
      {"between the thresholds keeps speech open", "SSbbbbbb....", 0, config, {{0, 8 * C + 1600}}},
      // The split fires on the 53rd chunk after the start; without candidates it cuts there
      // and resumes at the next speech chunk.
      {"split at the 53rd chunk", std::string(60, 'S'), 0, config, {{0, 53 * C + 1600}, {54 * C - 1600, 60 * C}}},
      // With a 4,096-sample minimum split silence the one-chunk pause is no candidate (it would
      // win, being quieter than the split threshold); the two-chunk pause is chosen.
      {"candidate silences", std::string(10, 'S') + "." + std::string(9, 'S') + "mm" + std::string(39, 'S'), 0, splitConfig,
       {{0, 20 * C + 1600}, {22 * C - 1600, 61 * C}}},
      {"last chunk opens and closes speech", "...S", 3 * C + 3000, config, {{3 * C - 1600, 3 * C + 3000}}},
      {"last chunk too short", "...S", 3 * C + 2000, config, {}},
      {"touching pads", "S.S", 0, touching, {{0, 2 * C - 2048 + 0}, {2 * C - 2048, 3 * C}}},
  };
  for (const auto& c : cases) {
    const auto p = pattern(c.probabilities);
    const auto length = c.length ? c.length : static_cast<std::int64_t>(p.size()) * C;
    EXPECT_EQ(VadManager::detectSpeechSampleRanges(p, length, 0.85f, c.config), c.expected) << c.name;
  }
}

TEST(VadSegmentationTest, SegmentsAndThresholds) {
  VadManager vad(VadConfig{}, nullptr);
  std::vector<VadResult> results;
  for (float p : pattern("..S..........")) results.push_back({p, false, 0, {}});
  const auto segments = vad.segmentSpeech(results, 13 * C, VadSegmentationConfig{});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_DOUBLE_EQ(segments[0].startTime, double(2 * C - 1600) / 16000.0);
  EXPECT_EQ(segments[0].startSample(), 2 * C - 1600);
  EXPECT_EQ(segments[0].sampleCount(), C + 3200);
  EXPECT_TRUE(vad.segmentSpeech(results, 0, VadSegmentationConfig{}).empty());
  EXPECT_TRUE(vad.segmentSpeech(std::vector<VadResult>{}, 100, VadSegmentationConfig{}).empty());

  VadSegmentationConfig defaults;
  EXPECT_EQ(defaults.thresholds(0.85f), std::make_pair(0.85f, 0.85f - 0.15f));
  EXPECT_EQ(defaults.minSpeechSamples(), 2400);
  EXPECT_EQ(defaults.minSilenceSamples(), 12000);
  EXPECT_EQ(defaults.speechPadSamples(), 1600);
  EXPECT_EQ(defaults.maxSpeechSamples(), 216704);
  EXPECT_EQ(defaults.minSilenceAtMaxSpeechSamples(), 1568);
  EXPECT_EQ(defaults.thresholds(0.1f).second, 0.01f);
  auto explicitNegative = defaults;
  explicitNegative.negativeThreshold = 0.5f;
  EXPECT_EQ(explicitNegative.thresholds(0.3f), std::make_pair(0.5f + 0.15f, 0.5f));
  explicitNegative.negativeThreshold = 0.95f;
  EXPECT_EQ(explicitNegative.thresholds(0.3f).first, 1.0f);
  auto unlimited = defaults;
  unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(unlimited.maxSpeechSamples());
}

TEST(VadSegmentationTest, OutOfRangeSettingsAreRefused) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double minSpeech, minSilence, maxSpeech, pad;
    float split;
    std::optional<float> negative;
    float offset;
    double minSplit;
  };
  const std::vector<Case> bad = {
      {-0.1, 0.75, 14, 0.1, 0.3f, {}, 0.15f, 0.098},  {nan, 0.75, 14, 0.1, 0.3f, {}, 0.15f, 0.098},
      {0.15, inf, 14, 0.1, 0.3f, {}, 0.15f, 0.098},   {0.15, 0.75, 0, 0.1, 0.3f, {}, 0.15f, 0.098},
      {0.15, 0.75, nan, 0.1, 0.3f, {}, 0.15f, 0.098}, {0.15, 0.75, 14, 1e300, 0.3f, {}, 0.15f, 0.098},
      {0.15, 0.75, 14, 0.1, 1.5f, {}, 0.15f, 0.098},  {0.15, 0.75, 14, 0.1, 0.3f, -0.1f, 0.15f, 0.098},
      {0.15, 0.75, 14, 0.1, 0.3f, {}, -0.15f, 0.098}, {0.15, 0.75, 14, 0.1, 0.3f, {}, 0.15f, -1},
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const auto& c = bad[i];
    EXPECT_THROW(VadSegmentationConfig::make(c.minSpeech, c.minSilence, c.maxSpeech, c.pad, c.split, c.negative, c.offset,
                                             c.minSplit, true),
                 std::invalid_argument)
        << "case " << i;
  }
  EXPECT_NO_THROW(VadSegmentationConfig::make(0, 0, inf, 0, 0, 1.0f, 0, 0, false));
}

// Streams chunks of the given levels (4,096 samples each unless `sizes` says otherwise).
struct Streamed {
  std::vector<std::optional<VadStreamEvent>> events;
  VadStreamState state;
};
Streamed stream(VadManager& vad, const std::vector<float>& levels, const std::vector<std::size_t>& sizes = {},
                bool seconds = false, int resolution = 1) {
  Streamed out;
  out.state = VadManager::makeStreamState();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::vector<float> chunk(sizes.empty() ? 4096 : sizes[i], levels[i]);
    auto r = vad.processStreamingChunk(chunk, out.state, VadSegmentationConfig{}, seconds, resolution);
    out.state = r.state;
    out.events.push_back(r.event);
  }
  return out;
}

TEST(VadSegmentationTest, StreamingEvents) {
  TempDir dir;
  tools::SyntheticStreamingModelSet::writeVad(dir.path());
  VadManager vad(VadConfig{}, coreml::MLModel::load(dir / "silero-vad-unified-256ms-v6.0.0.mlmodelc"));
  using Kind = VadStreamEvent::Kind;

  // Speech starts at 0; the fourth silence chunk ends it at the first silence chunk + 1,600.
  auto s = stream(vad, {0.95f, 0, 0, 0, 0, 0});
  EXPECT_EQ(s.events[0], (VadStreamEvent{Kind::speechStart, 0, {}}));
  EXPECT_FALSE(s.events[1] || s.events[2] || s.events[3] || s.events[5]);
  EXPECT_EQ(s.events[4], (VadStreamEvent{Kind::speechEnd, C + 1600, {}}));
  EXPECT_FALSE(s.state.triggered);
  EXPECT_EQ(s.state.processedSamples, 6 * C);

  // Chunks between the thresholds keep the pending pause.
  s = stream(vad, {0.95f, 0, 0.75f, 0.75f, 0});
  EXPECT_FALSE(s.events[1] || s.events[2] || s.events[3]);
  EXPECT_EQ(s.events[4], (VadStreamEvent{Kind::speechEnd, 2 * C + 1600 - C, {}}));

  // A speech chunk drops a pending pause.
  s = stream(vad, {0.95f, 0, 0, 0.95f, 0, 0, 0});
  EXPECT_FALSE(s.events[3] || s.events[6]);
  EXPECT_TRUE(s.state.triggered);
  EXPECT_EQ(s.state.tempEndSample, 5 * C);

  // Event time: 12,345 samples at two decimal places is 0.77; without seconds, no time.
  s = stream(vad, {0, 0.95f}, {13945, 4096}, true, 2);
  ASSERT_TRUE(s.events[1]);
  EXPECT_EQ(s.events[1]->sampleIndex, 12345);
  EXPECT_EQ(s.events[1]->time, 0.77);
  s = stream(vad, {0, 0.95f}, {13945, 4096});
  EXPECT_EQ(s.events[1]->sampleIndex, 12345);
  EXPECT_FALSE(s.events[1]->time);
}

}  // namespace
}  // namespace kelmora
