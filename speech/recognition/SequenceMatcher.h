#pragma once
// Searches for matching stretches of two sequences, generic over the element type; each takes
// a matcher that says whether a (left, right) pair counts as equal. Stateless.
//
//   auto m = SequenceMatcher::findSuffixPrefixMatch<int>(prev, curr, 10, std::equal_to<>{});
//   // [5, 6, 7, 8] and [7, 8, 9]: leftStartIndex 2, rightStartIndex 0, length 2

#include <cstdint>
#include <optional>
#include <vector>

namespace kelmora {

struct SequenceMatch {
  std::int64_t leftStartIndex;
  std::int64_t rightStartIndex;
  std::int64_t length;
  bool operator==(const SequenceMatch&) const = default;
};

struct SequenceMatcher {
  // Matches of length 1 along one longest common subsequence, both positions ascending; on a
  // tie the walk back steps in the right sequence. Empty when either sequence is empty.
  template <class L, class R, class Matcher>
  static std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<L>& left,
                                                                 const std::vector<R>& right, Matcher matcher) {
    const std::size_t n = left.size(), m = right.size();
    if (n == 0 || m == 0) return {};
    std::vector<std::vector<std::int64_t>> d(n + 1, std::vector<std::int64_t>(m + 1, 0));
    for (std::size_t i = 1; i <= n; ++i)
      for (std::size_t j = 1; j <= m; ++j)
        d[i][j] = matcher(left[i - 1], right[j - 1]) ? d[i - 1][j - 1] + 1 : std::max(d[i - 1][j], d[i][j - 1]);
    std::vector<SequenceMatch> matches;
    std::size_t i = n, j = m;
    while (i > 0 && j > 0) {
      if (matcher(left[i - 1], right[j - 1])) {
        matches.push_back({std::int64_t(i - 1), std::int64_t(j - 1), 1});
        if (i == 1 || j == 1) break;
        --i;
        --j;
      } else if (d[i - 1][j] > d[i][j - 1]) {
        --i;
      } else {
        --j;
      }
    }
    return {matches.rbegin(), matches.rend()};
  }

  // The longest stretch (at least 2) that ends `previous` and starts `current`.
  template <class T, class Matcher>
  static std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous,
                                                            const std::vector<T>& current,
                                                            std::int64_t maxOverlap, Matcher matcher) {
    const auto p = std::int64_t(previous.size()), c = std::int64_t(current.size());
    if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
    for (std::int64_t len = std::min({p, c, maxOverlap}); len >= 2; --len) {
      bool all = true;
      for (std::int64_t t = 0; t < len && all; ++t) all = matcher(previous[p - len + t], current[t]);
      if (all) return SequenceMatch{p - len, 0, len};
    }
    return std::nullopt;
  }

  // The longest stretch (at least 2) from the last `maxSearchLength` elements of `previous`
  // that occurs starting within the first `boundarySearchFrames` positions of `current`.
  template <class T, class Matcher>
  static std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous,
                                                                const std::vector<T>& current,
                                                                std::int64_t maxSearchLength,
                                                                std::int64_t boundarySearchFrames, Matcher matcher) {
    const auto p = std::int64_t(previous.size()), c = std::int64_t(current.size());
    if (p < 2 || c < 2 || maxSearchLength < 2 || boundarySearchFrames < 0) return std::nullopt;
    const std::int64_t searchStart = std::max<std::int64_t>(0, p - maxSearchLength);
    for (std::int64_t len = std::min(c, maxSearchLength); len >= 2; --len)
      for (std::int64_t j = searchStart; j <= p - len; ++j)
        for (std::int64_t k = 0; k < std::min(c - len + 1, boundarySearchFrames); ++k) {
          bool all = true;
          for (std::int64_t t = 0; t < len && all; ++t) all = matcher(previous[j + t], current[k + t]);
          if (all) return SequenceMatch{j, k, len};
        }
    return std::nullopt;
  }
};

}  // namespace kelmora
