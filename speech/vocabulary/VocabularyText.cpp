/*
 * Turns UTF-8 text into ICU's UTF-16 strings or UTF-32 scalars, works on it there and encodes the
 * result back to UTF-8. Rules about single characters run over scalars(), while counts and lists
 * of user-perceived characters come from graphemes(), which walks a break iterator kept per
 * thread. Normalisation goes through one helper that hands back its input when ICU fails, so
 * callers get no error. A separate loader at the end reads whole files under a size limit and does
 * throw.
 */
#include "speech/vocabulary/VocabularyText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace kelmora::vocabtext {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The Normalizer2 instance is a shared singleton owned by ICU, so it is not deleted here. On
// failure the caller gets the text as it came, not normalised.
std::string normalize(const icu::Normalizer2* (*instance)(UErrorCode&), std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  if (U_FAILURE(status) || !n) return std::string(text);
  icu::UnicodeString out = n->normalize(fromUtf8(text), status);
  return U_FAILURE(status) ? std::string(text) : utf8(out);
}

std::int8_t category(char32_t c) { return static_cast<std::int8_t>(u_charType(static_cast<UChar32>(c))); }

}  // namespace

// The root locale keeps the mapping the same whatever the process locale. The length can change:
// upper-casing "ß" gives "SS".
std::string lowercased(std::string_view text) { return utf8(fromUtf8(text).toLower(icu::Locale::getRoot())); }
std::string uppercased(std::string_view text) { return utf8(fromUtf8(text).toUpper(icu::Locale::getRoot())); }

namespace {
// One character break iterator per thread: making one costs far more than a short text's walk.
icu::BreakIterator* characterIterator() {
  // The lambda runs once per thread, so a failed creation leaves that thread with null for good.
  // The thread keeps ownership; callers must not delete the pointer or pass it to another thread,
  // since an iterator holds its position and text.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return iterator.get();
}
}  // namespace

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> out;
  const icu::UnicodeString u = fromUtf8(text);
  icu::BreakIterator* it = characterIterator();
  if (!it) {
    // Without an iterator each scalar stands alone, so "e" followed by U+0301 gives two pieces
    // instead of one.
    for (char32_t c : scalars(text)) out.push_back(toUtf8(std::u32string(1, c)));
    return out;
  }
  // The iterator refers to u without copying it, so u has to outlive the walk.
  it->setText(u);
  // Boundaries are UTF-16 offsets into u. For empty text next() returns DONE at once and the
  // result is empty.
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
    out.push_back(utf8(u.tempSubString(start, end - start)));
  return out;
}

std::vector<std::string> characters(std::string_view text) {
  auto out = graphemes(text);
  for (auto& g : out)
    if (g.size() > 1) g = nfc(g);  // a single byte is ASCII and already composed
  return out;
}

std::int64_t characterCount(std::string_view text) { return static_cast<std::int64_t>(graphemes(text).size()); }

std::string nfkc(std::string_view text) { return normalize(&icu::Normalizer2::getNFKCInstance, text); }
std::string nfc(std::string_view text) { return normalize(&icu::Normalizer2::getNFCInstance, text); }

std::string foldDiacritics(std::string_view text) {
  std::u32string kept;
  // "é" decomposes to "e" and U+0301, and the mark is dropped. "ø" has no decomposition and stays.
  // The closing NFC puts back together what NFD split but the filter kept, such as Hangul
  // syllables.
  for (char32_t c : scalars(normalize(&icu::Normalizer2::getNFDInstance, text)))
    if (category(c) != U_NON_SPACING_MARK) kept.push_back(c);
  return nfc(toUtf8(kept));
}

std::u32string scalars(std::string_view text) {
  const icu::UnicodeString u = fromUtf8(text);
  std::u32string out;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // Characters above U+FFFF take two UTF-16 units; stepping by one would read the second
    // surrogate as a character of its own.
    i += U16_LENGTH(c);
  }
  return out;
}

std::string toUtf8(const std::u32string& text) {
  icu::UnicodeString u;
  for (char32_t c : text) u.append(static_cast<UChar32>(c));
  return utf8(u);
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool isNewline(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool isHorizontalSpace(char32_t c) { return c == '\t' || category(c) == U_SPACE_SEPARATOR; }
bool isLetterOrMark(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}
bool isDecimalDigit(char32_t c) { return category(c) == U_DECIMAL_DIGIT_NUMBER; }
bool isControlOrFormat(char32_t c) { return category(c) == U_CONTROL_CHAR || category(c) == U_FORMAT_CHAR; }
bool isAlphanumeric(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}
// These test the Uppercase and Lowercase properties, which are wider than the letter categories:
// the Roman numeral U+2167 counts as upper case.
bool isUpperCase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool isLowerCase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

namespace {
template <class Pred>
std::string trimWith(std::string_view text, Pred drop) {
  std::u32string s = scalars(text);
  // Tab, space, "a", space, "b", space gives b = 2 and e = 5, so "a b" is kept with its inner
  // space. If everything is dropped, e stops at b and the result is empty.
  std::size_t b = 0, e = s.size();
  while (b < e && drop(s[b])) ++b;
  while (e > b && drop(s[e - 1])) --e;
  return toUtf8(s.substr(b, e - b));
}
}  // namespace

std::string trimHorizontal(std::string_view text) { return trimWith(text, isHorizontalSpace); }
std::string trimWhiteSpace(std::string_view text) {
  return trimWith(text, [](char32_t c) { return isWhiteSpace(c) || isNewline(c); });
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  const std::u32string s = scalars(text);
  std::u32string current;
  for (char32_t c : s) {
    if (isNewline(c)) {
      // For "a\r\nb" the CR stores "a" and the LF finds current empty, which is how the pair
      // counts as one break.
      if (!current.empty()) out.push_back(toUtf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(toUtf8(current));
  return out;
}

std::vector<std::string> splitSpaces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A byte search is enough because 0x20 never occurs inside a multi-byte UTF-8 sequence. When
  // text ends in a space, start equals the size once more, adds nothing and then passes the end.
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace kelmora::vocabtext

#include <fstream>
#include <stdexcept>

namespace kelmora {

std::string readCappedFile(const std::filesystem::path& path, std::uintmax_t maxBytes, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + what + ": " + path.string());
  std::string bytes;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and sets the fail bit, but gcount() still gives the
    // bytes it delivered, so they are appended before the loop ends.
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checking after each block keeps at most one buffer beyond the limit in memory. A file of
    // exactly maxBytes passes.
    if (bytes.size() > maxBytes)
      throw std::runtime_error(what + " is larger than " + std::to_string(maxBytes) + " bytes: " + path.string());
  }
  // Reaching the end also stops the loop, so only the bad bit tells an I/O error from a complete
  // read.
  if (in.bad()) throw std::runtime_error("Cannot read " + what + ": " + path.string());
  return bytes;
}

}  // namespace kelmora
