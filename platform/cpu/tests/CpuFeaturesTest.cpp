/*
 * Checks that the kernel setting can remove processor features but never add them. The first test
 * feeds made-up feature sets to the limiter, so it does not depend on the machine; the second
 * compares the process's own set with the detected hardware.
 */
#include "platform/cpu/CpuFeatures.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuFeatures, SettingOnlyTakesFeaturesAway) {
  const cpu::Features all{true, true, true, true};
  struct Case {
    const char* setting;
    cpu::Features expected;
    const char* name;
  } cases[] = {
      {"", all, "avx512"},
      {"avx512", all, "avx512"},
      {"avx2", {true, false, false, false}, "avx2"},
      {"baseline", {false, false, false, false}, "baseline"},
      {"sse9", all, "avx512"},
  };
  // Unknown names such as "sse9" must leave the set whole, just as an empty setting does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    cpu::Features f = cpu::limitTo(all, c.setting);
    EXPECT_EQ(f.avx2Fma, c.expected.avx2Fma);
    EXPECT_EQ(f.avx512, c.expected.avx512);
    EXPECT_EQ(f.avx512Vnni, c.expected.avx512Vnni);
    EXPECT_EQ(f.avx512Bf16, c.expected.avx512Bf16);
    EXPECT_STREQ(cpu::kernelSetName(f), c.name);
  }
  // A processor without AVX-512 is not given it by the setting.
  cpu::Features avx2Only{true, false, false, false};
  EXPECT_FALSE(cpu::limitTo(avx2Only, "avx512").avx512);
}

TEST(CpuFeatures, ProcessSetIsWithinTheHardware) {
  cpu::Features hw = cpu::detectHardware();
  const cpu::Features& f = cpu::features();
  // On bools, less-or-equal reads as "implies": a feature in use must be present in the hardware.
  EXPECT_LE(f.avx2Fma, hw.avx2Fma);
  EXPECT_LE(f.avx512, hw.avx512);
  EXPECT_LE(f.avx512Vnni, hw.avx512Vnni);
  EXPECT_LE(f.avx512Bf16, hw.avx512Bf16);
  EXPECT_TRUE(!f.avx512 || f.avx2Fma);
}

}  // namespace
