/*
 * Turns a compute-unit choice into text; a number outside the enum matches no case and is kept, so
 * 7 gives "unknown(7)".
 */
#include "platform/coreml/MLModelConfiguration.h"

namespace coreml {

std::string toString(MLComputeUnits computeUnits) {
  switch (computeUnits) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown(" + std::to_string(static_cast<std::int32_t>(computeUnits)) + ")";
}

}  // namespace coreml
