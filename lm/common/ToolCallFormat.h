#pragma once
// The textual formats in which a model writes tool calls. Model configurations store one and
// only copy it; the parsers belong to the generation runtime.

#include <optional>
#include <string>

namespace lm {

enum class ToolCallFormat { json, lfm2, xmlFunction, glm4, gemma, kimiK2, minimaxM2, mistral, llama3 };

// "json", "lfm2", "xml_function", "glm4", "gemma", "kimi_k2", "minimax_m2", "mistral", "llama3".
std::string toString(ToolCallFormat format);
std::optional<ToolCallFormat> toolCallFormatFromString(const std::string& text);

}  // namespace lm
