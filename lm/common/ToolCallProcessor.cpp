#include "lm/common/ToolCallProcessor.h"

namespace lm {

namespace {

std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Opening less closing braces.
long braceBalance(const std::string& text) {
  long count = 0;
  for (char c : text) {
    if (c == '{') ++count;
    if (c == '}') --count;
  }
  return count;
}

}  // namespace

ToolCallProcessor::ToolCallProcessor(ToolCallFormat format, ToolSchemas tools)
    : parser_(createParser(format)), tools_(std::move(tools)) {}

std::vector<ToolCall> ToolCallProcessor::takeToolCalls() {
  std::vector<ToolCall> out;
  out.swap(toolCalls_);
  return out;
}

std::optional<ToolCall> ToolCallProcessor::parseHeld(const std::string& text) const {
  return parser_->parse(text, tools_);
}

std::optional<std::string> ToolCallProcessor::processChunk(const std::string& chunk) {
  if (!parser_->startTag()) return processInlineChunk(chunk);
  return processTaggedChunk(chunk);
}

std::optional<std::string> ToolCallProcessor::processTaggedChunk(const std::string& chunk) {
  const std::string start = *parser_->startTag();
  if (start.empty()) return chunk;
  const char f = start.front();
  if (state_ == State::normal && chunk.find(f) == std::string::npos) return chunk;

  std::string lead;
  buffer_ += chunk;
  if (state_ == State::normal) {
    state_ = State::potentialToolCall;
    std::size_t at = buffer_.find(f);
    lead = buffer_.substr(0, at);
    buffer_.erase(0, at);
  }

  if (state_ == State::potentialToolCall) {
    std::size_t n = std::min(buffer_.size(), start.size());
    if (buffer_.compare(0, n, start, 0, n) != 0) {
      // Not the tag. The text up to the next candidate goes out, and the search goes on from
      // there, so a tag later in the same chunk is still recognised.
      state_ = State::normal;
      std::size_t next = buffer_.find(f, 1);
      std::string rest = next == std::string::npos ? "" : buffer_.substr(next);
      lead += buffer_.substr(0, next);
      buffer_.clear();
      if (rest.empty()) return nonEmpty(lead);
      return nonEmpty(lead + processTaggedChunk(rest).value_or(""));
    }
    if (buffer_.size() < start.size()) return nonEmpty(lead);
    state_ = State::collectingToolCall;
  }

  auto end = parser_->endTag();
  std::size_t endAt = std::string::npos;
  if (end) endAt = buffer_.find(*end, searched_ >= end->size() ? searched_ - end->size() + 1 : 0);
  if (endAt == std::string::npos) {
    searched_ = buffer_.size();
    return nonEmpty(lead);
  }
  searched_ = 0;

  std::string callText = buffer_.substr(0, endAt + end->size());
  std::string rest = buffer_.substr(endAt + end->size());
  if (auto call = parseHeld(callText)) toolCalls_.push_back(std::move(*call));
  state_ = State::normal;
  buffer_.clear();
  if (rest.find(f) != std::string::npos) return nonEmpty(lead + processTaggedChunk(rest).value_or(""));
  return nonEmpty(lead + rest);
}

std::optional<std::string> ToolCallProcessor::processInlineChunk(const std::string& chunk) {
  if (state_ == State::normal) {
    std::size_t brace = chunk.find('{');
    if (brace == std::string::npos) return chunk;
    std::string lead = chunk.substr(0, brace);
    buffer_ = chunk.substr(brace);
    braces_ = braceBalance(buffer_);
    parsedSize_ = buffer_.size();
    state_ = State::collectingToolCall;
    if (auto call = parseHeld(buffer_)) {
      toolCalls_.push_back(std::move(*call));
      buffer_.clear();
      state_ = State::normal;
    } else if (braces_ == 0) {
      state_ = State::normal;
      std::string held;
      held.swap(buffer_);
      return nonEmpty(lead + held);
    }
    return nonEmpty(lead);
  }
  // Only a closing brace or parenthesis can complete the held text. It is parsed again when
  // its braces balance, and otherwise each time it has doubled, so that a long call arriving
  // in small chunks is not parsed once per chunk (a call whose strings hold unbalanced braces
  // is then found a little later, at the latest at the end of the stream).
  buffer_ += chunk;
  braces_ += braceBalance(chunk);
  if (chunk.find_first_of("})") == std::string::npos) return std::nullopt;
  if (braces_ != 0 && buffer_.size() < 2 * parsedSize_) return std::nullopt;
  parsedSize_ = buffer_.size();
  if (auto call = parseHeld(buffer_)) {
    toolCalls_.push_back(std::move(*call));
    buffer_.clear();
    state_ = State::normal;
    return std::nullopt;
  }
  if (braces_ == 0) {
    state_ = State::normal;
    std::string held;
    held.swap(buffer_);
    return nonEmpty(held);
  }
  return std::nullopt;
}

std::optional<std::string> ToolCallProcessor::processEOS() {
  std::string held;
  if (state_ != State::normal && !buffer_.empty()) {
    auto calls = parser_->parseEOS(buffer_, tools_);
    if (calls.empty()) {
      held = buffer_;
    } else {
      for (auto& call : calls) toolCalls_.push_back(std::move(call));
    }
  }
  buffer_.clear();
  searched_ = 0;
  state_ = State::normal;
  return nonEmpty(held);
}

}  // namespace lm
