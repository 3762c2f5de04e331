#pragma once
// Speculative decoding: a small draft model proposes up to `numDraftTokens` tokens one by
// one, the main model checks them all in one forward pass, the agreed tokens are accepted and
// the main model's own token at the first disagreement (or after the last agreed one) is
// added. Both models' caches are trimmed back after every round to hold the accepted text.
//
//   SpeculativeTokenIterator it(input, mainModel, draftModel, std::nullopt, std::nullopt, parameters, 4);
//   while (auto id = it.next()) handle(*id);   // with arg-max: the main model's greedy output
//
// Every cache of both models must be trimmable (KVCacheError otherwise). One thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lm/common/Generate.h"
#include "lm/common/TokenIterator.h"

namespace lm {

class SpeculativeTokenIterator : public TokenIteratorProtocol {
 public:
  // Throws KVCacheError::speculativeDecodingRequiresTrimmableCaches() for an untrimmable cache
  // and passes on either model's preparation error.
  SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                           std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> mainCache,
                           std::optional<KVCacheList> draftCache, const GenerateParameters& parameters,
                           std::int64_t numDraftTokens);

  void prepare(const LMInput& input, std::optional<int> windowSize);
  std::optional<std::int64_t> next() override;
  std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
  std::int64_t tokenCount() const override { return tokenCount_; }
  double promptPrefillTime() const override { return promptPrefillTime_; }

  const KVCacheList& mainCache() const { return mainCache_; }
  const KVCacheList& draftCache() const { return draftCache_; }

 private:
  void speculateRound();
  void quantize(KVCacheList& cache);
  mx::Array lastLogits(const mx::Array& logits, int position) const;

  LMInput::Text y_;
  LMInput::Text draftY_;
  std::shared_ptr<LanguageModel> mainModel_;
  std::shared_ptr<LanguageModel> draftModel_;
  std::optional<LMOutput::State> mainState_;
  KVCacheList mainCache_;
  KVCacheList draftCache_;
  std::optional<int> kvBits_;
  int kvGroupSize_;
  int quantizedKVStart_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  std::int64_t tokenCount_ = 0;
  std::optional<std::int64_t> maxTokens_;
  std::int64_t numDraftTokens_;
  std::vector<std::int64_t> pendingTokens_;
  std::size_t pendingIndex_ = 0;
  double promptPrefillTime_ = 0;
};

// The streaming loop of Generate.h over a speculative iterator.
GenerationStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                      const GenerateParameters& parameters, const ModelContext& context,
                                      std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
                                      std::int64_t numDraftTokens, WiredMemoryTicketRef wiredMemoryTicket = nullptr);
GenerationStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                                 const GenerateParameters& parameters, const ModelContext& context,
                                                 std::shared_ptr<LanguageModel> draftModel,
                                                 std::optional<KVCacheList> draftCache, std::int64_t numDraftTokens,
                                                 WiredMemoryTicketRef wiredMemoryTicket = nullptr);

}  // namespace lm
