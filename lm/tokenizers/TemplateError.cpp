/*
 * Composes the texts for parsing and rendering failures of chat templates, with line numbers and
 * limits printed in decimal. The functions return the error and do not throw it, so the throw
 * statement belongs to the caller. They check nothing either: a limit goes into the message just
 * as it was passed.
 */
#include "lm/tokenizers/TemplateError.h"

namespace lm::tokenizers {

TemplateError TemplateError::syntax(std::size_t line, const std::string& detail) {
  return TemplateError("Chat template syntax error on line " + std::to_string(line) + ": " + detail);
}

TemplateError TemplateError::templateTooLarge(std::size_t limit) {
  return TemplateError("Chat template is larger than " + std::to_string(limit) + " bytes.");
}

TemplateError TemplateError::runtime(const std::string& detail) {
  return TemplateError("Chat template error: " + detail);
}

// Unlike runtime(), this adds no prefix, so what() gives back the message unchanged.
TemplateError TemplateError::raised(const std::string& message) { return TemplateError(message); }

TemplateError TemplateError::outputTooLarge(std::size_t limit) {
  return TemplateError("Chat template output exceeds " + std::to_string(limit) + " bytes.");
}

TemplateError TemplateError::tooManyIterations(std::size_t limit) {
  return TemplateError("Chat template exceeds " + std::to_string(limit) + " loop iterations.");
}

TemplateError TemplateError::tooDeep(std::size_t limit) {
  return TemplateError("Chat template exceeds a nesting depth of " + std::to_string(limit) + ".");
}

TemplateError TemplateError::tooManySteps(std::size_t limit) {
  return TemplateError("Chat template exceeds " + std::to_string(limit) + " evaluation steps.");
}

}  // namespace lm::tokenizers
