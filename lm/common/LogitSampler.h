#pragma once
// Samplers: turn the logits of the last position into token ids, lazily, so one generation
// step is one graph the caller evaluates asynchronously.
//
//   auto sampler = makeSampler(parameters);     // arg-max at temperature 0
//   mx::Array ids = sampler->sample(logits);    // [batch, vocab] -> [batch] uint32
//
// Samplers hold no mutable fields; the random key of a drawing sampler lives in a shared
// holder whose key is split under its mutex for every draw, so copies draw from one sequence.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "lm/common/GenerateParameters.h"
#include "platform/mlx/Array.h"

namespace lm {

// One random key, split for every draw.
class RandomState {
 public:
  // Seeded from the monotonic clock in nanoseconds.
  RandomState();
  explicit RandomState(std::uint64_t seed);
  // Splits the key: keeps the first half, returns the second for one draw.
  mx::Array nextKey();

 private:
  std::mutex mutex_;
  mx::Array key_;
};

class LogitSampler {
 public:
  virtual ~LogitSampler() = default;
  // logits: [batch, vocabulary], any floating dtype; returns [batch] token ids.
  virtual mx::Array sample(const mx::Array& logits) const = 0;
};

class ArgMaxSampler : public LogitSampler {
 public:
  mx::Array sample(const mx::Array& logits) const override;
};

class CategoricalSampler : public LogitSampler {
 public:
  explicit CategoricalSampler(float temperature, std::shared_ptr<RandomState> randomState = nullptr);
  mx::Array sample(const mx::Array& logits) const override;

 private:
  mx::Array temp_;
  std::shared_ptr<RandomState> randomState_;
};

// Top-p, min-p and top-k filters over log-probabilities (in that order), then a tempered draw.
class TopPSampler : public LogitSampler {
 public:
  TopPSampler(float temperature, float topP, std::int64_t topK, float minP,
              std::shared_ptr<RandomState> randomState = nullptr);
  mx::Array sample(const mx::Array& logits) const override;

  bool hasTopP() const { return topP_.has_value(); }
  bool hasTopK() const { return topK_.has_value(); }
  bool hasMinP() const { return minP_.has_value(); }

 private:
  mx::Array temp_;
  std::optional<mx::Array> topP_;
  std::optional<std::int64_t> topK_;
  std::optional<mx::Array> minP_;
  mx::Array negInf_;
  std::shared_ptr<RandomState> randomState_;
};

// Log-probabilities outside the `topK` largest of each row set to -inf.
mx::Array applyTopK(const mx::Array& logprobs, std::int64_t topK, const mx::Array& negInf);

// Temperature 0: arg-max; any active filter: top-p sampler; else categorical.
std::shared_ptr<LogitSampler> makeSampler(const GenerateParameters& parameters);

}  // namespace lm
