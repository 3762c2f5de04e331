#pragma once
// A 128-bit identifier in its canonical text form (upper-case hexadecimal, groups
// 8-4-4-4-12), as the platform's UUID: speakers, raw embeddings and segments carry one.
//
//   Uuid id;                                  // a fresh random (version 4) identifier
//   auto same = Uuid::parse(id.uuidString()); // case-insensitive; none for any other text
//
// Values are plain and thread-safe; making a random one takes a process-wide lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora {

class Uuid {
 public:
  Uuid();  // random
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // The identifier of a canonical 36-character text (either case), or none.
  static std::optional<Uuid> parse(std::string_view text);

  std::string uuidString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kelmora

template <>
struct std::hash<kelmora::Uuid> {
  std::size_t operator()(const kelmora::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
