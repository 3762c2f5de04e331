/*
 * Moves text between UTF-8 and ICU's UTF-16, classifies and trims characters, and runs regex
 * passes. Pattern work enters through toUnicode, is matched by findAll in UTF-16 offsets, and
 * leaves through toUtf8; replaceAll is a thin layer over replaceMatches. No mutable state is kept
 * between calls: compiled patterns are only read, and each search makes its own matcher.
 */
#include "speech/synthesis-text/TtsUnicode.h"

#include <unicode/uchar.h>

#include <cstdlib>
#include <cstdio>

#include "platform/text/Utf8.h"
#include "speech/vocabulary/VocabularyText.h"

namespace kelmora::tts {

icu::UnicodeString toUnicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::vector<std::string> characters(std::string_view utf8) { return vocabtext::graphemes(utf8); }

std::u32string scalars(std::string_view utf8) { return vocabtext::scalars(utf8); }

std::string encode(char32_t scalar) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(scalar)).toUTF8String(out);
  return out;
}

// Empty input gives 0, which is also a real scalar, so the tests below check for emptiness
// themselves. An undecodable start gives U+FFFD.
char32_t firstScalar(std::string_view character) {
  if (character.empty()) return 0;
  std::size_t i = 0;
  const auto c = utf8::next(character, i);
  return c ? *c : U'\uFFFD';
}

bool isLetter(std::string_view character) {
  return !character.empty() && u_hasBinaryProperty(static_cast<UChar32>(firstScalar(character)), UCHAR_ALPHABETIC);
}

// Wider than isDecimalDigit: "½" and "Ⅷ" have a numeric type and pass here, though neither is in
// category Nd.
bool isNumber(std::string_view character) {
  return !character.empty() &&
         u_getIntPropertyValue(static_cast<UChar32>(firstScalar(character)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhitespace(std::string_view character) {
  return !character.empty() && u_hasBinaryProperty(static_cast<UChar32>(firstScalar(character)), UCHAR_WHITE_SPACE);
}

// A CR LF pair is one grapheme cluster and is accepted through its first scalar, U+000D.
bool isNewlineCharacter(std::string_view character) {
  if (character.empty()) return false;
  const char32_t c = firstScalar(character);
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isCombiningMarks(std::string_view character) {
  // Without this check the loop would have nothing to reject and empty text would count as marks.
  if (character.empty()) return false;
  for (char32_t c : scalars(character))
    if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) == 0) return false;
  return true;
}

bool isDecimalDigit(char32_t scalar) { return vocabtext::isDecimalDigit(scalar); }
bool isLetterOrMark(char32_t scalar) { return vocabtext::isLetterOrMark(scalar); }

bool hasEmojiProperty(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_EMOJI); }
bool hasEmojiPresentation(char32_t scalar) {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_EMOJI_PRESENTATION);
}

