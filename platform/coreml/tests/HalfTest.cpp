// fp16 conversion: every half value survives a round trip, rounding is to nearest even, and
// the bulk (F16C) forms agree with the scalar ones.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/tests/TestSupport.h"

using namespace coreml::detail;

TEST(HalfTest, RoundTripsAndRoundsToNearestEven) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float f = halfToFloat(static_cast<std::uint16_t>(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(floatToHalf(f), h) << h;
  }
  struct Case {
    float in;
    std::uint16_t out;
  } cases[] = {
      {1.0f, 0x3C00}, {-2.0f, 0xC000}, {65504.0f, 0x7BFF}, {65520.0f, 0x7C00}, {1e-8f, 0x0000},
      {5.960464477539063e-8f, 0x0001},             // smallest subnormal
      {1.0f + 1.0f / 2048.0f, 0x3C00},             // halfway between 1 and the next half: even wins
      {1.0f + 3.0f / 2048.0f, 0x3C02},
      {INFINITY, 0x7C00},
  };
  for (const auto& c : cases) EXPECT_EQ(floatToHalf(c.in), c.out) << c.in;
  const auto v = coreml::testsupport::randomValues(1003, 7, -70000.0f, 70000.0f);
  std::vector<std::uint16_t> bulk(v.size());
  floatToHalf(v.data(), bulk.data(), v.size());
  std::vector<float> back(v.size());
  halfToFloat(bulk.data(), back.data(), v.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    ASSERT_EQ(bulk[k], floatToHalf(v[k])) << v[k];
    ASSERT_EQ(back[k], halfToFloat(bulk[k]));
  }
}
