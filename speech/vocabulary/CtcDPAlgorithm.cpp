/*
 * Scores a token sequence against frames by dynamic programming. fillDPTable computes the best sum
 * for each prefix of frames and tokens, with the frame where the last token was taken; both
 * spotters then read only the final token column. The constrained one returns the best row in a
 * window, the other picks peak rows that reach a minimum score and can merge overlapping ones.
 * Scores are averaged over the tokens that are not wildcards.
 */
#include "speech/vocabulary/CtcDPAlgorithm.h"

#include <algorithm>
#include <cmath>

namespace kelmora {

// backtrack holds the zero-based frame at which token n was consumed and lastMatch that frame plus
// one, both relative to first. For one token with values -2, -0.5 and -3, rows 1 to 3 score -2,
// -0.5 and -0.5, and row 3 still points at frame 1.
CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(const LogProbMatrix& logProbs,
                                                   const std::vector<std::int64_t>& keywordTokens, std::size_t first,
                                                   std::size_t last) {
  last = std::min(last, logProbs.size());
  const std::int64_t T = static_cast<std::int64_t>(last - first), N = static_cast<std::int64_t>(keywordTokens.size());
  Tables tables;
  tables.rows = T + 1;
  tables.columns = N + 1;
  const auto cells = static_cast<std::size_t>((T + 1) * (N + 1));
  tables.dp.assign(cells, neg);
  tables.backtrack.assign(cells, 0);
  tables.lastMatch.assign(cells, 0);
  // Zero tokens cost nothing at any row, which lets a match begin at any frame. The other cells
  // start at neg, meaning not reachable.
  for (std::int64_t t = 0; t <= T; ++t) tables.dpAt(t, 0) = 0;
  auto idx = [&](std::int64_t t, std::int64_t n) { return static_cast<std::size_t>(t * (N + 1) + n); };
  for (std::int64_t t = 1; t <= T; ++t) {
    const auto& frame = logProbs[first + static_cast<std::size_t>(t - 1)];
    for (std::int64_t n = 1; n <= N; ++n) {
      const std::int64_t token = keywordTokens[static_cast<std::size_t>(n - 1)];
      const float diag = tables.dp[idx(t - 1, n - 1)], up = tables.dp[idx(t - 1, n)];
      if (token == -1) {
        const float best = std::max(diag, up);
        tables.dp[idx(t, n)] = best;
        if (best == diag) {
          tables.backtrack[idx(t, n)] = t - 1;
          tables.lastMatch[idx(t, n)] = t;
        } else {
          tables.backtrack[idx(t, n)] = tables.backtrack[idx(t - 1, n)];
          tables.lastMatch[idx(t, n)] = tables.lastMatch[idx(t - 1, n)];
        }
      } else if (token >= 0 && token < static_cast<std::int64_t>(frame.size())) {
        const float e = frame[static_cast<std::size_t>(token)];
        const float advance = e + diag, stay = e + up;
        const float best = advance > stay ? advance : stay;
        // The row above is kept unless this frame is strictly better, so among equal scores the
        // earliest frame stays. Both position tables must follow the score, or they would describe
        // another alignment.
        if (up < best) {
          tables.dp[idx(t, n)] = best;
          tables.backtrack[idx(t, n)] = t - 1;
          tables.lastMatch[idx(t, n)] = t;
        } else {
          tables.dp[idx(t, n)] = up;
          tables.backtrack[idx(t, n)] = tables.backtrack[idx(t - 1, n)];
          tables.lastMatch[idx(t, n)] = tables.lastMatch[idx(t - 1, n)];
        }
      }
    }
  }
  return tables;
}

std::int64_t CtcDPAlgorithm::nonWildcardCount(const std::vector<std::int64_t>& tokens) {
  return static_cast<std::int64_t>(std::count_if(tokens.begin(), tokens.end(), [](std::int64_t t) { return t != -1; }));
}

CtcDPAlgorithm::Match CtcDPAlgorithm::ctcWordSpotConstrained(const LogProbMatrix& logProbs,
                                                             const std::vector<std::int64_t>& keywordTokens,
                                                             std::int64_t searchStartFrame,
                                                             std::int64_t searchEndFrame) {
  const std::int64_t T = static_cast<std::int64_t>(logProbs.size());
  const std::int64_t N = static_cast<std::int64_t>(keywordTokens.size());
  const std::int64_t s = std::max<std::int64_t>(0, searchStartFrame), e = std::min(searchEndFrame, T);
  const float minusInfinity = -std::numeric_limits<float>::infinity();
  // A window with fewer frames than tokens cannot hold a match, since each token takes a frame of
  // its own. The answer is then minus infinity with an empty range at s.
  if (N == 0 || e <= s || e - s < N) return {minusInfinity, s, s};
  const auto tables = fillDPTable(logProbs, keywordTokens, static_cast<std::size_t>(s), static_cast<std::size_t>(e));
  const std::int64_t length = e - s;
  std::int64_t bestRow = 0;
  float best = neg;
  for (std::int64_t t = N; t <= length; ++t)
    if (tables.dpAt(t, N) > best) {
      best = tables.dpAt(t, N);
      bestRow = t;
    }
  const std::int64_t k = nonWildcardCount(keywordTokens);
  // If no row beat neg, bestRow is 0 and the score stays hugely negative. A sum of -3 for tokens
  // {4, -1, 7} becomes -1.5, and a backtrack of 4 in a window starting at 10 becomes frame 14.
  const float value = tables.dpAt(bestRow, N);
  return {k == 0 ? value : value / static_cast<float>(k), s + tables.backtrackAt(bestRow, N),
          s + tables.lastMatchAt(bestRow, N)};
}

std::vector<CtcDPAlgorithm::Match> CtcDPAlgorithm::ctcWordSpotMultiple(const LogProbMatrix& logProbs,
                                                                       const std::vector<std::int64_t>& keywordTokens,
                                                                       float minScore, bool mergeOverlap) {
  const std::int64_t T = static_cast<std::int64_t>(logProbs.size());
  const std::int64_t N = static_cast<std::int64_t>(keywordTokens.size());
  std::vector<Match> found;
  if (T == 0 || N == 0 || T < N) return found;
  const auto tables = fillDPTable(logProbs, keywordTokens);
  const std::int64_t k = nonWildcardCount(keywordTokens);
  const float b = k == 0 ? 1.0f : static_cast<float>(k);
  auto at = [&](std::int64_t i) { return tables.dpAt(i, N) / b; };
  for (std::int64_t i = N; i <= T; ++i) {
    const float cur = at(i);
    const float prev = i > N ? at(i - 1) : neg;
    const float next = i < T ? at(i + 1) : neg;
    // On a plateau only the right end qualifies: final rows scoring -2, -1, -1 yield one match,
    // from the last row, because the row past the end counts as neg.
    if (prev <= cur && next < cur && minScore <= cur) found.push_back({cur, tables.backtrackAt(i, N), tables.lastMatchAt(i, N)});
  }
  if (found.empty()) {
    std::int64_t row = 0;
    float best = neg;
    for (std::int64_t j = N; j <= T; ++j)
      if (at(j) > best) {
        best = at(j);
        row = j;
      }
    if (minScore <= best) found.push_back({best, tables.backtrackAt(row, N), tables.lastMatchAt(row, N)});
  }
  if (!mergeOverlap) return found;
  std::stable_sort(found.begin(), found.end(), [](const Match& a, const Match& c) { return a.startFrame < c.startFrame; });
  std::vector<Match> merged;
  for (const auto& m : found) {
    // Ranges that merely touch are joined too: an end of 5 meets a start of 5. The better score
    // brings its own start, a tie keeps the earlier match, and the end is the larger of the two.
    if (!merged.empty() && merged.back().endFrame >= m.startFrame) {
      Match& last = merged.back();
      const bool takeNew = last.score < m.score;
      last = {takeNew ? m.score : last.score, takeNew ? m.startFrame : last.startFrame, std::max(last.endFrame, m.endFrame)};
    } else {
      merged.push_back(m);
    }
  }
  return merged;
}

}  // namespace kelmora
