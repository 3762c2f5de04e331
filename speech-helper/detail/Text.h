#pragma once
// Text helpers of the speech helper: UTF-8 repair, trimming as the host's platform trims
// (Unicode white space and line ends) and cutting to user-perceived characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvek::detail {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string repairUtf8(std::string_view bytes);

// `text` (repaired first when it is not valid UTF-8) without white space and line ends at either end: U+0009-U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string trimWhitespace(std::string_view text);
bool isBlank(std::string_view text);

// The first `count` extended grapheme clusters of `text` (valid UTF-8), or all of it.
std::string prefixCharacters(std::string_view text, std::size_t count);

}  // namespace orvek::detail
