#pragma once
// Where a term's CTC tokens fit best in a matrix of per-frame log-probabilities, and how well.
// Row t of the tables covers the first t frames, column n the first n tokens; each token is
// consumed at exactly one frame, frames before, between and after cost nothing, and the token
// id -1 is a wildcard that takes one frame at no cost. A match reports the frame at which the
// term's last token was consumed (startFrame) and that frame plus one (endFrame).
//
//   auto m = CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, tokens, 10, 40);
//   // m.score: the best summed log-probability divided by the non-wildcard token count
//
// Frames shorter than a token id leave that token unreachable there. Stateless and thread-safe.

#include <cstdint>
#include <limits>
#include <vector>

namespace kelmora {

using LogProbMatrix = std::vector<std::vector<float>>;

struct CtcDPAlgorithm {
  static constexpr float neg = -std::numeric_limits<float>::max();

  struct Tables {
    std::int64_t rows = 0, columns = 0;  // T + 1, N + 1
    std::vector<float> dp;
    std::vector<std::int64_t> backtrack;
    std::vector<std::int64_t> lastMatch;
    float& dpAt(std::int64_t t, std::int64_t n) { return dp[static_cast<std::size_t>(t * columns + n)]; }
    float dpAt(std::int64_t t, std::int64_t n) const { return dp[static_cast<std::size_t>(t * columns + n)]; }
    std::int64_t backtrackAt(std::int64_t t, std::int64_t n) const {
      return backtrack[static_cast<std::size_t>(t * columns + n)];
    }
    std::int64_t lastMatchAt(std::int64_t t, std::int64_t n) const {
      return lastMatch[static_cast<std::size_t>(t * columns + n)];
    }
  };

  struct Match {
    float score;
    std::int64_t startFrame;
    std::int64_t endFrame;
    bool operator==(const Match&) const = default;
  };

  // Frames [first, last) of `logProbs`; requires at least one frame and one token.
  static Tables fillDPTable(const LogProbMatrix& logProbs, const std::vector<std::int64_t>& keywordTokens,
                            std::size_t first = 0, std::size_t last = SIZE_MAX);
  static std::int64_t nonWildcardCount(const std::vector<std::int64_t>& tokens);
  static Match ctcWordSpotConstrained(const LogProbMatrix& logProbs, const std::vector<std::int64_t>& keywordTokens,
                                      std::int64_t searchStartFrame, std::int64_t searchEndFrame);
  static std::vector<Match> ctcWordSpotMultiple(const LogProbMatrix& logProbs,
                                                const std::vector<std::int64_t>& keywordTokens, float minScore,
                                                bool mergeOverlap);
};

}  // namespace kelmora
