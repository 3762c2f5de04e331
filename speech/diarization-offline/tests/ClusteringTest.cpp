// Edge cases of the clustering stages; the bulk comparison with plain-Python references runs
// through speaker-cluster (clustering_reference.py).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/diarization-offline/AHCClustering.h"
#include "speech/diarization-offline/VBxClustering.h"

namespace kelmora {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(LinkageEntryPointTest, StatusCodes) {
  const std::vector<double> data = {0, 0, 0, 1, 5, 5};
  std::vector<double> out(8, -1);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(nullptr, 3, 2, out.data(), 8), 1u);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 2, nullptr, 8), 1u);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 0, 2, out.data(), 8), 0u);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 0, out.data(), 8), 1u);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), std::uint64_t{1} << 31, 2, out.data(), 8), 2u);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, std::uint64_t{1} << 31, out.data(), 8), 2u);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 2, out.data(), 7), 3u);  // 4n - 5
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 1, 2, out.data(), 0), 0u);
  EXPECT_EQ(out, std::vector<double>(8, -1));  // nothing written so far
  const std::vector<double> withNan = {0, 0, nan, 1, 5, 5};
  EXPECT_EQ(fastcluster_compute_centroid_linkage(withNan.data(), 3, 2, out.data(), 8), 5u);
  EXPECT_EQ(out, std::vector<double>(8, -1));
  ASSERT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 2, out.data(), 8), 0u);
  EXPECT_EQ(out, (std::vector<double>{0, 1, 1.0, 2, 2, 3, 6.726812023536855, 3}));
}

