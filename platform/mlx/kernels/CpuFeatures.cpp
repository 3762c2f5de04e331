/*
 * Reports the usable vector instruction sets, requiring both the processor's feature bits and
 * register state enabled by the OS; if an early query fails, the default flags are returned.
 */
#include "platform/mlx/kernels/CpuFeatures.h"

#include <cpuid.h>

namespace mx::kernels {

// cpuid and xgetbv: the instruction sets and whether the OS saves their registers.
CpuFeatures detectCpu() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  bool fma = c & (1u << 12), osxsave = c & (1u << 27), f16c = c & (1u << 29);
  // Without OSXSAVE the xgetbv instruction faults, so this test must come first.
  if (!osxsave) return f;
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  bool ymm = (lo & 0x6u) == 0x6u, zmm = (lo & 0xE6u) == 0xE6u;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  bool avx2 = b & (1u << 5);
  bool avx512 = (b & (1u << 16)) && (b & (1u << 17)) && (b & (1u << 30)) && (b & (1u << 31));
  f.avx2Fma = ymm && avx2 && fma && f16c;
  f.avx512 = f.avx2Fma && zmm && avx512;
  // Needs c from leaf 7, subleaf 0, which the next query overwrites.
  f.avx512Vnni = f.avx512 && (c & (1u << 11));
  if (f.avx512 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) f.avx512Bf16 = a & (1u << 5);
  return f;
}

}  // namespace mx::kernels
