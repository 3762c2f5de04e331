/*
 * Picks, on each bulk call, between the F16C loops and a plain loop over the scalar conversions of
 * Half.h. Both paths accept a count of zero and need no vector alignment.
 */
#include "platform/coreml/detail/Half.h"

#include "platform/cpu/CpuFeatures.h"

namespace coreml::detail {

// Declared by hand, so these must match the definitions in Half.avx2.cpp; a changed parameter type
// would surface only at link time.
void halfToFloatF16c(const std::uint16_t* source, float* destination, std::size_t count);
void floatToHalfF16c(const float* source, std::uint16_t* destination, std::size_t count);
void roundToHalfF16c(const float* source, float* destination, std::size_t count);

namespace {
bool hasF16c() { return cpu::features().avx2Fma; }
}  // namespace

void halfToFloat(const std::uint16_t* source, float* destination, std::size_t count) {
  if (hasF16c()) return halfToFloatF16c(source, destination, count);
  for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

void floatToHalf(const float* source, std::uint16_t* destination, std::size_t count) {
  if (hasF16c()) return floatToHalfF16c(source, destination, count);
  for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

// Works in place because each element is read before its slot is overwritten.
void roundToHalf(float* values, std::size_t count) { roundToHalf(values, values, count); }

void roundToHalf(const float* source, float* destination, std::size_t count) {
  if (hasF16c()) return roundToHalfF16c(source, destination, count);
  for (std::size_t i = 0; i < count; ++i) destination[i] = roundToHalf(source[i]);
}

}  // namespace coreml::detail
