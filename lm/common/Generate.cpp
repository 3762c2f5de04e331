/*
 * Runs token generation on a detached thread and delivers the results through a stream. The public
 * functions build or accept an iterator and choose a handler, and all of them end in
 * generateLoopTask(), which starts the thread. There runTokenLoop() pulls tokens, decides when to
 * stop and passes tokens to the handler, which turns them into text and tool calls or into raw
 * ids. After the loop the handler flushes what it holds, then the completion record is sent and
 * the stream is finished, in that order. Producer, consumer and task handle share one cancellation
 * state.
 */
#include "lm/common/Generate.h"

#include <sstream>
#include <thread>

#include "lm/common/StreamingDetokenizer.h"
#include "lm/common/ToolCallProcessor.h"
#include "platform/mlx/Transforms.h"

namespace lm {

std::string generationSummary(std::int64_t promptTokens, double promptRate, double promptTime,
                              std::int64_t generationTokens, double generationRate, double generateTime) {
  // The stream keeps its default precision of six significant digits, so a rate of 123.456789
  // prints as 123.457.
  std::ostringstream out;
  out << "Prompt:     " << promptTokens << " tokens, " << promptRate << " tokens/s, " << promptTime << "s\n"
      << "Generation: " << generationTokens << " tokens, " << generationRate << " tokens/s, " << generateTime << "s";
  return out.str();
}

std::string GenerateCompletionInfo::summary() const {
  return generationSummary(promptTokenCount, promptTokensPerSecond(), promptTime, generationTokenCount,
                           tokensPerSecond(), generateTime);
}

std::optional<std::string> Generation::chunk() const {
  // The alternative is chosen by index, which must match the in_place_index used by the factory
  // functions; reordering the variant would break both sides.
  if (value_.index() != 0) return std::nullopt;
  return std::get<0>(value_);
}
std::optional<GenerateCompletionInfo> Generation::info() const {
  if (value_.index() != 1) return std::nullopt;
  return std::get<1>(value_);
}
std::optional<ToolCall> Generation::toolCall() const {
  if (value_.index() != 2) return std::nullopt;
  return std::get<2>(value_);
}
std::vector<Generation> Generation::collect(std::optional<std::vector<Generation>> events, Generation event) {
  // A given list is moved rather than copied, so folding a long stream through collect() doesn't
  // copy the earlier events at each step.
  std::vector<Generation> out = events ? std::move(*events) : std::vector<Generation>{};
  out.push_back(std::move(event));
  return out;
}

std::optional<std::int64_t> TokenGeneration::token() const {
  if (value_.index() != 0) return std::nullopt;
  return std::get<0>(value_);
}
std::optional<GenerateCompletionInfo> TokenGeneration::info() const {
  if (value_.index() != 1) return std::nullopt;
  return std::get<1>(value_);
}
std::vector<TokenGeneration> TokenGeneration::collect(std::optional<std::vector<TokenGeneration>> events,
                                                      TokenGeneration event) {
  std::vector<TokenGeneration> out = events ? std::move(*events) : std::vector<TokenGeneration>{};
  out.push_back(std::move(event));
  return out;
}

std::set<TokenId> buildStopTokenIds(const ModelConfiguration& modelConfiguration, const Tokenizer& tokenizer) {
  // A set, because the three sources may name the same id. An extra string without an id is
  // skipped and so has no effect on stopping.
  std::set<TokenId> ids(modelConfiguration.eosTokenIds.begin(), modelConfiguration.eosTokenIds.end());
  if (auto eos = tokenizer.eosTokenId()) ids.insert(*eos);
  for (const auto& text : modelConfiguration.extraEOSTokens) {
    if (auto id = tokenizer.convertTokenToId(text)) ids.insert(*id);
  }
  return ids;
}

namespace {

// What the token loop leaves to the kind of output: how a token becomes events and what is flushed
// at the end. The loop makes its calls from one thread, so a handler can keep state between tokens
// without a lock. A false return ends the loop with the reason cancelled.
template <class Output>
class TokenLoopHandler {
 public:
  virtual ~TokenLoopHandler() = default;
  // An ordinary token; false when the consumer is gone.
  virtual bool onToken(TokenId token, StreamProducer<Output>& out) = 0;
  // A stop token that is to be included; false when the consumer is gone.
  virtual bool onStopToken(TokenId token, StreamProducer<Output>& out) = 0;
  virtual void onGenerationEnd(StreamProducer<Output>& out) = 0;
  virtual Output infoEvent(const GenerateCompletionInfo& info) = 0;
};

// Detokenises and filters tool-call markup out of the text.
class TextToolTokenLoopHandler : public TokenLoopHandler<Generation> {
 public:
  // Without a configured format, tool calls are looked for in the json format.
  TextToolTokenLoopHandler(std::shared_ptr<const Tokenizer> tokenizer, std::optional<ToolCallFormat> format)
      : detokenizer_(std::move(tokenizer)), toolCallProcessor_(format.value_or(ToolCallFormat::json)) {}

