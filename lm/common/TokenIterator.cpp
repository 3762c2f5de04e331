/*
 * Turns a prompt into a stream of sampled token ids, staying one token ahead of the caller.
 * Construction gathers caches, processor and sampler, then prepare() runs the prompt and leaves
 * the first token queued in y_. Each next() feeds y_ through step(), queues the successor and only
 * then reads the old value back. A step runs the model's forward pass or replays a recorded one,
 * and both ways end in the same cache quantization and sampling. The caches, y_ and the optional
 * model state carry everything from one step to the next.
 */
#include "lm/common/TokenIterator.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lm/common/QuantizedKVCache.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"

namespace lm {

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {
// Caches handed in by the caller are continued from what they already hold; otherwise the model
// makes new ones.
KVCacheList cachesFor(LanguageModel& model, std::optional<KVCacheList> given,
                      const std::optional<GenerateParameters>& parameters) {
  if (given) return std::move(*given);
  return model.newCache(parameters);
}
}  // namespace

TokenIterator::TokenIterator(std::shared_ptr<LanguageModel> model, KVCacheList cache,
                             std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler,
                             std::optional<std::int64_t> maxTokens, std::optional<int> kvBits, int kvGroupSize,
                             int quantizedKVStart)
    : model_(std::move(model)), y_{mx::Array(), std::nullopt}, cache_(std::move(cache)),
      processor_(std::move(processor)), sampler_(std::move(sampler)), maxTokens_(maxTokens), kvBits_(kvBits),
      kvGroupSize_(kvGroupSize), quantizedKVStart_(quantizedKVStart) {
  // Read once per iterator, so a later change of the variable has no effect on it. Unset, or
  // anything other than exactly "0", leaves replay on.
  const char* replay = std::getenv("ORVEK_STEP_REPLAY");
  replay_ = !(replay && std::strcmp(replay, "0") == 0);
}

// The model is passed on as a copy, not moved: the argument order is unspecified, and a move could
// empty the pointer before cachesFor dereferences it.
TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, const GenerateParameters& parameters)
    : TokenIterator(model, cachesFor(*model, std::move(cache), parameters), makeProcessor(parameters),
                    makeSampler(parameters),
                    parameters.maxTokens ? std::optional<std::int64_t>(*parameters.maxTokens) : std::nullopt,
                    parameters.kvBits, parameters.kvGroupSize, parameters.quantizedKVStart) {
  timedPrepare(input, parameters.prefillStepSize);
}

TokenIterator::TokenIterator(const mx::Array& prompt, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, const GenerateParameters& parameters)
    : TokenIterator(LMInput(prompt), std::move(model), std::move(cache), parameters) {}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::unique_ptr<LogitProcessor> processor,
                             std::shared_ptr<LogitSampler> sampler, int prefillStepSize,
                             std::optional<std::int64_t> maxTokens)
    : TokenIterator(model, cachesFor(*model, std::move(cache), std::nullopt), std::move(processor), std::move(sampler),
                    maxTokens, std::nullopt, 64, 0) {
  timedPrepare(input, prefillStepSize);
}

// Because asyncEval does not wait, this measures preparing and queueing the prompt. The remaining
// wait for the first token falls into the caller's first next().
void TokenIterator::timedPrepare(const LMInput& input, std::optional<int> windowSize) {
  const double start = wallClockSeconds();
  prepare(input, windowSize);
  promptPrefillTime_ = wallClockSeconds() - start;
}

void TokenIterator::prepare(const LMInput& input, std::optional<int> windowSize) {
  // The processor gets the prompt before any logits, so that it knows the prompt when the first
  // token is sampled.
  if (processor_) processor_->prompt(input.text.tokens);
  PrepareResult result = model_->prepare(input, cache_, windowSize);
  mx::Array token;
  // The model either leaves a last piece of text still to be run, which goes through step(), or
  // has already produced logits, which only need sampling.
  if (auto* remaining = std::get_if<LMInput::Text>(&result)) {
    y_ = *remaining;
    token = step(y_);
  } else {
    token = convertToToken(std::get<LMOutput>(result).logits);
  }
  y_ = LMInput::Text{token, std::nullopt};
  mx::asyncEval(token);
}

