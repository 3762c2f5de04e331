/*
 * Trims, repairs and shortens text by whole Unicode characters, never by single bytes. Trimming
 * repairs ill-formed input first because its scalar decoder expects valid UTF-8, and the blank
 * test is built on trimming. Cutting to a length goes through ICU's UTF-16 strings instead.
 */
#include "speech-helper/detail/Text.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/text/Utf8.h"

namespace orvek::detail {

namespace {

// Decodes the scalar at `i` of valid UTF-8 and advances `i`.
char32_t decode(std::string_view s, std::size_t& i) { return utf8::next(s, i).value_or(0xFFFD); }

bool isWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) { return utf8::isValid(bytes); }

std::string repairUtf8(std::string_view bytes) { return utf8::repair(bytes); }

std::string trimWhitespace(std::string_view raw) {
  // Declared outside the branch because `raw` may become a view into it and is read until the
  // return.
  std::string repaired;
  if (!isValidUtf8(raw)) {
    repaired = repairUtf8(raw);
    raw = repaired;
  }
  std::string_view text = raw;
  std::size_t begin = 0, end = text.size();
  // Leading.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (!isWhitespace(decode(text, i))) {
      begin = at;
      break;
    }
    begin = i;
  }
  // Blank text has moved `begin` to the end by now, and empty text starts there.
  if (begin >= text.size()) return {};
  // Trailing: walk forward remembering the end of the last non-space scalar.
  for (std::size_t i = begin; i < text.size();) {
    bool space = isWhitespace(decode(text, i));
    if (!space) end = i;
  }
  // For " a b " begin is 1 and end is 4, giving "a b"; the inner space stays.
  return std::string(text.substr(begin, end - begin));
}

bool isBlank(std::string_view text) { return trimWhitespace(text).empty(); }

// Boundaries are UTF-16 offsets, so the cut is made on `u`, not on the bytes of `text`. With "e",
// U+0301, "x" and a count of 1, `end` is 2 and both the letter and its accent are kept. A count of
// 0 gives an empty string.
std::string prefixCharacters(std::string_view text, std::size_t count) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a usable iterator the text comes back uncut.
  if (U_FAILURE(status) || !it) return std::string(text);
  it->setText(u);
  int32_t end = it->first();
  for (std::size_t n = 0; n < count; ++n) {
    int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) return std::string(text);
    end = next;
  }
  std::string out;
  u.tempSubString(0, end).toUTF8String(out);
  return out;
}

}  // namespace orvek::detail
