#pragma once
// The tool-call format a model writes, guessed from its "model_type" and "config.json" bytes.

#include <optional>
#include <string>

#include "lm/common/ToolCallFormat.h"

namespace lm {

// The type is lower-cased first. "llama": llama3 when the bytes parse as strict JSON with an
// integer "vocab_size" above 127999, or with "rope_scaling"."rope_type" "llama3"; prefixes
// "lfm2" -> lfm2, "glm4" -> glm4; exactly "gemma" -> gemma; prefixes "nemotron", "qwen3_5",
// "qwen3_next" -> xmlFunction; prefix "mistral3" -> mistral; otherwise none. Never throws.
std::optional<ToolCallFormat> inferToolCallFormat(const std::string& modelType,
                                                  const std::optional<std::string>& configData);

}  // namespace lm
