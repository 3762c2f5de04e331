#pragma once
// What the processor (and the OS) support, detected once with cpuid/xgetbv, and the kernel set
// the process runs with. Every hand-vectorised kernel dispatches on `features()`, so one setting
// picks the set for the whole process:
//
//   ORVEK_CPU=avx2      the AVX2 kernels even where AVX-512 is present
//   ORVEK_CPU=baseline  the portable kernels only
//
// Any other value (or none) runs the best set the processor has. The setting can only take
// features away: asking for AVX-512 on a processor without it runs what the processor has.

#include <string_view>

namespace cpu {

struct Features {
  bool avx2Fma = false;     // AVX2, FMA and F16C with OS-saved YMM state
  bool avx512 = false;      // AVX-512 F/DQ/BW/VL with OS-saved ZMM state (implies avx2Fma)
  bool avx512Vnni = false;  // and the AVX-512 byte dot products
  bool avx512Bf16 = false;  // AVX-512 with the bfloat16 dot products
};

// What the hardware offers, whatever the setting says.
Features detectHardware();

// `hardware` limited by a kernel-set name as ORVEK_CPU takes it.
Features limitTo(Features hardware, std::string_view kernelSet);

// The features the process's kernels use: the hardware limited by ORVEK_CPU, read once.
const Features& features();

// The forms a hand-vectorised kernel comes in, and the widest one `features()` allows; the
// name of a form is "avx512", "avx2" or "portable".
enum class KernelSet { portable, avx2, avx512 };
KernelSet bestKernelSet();
const char* kernelSetName(KernelSet set);

// The name of the widest set in `f`: "avx512", "avx2" or "baseline".
const char* kernelSetName(const Features& f);
inline const char* kernelSetName() { return kernelSetName(features()); }

}  // namespace cpu
