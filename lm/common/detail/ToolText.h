#pragma once
// Text helpers of the tool-call parsers: trims, searches and Unicode-aware regular
// expressions over UTF-8 strings. Internal to lm/common.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm::detail {

// Trims Unicode white space and line ends at both ends.
std::string trimWhitespace(std::string_view text);
// Trims spaces and tabs only.
std::string trimSpacesAndTabs(std::string_view text);
bool contains(std::string_view text, std::string_view part);
// Every occurrence of `part` removed.
std::string removeAll(std::string text, std::string_view part);
std::string toLowerAscii(std::string_view text);

struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::string> groups;  // groups[0] is the whole match
};

// Patterns use PCRE2 syntax with UTF and Unicode properties (\w and \s are Unicode-aware).
// `dotAll`: "." also matches line ends. An invalid pattern is a programming error.
std::optional<RegexMatch> firstMatch(const std::string& pattern, std::string_view text, bool dotAll);
std::vector<RegexMatch> allMatches(const std::string& pattern, std::string_view text, bool dotAll);

}  // namespace lm::detail
