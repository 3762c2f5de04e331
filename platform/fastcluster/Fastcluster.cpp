#include "platform/fastcluster/Fastcluster.h"

#include <cmath>
#include <limits>

namespace fastcluster {

// Each live cluster i keeps a candidate neighbour among the live clusters of larger id: the
// one at the smallest distance, the lowest id on ties. Merging the pair with the smallest
// (distance, i, neighbour) is then the lowest pair at the smallest distance. After a merge the
// new cluster (the largest id so far) is offered to every live cluster; a cluster whose
// neighbour went away keeps its old distance as a lower bound and is recomputed only when it
// comes up as the minimum, since the distances to the remaining clusters cannot have fallen.
std::vector<Merge> genericLinkage(std::size_t n, Dissimilarity& d) {
  std::vector<Merge> merges;
  if (n < 2) return merges;
  merges.reserve(n - 1);
  const std::size_t total = 2 * n - 1;
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<char> alive(total, 0);
  std::vector<std::size_t> neighbour(total, 0);
  std::vector<double> best(total, inf);
  std::vector<char> stale(total, 0);
  std::vector<std::size_t> live;  // ascending ids
  live.reserve(total);
  for (std::size_t i = 0; i < n; ++i) alive[i] = 1, live.push_back(i);

  auto measure = [&](std::size_t i, std::size_t j) {
    const double v = d.distance(i, j);
    if (std::isnan(v)) throw NanDistance();
    return v;
  };
  auto recompute = [&](std::size_t i) {
    best[i] = inf;
    neighbour[i] = i;
    for (std::size_t j : live) {
      if (j <= i) continue;
      const double v = measure(i, j);
      if (v < best[i] || neighbour[i] == i) best[i] = v, neighbour[i] = j;
    }
    stale[i] = 0;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) recompute(i);

  for (std::size_t step = 0; step + 1 < n; ++step) {
    std::size_t a = 0;
    for (;;) {
      // The live cluster with the smallest candidate distance (lowest id on ties), among those
      // that have a larger live neighbour at all.
      bool found = false;
      for (std::size_t i : live) {
        if (neighbour[i] == i) continue;
        if (!found || best[i] < best[a]) a = i, found = true;
      }
      if (!stale[a]) break;
      recompute(a);
    }
    const std::size_t b = neighbour[a];
    const std::size_t into = n + step;
    merges.push_back({a, b, best[a]});
    d.merge(a, b, into);
    alive[a] = alive[b] = 0;
    std::size_t keep = 0;
    for (std::size_t i : live)
      if (alive[i]) live[keep++] = i;
    live.resize(keep);
    for (std::size_t i : live) {
      if (neighbour[i] == a || neighbour[i] == b) stale[i] = 1;
      const double v = measure(i, into);
      // The new id is the largest: it wins only when strictly nearer. A stale candidate equal
      // to the new distance stays stale: an old cluster of lower id may tie, so it is looked
      // at again.
      if (v < best[i] || neighbour[i] == i) best[i] = v, neighbour[i] = into, stale[i] = 0;
    }
    alive[into] = 1;
    neighbour[into] = into;
    best[into] = inf;
    live.push_back(into);
  }
  return merges;
}

}  // namespace fastcluster
