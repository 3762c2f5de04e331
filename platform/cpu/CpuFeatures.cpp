/*
 * Finds out which vector instructions may be used and turns that into a kernel choice. The
 * detected flags pass through the limit set by ORVEK_CPU and are kept in a function-local static,
 * which the kernel choice then reads.
 */
#include "platform/cpu/CpuFeatures.h"

#include <cpuid.h>

#include <cstdlib>

namespace cpu {

// cpuid and xgetbv: the instruction sets and whether the OS saves their registers.
Features detectHardware() {
  Features f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  bool fma = c & (1u << 12), osxsave = c & (1u << 27), f16c = c & (1u << 29);
  // Without this bit xgetbv is an undefined instruction, so the return must come before it.
  if (!osxsave) return f;
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // The ZMM mask contains the YMM bits, so zmm implies ymm.
  bool ymm = (lo & 0x6u) == 0x6u, zmm = (lo & 0xE6u) == 0xE6u;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  bool avx2 = b & (1u << 5);
  bool avx512 = (b & (1u << 16)) && (b & (1u << 17)) && (b & (1u << 30)) && (b & (1u << 31));
  f.avx2Fma = ymm && avx2 && fma && f16c;
  f.avx512 = f.avx2Fma && zmm && avx512;
  f.avx512Vnni = f.avx512 && (c & (1u << 11));
  // This query overwrites all four registers, so the VNNI bit has to be read from c before it.
  if (f.avx512 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) f.avx512Bf16 = a & (1u << 5);
  return f;
}

Features limitTo(Features hardware, std::string_view kernelSet) {
  if (kernelSet == "avx2" || kernelSet == "baseline") {
    hardware.avx512 = hardware.avx512Vnni = hardware.avx512Bf16 = false;
  }
  if (kernelSet == "baseline") hardware.avx2Fma = false;
  return hardware;
}

const Features& features() {
  // Initialised on the first call, so later changes to the environment variable have no effect.
  static const Features f = [] {
    const char* setting = std::getenv("ORVEK_CPU");
    return limitTo(detectHardware(), setting ? setting : "");
  }();
  return f;
}

KernelSet bestKernelSet() {
  const Features& f = features();
  return f.avx512 ? KernelSet::avx512 : f.avx2Fma ? KernelSet::avx2 : KernelSet::portable;
}

const char* kernelSetName(KernelSet set) {
  switch (set) {
    case KernelSet::avx512:
      return "avx512";
    case KernelSet::avx2:
      return "avx2";
    case KernelSet::portable:
      break;
  }
  return "portable";
}

const char* kernelSetName(const Features& f) {
  return f.avx512 ? "avx512" : f.avx2Fma ? "avx2" : "baseline";
}

}  // namespace cpu
