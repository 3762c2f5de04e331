#pragma once
// The streaming generation loop: a prepared input becomes a stream of events produced by a
// task of its own, one token per step, until an end-of-sequence or unknown token, the token
// limit, or cancellation.
//
//   auto stream = generate(input, std::nullopt, parameters, context);
//   while (auto event = stream.next()) {
//     if (auto text = event->chunk()) show(*text);
//     if (auto info = event->info()) log(info->summary());   // always the last event
//   }
//
// Dropping or cancelling the stream cancels the task, which notices it before its next token.
// The token loop runs on a thread of its own and never waits for the consumer.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lm/common/GenerationStream.h"
#include "lm/common/ModelContainer.h"
#include "lm/common/TokenIterator.h"
#include "lm/common/ToolCall.h"
#include "lm/common/WiredMemory.h"

namespace lm {

enum class GenerateStopReason { stop, length, cancelled };

struct GenerateCompletionInfo {
  std::int64_t promptTokenCount = 0;
  std::int64_t generationTokenCount = 0;
  double promptTime = 0;
  double generateTime = 0;
  GenerateStopReason stopReason = GenerateStopReason::stop;

  double promptTokensPerSecond() const { return static_cast<double>(promptTokenCount) / promptTime; }
  double tokensPerSecond() const { return static_cast<double>(generationTokenCount) / generateTime; }
  // "Prompt:     N tokens, R tokens/s, Ts\nGeneration: N tokens, R tokens/s, Ts"
  std::string summary() const;
};

// The two-line summary layout shared with the synchronous result.
std::string generationSummary(std::int64_t promptTokens, double promptRate, double promptTime,
                              std::int64_t generationTokens, double generationRate, double generateTime);

// An event of the text stream.
class Generation {
 public:
  static Generation chunk(std::string text) { return Generation(Value(std::in_place_index<0>, std::move(text))); }
  static Generation info(GenerateCompletionInfo info) { return Generation(Value(std::in_place_index<1>, info)); }
  static Generation toolCall(ToolCall call) { return Generation(Value(std::in_place_index<2>, std::move(call))); }

  std::optional<std::string> chunk() const;
  std::optional<GenerateCompletionInfo> info() const;
  std::optional<ToolCall> toolCall() const;

  // `events` with `event` appended (a new list when none is given).
  static std::vector<Generation> collect(std::optional<std::vector<Generation>> events, Generation event);

 private:
  using Value = std::variant<std::string, GenerateCompletionInfo, ToolCall>;
  explicit Generation(Value value) : value_(std::move(value)) {}
  Value value_;
};

// An event of the raw token stream.
class TokenGeneration {
 public:
  static TokenGeneration token(std::int64_t id) { return TokenGeneration(Value(std::in_place_index<0>, id)); }
  static TokenGeneration info(GenerateCompletionInfo info) { return TokenGeneration(Value(std::in_place_index<1>, info)); }
  std::optional<std::int64_t> token() const;
  std::optional<GenerateCompletionInfo> info() const;
  static std::vector<TokenGeneration> collect(std::optional<std::vector<TokenGeneration>> events, TokenGeneration event);

 private:
  using Value = std::variant<std::int64_t, GenerateCompletionInfo>;
  explicit TokenGeneration(Value value) : value_(std::move(value)) {}
  Value value_;
};

// The configuration's end ids, the tokenizer's end id and the ids of the extra end strings
// that are tokens of the vocabulary.
std::set<TokenId> buildStopTokenIds(const ModelConfiguration& modelConfiguration, const Tokenizer& tokenizer);

using WiredMemoryTicketRef = std::shared_ptr<const WiredMemoryTicket>;

// Builds a TokenIterator (prompt processed here; its failure is thrown before any stream
// exists) and streams text, tool calls and the completion record.
GenerationStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                      const GenerateParameters& parameters, const ModelContext& context,
                                      WiredMemoryTicketRef wiredMemoryTicket = nullptr);
// Streams from the caller's prepared iterator.
GenerationStream<Generation> generate(const LMInput& input, const ModelContext& context,
                                      std::unique_ptr<TokenIteratorProtocol> iterator,
                                      WiredMemoryTicketRef wiredMemoryTicket = nullptr);
std::pair<GenerationStream<Generation>, GenerationTask> generateTask(
    std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
    std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
    WiredMemoryTicketRef wiredMemoryTicket = nullptr);

// The raw token stream; with `includeStopToken` the stop token is the last token event.
GenerationStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                                 const GenerateParameters& parameters, const ModelContext& context,
                                                 bool includeStopToken = false,
                                                 WiredMemoryTicketRef wiredMemoryTicket = nullptr);
std::pair<GenerationStream<TokenGeneration>, GenerationTask> generateTokenTask(
    std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
    std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
    bool includeStopToken = false, WiredMemoryTicketRef wiredMemoryTicket = nullptr);
std::pair<GenerationStream<TokenGeneration>, GenerationTask> generateTokensTask(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const ModelContext& context, bool includeStopToken = false, WiredMemoryTicketRef wiredMemoryTicket = nullptr);

// The container's generation: the lock is held only while the iterator is built and the loop
// started, so two generations on one container run at once.
GenerationStream<Generation> generate(ModelContainer& container, const LMInput& input,
                                      const GenerateParameters& parameters,
                                      WiredMemoryTicketRef wiredMemoryTicket = nullptr);

}  // namespace lm
