#pragma once
// Generic agglomerative clustering over a caller's dissimilarity, for linkage methods whose
// merged distances are not monotone (centroid, median): the caller's object computes the
// distance between any two live clusters and folds two clusters into a new one.
//
//   CentroidDistances d(rows, n, dim);                  // implements fastcluster::Dissimilarity
//   std::vector<fastcluster::Merge> merges = fastcluster::genericLinkage(n, d);
//
// Ids 0 .. n-1 are the input points; merge k creates id n + k. Merges come back in the order
// they were made (not sorted by distance). At every step the pair with the smallest distance
// is merged; ties go to the lowest pair of ids: the smaller of the two ids decides, then the
// larger. Thread rule: one call uses only its arguments and may run alongside others.
// Deliberate divergences: the only form offered is the one with new ids per merge and merges
// in their order; a NaN distance throws NanDistance.

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace fastcluster {

class Dissimilarity {
 public:
  virtual ~Dissimilarity() = default;
  // The distance between the live clusters i and j (i != j).
  virtual double distance(std::size_t i, std::size_t j) = 0;
  // Replaces the clusters i and j by the new cluster `into`.
  virtual void merge(std::size_t i, std::size_t j, std::size_t into) = 0;
};

struct Merge {
  std::size_t a;    // the smaller id
  std::size_t b;    // the larger id
  double distance;  // as the dissimilarity gave it at the time of the merge
};

// A distance came back NaN.
class NanDistance : public std::runtime_error {
 public:
  NanDistance() : std::runtime_error("NaN dissimilarity value") {}
};

// Merges n points down to one cluster: n - 1 merges (none for n < 2).
std::vector<Merge> genericLinkage(std::size_t n, Dissimilarity& dissimilarity);

}  // namespace fastcluster
