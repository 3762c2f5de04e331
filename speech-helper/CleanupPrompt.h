#pragma once
// The system instructions of one cleanup chat: the fixed Smart Formatting instructions (with
// "dictatedText" renamed "dictation"), the input-format text, the request's context as compact
// JSON with sorted keys, and the paragraph of the selected writing tone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech-helper/LocalCleanupEngine.h"

namespace orvek {

struct LocalCleanupPrompt {
  static const std::string smartFormattingInstructions;
  static const std::string inputFormatText;
  static const std::string professionalTone;
  static const std::string casualTone;

  // {"applicationCategory":...,"dictionaryTerms":[{"spokenAliases":[...],"term":...}],
  //  "writingTone":...}; "writingTone" only when a tone is given.
  static std::string contextJson(const std::string& applicationCategory,
                                 const std::vector<CleanupDictionaryTerm>& dictionaryTerms,
                                 const std::optional<std::string>& writingTone);

  static std::string instructions(const std::string& contextJson,
                                  const std::optional<std::string>& writingTone);

  // 80 below 160 UTF-8 bytes of text, else bytes / 2, at most 2000.
  static std::int64_t tokenLimit(const std::string& text);
};

}  // namespace orvek