mx::Array TokenIterator::step(const LMInput::Text& previous) {
  // Adds the batch axis: n prompt tokens become [1, n], and a sampled token of shape [1] becomes
  // [1, 1], the shape that replayedLogits looks for.
  LMInput::Text batched{mx::expandDims(previous.tokens, 0), previous.mask};
  mx::Array logits;
  if (auto replayed = replayedLogits(batched)) {
    logits = *replayed;
  } else {
    LMOutput output = model_->forward(batched, cache_.empty() ? nullptr : &cache_, state_);
    state_ = output.state;
    logits = output.logits;
  }
  // Runs after the forward pass on both paths. If it puts a new object into the list, the
  // addresses no longer match recordedCaches_ and the next step records afresh.
  maybeQuantizeKVCache(cache_, kvBits_, kvGroupSize_, quantizedKVStart_);
  return convertToToken(logits);
}

std::optional<mx::Array> TokenIterator::replayedLogits(const LMInput::Text& batched) {
  constexpr int kRefusalsBeforeGivingUp = 2;
  // Only a plain step qualifies: one position, no mask, no model state, at least one cache and a
  // model that allows it. Two refused captures in a row end the attempts for good, since a
  // successful one sets the count back to 0.
  if (!replay_ || refusedCaptures_ >= kRefusalsBeforeGivingUp || batched.mask || state_ || cache_.empty() ||
      batched.tokens.ndim() != 2 || batched.tokens.shape(1) != 1 || !model_->replaysDecodeSteps()) {
    return std::nullopt;
  }
  std::vector<const KVCache*> caches;
  caches.reserve(cache_.size());
  for (const auto& c : cache_) caches.push_back(c.get());
  // A recording is replayed only over the caches it updates (a cache quantized since, or any
  // other list, needs a new one) and the token shape it was made for.
  if (recording_ && caches == recordedCaches_ && batched.tokens.shape() == recordedTokenShape_) {
    // The recording was finished with the logits as its single output, hence index 0.
    return recording_->replay({batched.tokens})[0];
  }
  recording_.reset();
  // A recording reads the nodes of the graph it is built on: the previous step, still being
  // evaluated on another thread, is finished first (once per recording).
  mx::eval({batched.tokens});
  mx::StepCapture capture;
  LMOutput output = model_->forward(batched, &cache_, state_);
  // A step that returns state cannot be replayed from tokens alone, so the count jumps to the
  // limit and no more captures are tried. The logits are still returned: forward has already
  // updated the caches, and an empty answer would make step() run the same token again.
  if (output.state) {
    state_ = output.state;
    refusedCaptures_ = kRefusalsBeforeGivingUp;
    return output.logits;
  }
  recording_ = capture.finish({batched.tokens}, {output.logits});
  if (recording_) {
    recordedCaches_ = std::move(caches);
    recordedTokenShape_ = batched.tokens.shape();
    refusedCaptures_ = 0;
  } else {
    ++refusedCaptures_;
  }
  return output.logits;
}

mx::Array TokenIterator::convertToToken(const mx::Array& logits) {
  // [batch, positions, vocab] -> [batch, vocab] at the last position.
  const int positions = logits.shape(1);
  // For example, logits of [1, 7, 32000] are cut to [1, 1, 32000] and squeezed to [1, 32000].
  mx::Array last = mx::squeeze(mx::slice(logits, {0, positions - 1, 0}, {logits.shape(0), positions, logits.shape(2)}), 1);
  if (processor_) last = processor_->process(last);
  mx::Array token = sampler_->sample(last);
  if (processor_) processor_->didSample(token);
  return token;
}

// After prepare() y_ holds token 1. The first call queues token 2, then returns token 1. With a
// limit of 3, the third call still queues a fourth token, which is never returned.
std::optional<std::int64_t> TokenIterator::next() {
  if (maxTokens_ && tokenCount_ >= *maxTokens_) return std::nullopt;
  LMInput::Text previous = y_;
  mx::Array token = step(previous);
  y_ = LMInput::Text{token, std::nullopt};
  mx::asyncEval(token);
  ++tokenCount_;
  // Blocks until the value is computed. It comes last so that the following step is already queued
  // during the wait.
  return previous.tokens.item<std::int64_t>();
}

}  // namespace lm
