/*
 * Resizes four-dimensional image tensors on the CPU. Both resizers first call plan(), which checks
 * the shape and settles the output size and scales, then they read the input as one flat float32
 * vector and fill an output vector plane by plane. A plane is one channel of one batch item, and
 * planes never mix. finish() turns the vector back into a tensor of the input's dtype. The
 * thread-group helper at the end is separate arithmetic that shares no state with the resizers.
 */
#include "lm/common/ImageInterpolation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/mlx/Ops.h"

namespace lm {

InterpolationError InterpolationError::missingSizeAndScale() {
  return InterpolationError("Either size or scaleFactor must be specified");
}
InterpolationError InterpolationError::notFourDimensional(int ndim) {
  return InterpolationError("Interpolation input must have 4 dimensions, got " + std::to_string(ndim));
}
InterpolationError InterpolationError::badOutputSize() {
  return InterpolationError("Interpolation output size must be positive and fit the input's scale");
}

namespace {

// The scales are output over input, so a value below 1 means shrinking. When a scale factor was
// given they hold it as requested, not the ratio of the truncated sizes: 5 rows at 0.5 give outH 2
// with scaleH 0.5, not 0.4.
struct Plan {
  int batch, channels, inH, inW, outH, outW;
  float scaleH, scaleW;
};

Plan plan(const mx::Array& image, const std::optional<ImageSize>& size, const std::optional<ScaleFactor>& scale) {
  if (image.ndim() != 4) throw InterpolationError::notFourDimensional(image.ndim());
  Plan p{image.shape(0), image.shape(1), image.shape(2), image.shape(3), 0, 0, 0, 0};
  std::int64_t outH, outW;
  if (size) {
    outH = size->first;
    outW = size->second;
    p.scaleH = static_cast<float>(outH) / static_cast<float>(p.inH);
    p.scaleW = static_cast<float>(outW) / static_cast<float>(p.inW);
  } else if (scale) {
    const double h = static_cast<double>(scale->first) * p.inH;
    const double w = static_cast<double>(scale->second) * p.inW;
    constexpr double kLimit = static_cast<double>(std::numeric_limits<int>::max());
    // Written as a negated "in range" test so that NaN, which fails every comparison, is refused
    // too. It has to come before the casts below, because converting a double that does not fit
    // the integer type is undefined.
    if (!(h >= 0 && h < kLimit && w >= 0 && w < kLimit)) throw InterpolationError::badOutputSize();
    // The cast drops the fraction. A side that comes to 0, such as 5 rows at 0.1, passes the test
    // above and is refused by the minimum of 1 below.
    outH = static_cast<std::int64_t>(h);
    outW = static_cast<std::int64_t>(w);
    p.scaleH = scale->first;
    p.scaleW = scale->second;
  } else {
    throw InterpolationError::missingSizeAndScale();
  }
  // Multiplied as doubles so that huge sizes cannot overflow before they are compared. With both
  // output sides at least 1, the limit also bounds batch * channels, which the resizers compute as
  // an int.
  const double elements = static_cast<double>(outH) * static_cast<double>(outW) * p.batch * p.channels;
  if (outH < 1 || outW < 1 || outH > std::numeric_limits<int>::max() || outW > std::numeric_limits<int>::max() ||
      elements > static_cast<double>(std::numeric_limits<int>::max())) {
    throw InterpolationError::badOutputSize();
  }
  p.outH = static_cast<int>(outH);
  p.outW = static_cast<int>(outW);
  return p;
}

float cubic(float d) {
  constexpr float a = -0.5f;
  d = std::fabs(d);
  if (d <= 1.0f) return (a + 2.0f) * d * d * d - (a + 3.0f) * d * d + 1.0f;
  if (d < 2.0f) return a * d * d * d - 5.0f * a * d * d + 8.0f * a * d - 4.0f * a;
  return 0.0f;
}

mx::Array finish(const std::vector<float>& out, const Plan& p, mx::Dtype dtype) {
  mx::Array result(out.data(), out.size(), {p.batch, p.channels, p.outH, p.outW}, mx::float32);
  return dtype == mx::float32 ? result : mx::astype(result, dtype);
}

}  // namespace

mx::Array bicubicInterpolate(const mx::Array& image, std::optional<ImageSize> size, std::optional<ScaleFactor> scaleFactor,
                             bool alignCorners, bool antialias) {
  const Plan p = plan(image, size, scaleFactor);
  // Only a shrinking axis gets a wider kernel. At scale 0.5 the filter is 2 and the support 4, so
  // about 8 input rows feed one output row instead of 4. An axis that does not shrink keeps filter
  // 1 and is unchanged by the division.
  const bool useAntialias = antialias && (p.scaleH < 1.0f || p.scaleW < 1.0f);
  const float filterH = antialias && p.scaleH < 1.0f ? 1.0f / p.scaleH : 1.0f;
  const float filterW = antialias && p.scaleW < 1.0f ? 1.0f / p.scaleW : 1.0f;
  const float supportH = useAntialias ? 2.0f * filterH : 2.0f;
  const float supportW = useAntialias ? 2.0f * filterW : 2.0f;
  const std::vector<float> in = mx::astype(mx::flatten(image), mx::float32).toVector<float>();
  std::vector<float> out(static_cast<std::size_t>(p.batch) * p.channels * p.outH * p.outW);
  // Corner alignment divides by outH - 1 and outW - 1, so if either side is 1, both axes use the
  // pixel-centre mapping instead.
  const bool aligned = alignCorners && p.outH > 1 && p.outW > 1;
  for (int plane = 0; plane < p.batch * p.channels; ++plane) {
    const float* src = in.data() + static_cast<std::size_t>(plane) * p.inH * p.inW;
    float* dst = out.data() + static_cast<std::size_t>(plane) * p.outH * p.outW;
    for (int yo = 0; yo < p.outH; ++yo) {
      // Position of the output row in input coordinates. Going from 4 rows to 2 by pixel centres,
      // rows 0 and 1 land at 0.5 and 2.5; with aligned corners they land at 0 and 3.
      const float yi = aligned ? yo * static_cast<float>(p.inH - 1) / static_cast<float>(p.outH - 1)
                               : ((yo + 0.5f) / p.outH) * p.inH - 0.5f;
      // Half-open range of contributing rows, cut to the image. For yi 0.5 and support 2 it would
      // be rows -1 to 2, and the cut leaves 0 to 2.
      const int y0 = std::max(0, static_cast<int>(std::floor(yi - supportH)) + 1);
      const int y1 = std::min(p.inH, static_cast<int>(std::floor(yi + supportH)) + 1);
      for (int xo = 0; xo < p.outW; ++xo) {
        const float xi = aligned ? xo * static_cast<float>(p.inW - 1) / static_cast<float>(p.outW - 1)
                                 : ((xo + 0.5f) / p.outW) * p.inW - 0.5f;
        const int x0 = std::max(0, static_cast<int>(std::floor(xi - supportW)) + 1);
        const int x1 = std::min(p.inW, static_cast<int>(std::floor(xi + supportW)) + 1);
        float sum = 0.0f, weights = 0.0f;
        for (int y = y0; y < y1; ++y) {
          const float wy = useAntialias ? cubic((y - yi) / filterH) : cubic(y - yi);
          for (int x = x0; x < x1; ++x) {
            const float wx = useAntialias ? cubic((x - xi) / filterW) : cubic(x - xi);
            sum += src[static_cast<std::size_t>(y) * p.inW + x] * wy * wx;
            weights += wy * wx;
          }
        }
        // Dividing by the weight sum makes up for pixels cut off at the border, so a constant
        // image stays constant there. The threshold avoids dividing by a sum near zero.
        dst[static_cast<std::size_t>(yo) * p.outW + xo] = weights > 1e-8f ? sum / weights : sum;
      }
    }
  }
  return finish(out, p, image.dtype());
}

mx::Array bicubicInterpolate(const mx::Array& image, float scaleFactor, bool alignCorners, bool antialias) {
  return bicubicInterpolate(image, std::nullopt, ScaleFactor{scaleFactor, scaleFactor}, alignCorners, antialias);
}

mx::Array nearestInterpolate(const mx::Array& image, std::optional<ImageSize> size, std::optional<ScaleFactor> scaleFactor) {
  const Plan p = plan(image, size, scaleFactor);
  const std::vector<float> in = mx::astype(mx::flatten(image), mx::float32).toVector<float>();
  std::vector<float> out(static_cast<std::size_t>(p.batch) * p.channels * p.outH * p.outW);
  const float scaleH = static_cast<float>(p.inH) / p.outH;
  const float scaleW = static_cast<float>(p.inW) / p.outW;
  for (int plane = 0; plane < p.batch * p.channels; ++plane) {
    const float* src = in.data() + static_cast<std::size_t>(plane) * p.inH * p.inW;
    float* dst = out.data() + static_cast<std::size_t>(plane) * p.outH * p.outW;
    for (int yo = 0; yo < p.outH; ++yo) {
      // Takes the floor of the scaled index with no half-pixel shift: 4 rows to 2 reads rows 0 and
      // 2, 2 rows to 4 reads 0, 0, 1, 1. The clamp keeps float rounding from stepping past the
      // last row.
      const int yi = std::clamp(static_cast<int>(std::floor(yo * scaleH)), 0, p.inH - 1);
      for (int xo = 0; xo < p.outW; ++xo) {
        const int xi = std::clamp(static_cast<int>(std::floor(xo * scaleW)), 0, p.inW - 1);
        dst[static_cast<std::size_t>(yo) * p.outW + xo] = src[static_cast<std::size_t>(yi) * p.inW + xi];
      }
    }
  }
  return finish(out, p, image.dtype());
}

mx::Array nearestInterpolate(const mx::Array& image, float scaleFactor) {
  return nearestInterpolate(image, std::nullopt, ScaleFactor{scaleFactor, scaleFactor});
}

// Rounds each side down to a power of two, then halves the larger one until the product fits. 640
// x 480 starts as 512 x 256 and ends as 32 x 32; 4000 x 2 goes from 1024 x 2 to 512 x 2, is raised
// to 512 x 8 and ends as 128 x 8. The final halving never takes a side below 8, since the larger
// side is then at least 64.
std::array<int, 3> interpolationThreadgroup(std::int64_t outputWidth, std::int64_t outputHeight) {
  if (outputWidth < 1 || outputHeight < 1) return {32, 32, 1};
  auto floorPow2 = [](std::int64_t v) {
    int p = 1;
    while (p * 2 <= v) p *= 2;
    return p;
  };
  int w = floorPow2(std::min<std::int64_t>(outputWidth, 1024));
  int h = floorPow2(std::min<std::int64_t>(outputHeight, 1024));
  while (w * h > 1024) {
    if (w >= h) w /= 2; else h /= 2;
  }
  w = std::max(w, 8);
  h = std::max(h, 8);
  // Raising a side to 8 can pass the 1024-thread limit; the other side gives way.
  while (w * h > 1024) {
    if (w >= h) w /= 2; else h /= 2;
  }
  return {w, h, 1};
}

}  // namespace lm
