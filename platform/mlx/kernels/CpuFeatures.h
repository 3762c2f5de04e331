#pragma once
// What the processor (and the OS) support, detected once with cpuid/xgetbv.

namespace mx::kernels {

struct CpuFeatures {
  bool avx2Fma = false;  // AVX2, FMA and F16C with OS-saved YMM state
  bool avx512 = false;   // AVX-512 F/DQ/BW/VL with OS-saved ZMM state (implies avx2Fma)
  bool avx512Vnni = false;  // and the AVX-512 byte dot products
  bool avx512Bf16 = false;  // AVX-512 with the bfloat16 dot products
};

CpuFeatures detectCpu();

}  // namespace mx::kernels
