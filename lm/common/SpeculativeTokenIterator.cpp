/*
 * Runs the draft-and-verify rounds and buffers what they yield. The constructor settles and checks
 * the caches and prefills both models; after that next() serves pendingTokens_ and calls
 * speculateRound() only when the buffer has run dry. Between rounds y_ and draftY_ hold the tokens
 * each model has yet to be fed, while the caches hold the text before them, so trimming the caches
 * and rebuilding these two must stay in step. The two free functions hand such an iterator to the
 * shared streaming tasks.
 */
#include "lm/common/SpeculativeTokenIterator.h"

#include <algorithm>

#include "lm/common/PromptCache.h"
#include "lm/common/QuantizedKVCache.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"

namespace lm {

namespace {
// A list that was passed in is used as it is, even an empty one; the model makes a new one only
// when none was given.
KVCacheList cachesFor(LanguageModel& model, std::optional<KVCacheList> given, const GenerateParameters& parameters) {
  if (given) return std::move(*given);
  return model.newCache(parameters);
}

LMInput::Text tokenText(const mx::Array& token) { return LMInput::Text{mx::reshape(token, {1}), std::nullopt}; }
}  // namespace

SpeculativeTokenIterator::SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                                   std::shared_ptr<LanguageModel> draftModel,
                                                   std::optional<KVCacheList> mainCache,
                                                   std::optional<KVCacheList> draftCache,
                                                   const GenerateParameters& parameters, std::int64_t numDraftTokens)
    : y_(input.text), draftY_(input.text), mainModel_(std::move(mainModel)), draftModel_(std::move(draftModel)),
      kvBits_(parameters.kvBits), kvGroupSize_(parameters.kvGroupSize), quantizedKVStart_(parameters.quantizedKVStart),
      processor_(makeProcessor(parameters)), sampler_(makeSampler(parameters)),
      maxTokens_(parameters.maxTokens ? std::optional<std::int64_t>(*parameters.maxTokens) : std::nullopt),
      numDraftTokens_(numDraftTokens) {
  // Reached through the members because the constructor's model parameters were already moved from
  // in the initializer list.
  mainCache_ = cachesFor(*mainModel_, std::move(mainCache), parameters);
  draftCache_ = cachesFor(*draftModel_, std::move(draftCache), parameters);
  for (const auto* list : {&mainCache_, &draftCache_}) {
    for (const auto& cache : *list) {
      // Checked before any prompt work, since every round that rejects a draft has to take tokens
      // back out of the caches.
      if (!cache->isTrimmable()) throw KVCacheError::speculativeDecodingRequiresTrimmableCaches();
    }
  }
  // The measured time spans the preparation of both models, not just the main one.
  const double start = wallClockSeconds();
  prepare(input, parameters.prefillStepSize);
  promptPrefillTime_ = wallClockSeconds() - start;
}

// Cuts one sequence position out of [batch, length, vocabulary] and drops that axis, giving
// [batch, vocabulary]. Any position is accepted, not just the final one: verification passes
// offset + i.
mx::Array SpeculativeTokenIterator::lastLogits(const mx::Array& logits, int position) const {
  return mx::squeeze(mx::slice(logits, {0, position, 0}, {logits.shape(0), position + 1, logits.shape(2)}), 1);
}

void SpeculativeTokenIterator::prepare(const LMInput& input, std::optional<int> windowSize) {
  if (processor_) processor_->prompt(input.text.tokens);
  PrepareResult main = mainModel_->prepare(input, mainCache_, windowSize);
  if (auto* rest = std::get_if<LMInput::Text>(&main)) {
    // Prompt text the model left unprocessed waits here and goes in front of the drafts in the
    // first verification pass, so y_ can hold several tokens at that point.
    y_ = *rest;
  } else {
    const auto& output = std::get<LMOutput>(main);
    mx::Array logits = lastLogits(output.logits, output.logits.shape(1) - 1);
    if (processor_) logits = processor_->process(logits);
    mx::Array token = sampler_->sample(logits);
    if (processor_) processor_->didSample(token);
    y_ = tokenText(token);
    mainState_ = output.state;
  }
  PrepareResult draft = draftModel_->prepare(input, draftCache_, windowSize);
  if (auto* rest = std::get_if<LMInput::Text>(&draft)) {
    draftY_ = *rest;
  } else {
    const auto& output = std::get<LMOutput>(draft);
    mx::Array logits = lastLogits(output.logits, output.logits.shape(1) - 1);
    if (processor_) logits = processor_->process(logits);
    mx::Array token = sampler_->sample(logits);
    mx::asyncEval(token);
    draftY_ = tokenText(token);
  }
}

