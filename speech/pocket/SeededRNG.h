#pragma once
// The noise source of Pocket synthesis: xoshiro256** seeded by SplitMix64, with the uniform
// and normal draws the flow decoder uses, reproduced exactly so that a seed gives the same
// noise everywhere. A value type; not for two threads at once.
//
//   SeededRNG rng(42);
//   std::uint64_t bits = rng.next();
//   float u = rng.nextUniform();   // [0, 1], r × 2^-24 for r in 0 ... 2^24

#include <array>
#include <cstdint>

namespace kelmora {

class SeededRNG {
 public:
  explicit SeededRNG(std::uint64_t seed);

  // 64 random bits; advances the state.
  std::uint64_t next();
  // An integer in 0 ... 2^24 by Lemire's multiply-and-reject method on 32 bits.
  std::uint32_t nextUniformInteger();
  // nextUniformInteger() × 2^-24, exact in single precision (2^24 gives 1.0).
  float nextUniform() { return static_cast<float>(nextUniformInteger()) * 0x1p-24f; }

  const std::array<std::uint64_t, 4>& state() const { return s_; }

  // 64 bits from the system's secure random source.
  static std::uint64_t systemSeed();

 private:
  std::array<std::uint64_t, 4> s_;
};

}  // namespace kelmora
