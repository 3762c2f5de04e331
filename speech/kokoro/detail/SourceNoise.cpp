/*
 * Produces random half-precision noise for the model input. Each fill seeds its own generator,
 * draws floats block by block and converts them to halves, so concurrent calls share no state.
 */
#include "speech/kokoro/detail/SourceNoise.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace kelmora::kokoro::detail {

std::uint16_t floatToHalf(float value) {
  std::uint32_t x;
  std::memcpy(&x, &value, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t absx = x & 0x7FFFFFFFu;
  // Infinity keeps a zero mantissa; for NaN the 0x200 bit keeps it non-zero, or it would turn into
  // infinity.
  if (absx >= 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7C00u | (absx > 0x7F800000u ? 0x200u : 0u));
  if (absx >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds past 65504
  if (absx < 0x38800000u) {                                                     // below the smallest normal half
    if (absx < 0x33000000u) return static_cast<std::uint16_t>(sign);            // at most half the smallest subnormal
    const std::uint32_t mant = (absx & 0x7FFFFFu) | 0x800000u;
    // The shift lines the mantissa up with units of 2^-24. For 2^-24 itself the exponent field is
    // 103, the shift 23 and the result 1.
    const int shift = 126 - static_cast<int>(absx >> 23);  // 14 .. 24
    std::uint32_t half = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Rebiases the exponent from 127 to 15, a difference of 112: 1.0f is 0x3F800000, giving 0x1FC00
  // - 0x1C000 = 0x3C00.
  std::uint32_t half = (absx >> 13) - (112u << 10);
  const std::uint32_t rem = absx & 0x1FFFu;
  // A carry out of the mantissa moves into the exponent, which is the right next value: 0x3FFF
  // rounds up to 0x4000, that is 2.0.
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

namespace {

struct Xoshiro128Plus {
  std::uint32_t s[4];
  static std::uint32_t rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
  std::uint32_t next() {
    const std::uint32_t result = s[0] + s[3];
    const std::uint32_t t = s[1] << 9;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 11);
    return result;
  }
};

Xoshiro128Plus seeded() {
  Xoshiro128Plus g{};
  // A short read counts as failure too, and all four words are then replaced.
  if (getrandom(g.s, sizeof g.s, 0) != static_cast<ssize_t>(sizeof g.s)) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto here = reinterpret_cast<std::uintptr_t>(&g);
    g.s[0] = static_cast<std::uint32_t>(now);
    g.s[1] = static_cast<std::uint32_t>(now >> 32);
    g.s[2] = static_cast<std::uint32_t>(here);
    g.s[3] = static_cast<std::uint32_t>(here >> 32) | 1u;
  }
  if ((g.s[0] | g.s[1] | g.s[2] | g.s[3]) == 0) g.s[0] = 1;  // the all-zero state never leaves zero
  return g;
}

}  // namespace

void fillSourceNoise(std::uint16_t* destination, std::size_t count) {
  Xoshiro128Plus g = seeded();
  // The top 24 bits k give k / (2^24 - 1) in [0, 1], so both ends of [-1, 1] occur.
  constexpr float scale = 2.0f / 16777215.0f;
  constexpr std::size_t block = 4096;
  float values[block];
  // The last block may be partial: 10000 values go as 4096, 4096 and 1808. A count of zero writes
  // nothing.
  for (std::size_t done = 0; done < count; done += block) {
    const std::size_t n = count - done < block ? count - done : block;
    // Dropping the low 8 bits leaves 24, which a float holds exactly, and discards the weakest
    // bits of this generator.
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(g.next() >> 8) * scale - 1.0f;
    for (std::size_t i = 0; i < n; ++i) destination[done + i] = floatToHalf(values[i]);
  }
}

}  // namespace kelmora::kokoro::detail
