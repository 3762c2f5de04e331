#pragma once
// The chat-template interpreter's one error type; `what()` is the description exactly.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace lm::tokenizers {

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  // Parsing: `line` counts from 1.
  static TemplateError syntax(std::size_t line, const std::string& detail);
  static TemplateError templateTooLarge(std::size_t limit);
  // Rendering.
  static TemplateError runtime(const std::string& detail);
  static TemplateError raised(const std::string& message);  // raise_exception(message)
  static TemplateError outputTooLarge(std::size_t limit);
  static TemplateError tooManyIterations(std::size_t limit);
  static TemplateError tooDeep(std::size_t limit);
  static TemplateError tooManySteps(std::size_t limit);
};

}  // namespace lm::tokenizers
