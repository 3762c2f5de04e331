/*
 * Splits URLs into lower-case parts through libcurl and offers text helpers for paths, loopback
 * hosts and user info. Only parseUrl uses the libcurl parser; the others work on plain strings and
 * accept text that is no valid URL.
 */
#include "speech/infrastructure/detail/Url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace kelmora::detail {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<ParsedUrl> parseUrl(const std::string& text) {
  // c_str() would end at an embedded NUL, and only the part before it would be checked.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  // No default scheme and no guessing: the text must be an absolute URL as it stands.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  ParsedUrl parsed;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parsed.scheme = lower(*scheme);
  parsed.host = lower(*host);
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    try {
      parsed.explicitPort = std::stoi(*port);
    } catch (...) {
      return std::nullopt;
    }
  }
  // Schemes other than http and https without a port leave effectivePort at 0.
  if (parsed.explicitPort) {
    parsed.effectivePort = *parsed.explicitPort;
  } else if (parsed.scheme == "https") {
    parsed.effectivePort = 443;
  } else if (parsed.scheme == "http") {
    parsed.effectivePort = 80;
  }
  return parsed;
}

std::string percentEncodePath(const std::string& path) {
  static const std::string allowed = "-._~!$&'()*+,;=:@/";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned bytes keep the shift within 0 to 15: a space (0x20) becomes %20. A percent sign is
  // encoded too, so pass a raw path and only once.
  for (unsigned char c : path) {
    if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool isLoopbackHost(const std::string& host) {
  const std::string h = lower(host);
  return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

std::string redactUserInfo(const std::string& value) {
  const auto schemeEnd = value.find("://");
  const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  std::size_t end = value.find_first_of("/?#", start);
  if (end == std::string::npos) end = value.size();
  const auto at = value.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return value;
  return value.substr(0, start) + value.substr(at + 1);
}

}  // namespace kelmora::detail
