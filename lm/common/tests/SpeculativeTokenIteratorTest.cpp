// Speculative decoding over two cache-driven models: the output is the main model's greedy
// output, however well the draft guesses, and the caches hold exactly the accepted text.
#include <gtest/gtest.h>

#include <functional>

#include "lm/common/SpeculativeTokenIterator.h"
#include "lm/common/tests/FakeLanguageModel.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

constexpr int kVocabulary = 16;

// The token ids it has cached are its history: each position's logits favour
// rule(history up to and including that position). Trimming the cache rewinds it.
class CacheDrivenModel : public LanguageModel {
 public:
  explicit CacheDrivenModel(std::function<TokenId(const std::vector<TokenId>&)> rule, bool trimmable = true)
      : rule_(std::move(rule)), trimmable_(trimmable) {}

  PrepareResult prepare(const LMInput& input, KVCacheList&, std::optional<int>) override {
    return LMInput::Text{input.text.tokens, std::nullopt};
  }

  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override {
    const int length = tokens.shape(1);
    ++forwardCalls;
    mx::Array asKeys = mx::reshape(mx::astype(tokens, mx::float32), {1, 1, length, 1});
    auto [keys, values] = cache->at(0)->update(asKeys, asKeys);
    auto all = keys.toVector<float>();
    std::vector<TokenId> history(all.begin(), all.end());
    std::vector<double> logits(static_cast<std::size_t>(length) * kVocabulary, 0.0);
    for (int p = 0; p < length; ++p) {
      std::vector<TokenId> prefix(history.begin(), history.end() - (length - 1 - p));
      logits[p * kVocabulary + rule_(prefix)] = 10.0;
    }
    return mx::Array(logits, {1, length, kVocabulary});
  }

  KVCacheList newCache(const std::optional<GenerateParameters>&) override {
    if (!trimmable_) return {std::make_shared<BaseKVCache>()};
    return {std::make_shared<KVCacheSimple>()};
  }

  int forwardCalls = 0;

 private:
  std::function<TokenId(const std::vector<TokenId>&)> rule_;
  bool trimmable_;
};

TokenId countUp(const std::vector<TokenId>& h) { return (h.back() + 1) % kVocabulary; }
// Right except after 3 and 9, where it guesses 0.
TokenId sometimesWrong(const std::vector<TokenId>& h) {
  return h.back() == 3 || h.back() == 9 ? 0 : countUp(h);
}

GenerateParameters greedy(std::optional<int> maxTokens) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  return p;
}

std::vector<TokenId> drain(TokenIteratorProtocol& it) {
  std::vector<TokenId> out;
  while (auto t = it.next()) out.push_back(*t);
  return out;
}

TEST(SpeculativeTokenIteratorTest, EmitsTheMainModelsGreedyOutput) {
  for (auto draftRule : {countUp, sometimesWrong}) {
    auto main = std::make_shared<CacheDrivenModel>(countUp);
    auto draft = std::make_shared<CacheDrivenModel>(draftRule);
    SpeculativeTokenIterator it(LMInput(testing::promptArray({1, 2})), main, draft, std::nullopt, std::nullopt,
                                greedy(10), 4);
    EXPECT_EQ(drain(it), (std::vector<TokenId>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(it.tokenCount(), 10);
    // The main cache holds the prompt and the accepted tokens but the last; the final round may
    // have accepted one token beyond the limit, which is never returned.
    EXPECT_GE(it.mainCache()[0]->offset(), 2 + 10 - 1);
    EXPECT_LE(it.mainCache()[0]->offset(), 2 + 10);
    if (draftRule == countUp) {
      EXPECT_LT(main->forwardCalls, 10);
    }
  }
}

TEST(SpeculativeTokenIteratorTest, RejectionsRewindTheDraftToo) {
  auto main = std::make_shared<CacheDrivenModel>(countUp);
  // Always wrong: every round emits the main model's one correction.
  auto draft = std::make_shared<CacheDrivenModel>([](const std::vector<TokenId>&) { return TokenId{15}; });
  SpeculativeTokenIterator it(LMInput(testing::promptArray({1})), main, draft, std::nullopt, std::nullopt, greedy(3), 3);
  EXPECT_EQ(drain(it), (std::vector<TokenId>{2, 3, 4}));
  EXPECT_EQ(it.draftCache()[0]->offset(), it.mainCache()[0]->offset());
}

TEST(SpeculativeTokenIteratorTest, NoDraftTokensMeansNoTokensAndUntrimmableCachesAreRefused) {
  auto main = std::make_shared<CacheDrivenModel>(countUp);
  auto draft = std::make_shared<CacheDrivenModel>(countUp);
  SpeculativeTokenIterator none(LMInput(testing::promptArray({1})), main, draft, std::nullopt, std::nullopt,
                                greedy(std::nullopt), 0);
  EXPECT_EQ(none.next(), std::nullopt);

  auto fixed = std::make_shared<CacheDrivenModel>(countUp, false);
  orvek::testing::expectThrowWhat<KVCacheError>(
      [&] {
        SpeculativeTokenIterator it(LMInput(testing::promptArray({1})), main, fixed, std::nullopt, std::nullopt,
                                    greedy(2), 2);
      },
      "Speculative decoding requires trimmable KV caches.");
}

TEST(SpeculativeTokenIteratorTest, PenaltiesSeeOnlyEmittedTokens) {
  // With a strong repetition penalty the result must still match plain decoding of the main model.
  GenerateParameters p = greedy(6);
  p.repetitionPenalty = 1.5f;
  auto plainModel = std::make_shared<CacheDrivenModel>(countUp);
  TokenIterator plain(LMInput(testing::promptArray({1, 2})), plainModel, std::nullopt, p);
  auto expected = drain(plain);
  SpeculativeTokenIterator it(LMInput(testing::promptArray({1, 2})), std::make_shared<CacheDrivenModel>(countUp),
                              std::make_shared<CacheDrivenModel>(sometimesWrong), std::nullopt, std::nullopt, p, 3);
  EXPECT_EQ(drain(it), expected);
}

}  // namespace
}  // namespace lm
