#pragma once
// Host types for the two 16-bit float formats. Arithmetic converts to float32 and back, once
// per operation, as MLX's CPU path does.
//
// float32 -> bfloat16 rounds to nearest even on the upper 16 bits, NaN becomes 0x7FC0;
// float32 -> float16 is IEEE round to nearest even (overflow gives infinity).

#include <cstdint>
#include <cstring>

namespace mx {

inline float bitsToFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint32_t floatToBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct bfloat16_t {
  uint16_t bits = 0;
  bfloat16_t() = default;
  bfloat16_t(float f) : bits(fromFloat(f)) {}  // NOLINT: implicit like a built-in float
  operator float() const { return bitsToFloat(static_cast<uint32_t>(bits) << 16); }
  static bfloat16_t fromBits(uint16_t b) {
    bfloat16_t r;
    r.bits = b;
    return r;
  }
  static uint16_t fromFloat(float f) {
    uint32_t u = floatToBits(f);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FC0;
    u += 0x7FFFu + ((u >> 16) & 1u);
    return static_cast<uint16_t>(u >> 16);
  }
};

struct float16_t {
  uint16_t bits = 0;
  float16_t() = default;
  float16_t(float f) : bits(fromFloat(f)) {}  // NOLINT: implicit like a built-in float
  operator float() const { return toFloat(bits); }
  static float16_t fromBits(uint16_t b) {
    float16_t r;
    r.bits = b;
    return r;
  }
  static float toFloat(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t man = h & 0x3FFu;
    if (exp == 0) {
      if (man == 0) return bitsToFloat(sign);
      // Subnormal: value = man * 2^-24.
      float v = static_cast<float>(man) * 5.9604644775390625e-8f;
      return sign ? -v : v;
    }
    if (exp == 31) return bitsToFloat(sign | 0x7F800000u | (man << 13));
    return bitsToFloat(sign | ((exp + 112) << 23) | (man << 13));
  }
  static uint16_t fromFloat(float f) {
    uint32_t u = floatToBits(f);
    uint32_t sign = (u >> 16) & 0x8000u;
    uint32_t absu = u & 0x7FFFFFFFu;
    if (absu > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u);   // NaN
    if (absu >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // overflow to inf
    if (absu < 0x38800000u) {
      // Result is subnormal or zero: round absu * 2^24 to an integer, ties to even.
      if (absu < 0x33000000u) return static_cast<uint16_t>(sign);
      uint32_t exp = absu >> 23;
      uint32_t man = (absu & 0x7FFFFFu) | 0x800000u;
      int shift = 126 - static_cast<int>(exp);  // 14..24
      uint32_t q = man >> shift;
      uint32_t rem = man & ((1u << shift) - 1);
      uint32_t half = 1u << (shift - 1);
      if (rem > half || (rem == half && (q & 1u))) ++q;
      return static_cast<uint16_t>(sign | q);
    }
    uint32_t r = absu + 0xFFFu + ((absu >> 13) & 1u);
    return static_cast<uint16_t>(sign | ((r - 0x38000000u) >> 13));
  }
};

}  // namespace mx
