#pragma once
// URL helpers shared by the hub client: parsing (through libcurl's URL parser, the same one
// that later sends the request) and percent-encoding of repository paths.

#include <optional>
#include <string>

namespace kelmora::detail {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 addresses keep their brackets
  std::optional<int> explicitPort;
  int effectivePort = 0;  // the explicit port, else the scheme's default
};

// The parts of an absolute URL, or none when `text` is not one (spaces are refused).
std::optional<ParsedUrl> parseUrl(const std::string& text);

// Percent-encodes every byte outside the characters allowed in a URL path
// (letters, digits and -._~!$&'()*+,;=:@/); slashes stay.
std::string percentEncodePath(const std::string& path);

// True for 127.0.0.1 (any 127/8 address), ::1 and localhost.
bool isLoopbackHost(const std::string& host);

// `value` with any user:password before the host removed ("http://u:p@h:1" -> "http://h:1").
std::string redactUserInfo(const std::string& value);

}  // namespace kelmora::detail
