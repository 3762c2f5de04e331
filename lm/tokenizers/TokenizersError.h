#pragma once
// The tokenizer library's one error type. Every fixed text is built by a factory below, and
// `what()` is the description exactly. Loader messages name the file and the field.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lm::tokenizers {

class TokenizersError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  // Loading a folder.
  static TokenizersError notAFolder(const std::string& path);
  static TokenizersError missingFile(const std::string& path);
  static TokenizersError unreadableFile(const std::string& path);
  static TokenizersError fileTooLarge(const std::string& path, std::size_t limit);
  static TokenizersError malformedJson(const std::string& path, const std::string& detail);
  // A field of tokenizer.json or tokenizer_config.json: `where` is a path such as
  // "model.merges[3]"; `expected` says what should have been there.
  static TokenizersError invalidField(const std::string& file, const std::string& where,
                                      const std::string& expected);
  static TokenizersError unsupportedComponent(const std::string& file, const std::string& where,
                                              const std::string& type);
  static TokenizersError invalidRegex(const std::string& pattern, const std::string& detail);
  static TokenizersError unicodeDataUnavailable();
  // Rendering.
  static TokenizersError noChatTemplate();
};

}  // namespace lm::tokenizers
