#include "speech/diarization-offline/OfflineReconstruction.h"

#include <gtest/gtest.h>

namespace kelmora {
namespace {

struct Span {
  std::string speaker;
  float start, end, quality;
};

std::vector<TimedSpeakerSegment> segments(const std::vector<Span>& spans) {
  std::vector<TimedSpeakerSegment> out;
  for (const auto& s : spans) out.emplace_back(s.speaker, std::vector<float>{1, 2}, s.start, s.end, s.quality);
  return out;
}

std::vector<Span> spans(const std::vector<TimedSpeakerSegment>& segments) {
  std::vector<Span> out;
  for (const auto& s : segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds, s.qualityScore});
  return out;
}

void expectSpans(const std::vector<TimedSpeakerSegment>& got, const std::vector<Span>& want) {
  const auto g = spans(got);
  ASSERT_EQ(g.size(), want.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(g[i].speaker, want[i].speaker) << i;
    EXPECT_NEAR(g[i].start, want[i].start, 1e-5) << i;
    EXPECT_NEAR(g[i].end, want[i].end, 1e-5) << i;
    EXPECT_NEAR(g[i].quality, want[i].quality, 1e-5) << i;
  }
}

TEST(ReconstructionTest, MergeSanitizeAndExclusion) {
  const OfflineReconstruction r{OfflineDiarizerConfig{}};
  const double gap = 0.1;
  expectSpans(r.mergeSegments(segments({{"S1", 0, 2, 1}, {"S1", 2.05f, 4, 0.5f}}), gap), {{"S1", 0, 4, 0.7531645f}});
  expectSpans(r.mergeSegments(segments({{"S1", 0, 2, 1}, {"S1", 2.2f, 4, 1}}), gap), {{"S1", 0, 2, 1}, {"S1", 2.2f, 4, 1}});
  expectSpans(r.mergeSegments(segments({{"S1", 0, 2, 1}, {"S2", 1, 1.5f, 1}, {"S1", 2.05f, 4, 1}}), gap),
              {{"S1", 0, 2, 1}, {"S2", 1, 1.5f, 1}, {"S1", 2.05f, 4, 1}});
  // 0.9 s dropped; 3-6 after 0-4 becomes 4-6 with quality × 2/3; 3-4.5 is cut to 0.5 s and dropped.
  expectSpans(r.sanitize(segments({{"S1", 0, 4, 1}, {"S2", 3, 6, 0.9f}, {"S3", 7, 7.9f, 1}})),
              {{"S1", 0, 4, 1}, {"S2", 4, 6, 0.6f}});
  expectSpans(r.sanitize(segments({{"S1", 0, 4, 1}, {"S2", 3, 4.5f, 1}})), {{"S1", 0, 4, 1}});
  OfflineDiarizerConfig overlapping;
  overlapping.postProcessing.exclusiveSegments = false;
  expectSpans(OfflineReconstruction{overlapping}.sanitize(segments({{"S1", 0, 4, 1}, {"S2", 3, 4.5f, 1}})),
              {{"S1", 0, 4, 1}, {"S2", 3, 4.5f, 1}});
  auto database = r.buildSpeakerDatabase({TimedSpeakerSegment("S1", {1, 3}, 0, 1, 1), TimedSpeakerSegment("S1", {3, 5}, 1, 2, 1),
                                          TimedSpeakerSegment("S1", {9}, 2, 3, 1)});
  EXPECT_EQ(database["S1"], (std::vector<float>{2, 4}));
}

SegmentationOutput grid(std::int64_t chunks, std::int64_t frames, double frameDuration, double step) {
  SegmentationOutput s;
  s.numChunks = chunks, s.numFrames = frames, s.numSpeakers = 3, s.frameDuration = frameDuration;
  for (std::int64_t j = 0; j < chunks; ++j) {
    s.chunkOffsets.push_back(double(j) * step);
    s.speakerWeights.push_back(std::vector<std::vector<float>>(frames, std::vector<float>(3, 0.0f)));
  }
  return s;
}

TEST(ReconstructionTest, FramesRunsAndSpeakers) {
  OfflineDiarizerConfig config;
  const OfflineReconstruction r{config};
  // One window on a 0.5 s grid: cluster 0 in frames 10-19 -> 5-10 s, quality 1; cluster 1
  // (slot 1) in frames 0-5 -> 0-3 s.
  auto s = grid(1, 40, 0.5, 0);
  for (int f = 10; f < 20; ++f) s.speakerWeights[0][f][0] = 1;
  for (int f = 0; f < 6; ++f) s.speakerWeights[0][f][1] = 1;
  const std::vector<std::vector<double>> centroids = {{1, 0}, {0, 1}};
  auto out = r.buildSegments(s, {{0, 1, -2}}, centroids);
  expectSpans(out, {{"S2", 0, 3, 1}, {"S1", 5, 10, 1}});
  EXPECT_EQ(out[1].embedding, (std::vector<float>{1, 0}));
  EXPECT_EQ(r.buildSpeakerDatabase(out).at("S2"), (std::vector<float>{0, 1}));
  // Runs closing at one frame come out by ascending cluster: both end at 3 s here.
  auto both = grid(1, 40, 0.5, 0);
  for (int f = 0; f < 6; ++f) both.speakerWeights[0][f][0] = both.speakerWeights[0][f][1] = 1;
  OfflineDiarizerConfig open = config;
  open.postProcessing.exclusiveSegments = false;
  expectSpans(OfflineReconstruction{open}.buildSegments(both, {{1, 0, -2}}, centroids), {{"S1", 0, 3, 1}, {"S2", 0, 3, 1}});
  // No centroids: C = 1, "S1" with empty embeddings. The unassigned slot still counts as a
  // speaker at 0-3 s, so cluster 0 fills in there with mean activity 0.
  auto none = r.buildSegments(s, {{0, -2, -2}}, {});
  expectSpans(none, {{"S1", 0, 3, 0}, {"S1", 5, 10, 1}});
  EXPECT_TRUE(none[0].embedding.empty());
  // Unusable input gives nothing.
  EXPECT_TRUE(r.buildSegments(grid(0, 10, 0.5, 0), {}, centroids).empty());
  EXPECT_TRUE(r.buildSegments(grid(1, 10, 0.0, 0), {{0}}, centroids).empty());
}

TEST(ReconstructionTest, OneFramePerWindowLandsOnTheNearestGlobalFrame) {
  // Frame duration 10 s, windows every 2 s: G = 2; windows 0-2 on frame 0, windows 3-4 on
  // frame 1. Cluster 0 only in the first three, cluster 1 only in the last two.
  OfflineDiarizerConfig config;
  config.embedding.minSegmentDurationSeconds = 0;
  auto s = grid(5, 1, 10.0, 2.0);
  for (int j = 0; j < 5; ++j) s.speakerWeights[j][0][0] = 1;
  const std::vector<std::vector<std::int64_t>> clusters = {{0, -2, -2}, {0, -2, -2}, {0, -2, -2}, {1, -2, -2}, {1, -2, -2}};
  expectSpans(OfflineReconstruction{config}.buildSegments(s, clusters, {{1}, {2}}), {{"S1", 0, 10, 1}, {"S2", 10, 20, 1}});
}

}  // namespace
}  // namespace kelmora
