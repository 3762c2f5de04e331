/*
 * Converts tool-call formats to and from their configuration names by searching one table, so both
 * directions agree.
 */
#include "lm/common/ToolCallFormat.h"

#include <array>
#include <utility>

namespace lm {

namespace {
// A new enumerator needs a row and a larger count here, or toString reports it as "json".
constexpr std::array<std::pair<ToolCallFormat, const char*>, 9> kNames = {{
    {ToolCallFormat::json, "json"},
    {ToolCallFormat::lfm2, "lfm2"},
    {ToolCallFormat::xmlFunction, "xml_function"},
    {ToolCallFormat::glm4, "glm4"},
    {ToolCallFormat::gemma, "gemma"},
    {ToolCallFormat::kimiK2, "kimi_k2"},
    {ToolCallFormat::minimaxM2, "minimax_m2"},
    {ToolCallFormat::mistral, "mistral"},
    {ToolCallFormat::llama3, "llama3"},
}};
}  // namespace

std::string toString(ToolCallFormat format) {
  for (const auto& [f, name] : kNames) {
    if (f == format) return name;
  }
  return "json";
}

// The match is exact and case-sensitive: "GLM4" gives none.
std::optional<ToolCallFormat> toolCallFormatFromString(const std::string& text) {
  for (const auto& [f, name] : kNames) {
    if (text == name) return f;
  }
  return std::nullopt;
}

}  // namespace lm
