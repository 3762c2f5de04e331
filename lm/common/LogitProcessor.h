#pragma once
// Logit processors change each step's logits before sampling and learn every sampled token.
// The one kind here is the penalty processor: repetition (a factor), presence (a constant)
// and frequency (per occurrence) penalties, each over its own ring of recent tokens kept as an
// array, so the per-step work stays lazy and needs no read-back.
//
//   auto processor = makeProcessor(parameters);   // null when no penalty applies
//   processor->prompt(promptTokens);
//   logits = processor->process(logits);          // [batch, vocab]
//   processor->didSample(token);
//
// A processor belongs to one iterator and one thread; clone() gives independent rings.

#include <cstdint>
#include <memory>
#include <optional>

#include "lm/common/GenerateParameters.h"
#include "platform/mlx/Array.h"

namespace lm {

class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  // The prompt's token ids; the first dimension is the token count.
  virtual void prompt(const mx::Array& tokens) = 0;
  // logits: [batch, vocabulary] in, same shape out.
  virtual mx::Array process(const mx::Array& logits) = 0;
  // The sampled token (one element).
  virtual void didSample(const mx::Array& token) = 0;
  virtual std::unique_ptr<LogitProcessor> clone() const = 0;
};

// The most recent token ids, at most `capacity` (>= 1) of them, as an int32 array.
class TokenRing {
 public:
  explicit TokenRing(std::int64_t capacity);
  // Replaces the contents with the prompt's last `capacity` ids.
  void loadPrompt(const mx::Array& tokens);
  // Writes one id over the oldest slot once full.
  void append(const mx::Array& token);
  // The valid ids (first `count` slots until the ring wraps, then all).
  mx::Array recentTokens() const;

  const mx::Array& buffer() const { return buffer_; }
  std::int64_t count() const { return count_; }
  std::int64_t writeIndex() const { return writeIndex_; }
  std::int64_t capacity() const { return capacity_; }

 private:
  mx::Array buffer_;
  std::int64_t count_ = 0;
  std::int64_t writeIndex_ = 0;
  std::int64_t capacity_;
  mx::Array positions_;
};

// A penalty over the tokens of its own ring.
class PenaltyContext : public LogitProcessor {
 public:
  PenaltyContext(float penalty, std::int64_t contextSize) : ring_(contextSize), penalty_(penalty) {}
  void prompt(const mx::Array& tokens) override { ring_.loadPrompt(tokens); }
  void didSample(const mx::Array& token) override { ring_.append(token); }
  const TokenRing& ring() const { return ring_; }

 protected:
  TokenRing ring_;
  float penalty_;
};

// Negative logits of recent tokens multiplied by the penalty, others divided; once per token.
class RepetitionContext : public PenaltyContext {
 public:
  RepetitionContext(float repetitionPenalty, std::int64_t repetitionContextSize)
      : PenaltyContext(repetitionPenalty, repetitionContextSize) {}
  mx::Array process(const mx::Array& logits) override;
  std::unique_ptr<LogitProcessor> clone() const override { return std::make_unique<RepetitionContext>(*this); }
};

// Logits of recent tokens lowered by the penalty; once per token.
class PresencePenaltyContext : public PenaltyContext {
 public:
  PresencePenaltyContext(float presencePenalty, std::int64_t presenceContextSize)
      : PenaltyContext(presencePenalty, presenceContextSize) {}
  mx::Array process(const mx::Array& logits) override;
  std::unique_ptr<LogitProcessor> clone() const override { return std::make_unique<PresencePenaltyContext>(*this); }
};

// Logits lowered by the penalty times the token's number of occurrences in the window.
class FrequencyPenaltyContext : public PenaltyContext {
 public:
  FrequencyPenaltyContext(float frequencyPenalty, std::int64_t frequencyContextSize)
      : PenaltyContext(frequencyPenalty, frequencyContextSize) {}
  mx::Array process(const mx::Array& logits) override;
  std::unique_ptr<LogitProcessor> clone() const override { return std::make_unique<FrequencyPenaltyContext>(*this); }
};

// The present contexts in the order repetition, presence, frequency.
class PenaltyProcessor : public LogitProcessor {
 public:
  PenaltyProcessor(std::optional<RepetitionContext> repetitionContext,
                   std::optional<PresencePenaltyContext> presenceContext,
                   std::optional<FrequencyPenaltyContext> frequencyContext)
      : repetitionContext_(std::move(repetitionContext)), presenceContext_(std::move(presenceContext)),
        frequencyContext_(std::move(frequencyContext)) {}
  void prompt(const mx::Array& tokens) override;
  mx::Array process(const mx::Array& logits) override;
  void didSample(const mx::Array& token) override;
  std::unique_ptr<LogitProcessor> clone() const override { return std::make_unique<PenaltyProcessor>(*this); }

  const std::optional<RepetitionContext>& repetitionContext() const { return repetitionContext_; }
  const std::optional<PresencePenaltyContext>& presenceContext() const { return presenceContext_; }
  const std::optional<FrequencyPenaltyContext>& frequencyContext() const { return frequencyContext_; }

 private:
  std::optional<RepetitionContext> repetitionContext_;
  std::optional<PresencePenaltyContext> presenceContext_;
  std::optional<FrequencyPenaltyContext> frequencyContext_;
};

// A penalty is on when present, not 0, with a context size of at least 1; null when none is.
std::unique_ptr<LogitProcessor> makeProcessor(const GenerateParameters& parameters);

}  // namespace lm
