#pragma once
// UTF-8 helpers of the tokenizer: decoding with replacement, encoding, and the byte-level
// alphabet that maps each byte to a printable code point.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lm::tokenizers::detail {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at `pos` and advances `pos`. An ill-formed sequence yields U+FFFD
// and advances over its maximal valid prefix (at least one byte), the replacement policy of
// the WHATWG decoder, so every byte string has one well-defined reading.
char32_t decodeUtf8(std::string_view s, std::size_t& pos);

void appendUtf8(std::string& out, char32_t c);

// Well-formed UTF-8 of `s`: returns `s` unchanged when it already is.
std::string sanitizeUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

// Byte length of the UTF-8 sequence introduced by lead byte `b` (1 for a stray byte).
inline std::size_t utf8SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

// The byte-level alphabet: byte b <-> one printable code point (printable Latin-1 maps to
// itself, the rest to U+0100 and up, in byte order).
struct ByteLevelAlphabet {
  std::array<std::string, 256> byteToUtf8;  // UTF-8 of the code point of each byte
  std::array<int, 0x144> charToByte;        // code point -> byte, -1 when not in the alphabet
  static const ByteLevelAlphabet& get();
  int byteOf(char32_t c) const { return c < charToByte.size() ? charToByte[c] : -1; }
};

std::string toLowerUtf8(std::string_view s);
bool isWhitespace(char32_t c);  // the Unicode White_Space property
bool isAlphanumeric(char32_t c);
bool isPunctuation(char32_t c);  // Unicode punctuation classes
bool isDigit(char32_t c);        // Unicode decimal digits

}  // namespace lm::tokenizers::detail