  bool onToken(TokenId token, StreamProducer<Generation>& out) override {
    detokenizer_.append(token);
    auto piece = detokenizer_.next();
    // No text is ready yet for this token. That is no failure, so the loop goes on and a later
    // token may release the text.
    if (!piece) return true;
    // Text goes out before the calls found in the same piece. The processor may hold back the
    // whole piece, in which case no chunk event is sent.
    if (auto text = toolCallProcessor_.processChunk(*piece)) {
      if (!out.yield(Generation::chunk(*text))) return false;
    }
    return emitToolCalls(out);
  }

  // The text stream never shows a stop token. Returning true leaves the stop reason as it is.
  bool onStopToken(TokenId, StreamProducer<Generation>&) override { return true; }

  void onGenerationEnd(StreamProducer<Generation>& out) override {
    // Held text that turned out to be no call (an unbalanced "{", a partial tag) is shown.
    if (auto rest = toolCallProcessor_.processEOS()) {
      // If the consumer is gone, the remaining tool calls are not offered either.
      if (!out.yield(Generation::chunk(*rest))) return;
    }
    emitToolCalls(out);
  }

  Generation infoEvent(const GenerateCompletionInfo& info) override { return Generation::info(info); }

 private:
  // Every call found so far, in the order the text holds them.
  bool emitToolCalls(StreamProducer<Generation>& out) {
    // The calls are taken out of the processor, so the flush at the end doesn't send them a second
    // time.
    for (auto& call : toolCallProcessor_.takeToolCalls()) {
      if (!out.yield(Generation::toolCall(std::move(call)))) return false;
    }
    return true;
  }

