/*
 * Decodes, encodes, checks and case-maps UTF-8 one code point at a time, and builds the byte-level
 * alphabet table. The loops share one pattern: decodeUtf8 moves pos past what it read, and they go
 * on until pos reaches the end. Ill-formed input comes out of decodeUtf8 as U+FFFD, which
 * isValidUtf8 uses to detect it and sanitizeUtf8 writes out as the replacement. The character
 * tests at the end hand single code points to ICU.
 */
#include "lm/tokenizers/detail/Utf8.h"

#include "platform/text/Utf8.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace lm::tokenizers::detail {

char32_t decodeUtf8(std::string_view s, std::size_t& pos) {
  // An ill-formed subpart is replaced as one character, as the reference tokenizers do.
  return utf8::next(s, pos).value_or(kReplacementChar);
}

// The size of c decides the length, and each trailing byte carries six bits. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isValidUtf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    std::size_t before = pos;
    char32_t c = decodeUtf8(s, pos);
    // A truncated four-byte sequence can also span three bytes, but its lead byte is F0 or above,
    // so the lead has to be tested along with the length.
    if (c == kReplacementChar) {
      // A literal U+FFFD is three bytes EF BF BD; anything else was ill-formed.
      if (pos - before != 3 || static_cast<unsigned char>(s[before]) != 0xEF) return false;
    }
  }
  return true;
}

std::string sanitizeUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) appendUtf8(out, decodeUtf8(s, pos));
  return out;
}

const ByteLevelAlphabet& ByteLevelAlphabet::get() {
  static const ByteLevelAlphabet table = [] {
    ByteLevelAlphabet t;
    t.charToByte.fill(-1);
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      // 68 bytes fail this test, so the highest code point handed out is 256 + 67 = 0x143, the
      // last slot of charToByte. The space 0x20 comes after 32 others and gets U+0120.
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
      t.byteToUtf8[b].clear();
      appendUtf8(t.byteToUtf8[b], c);
      t.charToByte[c] = b;
    }
    return t;
  }();
  return table;
}

std::string toLowerUtf8(std::string_view s) {
  // Code point by code point, without context (no final-sigma rule), as the normalizer does.
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = decodeUtf8(s, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    // A string mapping is used because the lower case can be longer than one code point: U+0130
    // becomes i followed by U+0307.
    icu::UnicodeString u(static_cast<UChar32>(c));
    u.toLower(icu::Locale::getRoot());
    std::string piece;
    u.toUTF8String(piece);
    out += piece;
  }
  return out;
}

bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool isAlphanumeric(char32_t c) {
  auto cat = u_charType(static_cast<UChar32>(c));
  return u_isalpha(static_cast<UChar32>(c)) || cat == U_DECIMAL_DIGIT_NUMBER ||
         cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

bool isDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

}  // namespace lm::tokenizers::detail
