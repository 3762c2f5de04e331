#pragma once
// Typing of argument values that tool-call markup writes as bare text: a parameter's declared
// type is looked up in the request's tool schemas and the text becomes an integer, a float, a
// boolean, a list, a map, null, or stays text. None of these functions throws.
//
//   auto v = convertParameterValue("42", "count", "make", tools);   // 42 when "count" is "integer"
//
// Pure functions, safe on any thread.

#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONValue.h"

namespace lm {

using ToolSchemas = std::optional<std::vector<DynamicDictionary>>;

// The "type" string of parameter `paramName` of the first tool named `funcName` that declares it.
std::optional<std::string> getParameterType(const std::string& funcName, const std::string& paramName,
                                            const ToolSchemas& tools);
// The "properties" map of the first tool named `funcName` that has one; else an empty map.
DynamicDictionary getParameterConfig(const std::string& funcName, const ToolSchemas& tools);
// Text typed by the parameter's declared type; unchanged when no rule applies.
DynamicValue convertParameterValue(const std::string& value, const std::string& paramName,
                                   const std::string& funcName, const ToolSchemas& tools);
// Type names a schema allows ("type", "enum" kinds, "anyOf"/"oneOf"/"allOf"); ["string"] by default.
std::vector<std::string> extractTypesFromSchema(const std::optional<DynamicDictionary>& schema);
// Null words become null; then the first allowed type by priority that reads; then JSON or text.
DynamicValue convertValueWithTypes(const std::string& value, const std::vector<std::string>& types);
// JSON text of model output, parsed; a discarded value when it is malformed or nested more
// than 512 levels deep (every walk over a tool call's values recurses once per level).
nlohmann::json parseToolJSON(const std::string& text);
// A JSON object or array (not a bare scalar) as a DynamicValue; none for anything else.
std::optional<DynamicValue> tryParseJSON(const std::string& text);
// A parsed JSON value with integers kept signed where they fit.
DynamicValue asDynamicValue(const nlohmann::json& parsed);
// Spaces and tabs trimmed, then one pair of matching surrounding quotes removed.
std::string extractName(const std::string& text);

namespace detail {
// An optional sign and ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> readIntegerText(const std::string& text);
// strtod in the C locale over the whole text, no leading white space.
std::optional<double> readFloatText(const std::string& text);
}  // namespace detail

}  // namespace lm
