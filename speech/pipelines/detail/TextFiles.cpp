/*
 * Reads a whole file under a size cap, parses integer keys strictly, and cleans decoded token
 * text. A bad key comes back as an empty optional, while file trouble throws. Both trims share one
 * template that walks the UTF-8 scalars forward; they differ only in the predicate for what to
 * drop.
 */
#include "speech/pipelines/detail/TextFiles.h"

#include <charconv>
#include <fstream>
#include <stdexcept>

#include "platform/text/Utf8.h"

namespace kelmora::pipelines::detail {

std::string readFileCapped(const std::filesystem::path& path, std::uintmax_t maxBytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("Cannot read " + path.string() + ": " + ec.message());
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > maxBytes)
    throw std::runtime_error("File " + path.string() + " is " + std::to_string(size) + " bytes; at most " +
                             std::to_string(maxBytes) + " are accepted");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken comes up short here and is refused.
  if (in.gcount() != static_cast<std::streamsize>(size)) throw std::runtime_error("Cannot read " + path.string());
  return bytes;
}

std::optional<std::int64_t> parseIntegerKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  bool negative = false;
  if (key[0] == '+' || key[0] == '-') {
    negative = key[0] == '-';
    key.remove_prefix(1);
  }
  if (key.empty()) return std::nullopt;
  // Refuses a second sign: from_chars alone would take the "-5" left over from "+-5".
  for (char c : key)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars reads a minus but no plus, so only the minus goes back. Parsing it together with
  // the digits lets the lowest 64-bit value, -9223372036854775808, through.
  std::string digits = (negative ? "-" : "") + std::string(key);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

namespace {

bool isHorizontalSpace(char32_t c) {
  return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
bool isLineBreak(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029; }

template <class Pred>
std::string trim(const std::string& text, Pred drop) {
  std::size_t begin = 0, end = text.size();
  // Leading: advance while the scalar at `begin` is dropped.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    auto c = utf8::next(text, i);
    // A position that yields no scalar counts as text and is kept.
    if (!c || !drop(*c)) {
      begin = at;
      break;
    }
    // If everything is dropped, begin ends at text.size() and the result is empty.
    begin = i;
  }
  // Trailing: the end of the last kept scalar.
  std::size_t lastKept = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto c = utf8::next(text, i);
    if (!c || !drop(*c)) lastKept = i;
  }
  end = lastKept;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string trimHorizontalSpace(const std::string& text) { return trim(text, isHorizontalSpace); }

std::string trimWhitespaceAndNewlines(const std::string& text) {
  return trim(text, [](char32_t c) { return isHorizontalSpace(c) || isLineBreak(c); });
}

std::string replaceWordBoundaries(std::string text) {
  static const std::string mark = "\xE2\x96\x81";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Stepping by single bytes cannot match inside another character, since 0xE2 is never a UTF-8
    // continuation byte.
    if (text.compare(i, mark.size(), mark) == 0) {
      out += ' ';
      i += mark.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace kelmora::pipelines::detail
