/*
 * Makes, reads and prints 16-byte identifiers, with parse accepting exactly the layout uuidString
 * prints, in either letter case. Construction is the one step with shared state: a lazily seeded
 * process-wide engine used under a lock.
 */
#include "speech/diarization/Uuid.h"

#include <mutex>
#include <random>

namespace kelmora {

namespace {

constexpr std::size_t groupStarts[] = {8, 13, 18, 23};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid::Uuid() {
  static std::mutex lock;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard guard(lock);
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t v = engine();
    for (std::size_t k = 0; k < 8; ++k) bytes_[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  // The high nibble of byte 6 becomes version 4 and the top two bits of byte 8 become 10, so 0xAB
  // turns into 0x4B in byte 6.
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 36;) {
    bool dash = false;
    for (auto g : groupStarts) dash = dash || i == g;
    if (dash) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays inside the text because each group between dashes has an even length, so
    // a pair starts at 34 at the latest.
    const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[at++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::uuidString() const {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes_[i] >> 4];
    text += digits[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace kelmora
