#pragma once
// Load options, as the platform's MLModelConfiguration. Every compute-unit choice runs on the
// CPU here; the choice and the low-precision flag are accepted and kept, so callers can log
// and compare them.

#include <cstdint>
#include <optional>
#include <string>

namespace coreml {

// Raw values as the platform's; a value outside the four cases is kept as given.
enum class MLComputeUnits : std::int32_t {
  cpuOnly = 0,
  cpuAndGPU = 1,
  all = 2,
  cpuAndNeuralEngine = 3,
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown(N)" for any other value.
std::string toString(MLComputeUnits computeUnits);

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // The function of a multifunction program to run; none means the default ("main").
  std::optional<std::string> functionName;
};

}  // namespace coreml
