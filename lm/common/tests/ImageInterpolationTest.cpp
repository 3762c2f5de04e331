// Bicubic and nearest resizing against hand-computed values.
#include <gtest/gtest.h>

#include "lm/common/ImageInterpolation.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

// The value at row y and column x is y * w + x, so an output value tells which pixel it came from.
mx::Array ramp(int h, int w) {
  std::vector<double> v;
  for (int i = 0; i < h * w; ++i) v.push_back(i);
  return mx::Array(v, {1, 1, h, w});
}

TEST(ImageInterpolationTest, NearestRepeatsColumns) {
  auto out = nearestInterpolate(ramp(1, 3), ImageSize{1, 6}, std::nullopt);
  EXPECT_EQ(out.toVector<float>(), (std::vector<float>{0, 0, 1, 1, 2, 2}));
  auto half = nearestInterpolate(mx::astype(ramp(4, 4), mx::float16), 0.5f);
  EXPECT_EQ(half.dtype(), mx::float16);
  EXPECT_EQ(half.shape(), (mx::Shape{1, 1, 2, 2}));
  // Halving picks rows 0 and 2 and columns 0 and 2, for example 2 * 4 + 2 = 10. The result keeps
  // the input's half precision.
  EXPECT_EQ(half.toVector<float>(), (std::vector<float>{0, 2, 8, 10}));
}

TEST(ImageInterpolationTest, BicubicKeepsConstantsAndIgnoresAntialiasWhenUpscaling) {
  auto flat = bicubicInterpolate(mx::full({1, 2, 3, 3}, 5.0f), std::nullopt, ScaleFactor{2, 2}, false, false);
  for (float v : flat.toVector<float>()) EXPECT_NEAR(v, 5.0f, 1e-5);
  auto plain = bicubicInterpolate(ramp(4, 4), 2.0f, false, false).toVector<float>();
  auto anti = bicubicInterpolate(ramp(4, 4), 2.0f, false, true).toVector<float>();
  // Antialiasing widens the filter only when shrinking, so the two results must match exactly
  // here.
  EXPECT_EQ(plain, anti);
  // Aligned corners keep the corner values exactly.
  auto aligned = bicubicInterpolate(ramp(4, 4), ImageSize{7, 7}, std::nullopt, true, false).toVector<float>();
  EXPECT_NEAR(aligned.front(), 0.0f, 1e-5);
  EXPECT_NEAR(aligned.back(), 15.0f, 1e-5);
}

TEST(ImageInterpolationTest, AntialiasedDownscaleAveragesWider) {
  // 4 x 4 to 2 x 2 with filter scale 2: output (0,0) sits at input 0.5 and samples rows and
  // columns 0..3 (support 4, clamped to the image), weights cubic(d / 2) for d = -0.5 ... 2.5.
  auto out = bicubicInterpolate(ramp(4, 4), ImageSize{2, 2}, std::nullopt, false, true).toVector<float>();
  // The cubic convolution kernel with a = -0.5: it is 1 at distance 0, and 0 at 1 and from 2 on.
  auto cubic = [](float d) {
    d = std::fabs(d);
    const float a = -0.5f;
    if (d <= 1) return (a + 2) * d * d * d - (a + 3) * d * d + 1;
    if (d < 2) return a * d * d * d - 5 * a * d * d + 8 * a * d - 4 * a;
    return 0.0f;
  };
  // The weights must be normalised. Along one axis they are about 0.867, 0.867, 0.227 and -0.070,
  // which add up to 1.89 and not 1.
  float sum = 0, weights = 0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      float wt = cubic((y - 0.5f) / 2) * cubic((x - 0.5f) / 2);
      sum += (y * 4 + x) * wt;
      weights += wt;
    }
  }
  EXPECT_NEAR(out[0], sum / weights, 1e-4);
}

TEST(ImageInterpolationTest, ThreadgroupsAndBadArguments) {
  EXPECT_EQ(interpolationThreadgroup(64, 64), (std::array<int, 3>{32, 32, 1}));
  EXPECT_EQ(interpolationThreadgroup(2000, 2000), (std::array<int, 3>{32, 32, 1}));
  // Small outputs still get a group of at least 8 by 8, and large ones stop at 32 by 32.
  EXPECT_EQ(interpolationThreadgroup(3, 3), (std::array<int, 3>{8, 8, 1}));
  auto wide = interpolationThreadgroup(1024, 4);
  // The shape for a very uneven size is left open; only the product of its sides is bounded.
  EXPECT_LE(wide[0] * wide[1], 1024);
  orvek::testing::expectThrowWhat<InterpolationError>(
      [] { nearestInterpolate(ramp(2, 2), std::nullopt, std::nullopt); }, "Either size or scaleFactor must be specified");
  orvek::testing::expectThrowWhat<InterpolationError>(
      [] { nearestInterpolate(mx::zeros({2, 2}), 2.0f); }, "Interpolation input must have 4 dimensions, got 2");
}

}  // namespace
}  // namespace lm