void SpeculativeTokenIterator::quantize(KVCacheList& cache) {
  maybeQuantizeKVCache(cache, kvBits_, kvGroupSize_, quantizedKVStart_);
}

void SpeculativeTokenIterator::speculateRound() {
  const std::int64_t remaining = maxTokens_ ? *maxTokens_ - tokenCount_ : numDraftTokens_;
  // Avoids drafting far past the limit: with 2 tokens left and numDraftTokens_ at 4, n is 2. The
  // round can still yield n + 1 tokens, and next() makes the exact cut.
  const std::int64_t n = std::min(numDraftTokens_, remaining);
  // next() has already stopped at the token limit, so this catches a numDraftTokens_ below one;
  // the buffer stays empty and next() ends the stream.
  if (n < 1) return;

  // Draft n tokens one by one; the last one is not fed to the draft model this round.
  std::unique_ptr<LogitProcessor> draftProcessor = processor_ ? processor_->clone() : nullptr;
  std::vector<mx::Array> draftTokens;
  for (std::int64_t i = 0; i < n; ++i) {
    LMInput::Text batched{mx::expandDims(draftY_.tokens, 0), draftY_.mask};
    LMOutput out = draftModel_->forward(batched, draftCache_.empty() ? nullptr : &draftCache_, std::nullopt);
    mx::Array logits = lastLogits(out.logits, out.logits.shape(1) - 1);
    if (draftProcessor) logits = draftProcessor->process(logits);
    mx::Array token = sampler_->sample(logits);
    // Drafts are recorded in the clone only, because some may be rejected; processor_ itself
    // learns just the tokens that are kept.
    if (draftProcessor) draftProcessor->didSample(token);
    // Starts computing this token while the loop goes on to build the next step.
    mx::asyncEval(token);
    draftTokens.push_back(token);
    draftY_ = tokenText(token);
  }

  // Verify: y and the n draft tokens in one pass of the main model.
  std::vector<mx::Array> pieces = {mx::flatten(mx::astype(y_.tokens, mx::int32))};
  for (const auto& t : draftTokens) pieces.push_back(mx::flatten(mx::astype(t, mx::int32)));
  mx::Array verify = mx::concatenate(pieces, 0);
  // Index of the logits that judge the first draft. With 3 tokens in y_ and n = 4, verify has 7
  // entries and offset is 2, the last token of y_; position 6, after the last draft, supplies the
  // extra token.
  const int offset = verify.shape(0) - static_cast<int>(n + 1);
  LMInput::Text batched{mx::expandDims(verify, 0), std::nullopt};
  LMOutput out = mainModel_->forward(batched, mainCache_.empty() ? nullptr : &mainCache_, mainState_);
  mainState_ = out.state;

  mx::Array mainTokens;
  if (processor_) {
    // Positions are sampled in order because each result affects how the next logits are
    // processed. A clone is used since tokens after the first disagreement are conditioned on a
    // rejected draft and get thrown away.
    std::unique_ptr<LogitProcessor> verifyProcessor = processor_->clone();
    std::vector<mx::Array> collected;
    for (std::int64_t i = 0; i <= n; ++i) {
      mx::Array logits = verifyProcessor->process(lastLogits(out.logits, offset + static_cast<int>(i)));
      mx::Array token = sampler_->sample(logits);
      verifyProcessor->didSample(token);
      collected.push_back(mx::flatten(token));
    }
    mainTokens = mx::concatenate(collected, 0);
  } else {
    // Without a processor no position depends on an earlier sample, so all n + 1 are sampled in
    // one call. The squeeze requires a batch of one.
    mx::Array tail = mx::slice(out.logits, {0, offset, 0}, {out.logits.shape(0), out.logits.shape(1), out.logits.shape(2)});
    mainTokens = sampler_->sample(mx::squeeze(tail, 0));
  }
  mx::Array draftAll = mx::concatenate(draftTokens, 0);
  mx::eval(mainTokens, draftAll);
  const auto mainList = mainTokens.toVector<std::int64_t>();
  const auto draftList = draftAll.toVector<std::int64_t>();

  // Drafts 5 8 2 9 against main tokens 5 8 7 1 4 give accepted = 2: 5 and 8 are kept, 7 replaces
  // the 2, and 1 and 4 are dropped.
  std::int64_t accepted = 0;
  for (; accepted < n; ++accepted) {
    if (mainList[accepted] != draftList[accepted]) break;
    if (processor_) processor_->didSample(draftTokens[accepted]);
    pendingTokens_.push_back(mainList[accepted]);
  }
  // In range even when every draft agreed, because mainList has n + 1 entries.
  const std::int64_t bonus = mainList[accepted];
  mx::Array bonusToken = mx::Array(static_cast<std::int32_t>(bonus));
  if (processor_) processor_->didSample(bonusToken);
  pendingTokens_.push_back(bonus);

  // With n = 4 and 2 accepted, the main cache took in all four drafts and gives back 2.
  trimPromptCache(mainCache_, n - accepted);
  // The draft model was never fed its last draft, so it has one token fewer to give back: 1 in the
  // same case. Full acceptance would make this -1, hence the clamp to 0.
  trimPromptCache(draftCache_, std::max<std::int64_t>(n - accepted - 1, 0));
  quantize(mainCache_);
  quantize(draftCache_);

  y_ = tokenText(bonusToken);
  // Neither cache holds the bonus token yet. After full acceptance the draft cache also lacks the
  // last draft, so that token goes in front of the bonus; otherwise the draft model would skip a
  // position.
  draftY_ = accepted == n
                ? LMInput::Text{mx::concatenate({mx::reshape(mx::astype(draftTokens.back(), mx::int32), {1}),
                                                 mx::reshape(bonusToken, {1})},
                                                0),
                                std::nullopt}
                : tokenText(bonusToken);
}

