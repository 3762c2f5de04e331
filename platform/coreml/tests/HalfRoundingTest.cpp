// Rounding float arrays to fp16 values in one pass (the cast to fp16) gives what storing each
// value as fp16 and reading it back gives, in place and into another array.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/tests/TestSupport.h"

using namespace coreml::detail;

TEST(HalfRoundingTest, OnePassRoundingMatchesTheScalarRoundTrip) {
  auto v = coreml::testsupport::randomValues(1013, 11, -70000.0f, 70000.0f);
  // Halfway cases, subnormals, overflow, infinities and NaN, at the start and in the tail.
  const float edges[] = {1.0f + 1.0f / 2048.0f, 1.0f + 3.0f / 2048.0f, 3e-8f, -6e-8f, 65520.0f, -65519.0f,
                         INFINITY, -INFINITY, std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.0f, 1e-3f};
  for (std::size_t k = 0; k < std::size(edges); ++k) {
    v[k] = edges[k];
    v[v.size() - 1 - k] = edges[k];
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{8}, v.size()}) {
    std::vector<float> copy(n), inPlace(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    roundToHalf(v.data(), copy.data(), n);
    roundToHalf(inPlace.data(), n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint16_t want = floatToHalf(v[k]);
      ASSERT_EQ(floatToHalf(copy[k]), want) << v[k];
      ASSERT_EQ(std::memcmp(&copy[k], &inPlace[k], 4), 0) << v[k];
      if (!std::isnan(v[k])) {
        ASSERT_EQ(copy[k], halfToFloat(want)) << v[k];
      } else {
        ASSERT_TRUE(std::isnan(copy[k]));
      }
    }
  }
}
