/*
 * Indexes terms by edit distance so that a lookup can discard whole subtrees on the triangle
 * inequality. The constructor repeatedly splits terms into groups of equal distance from a node,
 * and search walks those groups with an explicit stack, lower-casing the query to match the stored
 * texts.
 */
#include "speech/vocabulary/BKTree.h"

#include <algorithm>
#include <utility>

#include "speech/infrastructure/StringUtils.h"
#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
  if (terms.empty()) return;
  nodes_.reserve(terms.size());
  std::vector<std::vector<std::string>> characters;
  characters.reserve(terms.size());
  for (const auto& term : terms) characters.push_back(vocabtext::characters(term.textLowercased));
  auto makeNode = [&](std::size_t item) {
    nodes_.push_back({terms[item], terms[item].textLowercased, characters[item], {}});
    return nodes_.size() - 1;
  };
  // Each entry: a node and the items of its group that follow it, in input order.
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> work;
  // The early return above matters here: with no terms, size() - 1 would wrap to a huge length.
  std::vector<std::size_t> rest(terms.size() - 1);
  for (std::size_t i = 1; i < terms.size(); ++i) rest[i - 1] = i;
  work.emplace_back(makeNode(0), std::move(rest));
  while (!work.empty()) {
    auto [node, items] = std::move(work.back());
    work.pop_back();
    std::map<std::int64_t, std::vector<std::size_t>> groups;
    for (std::size_t item : items)
      groups[StringUtils::levenshteinDistance(characters[item], nodes_[node].characters)].push_back(item);
    // Duplicates are kept: a repeated text ends up in the group at distance 0 and becomes a child
    // of its twin.
    for (auto& [distance, group] : groups) {
      const std::size_t child = makeNode(group.front());
      nodes_[node].children[distance] = child;
      work.emplace_back(child, std::vector<std::size_t>(group.begin() + 1, group.end()));
    }
  }
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, std::int64_t maxDistance) const {
  std::vector<SearchResult> results;
  if (nodes_.empty()) return results;
  const auto q = vocabtext::characters(vocabtext::lowercased(query));
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    const std::int64_t d = StringUtils::levenshteinDistance(q, node.characters);
    if (d <= maxDistance) results.push_back({node.term, node.normalizedText, d});
    // Everything below edge k lies exactly k from this node, so a match needs k within maxDistance
    // of d. With d = 3 and maxDistance = 1 only edges 2 to 4 are followed.
    const std::int64_t low = std::max<std::int64_t>(0, d - maxDistance), high = d + maxDistance;
    for (auto it = node.children.lower_bound(low); it != node.children.end() && it->first <= high; ++it)
      stack.push_back(it->second);
  }
  return results;
}

}  // namespace kelmora
