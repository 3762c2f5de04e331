/*
 * Composes the messages for failures in loading a tokenizer folder and in rendering, and wraps
 * them in TokenizersError. Each function returns the error by value and throws nothing;
 * JsonContext, for example, throws what invalidField() and unsupportedComponent() hand back.
 */
#include "lm/tokenizers/TokenizersError.h"

namespace lm::tokenizers {

TokenizersError TokenizersError::notAFolder(const std::string& path) {
  return TokenizersError("Tokenizer folder not found: " + path);
}

TokenizersError TokenizersError::missingFile(const std::string& path) {
  return TokenizersError("Tokenizer file missing: " + path);
}

TokenizersError TokenizersError::unreadableFile(const std::string& path) {
  return TokenizersError("Tokenizer file could not be read: " + path);
}

TokenizersError TokenizersError::fileTooLarge(const std::string& path, std::size_t limit) {
  return TokenizersError("Tokenizer file is larger than " + std::to_string(limit) +
                         " bytes: " + path);
}

TokenizersError TokenizersError::malformedJson(const std::string& path, const std::string& detail) {
  return TokenizersError("Tokenizer file is not valid JSON: " + path + ": " + detail);
}

// `expected` has to read as a noun phrase. The file "tokenizer.json", the path "model.merges[3]"
// and "a string" give "tokenizer.json: model.merges[3]: expected a string".
TokenizersError TokenizersError::invalidField(const std::string& file, const std::string& where,
                                              const std::string& expected) {
  return TokenizersError(file + ": " + where + ": expected " + expected);
}

TokenizersError TokenizersError::unsupportedComponent(const std::string& file,
                                                      const std::string& where,
                                                      const std::string& type) {
  return TokenizersError(file + ": " + where + ": unsupported type \"" + type + "\"");
}

// The pattern is quoted as it stands, so quotes inside it are not escaped.
TokenizersError TokenizersError::invalidRegex(const std::string& pattern,
                                              const std::string& detail) {
  return TokenizersError("Invalid tokenizer pattern \"" + pattern + "\": " + detail);
}

TokenizersError TokenizersError::unicodeDataUnavailable() {
  return TokenizersError("Unicode normalization data is unavailable.");
}

TokenizersError TokenizersError::noChatTemplate() {
  return TokenizersError("This tokenizer folder has no chat template.");
}

}  // namespace lm::tokenizers
