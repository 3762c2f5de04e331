#pragma once
// First partition of a recording's speaker embeddings: agglomerative clustering with centroid
// linkage on L2-normalised embeddings, cut where the cosine similarity falls below a
// threshold. Stateless apart from its logger; any number of calls may run at once.
//
//   AHCClustering ahc;
//   std::vector<std::int64_t> labels = ahc.cluster(embeddings, 0.6);  // 0, 1, ... by first appearance
//
// The linkage comes from the plain C entry point below.

#include <cstdint>
#include <vector>

#include "speech/infrastructure/AppLogger.h"

extern "C" {
typedef std::uint32_t fastcluster_wrapper_status;
// Centroid linkage of n rows of dim doubles (row-major) into out[0 .. 4(n-1)): rows of
// (smaller id, larger id, centroid distance, size), in merge order. Status: 0 done (nothing
// written for n < 2), 1 null pointer or dim 0, 2 n or dim at least 2^31, 3 out_count too small,
// 4 out of memory, 5 a NaN distance or another standard exception, 255 any other failure. `out`
// is written only on success.
fastcluster_wrapper_status fastcluster_compute_centroid_linkage(const double* data, std::uint64_t n,
                                                                std::uint64_t dim, double* out,
                                                                std::uint64_t out_count);
}

namespace kelmora {

class AHCClustering {
 public:
  explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC")) : logger(std::move(logger)) {}

  // One label per embedding, numbered by first appearance. Never fails: a linkage failure
  // gives every embedding its own cluster. Embeddings must all have the first one's length.
  std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                    double threshold) const;

  // The cut of a linkage (n - 1 rows of 4) at distance D, top-down at each node's own height;
  // labels in the order the cut meets the clusters.
  static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::int64_t count,
                                                             double distanceThreshold);
  // Each distinct label becomes 0, 1, ... at its first appearance.
  static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);
  // The Euclidean distance of unit vectors at cosine similarity t (NaN gives +infinity).
  double convertThresholdToDistance(double threshold) const;

  AppLogger logger;
};

}  // namespace kelmora
