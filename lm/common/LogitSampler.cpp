/*
 * Turns logits into token ids, either by taking the largest entry or by a tempered random draw,
 * optionally after filtering. makeSampler picks the sampler from the parameters. The drawing
 * samplers fetch a fresh key from a RandomState for each sample call, and that state is the only
 * thing that changes between draws. Filters mark rejected tokens with minus infinity instead of
 * removing them, so positions along the last axis remain token ids throughout.
 */
#include "lm/common/LogitSampler.h"

#include <chrono>
#include <limits>

#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"

namespace lm {

namespace {
std::uint64_t uptimeNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

RandomState::RandomState() : RandomState(uptimeNanoseconds()) {}
RandomState::RandomState(std::uint64_t seed) : key_(mx::random::key(seed)) {}

mx::Array RandomState::nextKey() {
  // Split and replacement must happen under one lock; otherwise two threads could split the same
  // key and make identical draws.
  std::lock_guard<std::mutex> lock(mutex_);
  mx::Array keys = mx::random::split(key_);
  key_ = mx::take(keys, 0, 0);
  return mx::take(keys, 1, 0);
}

mx::Array ArgMaxSampler::sample(const mx::Array& logits) const { return mx::argmax(logits, -1); }

CategoricalSampler::CategoricalSampler(float temperature, std::shared_ptr<RandomState> randomState)
    : temp_(mx::Array(temperature)),
      randomState_(randomState ? std::move(randomState) : std::make_shared<RandomState>()) {}

mx::Array CategoricalSampler::sample(const mx::Array& logits) const {
  return mx::random::categorical(mx::multiply(logits, mx::reciprocal(temp_)), -1, randomState_->nextKey());
}

TopPSampler::TopPSampler(float temperature, float topP, std::int64_t topK, float minP,
                         std::shared_ptr<RandomState> randomState)
    : temp_(mx::Array(temperature)),
      negInf_(mx::Array(-std::numeric_limits<float>::infinity())),
      randomState_(randomState ? std::move(randomState) : std::make_shared<RandomState>()) {
  // Out-of-range settings leave the optional empty, which switches that filter off in sample; a
  // topP of 1 would keep the whole distribution anyway.
  if (topP > 0.0f && topP < 1.0f) topP_ = mx::Array(topP);
  if (topK > 0) topK_ = topK;
  if (minP > 0.0f) minP_ = mx::Array(minP);
}

mx::Array applyTopK(const mx::Array& logprobs, std::int64_t topK, const mx::Array& negInf) {
  const int vocabulary = logprobs.shape(-1);
  if (topK >= vocabulary) return logprobs;
  // Partitioning the negated values puts the topK largest in the first topK positions, in no
  // particular order. With 5 tokens and topK 2, positions 2 to 4 are the ones dropped. topK must
  // be at least 1 here, which the sampler's constructor ensures for its own calls.
  mx::Array order = mx::argpartition(mx::negative(logprobs), static_cast<int>(topK - 1), -1);
  mx::Shape start(logprobs.ndim(), 0);
  start.back() = static_cast<int>(topK);
  mx::Shape stop = order.shape();
  mx::Array dropped = mx::slice(order, start, stop);
  return mx::putAlongAxis(logprobs, dropped, negInf, -1);
}

mx::Array TopPSampler::sample(const mx::Array& input) const {
  mx::Array logits = input.dtype() == mx::bfloat16 ? mx::astype(input, mx::float32) : input;
  mx::Array logprobs = mx::subtract(logits, mx::logsumexp(logits, -1, true));
  if (topP_) {
    mx::Array order = mx::argsort(logprobs, -1);
    mx::Array sorted = mx::takeAlongAxis(logprobs, order, -1);
    mx::Array cumulative = mx::cumsum(mx::exp(sorted), -1);
    // The sort is ascending, so the running sum starts at the least likely token. With
    // probabilities 0.1, 0.2, 0.7 and topP 0.8, the sums 0.1, 0.3, 1.0 are compared with 0.2, and
    // only the 0.1 token is dropped.
    mx::Array kept = mx::where(mx::greater(cumulative, mx::subtract(mx::Array(1.0f), *topP_)), sorted, negInf_);
    logprobs = mx::putAlongAxis(logprobs, order, kept, -1);
  }
  if (minP_) {
    // Adding the log multiplies the probability: a best token at 0.7 with minP 0.1 gives a cutoff
    // of 0.07.
    mx::Array threshold = mx::add(mx::max(logprobs, -1, true), mx::log(*minP_));
    logprobs = mx::where(mx::greaterEqual(logprobs, threshold), logprobs, negInf_);
  }
  if (topK_) logprobs = applyTopK(logprobs, *topK_, negInf_);
  // Temperature comes last, so the filters judge the untempered distribution.
  return mx::random::categorical(mx::multiply(logprobs, mx::reciprocal(temp_)), -1, randomState_->nextKey());
}

std::shared_ptr<LogitSampler> makeSampler(const GenerateParameters& p) {
  if (p.temperature == 0.0f) return std::make_shared<ArgMaxSampler>();
  if ((p.topP > 0.0f && p.topP < 1.0f) || p.topK > 0 || p.minP > 0.0f) {
    return std::make_shared<TopPSampler>(p.temperature, p.topP, p.topK, p.minP);
  }
  return std::make_shared<CategoricalSampler>(p.temperature);
}

}  // namespace lm
