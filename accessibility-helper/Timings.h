#pragma once
// The timing keys of the response envelope: milliseconds between two uptime readings of the
// desktop clock, rounded to three decimals (halves away from zero).

#include <cmath>
#include <cstdint>

#include "platform/desktop/Clock.h"

namespace orvek {

inline std::uint64_t uptime() { return desktop::Clock::uptimeNanoseconds(); }

inline double elapsedMs(std::uint64_t start, std::uint64_t end) {
  double ms = static_cast<double>(end - start) / 1e6;
  return std::round(ms * 1000.0) / 1000.0;
}

}  // namespace orvek
