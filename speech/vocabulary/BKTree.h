#pragma once
// A Burkhard-Keller tree over vocabulary terms keyed by edit distance (grapheme clusters,
// canonically equivalent characters equal) between lower-cased texts: finds the terms within a
// distance of a word without comparing it with every term.
//
//   BKTree tree(vocabulary.terms);
//   for (const auto& r : tree.search("zephyrin", 2)) ...   // r.term, r.normalizedText, r.distance
//
// The first term is the root and the first term of each distance group roots its subtree.
// The tree is built without recursion and holds its nodes in one array, so a vocabulary of
// any size and shape can neither exhaust the stack while building nor when the tree goes.
// Results come in visiting order (not sorted). Immutable after construction; searches may run
// on several threads at once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speech/vocabulary/CustomVocabulary.h"

namespace kelmora {

class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::int64_t distance;
  };

  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  std::vector<SearchResult> search(const std::string& query, std::int64_t maxDistance) const;
  bool isEmpty() const { return nodes_.empty(); }
  std::int64_t count() const { return termCount_; }

  // Shape inspection for tests: the children of a node by distance (node 0 is the root).
  const std::map<std::int64_t, std::size_t>& childrenOf(std::size_t node) const { return nodes_[node].children; }
  const std::string& textOf(std::size_t node) const { return nodes_[node].normalizedText; }

 private:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::vector<std::string> characters;
    std::map<std::int64_t, std::size_t> children;  // distance -> node index
  };
  std::vector<Node> nodes_;
  std::int64_t termCount_ = 0;
};

}  // namespace kelmora