  NaiveStreamingDetokenizer detokenizer_;
  ToolCallProcessor toolCallProcessor_;
};

// Passes ids straight through, stop token included. It buffers nothing, so the end of generation
// has nothing to flush.
class RawTokenLoopHandler : public TokenLoopHandler<TokenGeneration> {
 public:
  bool onToken(TokenId token, StreamProducer<TokenGeneration>& out) override {
    return out.yield(TokenGeneration::token(token));
  }
  bool onStopToken(TokenId token, StreamProducer<TokenGeneration>& out) override {
    return out.yield(TokenGeneration::token(token));
  }
  void onGenerationEnd(StreamProducer<TokenGeneration>&) override {}
  TokenGeneration infoEvent(const GenerateCompletionInfo& info) override { return TokenGeneration::info(info); }
};

// Drives the iterator until a reason to stop is found or it runs dry, then closes the stream.
// `reason` stays empty while tokens flow; an iterator that runs dry leaves it empty, and the block
// after the loop settles it.
template <class Output>
void runTokenLoop(std::int64_t promptTokenCount, const ModelConfiguration& configuration, const Tokenizer& tokenizer,
                  TokenIteratorProtocol& iterator, bool includeStopToken, TokenLoopHandler<Output>& handler,
                  StreamProducer<Output>& out, const tasks::CancellationToken& cancellation) {
  double start = wallClockSeconds();
  double promptTime = 0;
  std::int64_t count = 0;
  const std::set<TokenId> stopTokens = buildStopTokenIds(configuration, tokenizer);
  std::optional<GenerateStopReason> reason;
  while (!reason) {
    auto token = iterator.next();
    if (!token) break;
    // Tested after the step, so a token that was computed while the consumer was leaving is
    // dropped without being counted or sent.
    if (cancellation.isCancelled()) {
      reason = GenerateStopReason::cancelled;
      break;
    }
    // Zero marks that no token has arrived yet. The clock restarts at the first one: with a start
    // at 10.0, the first token at 10.5 and the end at 12.5, the prompt time is 0.5 and the
    // generation time 2.0. If no token arrives, the prompt time stays 0 and the whole wait falls
    // under generation.
    if (promptTime == 0) {
      const double now = wallClockSeconds();
      promptTime = now - start;
      start = now;
    }
    auto unknown = tokenizer.unknownTokenId();
    // The unknown token ends generation just as an end token does, although it is not in the stop
    // set. The tokenizer may have none, hence the test before the comparison.
    if ((unknown && *token == *unknown) || stopTokens.count(*token) != 0) {
      reason = GenerateStopReason::stop;
      if (includeStopToken) {
        // A stop token counts towards the total when it is included; otherwise it is neither
        // counted nor sent.
        ++count;
        if (!handler.onStopToken(*token, out)) reason = GenerateStopReason::cancelled;
      }
      break;
    }
    // Counted before delivery, so a token whose delivery fails is still in the total.
    ++count;
    if (!handler.onToken(*token, out)) reason = GenerateStopReason::cancelled;
  }
  // Reached without a reason when the iterator ran dry. Cancellation is looked at first, so it
  // wins even if the token limit was reached as well. An iterator that ends below its limit, or
  // without having one, is reported as cancelled.
  if (!reason) {
    if (cancellation.isCancelled()) {
      reason = GenerateStopReason::cancelled;
    } else if (iterator.maxTokens() && iterator.tokenCount() >= *iterator.maxTokens()) {
      reason = GenerateStopReason::length;
    } else {
      reason = GenerateStopReason::cancelled;
    }
  }
  // Must come before the completion record, which consumers may rely on as the last event. It runs
  // after a cancellation too.
  handler.onGenerationEnd(out);
  const double end = wallClockSeconds();
  // The iterator measures its prefill itself, outside this loop's clock, so that time is added to
  // the wait for the first token.
  GenerateCompletionInfo info{promptTokenCount, count, promptTime + iterator.promptPrefillTime(), end - start, *reason};
  out.yield(handler.infoEvent(info));
  // Waits for outstanding array work before the stream is closed, so a consumer that sees the end
  // doesn't overlap with the work of this run.
  mx::synchronize();
  out.finish();
}

template <class Output>
std::pair<GenerationStream<Output>, GenerationTask> generateLoopTask(
    std::int64_t promptTokenCount, const ModelConfiguration& configuration, std::shared_ptr<const Tokenizer> tokenizer,
    std::unique_ptr<TokenIteratorProtocol> iterator, WiredMemoryTicketRef ticket, bool includeStopToken,
    std::unique_ptr<TokenLoopHandler<Output>> handler) {
  // Shared by the thread and the returned handle, so it lives until the last of them lets go,
  // whichever that is.
  auto taskState = std::make_shared<GenerationTask::State>();
  auto [stream, producer] = makeGenerationStream<Output>(taskState->cancellation);
  // The thread is detached and may outlive the caller, so the closure owns what it uses: the
  // configuration is copied, and the iterator, handler and producer are moved in. The lambda is
  // mutable because it resets two of them at the end.
  std::thread([taskState, producer = std::move(producer), configuration, tokenizer = std::move(tokenizer),
               iterator = std::move(iterator), handler = std::move(handler), ticket = std::move(ticket),
               promptTokenCount, includeStopToken]() mutable {
    const tasks::CancellationToken token = taskState->cancellation.token();
    tasks::CancellationScope scope(token);
    {
      // Covers just the token loop: the inner block destroys it before the iterator is released.
      // Without a ticket it stays empty.
      std::optional<WiredMemoryTicket::Scope> reservation;
      if (ticket) reservation.emplace(*ticket);
      runTokenLoop(promptTokenCount, configuration, *tokenizer, *iterator, includeStopToken, *handler, producer, token);
    }
    // Release the model's buffers before anyone waiting is told that the task ended.
    iterator.reset();
    handler.reset();
    // The flag changes under the mutex, so a waiter that has tested it but not yet gone to sleep
    // can't miss the notification.
    std::lock_guard<std::mutex> lock(taskState->mutex);
    taskState->finished = true;
    taskState->done.notify_all();
  }).detach();
  return {std::move(stream), GenerationTask(taskState)};
}

// Counts the elements over all axes, so a prompt of shape [1, 12] gives 12.
std::int64_t tokenCountOf(const LMInput& input) { return static_cast<std::int64_t>(input.text.tokens.size()); }

}  // namespace

GenerationStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                      const GenerateParameters& parameters, const ModelContext& context,
                                      WiredMemoryTicketRef wiredMemoryTicket) {
  // Built on the caller's thread, before the worker exists. Taking `.first` below discards the
  // task handle; a caller that needs it uses generateTask().
  auto iterator = std::make_unique<TokenIterator>(input, context.model, std::move(cache), parameters);
  return generateTask(tokenCountOf(input), context.configuration, context.tokenizer, std::move(iterator),
                      std::move(wiredMemoryTicket))
      .first;
}

