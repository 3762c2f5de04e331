#pragma once
// The element search of the "action" command: a depth-first walk below a root, bounded by a
// depth limit and a node budget, that scores every element it enters against a query, never
// enters an element twice (by CFHash) and reports whether a limit cut something off; and the
// choice of the target among the sorted candidates.
//
//   ElementSearcher searcher(18, 3000);
//   auto candidates = searcher.search(root, query, "press");
//   const SearchCandidate& target = selectTarget(candidates, {.minimumScore = query.minimumScore,
//       .visitedNodes = searcher.visitedNodeCount, .truncated = searcher.wasTruncated});

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility-helper/ElementQuery.h"

namespace orvek {

class ElementSearcher {
 public:
  ElementSearcher(int maximumDepth, int maximumNodes)
      : maximumDepth(maximumDepth), maximumNodes(maximumNodes) {}

  // Enters one element at `path` (restored on return) and, within the limits, its children.
  void visit(const desktop::AXUIElement& element, std::vector<int>& path, int depth,
             const ElementQuery& query, const std::string& operation);
  // The candidates below and including `root`, best first (stable: score, then depth, then path).
  std::vector<SearchCandidate> search(const desktop::AXUIElement& root, const ElementQuery& query,
                                      const std::string& operation);

  const int maximumDepth;
  const int maximumNodes;
  int visitedNodeCount = 0;
  bool wasTruncated = false;
  std::unordered_set<std::uint64_t> visited;
  std::vector<SearchCandidate> candidates;
};

struct TargetSelection {
  int minimumScore = 430;
  bool allowAmbiguous = false;
  int candidateLimit = 5;
  int visitedNodes = 0;
  bool truncated = false;
};

// The first candidate, or throws ProtocolFailure "ambiguous_target" (the second is as good
// within 11 points and of the same kind) or "element_not_found".
const SearchCandidate& selectTarget(const std::vector<SearchCandidate>& sorted,
                                    const TargetSelection& selection);
// The JSON of the first `limit` candidates.
nlohmann::json candidatesJson(const std::vector<SearchCandidate>& candidates, int limit);

}  // namespace orvek
