#pragma once
// One tool call requested by a model, as the tool-call parsers recover it from generated text.
// JSON form: {"function": {"name": "...", "arguments": {...}}}.
//
//   ToolCall call(ToolCall::Function("get_weather", {{"city", JSONValue::string("Oslo")}}));
//   auto answer = call.execute(weatherTool);   // ToolError when the names differ
//
// Plain immutable values; safe to share between threads.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "lm/common/JSONValue.h"
#include "lm/common/Tool.h"

namespace lm {

class ToolError : public std::runtime_error {
 public:
  enum class Case { nameMismatch };
  // "Tool name mismatch: expected '<toolName>' but got '<functionName>'"
  static ToolError nameMismatch(const std::string& toolName, const std::string& functionName);
  Case errorCase() const { return Case::nameMismatch; }
  const std::string& toolName() const { return toolName_; }
  const std::string& functionName() const { return functionName_; }

 private:
  ToolError(std::string toolName, std::string functionName, const std::string& text)
      : std::runtime_error(text), toolName_(std::move(toolName)), functionName_(std::move(functionName)) {}
  std::string toolName_;
  std::string functionName_;
};

struct ToolCall {
  struct Function {
    std::string name;
    std::map<std::string, JSONValue> arguments;

    Function() = default;
    Function(std::string name, std::map<std::string, JSONValue> arguments)
        : name(std::move(name)), arguments(std::move(arguments)) {}
    // Untyped arguments (a map); every value goes through JSONValue::from. Never fails.
    static Function fromUntyped(std::string name, const DynamicDictionary& arguments);

    bool operator==(const Function&) const = default;
    // {"name": ..., "arguments": {...}}; NaN or infinite numbers throw JSONValueError.
    nlohmann::json toJson() const;
    // Both members required ("arguments" an object); others ignored. Throws JSONValueError.
    static Function fromJson(const nlohmann::json& json);
  };

  Function function;

  ToolCall() = default;
  explicit ToolCall(Function function) : function(std::move(function)) {}
  bool operator==(const ToolCall&) const = default;

  nlohmann::json toJson() const;
  static ToolCall fromJson(const nlohmann::json& json);

  // Runs the call on `tool`: names compared first (ToolError::nameMismatch, handler not
  // called), arguments written as one compact JSON object and read back as the tool's Input
  // through nlohmann's from_json; the handler's result or failure is passed on unchanged.
  template <class Input, class Output>
  Output execute(const Tool<Input, Output>& tool) const {
    const std::string name = tool.name();
    if (name != function.name) throw ToolError::nameMismatch(name, function.name);
    Input input = nlohmann::json::parse(argumentsText()).template get<Input>();
    return tool.handler()(std::move(input));
  }

  // The arguments as compact JSON text ("{}" when there are none).
  std::string argumentsText() const;
  std::size_t hash() const;
};

}  // namespace lm

template <>
struct std::hash<lm::ToolCall> {
  std::size_t operator()(const lm::ToolCall& call) const noexcept { return call.hash(); }
};
