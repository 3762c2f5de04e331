#pragma once
// Number texts of the offline pipeline's messages and logs.

#include <charconv>
#include <cstdint>
#include <string>

namespace kelmora::offline_detail {

// Shortest text that reads back as the same number; a whole number gets ".0" (4 -> "4.0"),
// non-finite values are "nan", "inf" and "-inf".
template <class T>
std::string realText(T value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string s(text, ec == std::errc() ? end : text);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
inline std::string doubleText(double value) { return realText(value); }
inline std::string floatText(float value) { return realText(value); }

}  // namespace kelmora::offline_detail
