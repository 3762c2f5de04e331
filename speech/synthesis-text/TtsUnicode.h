#pragma once
// Text primitives of speech synthesis over ICU, shared by the text front end and the Kokoro
// chunker: characters (extended grapheme clusters), the Unicode properties the rules test,
// trimming, and pattern passes that find every match first and replace them from the last to
// the first. The basics shared with the vocabulary components (characters, scalars, case
// mapping, NFC, categories) are theirs. Texts are UTF-8 at this boundary; ill-formed bytes are
// read as U+FFFD, so nothing here fails on odd input. Thread-safe.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::tts {

icu::UnicodeString toUnicode(std::string_view utf8);
std::string toUtf8(const icu::UnicodeString& text);

// The characters of a text, in order.
std::vector<std::string> characters(std::string_view utf8);
// The code points of a text, in order (U+FFFD for ill-formed bytes).
std::u32string scalars(std::string_view utf8);
std::string encode(char32_t scalar);

// Properties of a character, read from its first scalar unless said otherwise.
char32_t firstScalar(std::string_view character);
bool isLetter(std::string_view character);      // Alphabetic
bool isNumber(std::string_view character);      // any Numeric_Type
bool isWhitespace(std::string_view character);  // White_Space
bool isNewlineCharacter(std::string_view character);  // U+000A...U+000D, U+0085, U+2028, U+2029
bool isCombiningMarks(std::string_view character);    // every scalar Mn, Mc or Me
bool isDecimalDigit(char32_t scalar);                 // Nd
bool isLetterOrMark(char32_t scalar);                 // L* or M*
bool hasEmojiProperty(char32_t scalar);
bool hasEmojiPresentation(char32_t scalar);

// Trimming at both ends: white space and newlines (Z*, U+0009...U+000D, U+0085), or spaces and
// tabs only (Zs, U+0009).
std::string trimWhitespaceAndNewlines(std::string_view text);
std::string trimSpacesAndTabs(std::string_view text);
bool isWhitespaceOrNewlineScalar(char32_t scalar);
bool isSpaceOrTabScalar(char32_t scalar);

// The pieces between the separators, empty ones dropped.
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator);

std::string lowercased(std::string_view text);
std::string nfc(std::string_view text);

// A compiled pattern; a fixed pattern that fails to compile is a programming error and aborts.
std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern, bool caseInsensitive = false);
// The pattern text matching `literal` character for character.
std::string escapeLiteral(std::string_view literal);

struct RegexMatch {
  const icu::UnicodeString& text;  // the whole text searched
  int32_t start = 0, end = 0;      // UTF-16 offsets of the match
  std::vector<std::optional<std::string>> groups;  // [0] the whole match, then each group
  std::string group(std::size_t i) const { return i < groups.size() && groups[i] ? *groups[i] : std::string(); }
};

// Finds every match of `pattern` left to right, then replaces them last to first with what
// `replace` answers; no answer keeps that match as it stands.
using Replacer = std::function<std::optional<std::string>(const RegexMatch&)>;
std::string replaceMatches(const icu::RegexPattern& pattern, std::string_view text, const Replacer& replace);
// A template replacement in which "$1" and "$2" stand for the groups.
std::string replaceAll(const icu::RegexPattern& pattern, std::string_view text, const std::string& replacementTemplate);
// Group `group` of the first match, or none.
std::optional<std::string> firstMatchGroup(const icu::RegexPattern& pattern, std::string_view text, int group);

}  // namespace kelmora::tts
