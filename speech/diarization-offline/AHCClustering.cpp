/*
 * Groups embedding vectors with centroid linkage and cuts the resulting tree into flat labels.
 * cluster() scales each row to unit length, hands the flattened matrix to the C entry point,
 * converts the similarity threshold to a distance, cuts the tree there and renumbers the labels.
 * During linkage the generic algorithm asks CentroidDissimilarity for distances and reports merges
 * to it, and the recorded sizes are read again once linkage is done. Distances stay squared until
 * the output rows are built, where a square root puts them on the scale of the cut.
 */
#include "speech/diarization-offline/AHCClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>

#include "platform/fastcluster/Fastcluster.h"
#include "speech/diarization-offline/detail/SquaredDistance.h"
#include "speech/diarization-offline/detail/Text.h"

namespace {

// Rows of the input (ids below n) and centroids of the clusters formed so far (id n + k is
// centroid row k), with every id's size.
class CentroidDissimilarity : public fastcluster::Dissimilarity {
 public:
  // Needs n of at least 1, since n - 1 is unsigned. The rows are borrowed, so data must outlive
  // the object. With n = 3 and dim = 2 it holds 4 centroid doubles and 5 sizes: ids 0 to 2 are
  // rows, 3 and 4 are merges.
  CentroidDissimilarity(const double* data, std::size_t n, std::size_t dim)
      : data_(data), n_(n), dim_(dim), centroids_((n - 1) * dim), sizes_(2 * n - 1, 1) {}

  double distance(std::size_t i, std::size_t j) override { return sqeuclidean_extended(i, j); }

  void merge(std::size_t i, std::size_t j, std::size_t into) override {
    const double si = static_cast<double>(sizes_[i]), sj = static_cast<double>(sizes_[j]);
    const double* a = vector(i);
    const double* b = vector(j);
    double* m = &centroids_[(into - n_) * dim_];
    // Size-weighted mean: a cluster of 2 at 1.0 joined with one of 1 at 4.0 lands at (2 * 1 + 1 *
    // 4) / 3 = 2.0.
    for (std::size_t k = 0; k < dim_; ++k) m[k] = (si * a[k] + sj * b[k]) / (si + sj);
    sizes_[into] = sizes_[i] + sizes_[j];
  }

  std::size_t size(std::size_t id) const { return sizes_[id]; }

 private:
  const double* vector(std::size_t id) const { return id < n_ ? data_ + id * dim_ : &centroids_[(id - n_) * dim_]; }
  double sqeuclidean_extended(std::size_t i, std::size_t j) const {
    return kelmora::offline_detail::squaredDistance(vector(i), vector(j), dim_);
  }
  const double* data_;
  std::size_t n_, dim_;
  std::vector<double> centroids_;
  std::vector<std::size_t> sizes_;
};

}  // namespace

