/*
 * Spells numbers, classifies characters and counts words for the front end. spellOut and
 * parseInteger convert between integers and text and report failure with an empty optional.
 * WordCounter relies on isWordCharacter, so a change to that test moves the word indices of
 * phonetic overrides.
 */
#include "speech/synthesis-text/TtsPreprocessingResult.h"

#include <unicode/rbnf.h>

#include <memory>

#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

using namespace tts;

std::optional<std::string> spellOut(std::int64_t value) {
  // RuleBasedNumberFormat is not documented as safe for concurrent formatting, so each thread
  // formats with its own instance.
  thread_local std::unique_ptr<icu::RuleBasedNumberFormat> formatter = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto f = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
    // A failed construction leaves this thread's formatter null, and spellOut returns nothing in
    // this thread from then on.
    if (U_FAILURE(status)) f.reset();
    return f;
  }();
  if (!formatter) return std::nullopt;
  icu::UnicodeString out;
  formatter->format(static_cast<int64_t>(value), out);
  if (out.isEmpty()) return std::nullopt;
  return toUtf8(out);
}

const std::vector<std::string>& digitWords() {
  static const std::vector<std::string> words = {"zero", "one", "two", "three", "four",
                                                 "five", "six", "seven", "eight", "nine"};
  return words;
}

std::string digitNames(std::string_view text) {
  std::string out;
  for (const std::string& c : characters(text)) {
    if (c.size() == 1 && c[0] >= '0' && c[0] <= '9') {
      if (!out.empty()) out += ' ';
      out += digitWords()[static_cast<std::size_t>(c[0] - '0')];
    }
  }
  return out;
}

const std::set<std::string>& phoneticApostropheCharacters() {
  static const std::set<std::string> set = {"'", "\u2019", "\u02BC", "\u201B", "\u2035", "\u2032"};
  return set;
}

bool isEmoji(std::string_view character) {
  for (char32_t c : scalars(character))
    if (hasEmojiPresentation(c) || hasEmojiProperty(c)) return true;
  return false;
}

bool isWordCharacter(std::string_view character) {
  return isLetter(character) || isNumber(character) ||
         phoneticApostropheCharacters().count(std::string(character)) > 0 || isEmoji(character);
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so that the minimum value fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before the step. With -922337203685477580 so far, the digit 8 still
    // reaches INT64_MIN, while 9 is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 2^63 has no positive 64-bit form, so it is refused without a minus sign.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// index_ grows when a word ends, so inside a word it is that word's own zero-based index. In "a b"
// it is 0 during "a" and 1 from the space on; further spaces change nothing because inside_ is
// already false.
void WordCounter::feed(std::string_view character) {
  if (isWordCharacter(character)) {
    inside_ = true;
  } else if (combiningMarksContinue_ && isCombiningMarks(character)) {
    // continues a word, starts none
  } else if (inside_) {
    ++index_;
    inside_ = false;
  }
}

// Lets a span that starts in mid-word count as a new word; a second call in a row adds nothing.
void WordCounter::endWord() {
  if (inside_) {
    ++index_;
    inside_ = false;
  }
}

std::vector<std::string> splitPhonemeString(std::string_view raw) {
  std::vector<std::string> pieces;
  std::string current;
  for (const std::string& c : characters(raw)) {
    if (isWhitespace(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before reuse.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  if (pieces.size() < 2) return {std::string(raw)};
  return pieces;
}

std::vector<std::string> scalarStrings(std::string_view raw) {
  std::vector<std::string> out;
  for (char32_t c : scalars(raw)) out.push_back(encode(c));
  return out;
}

}  // namespace kelmora
