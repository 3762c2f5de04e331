#pragma once
// Readers of the tool-call markup that model families write into their output. Each parser
// reads the held text of one call into a ToolCall; malformed markup gives no call, never an
// error. `createParser` makes the parser of a format with its tags.
//
//   auto parser = createParser(ToolCallFormat::json);
//   auto call = parser->parse(R"(<tool_call>{"name": "f", "arguments": {}}</tool_call>)", std::nullopt);
//
// Parsers hold only their tags and keep no state; any number of threads may use one at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/ToolArgumentTyping.h"
#include "lm/common/ToolCall.h"
#include "lm/common/ToolCallFormat.h"

namespace lm {

class ToolCallParser {
 public:
  virtual ~ToolCallParser() = default;
  virtual std::optional<std::string> startTag() const = 0;
  virtual std::optional<std::string> endTag() const = 0;
  virtual std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const = 0;
  // Default: split at every start tag and parse each non-empty piece; without a start tag,
  // the one call of the whole text.
  virtual std::vector<ToolCall> parseEOS(const std::string& text, const ToolSchemas& tools) const;
};

// A parser with its two tags stored.
class TaggedToolCallParser : public ToolCallParser {
 public:
  TaggedToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}
  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

// {"name": ..., "arguments": {...}} between the tags.
class JSONToolCallParser : public TaggedToolCallParser {
 public:
  JSONToolCallParser(const std::string& startTag, const std::string& endTag) : TaggedToolCallParser(startTag, endTag) {}
  std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const override;
};

// [name(key=value, ...)] or name(key=value, ...).
class PythonicToolCallParser : public TaggedToolCallParser {
 public:
  PythonicToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : TaggedToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const override;
  std::vector<ToolCall> parseEOS(const std::string& text, const ToolSchemas& tools) const override;
  // Every name(arguments) of the text, in order.
  std::vector<ToolCall> parseMultiple(const std::string& content, const ToolSchemas& tools) const;

 private:
  DynamicDictionary parseArguments(const std::string& text, const std::string& funcName,
                                   const ToolSchemas& tools) const;
};

// <function=name><parameter=key>value</parameter>...</function>.
class XMLFunctionParser : public TaggedToolCallParser {
 public:
  XMLFunctionParser(const std::string& startTag, const std::string& endTag) : TaggedToolCallParser(startTag, endTag) {}
  std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const override;
};

// name<arg_key>k</arg_key><arg_value>v</arg_value>...
class GLM4ToolCallParser : public TaggedToolCallParser {
 public:
  GLM4ToolCallParser() : TaggedToolCallParser("<tool_call>", "</tool_call>") {}
  std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const override;
};

// call:name{key:value,key:<escape>text<escape>}
class GemmaFunctionParser : public TaggedToolCallParser {
 public:
  GemmaFunctionParser() : TaggedToolCallParser("<start_function_call>", "<end_function_call>") {}
  std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const override;
  const std::string& escapeMarker() const { return escapeMarker_; }

 private:
  std::string escapeMarker_ = "<escape>";
};

// functions.name:0<|tool_call_argument_begin|>{...}
class KimiK2ToolCallParser : public TaggedToolCallParser {
 public:
  KimiK2ToolCallParser() : TaggedToolCallParser("<|tool_calls_section_begin|>", "<|tool_calls_section_end|>") {}
  std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const override;
};

// <invoke name="f"><parameter name="k">v</parameter></invoke>
class MiniMaxM2ToolCallParser : public TaggedToolCallParser {
 public:
  MiniMaxM2ToolCallParser() : TaggedToolCallParser("<minimax:tool_call>", "</minimax:tool_call>") {}
  std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const override;
};

// [TOOL_CALLS]name[CALL_ID]id[ARGS]{...}; no end tag.
class MistralToolCallParser : public TaggedToolCallParser {
 public:
  MistralToolCallParser() : TaggedToolCallParser("[TOOL_CALLS]", std::nullopt) {}
  std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const override;
};

// A bare {"name": ..., "parameters"|"arguments": {...}}, falling back to the call syntax.
class Llama3ToolCallParser : public TaggedToolCallParser {
 public:
  Llama3ToolCallParser() : TaggedToolCallParser(std::nullopt, std::nullopt) {}
  std::optional<ToolCall> parse(const std::string& content, const ToolSchemas& tools) const override;
  std::vector<ToolCall> parseEOS(const std::string& text, const ToolSchemas& tools) const override;
};

std::shared_ptr<const ToolCallParser> createParser(ToolCallFormat format);

// The format a model folder's family writes, from its "model_type" and config.json bytes;
// none when no rule applies or the bytes do not read.
std::optional<ToolCallFormat> inferToolCallFormat(const std::string& modelType,
                                                  const std::optional<std::string>& configData);

}  // namespace lm
