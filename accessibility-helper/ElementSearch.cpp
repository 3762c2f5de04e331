#include "accessibility-helper/ElementSearch.h"

#include <algorithm>

#include "accessibility-helper/ActionFailures.h"

namespace orvek {

void ElementSearcher::visit(const desktop::AXUIElement& element, std::vector<int>& path, int depth,
                            const ElementQuery& query, const std::string& operation) {
  if (visitedNodeCount >= maximumNodes) {
    wasTruncated = true;
    return;
  }
  ++visitedNodeCount;
  if (!visited.insert(desktop::CFHash(element)).second) return;

  // A cheap first scoring without capabilities; only a candidate is read again in full, so its
  // operation boost counts.
  if (evaluateCandidate(element, ElementMetadata(element, true, false), path, depth, query, operation))
    if (auto full = evaluateCandidate(element, ElementMetadata(element, true, true), path, depth,
                                      query, operation))
      candidates.push_back(std::move(*full));

  if (depth < maximumDepth) {
    int remaining = maximumNodes - visitedNodeCount;
    if (remaining <= 0) {
      wasTruncated = true;
      return;
    }
    auto kids = children(element, static_cast<long>(remaining) + 1);
    if (static_cast<long>(kids.size()) > remaining) wasTruncated = true;
    std::size_t count = std::min(kids.size(), static_cast<std::size_t>(remaining));
    for (std::size_t i = 0; i < count; ++i) {
      path.push_back(static_cast<int>(i));
      visit(kids[i], path, depth + 1, query, operation);
      path.pop_back();
      if (visitedNodeCount >= maximumNodes) return;
    }
  } else if (!wasTruncated && !children(element, 1).empty()) {
    wasTruncated = true;
  }
}

std::vector<SearchCandidate> ElementSearcher::search(const desktop::AXUIElement& root,
                                                     const ElementQuery& query,
                                                     const std::string& operation) {
  std::vector<int> path;
  visit(root, path, 0, query, operation);
  std::vector<SearchCandidate> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(), [](const SearchCandidate& a, const SearchCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.depth != b.depth) return a.depth < b.depth;
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end());
  });
  return sorted;
}

nlohmann::json candidatesJson(const std::vector<SearchCandidate>& candidates, int limit) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < candidates.size() && static_cast<int>(i) < limit; ++i)
    out.push_back(candidates[i].json(true));
  return out;
}

const SearchCandidate& selectTarget(const std::vector<SearchCandidate>& sorted,
                                    const TargetSelection& s) {
  if (!sorted.empty() && sorted[0].score >= s.minimumScore) {
    if (!s.allowAmbiguous && sorted.size() >= 2 && sorted[1].matchKind == sorted[0].matchKind &&
        sorted[0].score - sorted[1].score <= 11)
      throw ActionFailures::ambiguousTarget(candidatesJson(sorted, s.candidateLimit));
    return sorted[0];
  }
  throw ActionFailures::elementNotFound(s.minimumScore, candidatesJson(sorted, s.candidateLimit),
                                        s.visitedNodes, s.truncated);
}

}  // namespace orvek