extern "C" fastcluster_wrapper_status fastcluster_compute_centroid_linkage(const double* data, std::uint64_t n,
                                                                           std::uint64_t dim, double* out,
                                                                           std::uint64_t out_count) {
  if (data == nullptr || out == nullptr) return 1;
  // Must come before any use of n - 1, which would wrap around for zero.
  if (n == 0) return 0;
  if (dim == 0) return 1;
  constexpr std::uint64_t limit = std::uint64_t{1} << 31;
  // Keeps 4 * (n - 1) and 2 * n - 1 far from 64-bit overflow.
  if (n >= limit || dim >= limit) return 2;
  if (out_count < 4 * (n - 1)) return 3;
  if (n == 1) return 0;
  // C callers cannot receive C++ exceptions, so each one becomes a status here.
  try {
    CentroidDissimilarity d(data, n, dim);
    const auto merges = fastcluster::genericLinkage(n, d);
    // Filled apart from out and copied at the end, so a throw leaves the caller's buffer
    // untouched.
    std::vector<double> rows(4 * (n - 1));
    for (std::size_t k = 0; k < merges.size(); ++k) {
      const auto& m = merges[k];
      rows[4 * k] = static_cast<double>(m.a);
      rows[4 * k + 1] = static_cast<double>(m.b);
      rows[4 * k + 2] = std::sqrt(m.distance);
      rows[4 * k + 3] = static_cast<double>(d.size(m.a) + d.size(m.b));
    }
    std::copy(rows.begin(), rows.end(), out);
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}

namespace kelmora {

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
  const std::size_t n = embeddingFeatures.size();
  if (n == 0) return {};
  const std::size_t d = embeddingFeatures[0].size();
  if (d == 0) return std::vector<std::int64_t>(n, 0);
  if (n == 1) return {0};
  // Fallback answer for both failure paths: every embedding alone in its own cluster.
  std::vector<std::int64_t> own(n);
  for (std::size_t i = 0; i < n; ++i) own[i] = static_cast<std::int64_t>(i);
  for (const auto& row : embeddingFeatures) {
    if (row.size() != d) {
      logger.error("AHC received embeddings of unequal length (" + std::to_string(row.size()) + " vs " +
                   std::to_string(d) + ")");
      return own;
    }
  }
  std::vector<double> rows(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = embeddingFeatures[i];
    double squared = 0;
    for (double v : e) squared += v * v;
    // {3, 4} has a squared length of 25 and a scale of 0.2, giving {0.6, 0.8}. An all-zero row
    // stays zero instead of being divided by zero.
    const double scale = squared > 0 ? 1.0 / std::sqrt(squared) : 0.0;
    for (std::size_t k = 0; k < d; ++k) rows[i * d + k] = e[k] * scale;
  }
  std::vector<double> linkage(4 * (n - 1), 0.0);
  const auto status = fastcluster_compute_centroid_linkage(rows.data(), n, d, linkage.data(), linkage.size());
  if (status != 0) {
    logger.error("fastcluster failed with status " + std::to_string(status));
    return own;
  }
  const double distance = convertThresholdToDistance(threshold);
  return remapClusterIds(assignmentsFromDendrogram(linkage, static_cast<std::int64_t>(n), distance));
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
  // An infinite cut distance accepts the root merge, so everything falls into one cluster.
  if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
  double t = threshold;
  if (std::fabs(t) > 1) {
    logger.debug("Clustering threshold " + offline_detail::doubleText(t) + " outside cosine range; clamping to [-1, 1]");
    t = std::clamp(t, -1.0, 1.0);
  }
  if (t >= 1) return 0;
  // For unit vectors the squared distance is 2 - 2 * cosine, so a threshold of 0.6 gives
  // sqrt(0.8), about 0.894.
  const double radicand = 2 - 2 * std::max(t, -1.0);
  return radicand > 0 ? std::sqrt(radicand) : 0.0;
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage,
                                                                   std::int64_t count, double distanceThreshold) {
  if (count < 1) return {};
  if (count == 1) return {0};
  const std::size_t n = static_cast<std::size_t>(count);
  std::vector<std::size_t> left(n - 1), right(n - 1);
  std::vector<double> height(n - 1);
  for (std::size_t k = 0; k < n - 1; ++k) {
    left[k] = static_cast<std::size_t>(linkage[4 * k]);
    right[k] = static_cast<std::size_t>(linkage[4 * k + 1]);
    height[k] = linkage[4 * k + 2];
  }
  constexpr std::int64_t unassigned = -1;
  std::vector<std::int64_t> labels(n, unassigned);
  std::int64_t next = 0;
  // Labels all leaves under a node. An explicit stack replaces recursion, because a chain-like
  // tree can be almost n levels deep.
  auto labelBelow = [&](std::size_t node, std::int64_t label) {
    std::vector<std::size_t> stack{node};
    while (!stack.empty()) {
      const std::size_t id = stack.back();
      stack.pop_back();
      if (id < n) {
        labels[id] = label;
      } else if (id - n < n - 1) {
        stack.push_back(left[id - n]);
        stack.push_back(right[id - n]);
      }
    }
  };
  // Starts at the root, id 2n - 2. The first node at or below the cut takes its whole subtree,
  // even if a child is higher, which centroid linkage can produce. For n = 3 with merges (0, 1) at
  // 0.5 and (2, 3) at 1.2, a cut at 0.9 splits the root; node 3 is popped first and labels rows 0
  // and 1 with 0, then row 2 gets 1.
  std::vector<std::size_t> stack{2 * n - 2};
  while (!stack.empty()) {
    const std::size_t id = stack.back();
    stack.pop_back();
    if (id < n) {
      if (labels[id] == unassigned) labels[id] = next++;
    } else if (id - n < n - 1) {
      if (height[id - n] <= distanceThreshold) {
        labelBelow(id, next++);
      } else {
        stack.push_back(left[id - n]);
        stack.push_back(right[id - n]);
      }
    }
  }
  // Leaves the walk did not reach still get a label of their own.
  for (auto& label : labels)
    if (label == unassigned) label = next++;
  return labels;
}

std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
  std::map<std::int64_t, std::int64_t> numbers;
  std::vector<std::int64_t> result;
  result.reserve(labels.size());
  for (auto label : labels) {
    // The map's size is read before insertion, so a new label gets the count of earlier ones; a
    // known label keeps its number. {5, 2, 5} becomes {0, 1, 0}.
    auto [it, added] = numbers.emplace(label, static_cast<std::int64_t>(numbers.size()));
    result.push_back(it->second);
  }
  return result;
}

}  // namespace kelmora
