/*
 * Lowers the logits of recently seen tokens before sampling. A fixed-size ring of ids is filled
 * from the prompt and then overwritten one id at a time; each penalty context reads its own ring
 * to find the logits to change. The processor passes the logits through its contexts in turn and
 * feeds each of them the same prompt and sampled tokens, so didSample() must follow each step for
 * the next process() to see that token.
 */
#include "lm/common/LogitProcessor.h"

#include <algorithm>

#include "platform/mlx/Ops.h"

namespace lm {

TokenRing::TokenRing(std::int64_t capacity)
    : buffer_(mx::zeros({static_cast<int>(capacity)}, mx::int32)),
      capacity_(capacity),
      positions_(mx::arange(static_cast<int>(capacity))) {}

void TokenRing::loadPrompt(const mx::Array& tokens) {
  // A scalar counts as one token.
  const std::int64_t n = tokens.ndim() == 0 ? 1 : tokens.shape(0);
  mx::Array ids = mx::flatten(mx::astype(tokens, mx::int32));
  const int total = static_cast<int>(ids.size());
  if (n > capacity_) {
    // The last `capacity` ids, counted over the flattened prompt.
    buffer_ = mx::slice(ids, {total - static_cast<int>(capacity_)}, {total});
    // With capacity 4, the prompt 5 6 7 8 9 leaves 6 7 8 9. Slot 0 then holds the oldest id and is
    // the next to be overwritten.
    count_ = capacity_;
    writeIndex_ = 0;
  } else if (n < capacity_) {
    // The zeros are padding, not token 0; count_ keeps them out of recentTokens(). An empty prompt
    // leaves the count at 0, and the penalties then return the logits unchanged.
    buffer_ = mx::concatenate({ids, mx::zeros({static_cast<int>(capacity_) - total}, mx::int32)}, 0);
    count_ = n;
    writeIndex_ = n;
  } else {
    buffer_ = ids;
    count_ = capacity_;
    writeIndex_ = 0;
  }
}

void TokenRing::append(const mx::Array& token) {
  mx::Array id = mx::reshape(mx::astype(token, mx::int32), {});
  // A mask picks the slot, so the token's value is never read back. With capacity 4, contents 6 7
  // 8 9 and write index 1, token 3 gives 6 3 8 9 and the index moves to 2.
  buffer_ = mx::where(mx::equal(positions_, mx::Array(static_cast<std::int32_t>(writeIndex_))), id, buffer_);
  writeIndex_ = (writeIndex_ + 1) % capacity_;
  count_ = std::min(capacity_, count_ + 1);
}

mx::Array TokenRing::recentTokens() const {
  // Once the ring is full the ids come in slot order, not by age; the penalties depend only on
  // which ids occur and how often.
  if (count_ < capacity_) return mx::slice(buffer_, {0}, {static_cast<int>(count_)});
  return buffer_;
}

namespace {
// The ids broadcast to [batch, n] for gathers along the vocabulary axis.
mx::Array rowIndices(const mx::Array& logits, const mx::Array& ids) {
  // Each batch row gets the same ids, as there is one window for the whole batch.
  return mx::broadcastTo(mx::reshape(ids, {1, static_cast<int>(ids.size())}),
                         {logits.shape(0), static_cast<int>(ids.size())});
}
}  // namespace

mx::Array RepetitionContext::process(const mx::Array& logits) {
  if (ring_.count() == 0) return logits;
  mx::Array ids = rowIndices(logits, mx::astype(ring_.recentTokens(), mx::uint32));
  mx::Array gathered = mx::takeAlongAxis(logits, ids, -1);
  // Both branches lower the logit when the penalty is above 1: at 1.25, 2.5 becomes 2.0 and -2.0
  // becomes -2.5. Dividing a negative logit would raise it.
  mx::Array penalised = mx::where(mx::less(gathered, mx::Array(0.0f)), mx::multiply(gathered, penalty_),
                                  mx::divide(gathered, penalty_));
  // A repeated id writes the same value again, since each copy was computed from the original
  // logits; the penalty does not compound.
  return mx::putAlongAxis(logits, ids, penalised, -1);
}

mx::Array PresencePenaltyContext::process(const mx::Array& logits) {
  if (ring_.count() == 0) return logits;
  mx::Array ids = rowIndices(logits, mx::astype(ring_.recentTokens(), mx::uint32));
  mx::Array gathered = mx::takeAlongAxis(logits, ids, -1);
  return mx::putAlongAxis(logits, ids, mx::subtract(gathered, penalty_), -1);
}

mx::Array FrequencyPenaltyContext::process(const mx::Array& logits) {
  if (ring_.count() == 0) return logits;
  const int vocabulary = logits.shape(-1);
  mx::Array ids = ring_.recentTokens();
  // counts[v] = occurrences of v in the window: [n, 1] == [1, vocab], summed over the window.
  mx::Array hits = mx::equal(mx::reshape(ids, {static_cast<int>(ids.size()), 1}),
                             mx::reshape(mx::arange(vocabulary), {1, vocabulary}));
  mx::Array counts = mx::sum(mx::astype(hits, mx::float32), 0);
  // With window 7 2 7 and penalty 0.5, token 7 drops by 1.0, token 2 by 0.5 and the rest by 0.
  return mx::subtract(logits, mx::reshape(mx::multiply(counts, penalty_), {1, vocabulary}));
}

void PenaltyProcessor::prompt(const mx::Array& tokens) {
  if (repetitionContext_) repetitionContext_->prompt(tokens);
  if (presenceContext_) presenceContext_->prompt(tokens);
  if (frequencyContext_) frequencyContext_->prompt(tokens);
}

mx::Array PenaltyProcessor::process(const mx::Array& logits) {
  mx::Array out = logits;
  // The order affects the result: logit 2.0 with repetition 2 and presence 0.5 gives 2 / 2 - 0.5 =
  // 0.5, while subtracting first would give 0.75.
  if (repetitionContext_) out = repetitionContext_->process(out);
  if (presenceContext_) out = presenceContext_->process(out);
  if (frequencyContext_) out = frequencyContext_->process(out);
  return out;
}

void PenaltyProcessor::didSample(const mx::Array& token) {
  if (repetitionContext_) repetitionContext_->didSample(token);
  if (presenceContext_) presenceContext_->didSample(token);
  if (frequencyContext_) frequencyContext_->didSample(token);
}

std::unique_ptr<LogitProcessor> makeProcessor(const GenerateParameters& p) {
  std::optional<RepetitionContext> repetition;
  std::optional<PresencePenaltyContext> presence;
  std::optional<FrequencyPenaltyContext> frequency;
  // A zero repetition penalty would divide by zero, and a ring needs at least one slot because
  // append() takes the index modulo the capacity.
  if (p.repetitionPenalty && *p.repetitionPenalty != 0.0f && p.repetitionContextSize >= 1) {
    repetition.emplace(*p.repetitionPenalty, p.repetitionContextSize);
  }
  if (p.presencePenalty && *p.presencePenalty != 0.0f && p.presenceContextSize >= 1) {
    presence.emplace(*p.presencePenalty, p.presenceContextSize);
  }
  if (p.frequencyPenalty && *p.frequencyPenalty != 0.0f && p.frequencyContextSize >= 1) {
    frequency.emplace(*p.frequencyPenalty, p.frequencyContextSize);
  }
  // Callers must check for null before using the result.
  if (!repetition && !presence && !frequency) return nullptr;
  return std::make_unique<PenaltyProcessor>(std::move(repetition), std::move(presence), std::move(frequency));
}

}  // namespace lm
