#pragma once
// Number texts shared by the diarization components' log lines and reasons.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::diarization_detail {

// Shortest text that reads back as the same 32-bit float; a whole number gets ".0" (4 -> "4.0").
inline std::string floatText(float value) {
  char text[48];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string s(text, ec == std::errc() ? end : text);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// A decimal integer with the usual rules: an optional "+" or "-", then one or more ASCII
// digits and nothing else, within 64 bits.
inline std::optional<std::int64_t> decimalInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive + 1) return std::nullopt;
  if (magnitude == maxPositive + 1) return INT64_MIN;
  return -static_cast<std::int64_t>(magnitude);
}

}  // namespace kelmora::diarization_detail
