// A chat template, parsed and rendered with fixed messages and tools, as the tokenizer does
// for a model folder's template.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "lm/tokenizers/ChatTemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const nlohmann::ordered_json variables = nlohmann::ordered_json::parse(R"({
    "messages": [
      {"role": "system", "content": "You rewrite dictated text."},
      {"role": "user", "content": "hello there, how are you"},
      {"role": "assistant", "content": "", "tool_calls": [
        {"type": "function", "function": {"name": "lookup", "arguments": {"q": "x", "n": 2}}}]},
      {"role": "tool", "name": "lookup", "content": "[1, 2.5, null, true]"},
      {"role": "user", "content": [{"type": "text", "text": "and then"}]}
    ],
    "tools": [{"type": "function", "function": {"name": "lookup", "description": "Finds things.",
               "parameters": {"type": "object", "properties": {"q": {"type": "string"},
               "n": {"type": "integer"}}, "required": ["q"]}}}],
    "add_generation_prompt": true, "bos_token": "<s>", "eos_token": "</s>",
    "enable_thinking": false
  })");
  // A tenth of the default step and loop budgets: the same checks end a costly template, after
  // at most about half a second of work in an optimised build instead of five, which the
  // instrumentation stretches to some five seconds (scripts/fuzz.sh gives this target 30 s).
  static const lm::tokenizers::TemplateLimits limits = [] {
    lm::tokenizers::TemplateLimits l;
    l.maxSteps /= 10;
    l.maxLoopIterations /= 10;
    return l;
  }();
  try {
    lm::tokenizers::ChatTemplate tmpl(std::string(reinterpret_cast<const char*>(data), size), limits);
    tmpl.render(variables);
  } catch (const std::exception&) {
  }
  return 0;
}
