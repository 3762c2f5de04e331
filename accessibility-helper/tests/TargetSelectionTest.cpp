// Choosing the target among sorted candidates: the minimum score and the ambiguity margin.
#include <gtest/gtest.h>

#include "accessibility-helper/ElementSearch.h"
#include "accessibility-helper/ProtocolFailure.h"

namespace orvek {
namespace {

SearchCandidate candidate(int score, MatchKind kind, std::vector<int> path) {
  SearchCandidate c;
  c.score = score;
  c.matchKind = kind;
  c.depth = static_cast<int>(path.size());
  c.path = std::move(path);
  c.matchedField = "title";
  return c;
}

TEST(TargetSelectionTest, MarginKindsAndMinimum) {
  struct Case {
    int first;
    MatchKind firstKind;
    int second;  // 0: only one candidate
    MatchKind secondKind;
    bool allowAmbiguous;
    const char* outcome;  // "ok", or the failure code
  };
  const MatchKind exact = MatchKind::exact, alias = MatchKind::alias;
  const Case cases[] = {
      {1032, exact, 1021, exact, false, "ambiguous_target"},
      {1032, exact, 1020, exact, false, "ok"},
      {1032, exact, 1030, alias, false, "ok"},
      {1032, exact, 1032, exact, true, "ok"},
      {1032, exact, 0, exact, false, "ok"},
      {430, exact, 0, exact, false, "ok"},
      {429, exact, 0, exact, false, "element_not_found"},
      {429, exact, 429, exact, false, "element_not_found"},
  };
  for (const auto& c : cases) {
    std::vector<SearchCandidate> sorted = {candidate(c.first, c.firstKind, {0})};
    if (c.second) sorted.push_back(candidate(c.second, c.secondKind, {1}));
    std::string outcome = "ok";
    try {
      const SearchCandidate& chosen =
          selectTarget(sorted, {.allowAmbiguous = c.allowAmbiguous, .visitedNodes = 7});
      EXPECT_EQ(&chosen, &sorted[0]);
    } catch (const ProtocolFailure& f) {
      outcome = f.code();
      if (outcome == "element_not_found") {
        EXPECT_EQ(f.details()->at("minimumScore"), 430);
        EXPECT_EQ(f.details()->at("visitedNodes"), 7);
        EXPECT_EQ(f.details()->at("truncated"), false);
        EXPECT_EQ(f.details()->at("candidates").size(), sorted.size());
      } else {
        EXPECT_EQ(f.message(), "Multiple accessibility elements matched with the same confidence.");
      }
    }
    EXPECT_EQ(outcome, c.outcome) << c.first << " " << c.second;
  }
  // Only the second candidate counts: a close third does not make it ambiguous.
  std::vector<SearchCandidate> three = {candidate(1040, exact, {0}), candidate(1020, exact, {1}),
                                        candidate(1035, alias, {2})};
  EXPECT_NO_THROW(selectTarget(three, {}));
  // Failures list at most candidateLimit candidates.
  std::vector<SearchCandidate> many(8, candidate(100, exact, {0}));
  try {
    selectTarget(many, {.candidateLimit = 3});
    ADD_FAILURE();
  } catch (const ProtocolFailure& f) {
    EXPECT_EQ(f.details()->at("candidates").size(), 3u);
  }
}

}  // namespace
}  // namespace orvek
