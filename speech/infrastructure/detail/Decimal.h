#pragma once
// Number formatting shared by the audio components' log lines and descriptions.

#include <charconv>
#include <string>

namespace kelmora::detail {

// Shortest text that reads back as the same double; with `fractionDigit`, a whole number gets
// ".0" appended (16000 -> "16000.0").
inline std::string shortestDecimal(double value, bool fractionDigit = true) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string s(text, ec == std::errc() ? end : text);
  if (fractionDigit && s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace kelmora::detail
