// The BK-tree against a brute-force scan, its shape against the recursive construction, and
// its edge cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "speech/infrastructure/StringUtils.h"
#include "speech/vocabulary/BKTree.h"

namespace kelmora {
namespace {

// Order and duplicates are kept, because the tree's shape depends on both.
std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// Sorting makes the comparisons independent of the order in which search returns its hits, while
// repeated hits still count.
std::vector<std::pair<std::string, std::int64_t>> sorted(const std::vector<BKTree::SearchResult>& results) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& r : results) out.emplace_back(r.term.text, r.distance);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BKTreeTest, SearchEqualsBruteForce) {
  // The fixed seed, with plain remainders instead of a library distribution, gives the same terms
  // on every run.
  std::mt19937 random(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string s;
    const int length = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < length; ++k) s += static_cast<char>('a' + random() % 4);
    // Every seventh term gets a capital "A" in front, so its text differs from its lower-case form
    // and the test sees which of the two is measured and which is returned.
    texts.push_back(i % 7 == 0 ? std::string(1, 'A') + s : s);
  }
  const auto vocabulary = terms(texts);
  const BKTree tree(vocabulary);
  EXPECT_EQ(tree.count(), 300);
  // "ABCD" checks that the query is lower-cased, and "" is as far from a term as the term is long.
  // A limit of -1 must find nothing, as no distance is negative.
  for (const std::string query : {"abc", "ABCD", "dddd", "a", "", "bacadab"})
    for (std::int64_t k = -1; k <= 4; ++k) {
      std::vector<std::pair<std::string, std::int64_t>> expected;
      for (const auto& t : vocabulary) {
        std::string q = query;
        std::transform(q.begin(), q.end(), q.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto d = StringUtils::levenshteinDistance(t.textLowercased, q);
        if (d <= k) expected.emplace_back(t.text, d);
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(sorted(tree.search(query, k)), expected) << query << " " << k;
    }
}

TEST(BKTreeTest, ShapeOfTheRecursiveConstruction) {
  std::mt19937 random(3);
  std::vector<std::string> texts;
  for (int i = 0; i < 120; ++i) {
    std::string s;
    for (int k = 0, n = 1 + static_cast<int>(random() % 6); k < n; ++k) s += static_cast<char>('a' + random() % 3);
    texts.push_back(s);
  }
  const BKTree tree(terms(texts));
  // The recursive rule: first item is the node, later items grouped by distance in order.
  std::function<std::string(std::vector<std::string>)> shape = [&](std::vector<std::string> items) {
    std::string out = "(" + items[0];
    std::map<std::int64_t, std::vector<std::string>> groups;
    // Groups keep input order, so the first item of each becomes the child node. The map prints
    // them by rising distance: "ab", "a", "b", "ab" gives "(ab 0:(ab) 1:(a 1:(b)))".
    for (std::size_t i = 1; i < items.size(); ++i)
      groups[StringUtils::levenshteinDistance(items[i], items[0])].push_back(items[i]);
    for (auto& [d, g] : groups) out += " " + std::to_string(d) + ":" + shape(g);
    return out + ")";
  };
  // Writes the real tree in the notation of shape, starting at node 0, the root, so the two
  // strings can be compared directly.
  std::function<std::string(std::size_t)> built = [&](std::size_t node) {
    std::string out = "(" + tree.textOf(node);
    for (auto [d, child] : tree.childrenOf(node)) out += " " + std::to_string(d) + ":" + built(child);
    return out + ")";
  };
  EXPECT_EQ(built(0), shape(texts));
}

TEST(BKTreeTest, EdgeCases) {
  const BKTree empty({});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.count(), 0);
  EXPECT_TRUE(empty.search("x", 5).empty());
  const BKTree tree(terms({"Kelvin", "kelvin", "", "Zephyrine"}));
  EXPECT_EQ(tree.childrenOf(0).count(0), 1u);  // the same lower-case text under key 0
  EXPECT_EQ(sorted(tree.search("KELVIN", 0)), (std::vector<std::pair<std::string, std::int64_t>>{{"Kelvin", 0}, {"kelvin", 0}}));
  // The trailing space is not trimmed and costs one edit, so a limit of 0 finds nothing.
  EXPECT_EQ(sorted(tree.search("kelvin ", 0)).size(), 0u);
  // The empty term is three insertions from "abc"; "kelvin" shares no letter with it and is six
  // edits away.
  EXPECT_EQ(sorted(tree.search("abc", 3)), (std::vector<std::pair<std::string, std::int64_t>>{{"", 3}}));
  EXPECT_TRUE(tree.search("kelvin", -1).empty());
  const auto found = tree.search("zephyrin", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].normalizedText, "zephyrine");
}

TEST(BKTreeTest, LongChainsBuildWithoutRecursion) {
  // One distinct letter per term: every term is at distance 1 from every other, so each group
  // holds all later terms and the tree is a chain as deep as the vocabulary.
  std::vector<std::string> texts;
  // All code points here lie between U+0800 and U+FFFF, so three UTF-8 bytes each are right.
  // Distances must count characters, not bytes: U+4E00 (E4 B8 80) and U+5000 (E5 80 80) differ in
  // two bytes but are one edit apart.
  for (char32_t c = 0x4E00; c < 0x4E00 + 2000; ++c) {
    std::string s;
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
    texts.push_back(s);
  }
  const BKTree tree(terms(texts));
  EXPECT_EQ(tree.count(), 2000);
  std::size_t depth = 0;
  // Following the first child is enough: 1999 steps from the root pass through all 2000 nodes,
  // which leaves none for a side branch.
  for (std::size_t node = 0; !tree.childrenOf(node).empty(); node = tree.childrenOf(node).begin()->second) ++depth;
  EXPECT_EQ(depth, 1999u);
  EXPECT_EQ(sorted(tree.search(texts[1500], 0)).size(), 1u);
  EXPECT_EQ(sorted(tree.search(texts[1500], 1)).size(), 2000u);
}

}  // namespace
}  // namespace kelmora
