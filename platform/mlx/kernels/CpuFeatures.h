#pragma once
// The array library's kernels dispatch on the process's shared kernel set.

#include "platform/cpu/CpuFeatures.h"

namespace mx::kernels {

using CpuFeatures = cpu::Features;
inline CpuFeatures detectCpu() { return cpu::features(); }

}  // namespace mx::kernels
