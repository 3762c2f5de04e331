#pragma once
// Edit distance of the speech package, for comparing recognized words with vocabulary terms.
//
//   StringUtils::levenshteinDistance("saturday", "sunday");   // 3
//
// The text form counts user-perceived characters (extended grapheme clusters), compared after
// canonical normalisation, so "e" + U+0301 equals the precomposed letter. Comparison is
// otherwise exact (case matters). The whole (m + 1) x (n + 1) table is held: meant for words
// and short phrases.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora {

struct StringUtils {
  static std::int64_t levenshteinDistance(std::string_view a, std::string_view b);

  template <class T>
  static std::int64_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    const std::size_t m = a.size(), n = b.size();
    if (m == 0) return static_cast<std::int64_t>(n);
    if (n == 0) return static_cast<std::int64_t>(m);
    std::vector<std::int64_t> table((m + 1) * (n + 1));
    auto at = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * (n + 1) + j]; };
    for (std::size_t j = 0; j <= n; ++j) at(0, j) = static_cast<std::int64_t>(j);
    for (std::size_t i = 0; i <= m; ++i) at(i, 0) = static_cast<std::int64_t>(i);
    for (std::size_t i = 1; i <= m; ++i)
      for (std::size_t j = 1; j <= n; ++j) {
        std::int64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      }
    return at(m, n);
  }

  // The characters of `text` (UTF-8), each in canonical composed form.
  static std::vector<std::string> characters(std::string_view text);
};

}  // namespace kelmora
