#pragma once
// The SSML subset of synthesis text: phoneme (pins a pronunciation to its content), sub
// (replaces its content by an alias) and say-as (a reading of its content). Anything else that
// looks like markup stays in the text as written.
//
//   auto r = SSMLProcessor::process("Say <phoneme ph='təˈmeɪtoʊ'>tomato</phoneme> now");
//   // r.text == "Say tomato now", r.phoneticOverrides[0].wordIndex == 1
//
// One pass: replacement texts are not parsed again. Never fails; stateless after the one-time
// pattern compilation, so safe from any thread.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "speech/synthesis-text/TtsPreprocessingResult.h"

namespace kelmora {

struct SSMLParsedTag {
  struct Phoneme { std::string alphabet, ph, content; };
  struct Sub { std::string alias, content; };
  struct SayAs { std::string interpretAs; std::optional<std::string> format; std::string content; };
  using TagType = std::variant<Phoneme, Sub, SayAs>;

  TagType type;
  std::size_t rangeStart = 0, rangeEnd = 0;  // byte offsets of the whole element in the parsed text
};

struct SSMLProcessingResult {
  std::string text;
  std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending wordIndex
};

class SSMLTagParser {
 public:
  SSMLTagParser() = delete;
  // The elements, last start first.
  static std::vector<SSMLParsedTag> parse(const std::string& text);
};

class SSMLProcessor {
 public:
  SSMLProcessor() = delete;
  static SSMLProcessingResult process(const std::string& text);
  // Words that end before byte offset `index` (a combining mark ends a word here).
  static std::int64_t countWordsBeforeIndex(const std::string& text, std::size_t index);
  static std::vector<std::string> tokenizePhonemes(const std::string& ph);
};

}  // namespace kelmora
