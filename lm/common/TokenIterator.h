#pragma once
// The token iterator: feeds the prompt to a model, then produces one token id per next() by
// running the model one step, processing and sampling the logits and keeping the caches.
// Each next() queues the step for the following token before it reads the current one back,
// so the model computes token n + 1 while the caller handles token n.
//
//   TokenIterator it(LMInput(promptTokens), model, std::nullopt, parameters);
//   while (auto id = it.next()) handle(*id);     // none once maxTokens is reached
//
// The model and the cache objects are shared with the creator (who sees the caches grow);
// processor and sampler are owned. One thread drives an iterator at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lm/common/GenerateParameters.h"
#include "lm/common/KVCache.h"
#include "lm/common/LanguageModel.h"
#include "lm/common/LogitProcessor.h"
#include "lm/common/LogitSampler.h"
#include "platform/mlx/Replay.h"

namespace lm {

class TokenIteratorProtocol {
 public:
  virtual ~TokenIteratorProtocol() = default;
  // The next token id, or none at the end.
  virtual std::optional<std::int64_t> next() = 0;
  virtual std::optional<std::int64_t> maxTokens() const = 0;
  virtual std::int64_t tokenCount() const = 0;
  // Seconds spent on the prompt while the iterator was built.
  virtual double promptPrefillTime() const = 0;
};

class TokenIterator : public TokenIteratorProtocol {
 public:
  // Caches: the given list, or the model's newCache(parameters). Processor, sampler, limit and
  // cache quantization from the parameters; the prompt is prepared in windows of
  // prefillStepSize. A preparation error of the model passes through.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                const GenerateParameters& parameters);
  // A bare prompt (one-dimensional token ids).
  TokenIterator(const mx::Array& prompt, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                const GenerateParameters& parameters);
  // The caller's own processor and sampler; no cache quantization (group size 64, start 0).
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler,
                int prefillStepSize, std::optional<std::int64_t> maxTokens);

  TokenIterator(TokenIterator&&) = default;
  TokenIterator& operator=(TokenIterator&&) = default;

  // Processes the prompt and queues the first token (not yet returned or counted).
  void prepare(const LMInput& input, std::optional<int> windowSize);

  std::optional<std::int64_t> next() override;
  std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
  std::int64_t tokenCount() const override { return tokenCount_; }
  double promptPrefillTime() const override { return promptPrefillTime_; }

  const KVCacheList& cache() const { return cache_; }
  const std::shared_ptr<LanguageModel>& model() const { return model_; }

 private:
  TokenIterator(std::shared_ptr<LanguageModel> model, KVCacheList cache, std::unique_ptr<LogitProcessor> processor,
                std::shared_ptr<LogitSampler> sampler, std::optional<std::int64_t> maxTokens,
                std::optional<int> kvBits, int kvGroupSize, int quantizedKVStart);
  void timedPrepare(const LMInput& input, std::optional<int> windowSize);
  // One forward pass on `previous` (batch axis added) and the sampled token, [batch].
  mx::Array step(const LMInput::Text& previous);
  // The logits of a one-position step from the recording of an earlier step, or recorded now;
  // none when this step is built as always.
  std::optional<mx::Array> replayedLogits(const LMInput::Text& batched);
  // Last position, processor, sampler, processor again: [batch] token ids, lazy.
  mx::Array convertToToken(const mx::Array& logits);

  std::shared_ptr<LanguageModel> model_;
  std::optional<LMOutput::State> state_;
  // A one-position step recorded once and replayed while the caches are the recorded ones
  // (ORVEK_STEP_REPLAY=0 builds every step).
  std::shared_ptr<const mx::StepRecording> recording_;
  std::vector<const KVCache*> recordedCaches_;
  mx::Shape recordedTokenShape_;
  bool replay_ = true;
  int refusedCaptures_ = 0;
  LMInput::Text y_;
  KVCacheList cache_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  std::int64_t tokenCount_ = 0;
  std::optional<std::int64_t> maxTokens_;
  std::optional<int> kvBits_;
  int kvGroupSize_ = 64;
  int quantizedKVStart_ = 0;
  double promptPrefillTime_ = 0;
};

// Seconds on the wall clock, as a double.
double wallClockSeconds();

}  // namespace lm
