#pragma once
// UTF-8 checks shared by the speech and language-model packages: validation, repair with
// U+FFFD, scalar decoding.
// "Well-formed" excludes overlong forms, surrogates and values past U+10FFFF.

#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

bool isValid(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by one U+FFFD.
std::string repair(std::string_view bytes);

// The scalar starting at `i`, advancing `i` past it; none (and `i` past the ill-formed subpart)
// when the bytes there are not well-formed.
std::optional<char32_t> next(std::string_view bytes, std::size_t& i);

}  // namespace utf8
