/*
 * Decodes and checks UTF-8 one scalar at a time. The validity check and the repair both loop over
 * next(), so they agree on what is ill-formed, and next() moves the index on failure too, which is
 * what ends those loops.
 */
#include "platform/text/Utf8.h"

namespace utf8 {

// The byte at `i` is read before any bounds check, so `i` must be below the size.
std::optional<char32_t> next(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    // E0 80 would be overlong and ED A0 a surrogate, so such leads narrow the range of the second
    // byte.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (i + k >= s.size() || byte(i + k) < l || byte(i + k) > h) {
      // For E2 82 41 the check fails at k = 2: `i` moves by two and 41 is decoded next.
      i += k;  // the lead byte and the continuation bytes that fitted
      return std::nullopt;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += need + 1;
  return c;
}

bool isValid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();)
    if (!next(bytes, i)) return false;
  return true;
}

std::string repair(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t at = i;
    if (next(bytes, i))
      out.append(bytes.substr(at, i - at));
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace utf8
