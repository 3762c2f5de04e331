#pragma once
// The stream filter between the detokenizer and the consumer of generated text: plain text
// passes through, tool-call markup is withheld and parsed into `toolCalls`.
//
//   ToolCallProcessor processor(ToolCallFormat::json);
//   for (auto& chunk : chunks) {
//     if (auto text = processor.processChunk(chunk)) show(*text);
//     for (auto& call : processor.takeToolCalls()) dispatch(call);
//   }
//   if (auto rest = processor.processEOS()) show(*rest);   // held text that was no call
//
// Formats with a start tag are filtered by tag; `llama3`, whose calls are bare JSON objects,
// by brace balance. One processor serves one generation on one thread; no locking.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/ToolCallParser.h"

namespace lm {

class ToolCallProcessor {
 public:
  explicit ToolCallProcessor(ToolCallFormat format, ToolSchemas tools = std::nullopt);
  virtual ~ToolCallProcessor() = default;

  // Calls parsed and not yet taken, in the order they appeared.
  const std::vector<ToolCall>& toolCalls() const { return toolCalls_; }
  std::vector<ToolCall>& toolCalls() { return toolCalls_; }
  std::vector<ToolCall> takeToolCalls();

  // The text to pass on for this chunk, or none when nothing is to be passed on now.
  virtual std::optional<std::string> processChunk(const std::string& chunk);
  // Called once when generation ends: what is still held is parsed into calls; held text that
  // gives no call (a partial tag, an unbalanced "{") is returned so that it is not lost.
  virtual std::optional<std::string> processEOS();

  const ToolCallParser& parser() const { return *parser_; }

 private:
  enum class State { normal, potentialToolCall, collectingToolCall };

  std::optional<std::string> processTaggedChunk(const std::string& chunk);
  std::optional<std::string> processInlineChunk(const std::string& chunk);
  std::optional<ToolCall> parseHeld(const std::string& text) const;

  std::shared_ptr<const ToolCallParser> parser_;
  ToolSchemas tools_;
  State state_ = State::normal;
  std::string buffer_;
  // While collecting: the end tag does not start before this offset of buffer_ (less its
  // length), so each chunk is searched once and a long call stays linear.
  std::size_t searched_ = 0;
  // Inline calls: opening less closing braces in buffer_, and its size when last parsed.
  long braces_ = 0;
  std::size_t parsedSize_ = 0;
  std::vector<ToolCall> toolCalls_;
};

}  // namespace lm
