#pragma once
// Unicode text rules shared by the vocabulary components (ICU underneath): the full
// locale-independent lower-case mapping, character counts in user-perceived characters,
// diacritic folding, compatibility composition, and the trimming and line splitting that the
// vocabulary files and the rescorer use. All functions are pure and thread-safe; text that is
// not valid UTF-8 is handled with U+FFFD in place of the bad bytes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::vocabtext {

// "▁" (U+2581), the word-start mark of CTC token texts.
inline constexpr std::string_view wordMark = "\xE2\x96\x81";

std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Number of extended grapheme clusters.
std::int64_t characterCount(std::string_view text);
// The grapheme clusters of `text`, as written (not normalised).
std::vector<std::string> graphemes(std::string_view text);
// The grapheme clusters, each in canonical composed form (canonically equivalent ones equal).
std::vector<std::string> characters(std::string_view text);
// Unicode normalisation forms.
std::string nfkc(std::string_view text);
std::string nfc(std::string_view text);
// Diacritic-insensitive folding: NFD, drop non-spacing marks (Mn), NFC.
std::string foldDiacritics(std::string_view text);
// The Unicode scalars of `text`.
std::u32string scalars(std::string_view text);
std::string toUtf8(const std::u32string& text);

bool isWhiteSpace(char32_t c);       // the White_Space property
bool isNewline(char32_t c);          // LF, VT, FF, CR, NEL, LS, PS
bool isHorizontalSpace(char32_t c);  // category Zs or the tab
bool isLetterOrMark(char32_t c);     // categories L and M
bool isDecimalDigit(char32_t c);     // category Nd
bool isControlOrFormat(char32_t c);  // categories Cc and Cf
bool isAlphanumeric(char32_t c);     // categories L, M and N
bool isUpperCase(char32_t c);
bool isLowerCase(char32_t c);

// Trim Zs and tab at both ends (newlines stay).
std::string trimHorizontal(std::string_view text);
// Trim every white-space character (newlines included) at both ends.
std::string trimWhiteSpace(std::string_view text);
// Split at every newline character (CR LF counts once); empty pieces are dropped.
std::vector<std::string> splitLines(std::string_view text);
// Split at plain spaces; empty pieces are dropped.
std::vector<std::string> splitSpaces(std::string_view text);
std::string join(const std::vector<std::string>& pieces, std::string_view separator);
bool startsWith(std::string_view text, std::string_view prefix);

}  // namespace kelmora::vocabtext

namespace kelmora {
// Reads a whole file of outside input, refusing one larger than `maxBytes`. Throws
// std::runtime_error naming `what` and the path (missing, unreadable or too large).
std::string readCappedFile(const std::filesystem::path& path, std::uintmax_t maxBytes, const std::string& what);
}  // namespace kelmora
