/*
 * Trims, strips and lowercases text, and searches it with PCRE2 patterns. Both search functions
 * get their pattern from compiled, which caches it, and run it through matchAt, which turns
 * PCRE2's offsets into a RegexMatch. Text is handled as UTF-8 bytes throughout, so positions and
 * lengths count bytes, not characters.
 */
#include "lm/common/detail/ToolText.h"

// Must come before the include: it makes the generic pcre2_ names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace lm::detail {

namespace {

// Length of the white-space character at `i`, or 0.
std::size_t whitespaceAt(std::string_view s, std::size_t i) {
  // Plain char may be signed, and bytes from 0x80 up would then never equal constants such as
  // 0xc2.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Reading past the end yields 0, which matches no continuation byte, so a character cut off at
  // the end is not taken for white space.
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085 and U+00A0
  if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8a) || byte(2) == 0xa8 ||
                                       byte(2) == 0xa9 || byte(2) == 0xaf))
    return 3;  // U+2000-200A, U+2028, U+2029, U+202F
  if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Start of the white-space run that ends the text.
std::size_t trailingWhitespaceStart(std::string_view s, std::size_t from) {
  std::size_t end = s.size();
  while (end > from) {
    std::size_t found = 0;
    for (std::size_t len = 1; len <= 3 && len <= end - from; ++len) {
      // Walking backwards, the character's length is unknown, so 1 to 3 bytes are tried and the
      // match must fill them exactly. For U+3000 (e3 80 80) lengths 1 and 2 start on a
      // continuation byte and fail; 3 succeeds.
      if (whitespaceAt(s, end - len) == len) {
        found = len;
        break;
      }
    }
    if (found == 0) break;
    end -= found;
  }
  return end;
}

struct CompiledPattern {
  pcre2_code* code = nullptr;
  ~CompiledPattern() { pcre2_code_free(code); }
};

const pcre2_code* compiled(const std::string& pattern, bool dotAll) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, bool>, std::unique_ptr<CompiledPattern>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  // dotAll is part of the key because it changes the compiled code. Entries are never removed, so
  // the returned pointer stays valid after the lock is released. A pattern that fails to compile
  // leaves an empty slot and is tried again next time.
  auto& slot = cache[{pattern, dotAll}];
  if (!slot) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // With PCRE2_MATCH_INVALID_UTF, malformed bytes in the text do not make the whole search fail.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (dotAll ? PCRE2_DOTALL : 0);
    auto code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                              &offset, nullptr);
    if (code == nullptr) throw std::logic_error("[toolText] invalid pattern: " + pattern);
    slot = std::make_unique<CompiledPattern>();
    slot->code = code;
  }
  return slot->code;
}

std::optional<RegexMatch> matchAt(const pcre2_code* code, std::string_view text, std::size_t start) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data.get(), nullptr);
  // Negative covers both no match and a matching error; callers see the same empty result.
  if (rc <= 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  uint32_t count = pcre2_get_ovector_count(data.get());
  RegexMatch m;
  m.begin = ov[0];
  m.end = ov[1];
  for (uint32_t g = 0; g < count; ++g) {
    // A group that took no part still gets an entry, so groups[2] is group 2 even when group 1 is
    // unset; groups[0] is the whole match.
    if (ov[2 * g] == PCRE2_UNSET) {
      m.groups.emplace_back();
    } else {
      m.groups.emplace_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  }
  return m;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = whitespaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = trailingWhitespaceStart(text, begin);
  return std::string(text.substr(begin, end - begin));
}

std::string trimSpacesAndTabs(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  std::size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string removeAll(std::string text, std::string_view part) {
  // An empty part would be found at every position without advancing, and the loop would not end.
  if (part.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t found = text.find(part, pos);
    if (found == std::string::npos) break;
    out.append(text, pos, found - pos);
    // One pass over the original text: pieces that join into a new match stay, so removing "ab"
    // from "aabb" leaves "ab".
    pos = found + part.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<RegexMatch> firstMatch(const std::string& pattern, std::string_view text, bool dotAll) {
  return matchAt(compiled(pattern, dotAll), text, 0);
}

std::vector<RegexMatch> allMatches(const std::string& pattern, std::string_view text, bool dotAll) {
  const pcre2_code* code = compiled(pattern, dotAll);
  std::vector<RegexMatch> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto m = matchAt(code, text, start);
    if (!m) break;
    // An empty match must step on by one or it would repeat forever. "a*" on "ba" matches empty at
    // 0, "a" at 1 and empty at 2, which is why the loop also runs with start equal to the size.
    std::size_t next = m->end > m->begin ? m->end : m->end + 1;
    out.push_back(std::move(*m));
    start = next;
  }
  return out;
}

}  // namespace lm::detail