TEST(AHCClusteringTest, EdgeCases) {
  const AHCClustering ahc;
  EXPECT_TRUE(ahc.cluster({}, 0.6).empty());
  EXPECT_EQ(ahc.cluster({{}, {}, {}}, 0.6), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(ahc.cluster({{1, 2}}, 0.6), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(ahc.cluster({{1, 0}, {2, 0}}, 0.6), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(ahc.cluster({{1, 0}, {0, 1}}, 0.6), (std::vector<std::int64_t>{0, 1}));
  // A, B, A': numbered by first appearance.
  EXPECT_EQ(ahc.cluster({{1, 0.1}, {0, 1}, {1, 0}}, 0.6), (std::vector<std::int64_t>{0, 1, 0}));
  const std::vector<std::vector<double>> spread = {{1, 0}, {0.8, 0.6}, {0, 1}};
  EXPECT_EQ(ahc.cluster(spread, 1.0), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(ahc.cluster(spread, 1.5), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(ahc.cluster(spread, -1.0), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(ahc.cluster(spread, nan), (std::vector<std::int64_t>{0, 0, 0}));
  // A NaN coordinate fails the linkage: one cluster each.
  EXPECT_EQ(ahc.cluster({{1, 0}, {nan, 0}, {1, 0}}, 0.6), (std::vector<std::int64_t>{0, 1, 2}));
  // Rows of unequal length are refused the same way.
  EXPECT_EQ(ahc.cluster({{1, 0}, {1}, {1, 0}}, 0.6), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_NEAR(ahc.convertThresholdToDistance(0.6), 0.894427190999916, 1e-15);
}

TEST(AHCClusteringTest, CutIsDecidedAtEachNodesHeight) {
  // Root at 0.5 over an inner merge at 2.0 (an inversion): everything is one cluster at D = 1.
  const std::vector<double> linkage = {0, 1, 2.0, 2, 2, 3, 0.5, 3};
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 1.0), (std::vector<std::int64_t>{0, 0, 0}));
  // The root above D splits: the second child (the inner node) is taken first.
  const std::vector<double> tall = {0, 1, 0.2, 2, 2, 3, 3.0, 3};
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(tall, 3, 1.0), (std::vector<std::int64_t>{0, 0, 1}));
  EXPECT_EQ(AHCClustering::remapClusterIds({5, 2, 5, 9}), (std::vector<std::int64_t>{0, 1, 0, 2}));
}

TEST(SpeakerCountConstraintsTest, ResolveTable) {
  using C = SpeakerCountConstraints;
  struct Case {
    std::int64_t n;
    std::optional<std::int64_t> num, min, max;
    std::optional<std::int64_t> wantNum;
    std::int64_t wantMin, wantMax;
  };
  const std::vector<Case> cases = {
      {10, {}, {}, {}, {}, 1, 10},  {10, 3, 2, 9, 3, 3, 3},      {10, 15, {}, {}, 10, 10, 10},
      {10, 0, {}, {}, 1, 1, 1},      {10, {}, 6, 4, 4, 4, 4},     {0, {}, {}, {}, 1, 1, 1},
      {10, {}, 2, {}, {}, 2, 10},    {10, {}, {}, -3, 1, 1, 1},
  };
  for (const auto& c : cases) {
    const C r = C::resolve(c.n, c.num, c.min, c.max);
    EXPECT_EQ(r.numSpeakers, c.wantNum);
    EXPECT_EQ(r.minSpeakers, c.wantMin);
    EXPECT_EQ(r.maxSpeakers, c.wantMax);
  }
}

std::vector<std::vector<double>> twoGroups() {
  return {{30, 1, 0}, {32, 0, 1}, {0, 30, 1}, {1, 31, 0}, {31, 2, 0}, {0, 29, 2}};
}

TEST(VBxClusteringTest, WarmStartsAndFallbacks) {
  const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(3, 2.0));
  const auto rho = twoGroups();
  auto out = vbx.refine(rho, {0, 0, 1, 1, 0, 1});
  EXPECT_EQ(out.numClusters, 2);
  ASSERT_EQ(out.gamma.size(), 6u);
  EXPECT_EQ(out.gamma[0].size(), 2u);
  EXPECT_EQ(out.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 0, 1, 1, 0, 1}}));
  // Labels 3 and 8 are the two clusters, in ascending order, not both clamped into 1.
  auto sparse = vbx.refine(rho, {3, 3, 8, 8, 3, 8});
  EXPECT_EQ(sparse.hardClusters, out.hardClusters);
  EXPECT_EQ(vbx.refine({{1, 0}, {0, 1}}, {0, 5}).numClusters, 2);
  // One cluster: certain everywhere.
  auto one = vbx.refine(rho, {4, 4, 4, 4, 4, 4});
  EXPECT_EQ(one.pi, std::vector<double>{1.0});
  for (const auto& row : one.gamma) EXPECT_EQ(row, std::vector<double>{1.0});
  // No labels: uniform start, one cluster.
  EXPECT_EQ(vbx.refine(rho, {}).numClusters, 1);
  // Empty and malformed input give the empty result.
  EXPECT_EQ(vbx.refine({}, {}).numClusters, 0);
  EXPECT_EQ(vbx.refine({{}, {}}, {0, 1}).numClusters, 0);
  EXPECT_EQ(vbx.refine({{1, 2, 3}, {1, 2}}, {0, 1}).numClusters, 0);
  EXPECT_EQ(vbx.refine({{1, 2, 3}}, {0, 1}).numClusters, 0);
  // A psi of the wrong length falls back to ones, the same as passing ones.
  const VBxClustering wrongPsi(OfflineDiarizerConfig{}, std::vector<double>(2, 2.0));
  const VBxClustering ones(OfflineDiarizerConfig{}, std::vector<double>(3, 1.0));
  EXPECT_EQ(wrongPsi.refine(rho, {0, 0, 1, 1, 0, 1}).elbos, ones.refine(rho, {0, 0, 1, 1, 0, 1}).elbos);
}

TEST(VBxClusteringTest, IterationCountFollowsTheTolerance) {
  OfflineDiarizerConfig config;
  config.vbx.maxIterations = 7;
  config.vbx.convergenceTolerance = 1e300;  // any change is small enough: stops after two
  EXPECT_EQ(VBxClustering(config, std::vector<double>(3, 2.0)).refine(twoGroups(), {0, 0, 1, 1, 0, 1}).elbos.size(), 2u);
  config.vbx.convergenceTolerance = 0;  // no change is ever below it
  EXPECT_EQ(VBxClustering(config, std::vector<double>(3, 2.0)).refine(twoGroups(), {0, 1, 0, 1, 0, 1}).elbos.size(), 7u);
}