bool isWhitespaceOrNewlineScalar(char32_t c) {
  // Tab to CR and U+0085 are control characters (Cc), outside the Z categories, so they are listed
  // by hand.
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

bool isSpaceOrTabScalar(char32_t c) { return c == 0x09 || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

namespace {

template <class Test>
std::string trimWith(std::string_view text, Test test) {
  // Walks scalars from both ends; byte offsets keep ill-formed bytes in the middle untouched.
  std::size_t begin = 0;
  // Stops at the first scalar that fails the test or does not decode; text that is trimmed
  // entirely leaves begin at the end, and the second loop never runs.
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto c = utf8::next(text, next);
    if (!c || !test(*c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Backs up over continuation bytes to a lead byte. For a trailing U+3000 (E3 80 80) start
    // moves from the last byte to E3, and all three bytes go at once.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    const auto c = utf8::next(text, probe);
    // The decoded scalar must finish exactly at end; otherwise the tail is ill-formed and stays.
    if (!c || probe != end || !test(*c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) { return trimWith(text, isWhitespaceOrNewlineScalar); }
std::string trimSpacesAndTabs(std::string_view text) { return trimWith(text, isSpaceOrTabScalar); }

// Compares bytes, so the separator has to be ASCII, which never occurs inside a multi-byte UTF-8
// sequence. "a,,b," split at ',' gives "a" and "b".
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it must be cleared before reuse.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string lowercased(std::string_view text) { return vocabtext::lowercased(text); }
std::string nfc(std::string_view text) { return vocabtext::nfc(text); }

// Only for patterns known to be valid, since a bad one ends the process. Variable text has to pass
// through escapeLiteral before it becomes part of a pattern.
std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(toUnicode(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  if (U_FAILURE(status) || !p) {
    std::fprintf(stderr, "fixed pattern does not compile: %s (%s)\n", pattern.c_str(), u_errorName(status));
    std::abort();
  }
  return p;
}

std::string escapeLiteral(std::string_view literal) {
  std::string out;
  for (char32_t c : scalars(literal)) {
    // Escapes ASCII other than letters and digits, so "a.b" becomes "a\.b". Letters and digits
    // stay bare because a backslash would give them a meaning, as in \b or \1.
    if (c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += encode(c);
    }
  }
  return out;
}

namespace {

// In the engine's steps, of the order of a millisecond each: about two seconds.
constexpr int32_t matchTimeLimit = 2000;

// Owns its group texts, so it remains usable after the matcher is gone.
struct RawMatch {
  int32_t start, end;
  std::vector<std::optional<std::string>> groups;
};

std::vector<RawMatch> findAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  std::vector<RawMatch> out;
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to text without copying it, so text must outlive the search.
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  if (U_FAILURE(status) || !m) return out;
  // A backstop for pathological text: a search past the limit ends the pass, and the matches
  // after it stay as written.
  m->setTimeLimit(matchTimeLimit, status);
  const int32_t groupCount = m->groupCount();
  while (m->find(status) && U_SUCCESS(status)) {
    RawMatch r{m->start(status), m->end(status), {}};
    for (int32_t g = 0; g <= groupCount; ++g) {
      // A start of -1 marks a group that took no part in the match; it is stored as none, distinct
      // from a group that matched empty text.
      if (m->start(g, status) < 0) {
        r.groups.emplace_back(std::nullopt);
      } else {
        std::string s;
        m->group(g, status).toUTF8String(s);
        r.groups.emplace_back(std::move(s));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Calls replace in reverse text order, which matters to a callback that keeps state.
std::string replaceMatches(const icu::RegexPattern& pattern, std::string_view text, const Replacer& replace) {
  icu::UnicodeString u = toUnicode(text);
  const std::vector<RawMatch> matches = findAll(pattern, u);
  if (matches.empty()) return std::string(text);
  // Callbacks see this copy, where the match offsets stay true while u is being edited.
  const icu::UnicodeString original = u;
  bool changed = false;
  // Going backwards keeps pending offsets valid: lengthening a match at 10 does not move one at 2.
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    const RegexMatch match{original, it->start, it->end, it->groups};
    if (const auto replacement = replace(match)) {
      u.replace(it->start, it->end - it->start, toUnicode(*replacement));
      changed = true;
    }
  }
  // With nothing replaced, the input bytes are returned as given, because a round trip through
  // UTF-16 would turn ill-formed ones into U+FFFD.
  return changed ? toUtf8(u) : std::string(text);
}

std::string replaceAll(const icu::RegexPattern& pattern, std::string_view text, const std::string& replacementTemplate) {
  return replaceMatches(pattern, text, [&](const RegexMatch& m) -> std::optional<std::string> {
    std::string out;
    for (std::size_t i = 0; i < replacementTemplate.size(); ++i) {
      const char c = replacementTemplate[i];
      // Reads one digit only: "$12" is group 1 followed by "2". "$0" is the whole match, a group
      // that is absent adds nothing, and any other "$" is literal.
      if (c == '$' && i + 1 < replacementTemplate.size() && replacementTemplate[i + 1] >= '0' &&
          replacementTemplate[i + 1] <= '9') {
        out += m.group(static_cast<std::size_t>(replacementTemplate[i + 1] - '0'));
        ++i;
      } else {
        out += c;
      }
    }
    return out;
  });
}

std::optional<std::string> firstMatchGroup(const icu::RegexPattern& pattern, std::string_view text, int group) {
  const icu::UnicodeString u = toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(u, status));
  if (U_FAILURE(status) || !m) return std::nullopt;
  m->setTimeLimit(matchTimeLimit, status);
  // A search that runs out of time sets status and is answered like no match.
  if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
  // The range test comes first because asking ICU for a group the pattern lacks is an error. A
  // group that matched empty text still returns an empty string, not none.
  if (group > m->groupCount() || m->start(group, status) < 0) return std::nullopt;
  std::string s;
  m->group(group, status).toUTF8String(s);
  return s;
}

}  // namespace kelmora::tts
