#pragma once
// CPU kernels of the one-dimensional convolution, on dense float32 channels-last data.
//
//   out[n, t, o] = Σ_k Σ_c x[n, t·stride − padding + k·dilation, g·Cg + c] · w[o, k, c]
//
// with Cg = channels / groups input channels per group and g the group of output channel o;
// positions outside [0, length) read as zero. Sums run in float32, k ascending.
//
// The general kernel covers every grouping and is the reference of the depthwise one (groups =
// input channels = output channels), which runs along the channels with its weight transposed
// to [K, C] so that a tap is one vector load per block of channels.

#include <cstddef>

#include "platform/cpu/CpuFeatures.h"

namespace mx::kernels::conv {

struct Conv1d {
  const float* x = nullptr;  // [batch, length, inChannels]
  const float* w = nullptr;  // general: [outChannels, K, inChannels / groups]; depthwise: [K, C]
  float* out = nullptr;      // [batch, outLength, outChannels]
  int batch = 0, length = 0, inChannels = 0, outChannels = 0, taps = 0, outLength = 0;
  int stride = 1, padding = 0, dilation = 1, groups = 1;
};

using Kernel = cpu::KernelSet;

// The widest depthwise kernel the process may run.
inline Kernel bestKernel() { return cpu::bestKernelSet(); }
inline const char* kernelName(Kernel kernel) { return cpu::kernelSetName(kernel); }

// Output rows [row0, row1) (row = n · outLength + t) on the calling thread. The AVX2 and
// AVX-512 forms need the processor feature (the caller checks).
void depthwiseRowsPortable(const Conv1d& p, std::size_t row0, std::size_t row1);
void depthwiseRowsAvx2(const Conv1d& p, std::size_t row0, std::size_t row1);
void depthwiseRowsAvx512(const Conv1d& p, std::size_t row0, std::size_t row1);
void generalRows(const Conv1d& p, std::size_t row0, std::size_t row1);

// The whole convolution, threaded over output rows.
void depthwise(const Conv1d& p, Kernel kernel);
void general(const Conv1d& p);

}  // namespace mx::kernels::conv
