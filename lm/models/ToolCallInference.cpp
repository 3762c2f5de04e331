/*
 * Picks the tool-call format from a model type, ignoring case. Most types are decided by the name
 * alone, by equality or by prefix; plain "llama" is passed to a helper that looks into the raw
 * configuration text. An empty result means that no format could be inferred.
 */
#include "lm/models/ToolCallInference.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace lm {

namespace {
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::optional<ToolCallFormat> llamaFormat(const std::optional<std::string>& configData) {
  if (!configData) return std::nullopt;
  // The last argument turns exceptions off, so malformed text gives a discarded value and ends as
  // no format.
  const auto json = nlohmann::json::parse(*configData, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto vocab = json.find("vocab_size");
  // A vocabulary of 128000 or more is enough by itself; a smaller or absent one falls through to
  // the rope type.
  if (vocab != json.end() && vocab->is_number_integer() && vocab->get<std::int64_t>() > 127999) {
    return ToolCallFormat::llama3;
  }
  auto scaling = json.find("rope_scaling");
  if (scaling != json.end() && scaling->is_object()) {
    auto type = scaling->find("rope_type");
    if (type != scaling->end() && type->is_string() && type->get<std::string>() == "llama3") {
      return ToolCallFormat::llama3;
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<ToolCallFormat> inferToolCallFormat(const std::string& modelType,
                                                  const std::optional<std::string>& configData) {
  std::string type = modelType;
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type == "llama") return llamaFormat(configData);
  if (startsWith(type, "lfm2")) return ToolCallFormat::lfm2;
  if (startsWith(type, "glm4")) return ToolCallFormat::glm4;
  // Equality, not a prefix: "gemma2" gets no format.
  if (type == "gemma") return ToolCallFormat::gemma;
  if (startsWith(type, "nemotron") || startsWith(type, "qwen3_5") || startsWith(type, "qwen3_next")) {
    return ToolCallFormat::xmlFunction;
  }
  if (startsWith(type, "mistral3")) return ToolCallFormat::mistral;
  return std::nullopt;
}

}  // namespace lm
