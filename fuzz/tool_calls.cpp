// Model output streamed through the tool-call processor of every format, as generation feeds
// it: the first byte sets the chunk length, the rest is the text; then the end of the stream.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "lm/common/ToolCallProcessor.h"

namespace {

const lm::ToolCallFormat kFormats[] = {
    lm::ToolCallFormat::json,   lm::ToolCallFormat::lfm2,      lm::ToolCallFormat::xmlFunction,
    lm::ToolCallFormat::glm4,   lm::ToolCallFormat::gemma,     lm::ToolCallFormat::kimiK2,
    lm::ToolCallFormat::minimaxM2, lm::ToolCallFormat::mistral, lm::ToolCallFormat::llama3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const lm::ToolSchemas tools = std::vector<lm::DynamicDictionary>{
      lm::DynamicDictionary::parse(R"({"type": "function", "function": {
        "name": "lookup", "parameters": {"type": "object", "properties": {
          "q": {"type": "string"}, "n": {"type": "integer"}, "x": {"type": "number"},
          "flag": {"type": "boolean"}, "list": {"type": "array"}}}}})")};
  const std::size_t chunk = 1 + data[0] % 16;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (auto format : kFormats) {
    for (const auto& schemas : {lm::ToolSchemas(std::nullopt), tools}) {
      try {
        lm::ToolCallProcessor processor(format, schemas);
        for (std::size_t at = 0; at < text.size(); at += chunk) processor.processChunk(text.substr(at, chunk));
        processor.processEOS();
        processor.takeToolCalls();
      } catch (const std::exception&) {
      }
    }
  }
  return 0;
}
