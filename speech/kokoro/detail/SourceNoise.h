#pragma once
// The "source_noise" input of a Kokoro prediction: values drawn uniformly from [-1, 1] in single
// precision by a small fast generator (xoshiro128+) seeded from getrandom, fresh per call, and
// stored as halves rounded to nearest, ties to even.

#include <cstddef>
#include <cstdint>

namespace kelmora::kokoro::detail {

// The half (binary16) nearest to `value`, ties to even; overflow gives infinity, NaN stays NaN.
std::uint16_t floatToHalf(float value);

// Fills `count` halves with fresh noise; a failing getrandom falls back to the clock and the
// address of a stack variable, so a call never fails.
void fillSourceNoise(std::uint16_t* destination, std::size_t count);

}  // namespace kelmora::kokoro::detail
