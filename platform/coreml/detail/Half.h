#pragma once
// IEEE 754 binary16 <-> binary32 conversion (round to nearest even), scalar and bulk. The bulk
// forms use F16C instructions when the CPU has them (chosen once at start-up).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace coreml::detail {

inline float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline std::uint16_t floatToHalf(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t absx = x & 0x7FFFFFFFu;
  if (absx >= 0x7F800000u) {  // inf or nan
    return static_cast<std::uint16_t>(sign | 0x7C00u | (absx > 0x7F800000u ? 0x200u : 0u));
  }
  if (absx >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds to inf
  if (absx < 0x38800000u) {  // result is subnormal or zero
    if (absx < 0x33000000u) return sign;
    const std::uint32_t shift = 113 - (absx >> 23) + 13;  // 14..24
    const std::uint32_t mant = (absx & 0x7FFFFFu) | 0x800000u;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = ((absx >> 13) - (112u << 10));
  const std::uint32_t rem = absx & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

// Rounds a float to the nearest binary16 value (as storing and reloading it would).
inline float roundToHalf(float f) { return halfToFloat(floatToHalf(f)); }

void halfToFloat(const std::uint16_t* source, float* destination, std::size_t count);
void floatToHalf(const float* source, std::uint16_t* destination, std::size_t count);
void roundToHalf(float* values, std::size_t count);
// destination[i] = roundToHalf(source[i]) in one pass (the arrays may be the same).
void roundToHalf(const float* source, float* destination, std::size_t count);

}  // namespace coreml::detail
