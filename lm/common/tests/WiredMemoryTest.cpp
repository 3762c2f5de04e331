// Wired-memory policies, ticket scopes and the prefill measurement.
#include <gtest/gtest.h>

#include "lm/common/WiredMemory.h"
#include "lm/common/UserInput.h"
#include "lm/common/tests/FakeLanguageModel.h"

namespace lm {
namespace {

TEST(WiredMemoryTest, PolicyLimitsAndAdmission) {
  WiredSumPolicy sum(1000);
  // The limit is the base plus all active sizes, 100 + 200 + 300 = 600. Admission adds the new
  // size and the cap is inclusive: 600 + 400 = 1000 fits, 1001 does not.
  EXPECT_EQ(sum.limit(100, {200, 300}), 600);
  EXPECT_TRUE(sum.canAdmit(100, {200, 300}, 400));
  EXPECT_FALSE(sum.canAdmit(100, {200, 300}, 401));
  // A negative cap acts as a cap of 0: a size of -3 is admitted and a size of 1 is not.
  WiredSumPolicy negative(-5);
  EXPECT_TRUE(negative.canAdmit(0, {}, -3));
  EXPECT_FALSE(negative.canAdmit(0, {}, 1));
  EXPECT_EQ(WiredSumPolicy().limit(10, {5}), 15);

  WiredMaxPolicy max;
  // The base takes part in the maximum, so it is the result when nothing is active.
  EXPECT_EQ(max.limit(100, {50, 700, 300}), 700);
  EXPECT_EQ(max.limit(100, {}), 100);

  WiredFixedPolicy fixed(4096);
  EXPECT_EQ(fixed.limit(1, {2, 3}), 4096);
  // The fixed limit plays no part in admission: sizes far above 4096 are still admitted.
  EXPECT_TRUE(fixed.canAdmit(0, {1 << 30}, 1 << 30));

  WiredBudgetPolicy budget(-5, 100, "budget-a");
  EXPECT_EQ(budget.baseBytes(), 0);
  // Equality goes by the identifier alone, whatever the base and cap. Without a given identifier
  // each policy gets its own, so two policies built alike still differ.
  EXPECT_EQ(WiredBudgetPolicy(10, 1, "budget-a"), WiredBudgetPolicy(20, 2, "budget-a"));
  EXPECT_EQ(WiredBudgetPolicy(40, 1000).limit(10, {50}), 100);
  EXPECT_NE(WiredBudgetPolicy(0).identifier(), WiredBudgetPolicy(0).identifier());

  // A negative part counts as 0, so the total is 100 + 0 + 30 = 130, not 110.
  WiredMemoryMeasurement m{100, -20, 30, 0, 0, 0};
  EXPECT_EQ(m.totalBytes(), 130);
}

TEST(WiredMemoryTest, TicketScopesSetTheLimit) {
  auto policy = std::make_shared<WiredSumPolicy>();
  // Both tickets share one policy object, so their sizes add up: 300 and then 300 + 200 = 500.
  // Leaving the block ends both scopes and brings the limit back to 0.
  WiredMemoryTicket a(300, policy), b(200, policy);
  {
    WiredMemoryTicket::Scope first(a);
    EXPECT_EQ(currentWiredLimit(), 300);
    WiredMemoryTicket::Scope second(b);
    EXPECT_EQ(currentWiredLimit(), 500);
  }
  EXPECT_EQ(currentWiredLimit(), 0);
}

TEST(WiredMemoryTest, SyntheticPromptRepeatsTheSeed) {
  testing::WordTokenizer tokenizer({"<eos>", "a", "b", "c"}, 0);
  EXPECT_TRUE(WiredMemoryUtils::makeTokenIds(0, tokenizer, "abc").empty());
  // One copy encodes to 3 ids, two copies to 6: 3 + 6 ids, cut to 8.
  EXPECT_EQ(WiredMemoryUtils::makeTokenIds(8, tokenizer, "abc"), (std::vector<TokenId>{1, 2, 3, 1, 2, 3, 1, 2}));
  // A seed that matches no vocabulary word still yields the requested number of ids.
  EXPECT_EQ(WiredMemoryUtils::makeTokenIds(2, tokenizer, "zz"), (std::vector<TokenId>{0, 0}));
}

TEST(WiredMemoryTest, MeasurementPrefillsWithoutSampling) {
  auto model = std::make_shared<testing::ScriptedModel>(8, 4, std::vector<TokenId>{1});
  ModelContext context;
  context.model = model;
  context.tokenizer = std::make_shared<testing::WordTokenizer>(std::vector<std::string>{"<eos>", "a", "b", "c"}, 0);
  context.processor = std::make_shared<StandInUserInputProcessor>();
  GenerateParameters p;
  p.prefillStepSize = 3;
  auto m = WiredMemoryUtils::tune(context, 4, p, "abc", true);
  EXPECT_EQ(m.tokenCount, 4);
  EXPECT_EQ(m.prefillStepSize, 3);
  EXPECT_EQ(m.kvBytes, 0);
  // Four tokens at a step of 3 are fed as 3 and then 1. A sampled token would show up here as a
  // further call.
  EXPECT_EQ(model->callLengths, (std::vector<int>{3, 1}));
  EXPECT_GE(m.peakActiveBytes, 0);
}

}  // namespace
}  // namespace lm
