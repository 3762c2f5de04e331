/*
 * Rounds floats to binary16 bits with integer arithmetic alone, maps type names to codes and
 * replaces whole files; the functions share no state.
 */
#include "tools/coreml/WriterSupport.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace coreml::tools::detail {

std::uint16_t toHalf(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t a = x & 0x7FFFFFFFu;
  if (a >= 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7C00u | (a > 0x7F800000u ? 0x200u : 0u));
  // From 65520 up, halfway between the largest half 65504 and 65536, rounding to even gives
  // infinity.
  if (a >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (a < 0x38800000u) {
    if (a < 0x33000000u) return sign;
    // Results below 2^-14 are subnormal: the implicit leading one is made explicit and shifted out
    // by 14 to 24 bits.
    const std::uint32_t shift = 113 - (a >> 23) + 13;
    const std::uint32_t mant = (a & 0x7FFFFFu) | 0x800000u;
    std::uint32_t h = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
    if (rem > half || (rem == half && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  // Rebias the exponent from 127 to 15: 1.0f is 0x3F800000, giving 0x1FC00 - 0x1C000 = 0x3C00. A
  // round-up may carry into the exponent, which is still the right value.
  std::uint32_t h = (a >> 13) - (112u << 10);
  const std::uint32_t rem = a & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

std::int32_t arrayTypeCode(const std::string& dataType) {
  if (dataType == "Float16") return 65552;
  if (dataType == "Float32") return 65568;
  if (dataType == "Double") return 65600;
  if (dataType == "Int32") return 131104;
  if (dataType == "Int8") return 131080;
  return 65568;
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here too, since the stream stays failed through the write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace coreml::tools::detail