std::optional<std::int64_t> SpeculativeTokenIterator::next() {
  // Tested before the buffer is read, so surplus tokens from the last round are never returned.
  if (maxTokens_ && tokenCount_ >= *maxTokens_) return std::nullopt;
  std::int64_t token;
  if (pendingIndex_ < pendingTokens_.size()) {
    token = pendingTokens_[pendingIndex_++];
  } else {
    // Clearing first lets the emptiness test below tell whether the round produced anything.
    pendingTokens_.clear();
    pendingIndex_ = 0;
    speculateRound();
    if (pendingTokens_.empty()) return std::nullopt;
    token = pendingTokens_[0];
    pendingIndex_ = 1;
  }
  ++tokenCount_;
  return token;
}

GenerationStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                      const GenerateParameters& parameters, const ModelContext& context,
                                      std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
                                      std::int64_t numDraftTokens, WiredMemoryTicketRef wiredMemoryTicket) {
  // The constructor prefills both models, so this call does the prompt work before the stream is
  // returned, and preparation errors are thrown from here.
  auto iterator = std::make_unique<SpeculativeTokenIterator>(input, context.model, std::move(draftModel),
                                                             std::move(cache), std::move(draftCache), parameters,
                                                             numDraftTokens);
  return generateTask(static_cast<std::int64_t>(input.text.tokens.size()), context.configuration, context.tokenizer,
                      std::move(iterator), std::move(wiredMemoryTicket))
      .first;
}

GenerationStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                                 const GenerateParameters& parameters, const ModelContext& context,
                                                 std::shared_ptr<LanguageModel> draftModel,
                                                 std::optional<KVCacheList> draftCache, std::int64_t numDraftTokens,
                                                 WiredMemoryTicketRef wiredMemoryTicket) {
  // As in generate(), the prompt is processed here, before a stream exists.
  auto iterator = std::make_unique<SpeculativeTokenIterator>(input, context.model, std::move(draftModel),
                                                             std::move(cache), std::move(draftCache), parameters,
                                                             numDraftTokens);
  return generateTokenTask(static_cast<std::int64_t>(input.text.tokens.size()), context.configuration,
                           context.tokenizer, std::move(iterator), false, std::move(wiredMemoryTicket))
      .first;
}

}  // namespace lm