TEST(VBxClusteringTest, ConstraintsReclusterIntoTheBounds) {
  const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(3, 2.0));
  const auto rho = twoGroups();
  const auto bounds = SpeakerCountConstraints::resolve(6, std::nullopt, 3, 5);
  auto raised = vbx.refineWithConstraints(rho, rho, {0, 0, 1, 1, 0, 1}, bounds, 42);
  EXPECT_TRUE(raised.wasAdjusted);
  EXPECT_EQ(raised.originalClusterCount, 2);
  EXPECT_EQ(raised.numClusters, 3);
  EXPECT_EQ(raised.centroids.size(), 3u);
  EXPECT_EQ(raised.gamma[0].size(), 2u);  // VBx's columns are kept
  auto lowered = vbx.refineWithConstraints(rho, rho, {0, 1, 2, 3, 4, 5}, SpeakerCountConstraints::resolve(6, {}, 1, 2), 42);
  EXPECT_EQ(lowered.numClusters, 2);
  EXPECT_EQ(lowered.originalClusterCount, 6);
  auto kept = vbx.refineWithConstraints(rho, rho, {0, 0, 1, 1, 0, 1}, SpeakerCountConstraints::resolve(6, {}, 1, 4), 42);
  EXPECT_FALSE(kept.wasAdjusted);
  EXPECT_TRUE(kept.centroids.empty());
  EXPECT_FALSE(vbx.refineWithConstraints(rho, rho, {0, 0, 1, 1, 0, 1}, std::nullopt).wasAdjusted);
}

TEST(KMeansClusteringTest, EdgeCasesAndSeeds) {
  using namespace KMeansClustering;
  const auto x = twoGroups();
  auto all = clusterWithCentroids(x, 6, 100, 1);
  EXPECT_EQ(all.clusters, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(all.centroids, x);
  auto none = clusterWithCentroids(x, 0, 100, 1);
  EXPECT_EQ(none.clusters, std::vector<std::int64_t>(6, 0));
  EXPECT_TRUE(none.centroids.empty());
  EXPECT_TRUE(clusterWithCentroids({}, 2, 100, 1).clusters.empty());
  auto a = clusterWithCentroids(x, 2, 100, 99);
  auto b = clusterWithCentroids(x, 2, 100, 99);
  EXPECT_EQ(a.clusters, b.clusters);
  EXPECT_EQ(a.centroids, b.centroids);
  EXPECT_EQ(a.clusters[0], a.clusters[1]);
  EXPECT_NE(a.clusters[0], a.clusters[2]);
  EXPECT_EQ(clusterWithCentroids(x, 2, 0, 99).clusters, std::vector<std::int64_t>(6, 0));
  EXPECT_EQ(clusterWithCentroids({{1, 2}, {1}, {3, 4}}, 2, 10, 1).clusters, std::vector<std::int64_t>(3, 0));
  // One vector repeated and one apart: with most seeds the starting centroids are both copies of
  // the repeated one, so the first assignment puts every vector on centroid 0; it must still
  // end with the two clusters the vectors hold.
  const std::vector<std::vector<double>> repeated = {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 1}};
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    auto r = clusterWithCentroids(repeated, 2, 100, seed);
    EXPECT_EQ(r.clusters[0], r.clusters[4]) << seed;
    EXPECT_NE(r.clusters[0], r.clusters[5]) << seed;
  }
  // The generator: the MMIX step and the first draws below a bound.
  SeededRNG rng(0);
  EXPECT_EQ(rng.next(), 1442695040888963407ULL);
  SeededRNG again(0);
  again.next();
  EXPECT_EQ(again.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
}

}  // namespace
}  // namespace kelmora

#include "speech/diarization-offline/detail/SquaredDistance.h"

namespace kelmora {
namespace {

TEST(SquaredDistanceTest, VectorAndPortableFormsAgreeBitForBit) {
  std::vector<double> a, b;
  for (int k = 0; k < 263; ++k) a.push_back(std::sin(k * 0.37) * 1e3), b.push_back(std::cos(k * 0.11) / 7);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 255u, 256u, 263u})
    EXPECT_EQ(offline_detail::squaredDistance(a.data(), b.data(), n),
              offline_detail::squaredDistanceReference(a.data(), b.data(), n)) << n;
}

}  // namespace
}  // namespace kelmora