GenerationStream<Generation> generate(const LMInput& input, const ModelContext& context,
                                      std::unique_ptr<TokenIteratorProtocol> iterator,
                                      WiredMemoryTicketRef wiredMemoryTicket) {
  return generateTask(tokenCountOf(input), context.configuration, context.tokenizer, std::move(iterator),
                      std::move(wiredMemoryTicket))
      .first;
}

std::pair<GenerationStream<Generation>, GenerationTask> generateTask(
    std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
    std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
    WiredMemoryTicketRef wiredMemoryTicket) {
  // The handler copies the tokenizer pointer here, before the next statement moves it away;
  // swapping the two would hand the handler an empty pointer.
  auto handler = std::make_unique<TextToolTokenLoopHandler>(tokenizer, modelConfiguration.toolCallFormat);
  return generateLoopTask<Generation>(promptTokenCount, modelConfiguration, std::move(tokenizer), std::move(iterator),
                                      std::move(wiredMemoryTicket), false, std::move(handler));
}

GenerationStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                                 const GenerateParameters& parameters, const ModelContext& context,
                                                 bool includeStopToken, WiredMemoryTicketRef wiredMemoryTicket) {
  return generateTokensTask(input, std::move(cache), parameters, context, includeStopToken,
                            std::move(wiredMemoryTicket))
      .first;
}

std::pair<GenerationStream<TokenGeneration>, GenerationTask> generateTokenTask(
    std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
    std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
    bool includeStopToken, WiredMemoryTicketRef wiredMemoryTicket) {
  // The raw handler needs no tokenizer; the loop still does, for its stop and unknown ids.
  return generateLoopTask<TokenGeneration>(promptTokenCount, modelConfiguration, std::move(tokenizer),
                                           std::move(iterator), std::move(wiredMemoryTicket), includeStopToken,
                                           std::make_unique<RawTokenLoopHandler>());
}

std::pair<GenerationStream<TokenGeneration>, GenerationTask> generateTokensTask(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const ModelContext& context, bool includeStopToken, WiredMemoryTicketRef wiredMemoryTicket) {
  // Prompt processing can throw here, in which case no thread has been started and there is
  // nothing to cancel.
  auto iterator = std::make_unique<TokenIterator>(input, context.model, std::move(cache), parameters);
  return generateTokenTask(tokenCountOf(input), context.configuration, context.tokenizer, std::move(iterator),
                           includeStopToken, std::move(wiredMemoryTicket));
}

GenerationStream<Generation> generate(ModelContainer& container, const LMInput& input,
                                      const GenerateParameters& parameters, WiredMemoryTicketRef wiredMemoryTicket) {
  // An empty cache argument leaves the choice of cache to the iterator. The lambda borrows the
  // arguments by reference, which suffices because perform() returns its result; the ticket is
  // copied into the call.
  return container.perform(
      [&](ModelContext& context) { return generate(input, std::nullopt, parameters, context, wiredMemoryTicket); });
}

}  // namespace lm
