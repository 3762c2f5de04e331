// The benchmark's encoder-shaped program, built tiny: it must load, keep its shape and give
// finite values that do not depend on which thread or how often it runs.

#include <gtest/gtest.h>

#include <thread>

#include "platform/coreml/tests/TestSupport.h"
#include "tools/coreml/ConformerStack.h"

using namespace coreml;
using namespace coreml::testsupport;

TEST(ConformerStackTest, TinyStackRunsRepeatablyOnSeveralThreads) {
  orvek::testing::TempDir dir;
  tools::ConformerStackConfig config{.blocks = 2, .width = 16, .feedForward = 32, .heads = 2, .convKernel = 3, .frames = 7, .seed = 3};
  const double flops = tools::writeConformerStack(dir / "E.mlmodelc", config);
  EXPECT_GT(flops, 0);
  auto model = MLModel::load(dir / "E.mlmodelc");
  const auto x = randomValues(7 * 16, 5);
  const auto first = values(*predictOne(*model, {{"x", array({1, 7, 16}, x)}}, "y"));
  ASSERT_EQ(first.size(), 7u * 16u);
  for (float v : first) ASSERT_TRUE(std::isfinite(v));
  std::vector<std::thread> threads;
  std::vector<int> same(3, 0);  // not vector<bool>: its elements share words
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] { same[t] = values(*predictOne(*model, {{"x", array({1, 7, 16}, x)}}, "y")) == first ? 1 : 0; });
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, (std::vector<int>{1, 1, 1}));
}
