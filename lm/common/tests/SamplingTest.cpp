// Samplers and penalty processors against hand-computed distributions, with fixed seeds.
#include <gtest/gtest.h>

#include <cmath>

#include "lm/common/LogitProcessor.h"
#include "lm/common/LogitSampler.h"
#include "platform/mlx/Ops.h"

namespace lm {
namespace {

// `rows` copies of log(probabilities) as a [rows, vocab] float32 array.
mx::Array logitsOf(const std::vector<double>& probabilities, int rows) {
  // Probabilities that sum to 1 come back unchanged from a softmax of their logarithms, so p
  // itself is the expected distribution at temperature 1.
  std::vector<double> values;
  for (int r = 0; r < rows; ++r) {
    for (double p : probabilities) values.push_back(std::log(p));
  }
  return mx::Array(values, {rows, static_cast<int>(probabilities.size())});
}

// Shares of the draws per token, summing to about 1. The at() call throws if a sampler returns an
// id outside the vocabulary.
std::vector<double> frequencies(const mx::Array& ids, int vocabulary) {
  std::vector<double> f(vocabulary, 0.0);
  auto v = ids.toVector<std::uint32_t>();
  for (auto id : v) f.at(id) += 1.0 / static_cast<double>(v.size());
  return f;
}

GenerateParameters settings(float temperature, float topP, int topK, float minP) {
  GenerateParameters p;
  p.temperature = temperature;
  p.topP = topP;
  p.topK = topK;
  p.minP = minP;
  return p;
}

TEST(SamplingTest, SamplerChoice) {
  // Temperature 0 selects the deterministic sampler even though the three filters are set.
  EXPECT_NE(dynamic_cast<ArgMaxSampler*>(makeSampler(settings(0, 0.9f, 40, 0.05f)).get()), nullptr);
  // Top-p filters just when strictly between 0 and 1, so these three values leave it off, and with
  // the other filters at 0 the plain sampler is chosen.
  for (float topP : {1.0f, 0.0f, 1.5f}) {
    EXPECT_NE(dynamic_cast<CategoricalSampler*>(makeSampler(settings(0.7f, topP, 0, 0)).get()), nullptr);
  }
  auto onlyTopP = std::dynamic_pointer_cast<TopPSampler>(makeSampler(settings(0.7f, 0.9f, 0, 0)));
  ASSERT_NE(onlyTopP, nullptr);
  EXPECT_TRUE(onlyTopP->hasTopP());
  EXPECT_FALSE(onlyTopP->hasTopK() || onlyTopP->hasMinP());
  auto onlyTopK = std::dynamic_pointer_cast<TopPSampler>(makeSampler(settings(0.7f, 1, 40, 0)));
  ASSERT_NE(onlyTopK, nullptr);
  EXPECT_TRUE(onlyTopK->hasTopK() && !onlyTopK->hasTopP() && !onlyTopK->hasMinP());
  auto onlyMinP = std::dynamic_pointer_cast<TopPSampler>(makeSampler(settings(0.7f, 1, 0, 0.05f)));
  ASSERT_NE(onlyMinP, nullptr);
  EXPECT_TRUE(onlyMinP->hasMinP() && !onlyMinP->hasTopP() && !onlyMinP->hasTopK());
}

TEST(SamplingTest, ArgMaxTakesTheLowestOfEqualMaxima) {
  // Two rows of four: the maximum 3 first appears at index 1 in the first row, and 5 at index 0 in
  // the second.
  mx::Array logits(std::vector<double>{1, 3, 3, 0, 5, 5, 2, 1}, {2, 4});
  EXPECT_EQ(ArgMaxSampler().sample(logits).toVector<std::uint32_t>(), (std::vector<std::uint32_t>{1, 0}));
}

struct DistributionCase {
  std::string name;
  std::shared_ptr<LogitSampler> sampler;
  std::vector<double> expected;  // the distribution the draws must follow
};

TEST(SamplingTest, DrawsFollowTheFilteredDistribution) {
  const std::vector<double> p = {0.5, 0.3, 0.15, 0.05};
  // Each case owns its random state, so adding or moving a case does not change the draws of the
  // others.
  auto seeded = [](std::uint64_t seed) { return std::make_shared<RandomState>(seed); };
  const std::vector<DistributionCase> cases = {
      {"categorical", std::make_shared<CategoricalSampler>(1.0f, seeded(1)), p},
      // Temperature 0.5 squares the probabilities: 0.25, 0.09, 0.0225, 0.0025 over 0.365.
      {"categorical t=0.5", std::make_shared<CategoricalSampler>(0.5f, seeded(2)),
       {0.25 / 0.365, 0.09 / 0.365, 0.0225 / 0.365, 0.0025 / 0.365}},
      // Cumulative sums from the least likely: 0.05, 0.2, 0.5, 1.0; only the last three exceed 0.1.
      {"top-p 0.9", std::make_shared<TopPSampler>(1.0f, 0.9f, 0, 0.0f, seeded(3)), {0.5 / 0.95, 0.3 / 0.95, 0.15 / 0.95, 0}},
      // Threshold 0.5 * 0.5 = 0.25 keeps 0.5 and 0.3.
      {"min-p 0.5", std::make_shared<TopPSampler>(1.0f, 1.0f, 0, 0.5f, seeded(4)), {0.625, 0.375, 0, 0}},
      {"top-k 2", std::make_shared<TopPSampler>(1.0f, 1.0f, 2, 0.0f, seeded(5)), {0.625, 0.375, 0, 0}},
      {"top-k 1", std::make_shared<TopPSampler>(1.0f, 1.0f, 1, 0.0f, seeded(6)), {1, 0, 0, 0}},
      {"top-k 4", std::make_shared<TopPSampler>(1.0f, 1.0f, 4, 0.0f, seeded(7)), p},
  };
  // Each row is one independent draw. For p = 0.5 the standard error is sqrt(0.25 / 4000), about
  // 0.008, so the tolerance of 0.03 is nearly four of them.
  const int rows = 4000;
  for (const auto& c : cases) {
    auto f = frequencies(c.sampler->sample(logitsOf(p, rows)), 4);
    for (int v = 0; v < 4; ++v) {
      // A filtered token must not be drawn even once. The tolerance used for the others would let
      // up to about 120 such draws pass.
      if (c.expected[v] == 0) {
        EXPECT_EQ(f[v], 0.0) << c.name << " token " << v;
      } else {
        EXPECT_NEAR(f[v], c.expected[v], 0.03) << c.name << " token " << v;
      }
    }
  }
}

TEST(SamplingTest, SameSeedSameDrawsAndBfloat16Input) {
  auto draw = [](std::uint64_t seed, mx::Dtype dtype) {
    // The sampler and its state are built anew on each call; reusing one would continue the random
    // sequence and give different draws.
    TopPSampler sampler(1.0f, 0.9f, 0, 0.0f, std::make_shared<RandomState>(seed));
    return sampler.sample(mx::astype(logitsOf({0.5, 0.3, 0.15, 0.05}, 64), dtype)).toVector<std::uint32_t>();
  };
  EXPECT_EQ(draw(11, mx::float32), draw(11, mx::float32));
  auto bf = draw(11, mx::bfloat16);
  EXPECT_EQ(bf.size(), 64u);
  // Top-p 0.9 drops token 3, the least likely, also after rounding to bfloat16.
  for (auto id : bf) EXPECT_LT(id, 3u);
}

TEST(SamplingTest, ProcessorChoice) {
  GenerateParameters p;
  EXPECT_EQ(makeProcessor(p), nullptr);
  // A repetition penalty of 0 and a presence context of size 0 both count as off, so there is
  // still no processor.
  p.repetitionPenalty = 0.0f;
  p.presencePenalty = 0.5f;
  p.presenceContextSize = 0;
  EXPECT_EQ(makeProcessor(p), nullptr);
  // A factor of 1 would change no logit, yet it counts as set and creates the repetition context.
  p.repetitionPenalty = 1.0f;
  auto processor = makeProcessor(p);
  auto* penalties = dynamic_cast<PenaltyProcessor*>(processor.get());
  ASSERT_NE(penalties, nullptr);
  EXPECT_TRUE(penalties->repetitionContext().has_value());
  EXPECT_FALSE(penalties->presenceContext().has_value());
  EXPECT_FALSE(penalties->frequencyContext().has_value());
}

TEST(SamplingTest, Penalties) {
  mx::Array logits(std::vector<double>{4, -4, 1, 2, 3}, {1, 5});
  mx::Array prompt(std::vector<double>{0, 1, 3, 3, 3}, {5});
  // Each token present is penalized once, however often it occurs. Positive logits are divided and
  // negative ones multiplied, so both fall: 4 / 2 = 2 and -4 * 2 = -8.
  RepetitionContext repetition(2.0f, 20);
  repetition.prompt(mx::astype(prompt, mx::int32));
  EXPECT_EQ(repetition.process(logits).toVector<float>(), (std::vector<float>{2, -8, 1, 1, 3}));

  // Subtracts 0.5 once per token present, so token 3 goes from 2 to 1.5 despite its three
  // occurrences.
  PresencePenaltyContext presence(0.5f, 20);
  presence.prompt(mx::astype(prompt, mx::int32));
  EXPECT_EQ(presence.process(logits).toVector<float>(), (std::vector<float>{3.5f, -4.5f, 1, 1.5f, 3}));

  // Subtracts 0.25 per occurrence, so token 3 loses 3 * 0.25 and ends at 1.25.
  FrequencyPenaltyContext frequency(0.25f, 20);
  frequency.prompt(mx::astype(prompt, mx::int32));
  EXPECT_EQ(frequency.process(logits).toVector<float>(), (std::vector<float>{3.75f, -4.25f, 1, 1.25f, 3}));

  // Token 0 sits in the zero slots too, but only real occurrences count.
  FrequencyPenaltyContext short_(1.0f, 20);
  short_.prompt(mx::astype(mx::Array(std::vector<double>{3}, {1}), mx::int32));
  EXPECT_EQ(short_.process(logits).toVector<float>(), (std::vector<float>{4, -4, 1, 1, 3}));

  PresencePenaltyContext empty(1.0f, 4);
  // An empty prompt must be accepted and leave the logits as they are.
  empty.prompt(mx::zeros({0}, mx::int32));
  EXPECT_EQ(empty.process(logits).toVector<float>(), logits.toVector<float>());
}

TEST(SamplingTest, RingKeepsTheMostRecentTokens) {
  std::vector<double> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(100 + i);
  TokenRing ring(20);
  // Of the ids 100 to 129 the last 20 are kept, so the buffer starts at 110. It is exactly full,
  // and the write index is back at 0.
  ring.loadPrompt(mx::astype(mx::Array(ids, {30}), mx::int32));
  EXPECT_EQ(ring.count(), 20);
  EXPECT_EQ(ring.writeIndex(), 0);
  EXPECT_EQ(ring.buffer().toVector<std::int32_t>().front(), 110);
  // The new token replaces 110, the oldest, and the index moves on by one.
  ring.append(mx::Array(static_cast<std::uint32_t>(7)));
  auto after = ring.buffer().toVector<std::int32_t>();
  EXPECT_EQ(after[0], 7);
  EXPECT_EQ(after[1], 111);
  EXPECT_EQ(ring.writeIndex(), 1);

  TokenRing small(20);
  small.loadPrompt(mx::astype(mx::Array(std::vector<double>{1, 2, 3, 4, 5}, {5}), mx::int32));
  EXPECT_EQ(small.count(), 5);
  EXPECT_EQ(small.writeIndex(), 5);
  // Just the five loaded tokens are returned, not the unused slots of the buffer.
  EXPECT_EQ(small.recentTokens().toVector<std::int32_t>(), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace lm
