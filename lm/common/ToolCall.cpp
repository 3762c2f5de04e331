/*
 * Builds tool calls from untyped or JSON arguments and writes them back as JSON, text or a hash.
 * The two factories convert each argument to a JSONValue, and the sorted argument map then fixes
 * the order in which the writers and the hash visit them. Reading from JSON is strict about shape
 * and reports problems as JSONValueError.
 */
#include "lm/common/ToolCall.h"

namespace lm {

ToolError ToolError::nameMismatch(const std::string& toolName, const std::string& functionName) {
  return ToolError(toolName, functionName,
                   "Tool name mismatch: expected '" + toolName + "' but got '" + functionName + "'");
}

ToolCall::Function ToolCall::Function::fromUntyped(std::string name, const DynamicDictionary& arguments) {
  std::map<std::string, JSONValue> typed;
  // Arguments that are not a map leave the call with none.
  if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) typed[key] = JSONValue::from(value);
  }
  return Function(std::move(name), std::move(typed));
}

nlohmann::json ToolCall::Function::toJson() const {
  nlohmann::json args = nlohmann::json::object();
  for (const auto& [key, value] : arguments) args[key] = value.toJson();
  return {{"name", name}, {"arguments", std::move(args)}};
}

ToolCall::Function ToolCall::Function::fromJson(const nlohmann::json& json) {
  // find on a non-object would not report a missing member properly, so the shape is tested first.
  // Absent members are reported before wrongly typed ones: a numeric "name" with no "arguments"
  // gives the missing-member error.
  if (!json.is_object()) throw JSONValueError::cannotDecode();
  auto name = json.find("name");
  if (name == json.end()) throw JSONValueError::missingMember("name");
  auto args = json.find("arguments");
  if (args == json.end()) throw JSONValueError::missingMember("arguments");
  if (!name->is_string() || !args->is_object()) throw JSONValueError::cannotDecode();
  std::map<std::string, JSONValue> typed;
  for (const auto& [key, value] : args->items()) typed[key] = JSONValue::fromJson(value);
  return Function(name->get<std::string>(), std::move(typed));
}

nlohmann::json ToolCall::toJson() const { return {{"function", function.toJson()}}; }

ToolCall ToolCall::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw JSONValueError::cannotDecode();
  auto f = json.find("function");
  if (f == json.end()) throw JSONValueError::missingMember("function");
  return ToolCall(Function::fromJson(*f));
}

std::string ToolCall::argumentsText() const {
  nlohmann::json args = nlohmann::json::object();
  for (const auto& [key, value] : function.arguments) args[key] = value.toJson();
  return args.dump();
}

// Each step mixes in the previous hash, so the result depends on visiting order; the map's key
// order makes equal calls hash alike.
std::size_t ToolCall::hash() const {
  std::size_t h = std::hash<std::string>{}(function.name);
  for (const auto& [key, value] : function.arguments) {
    h ^= std::hash<std::string>{}(key) * 31 + value.hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

}  // namespace lm
