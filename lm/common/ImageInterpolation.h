#pragma once
// Resizing of image tensors [batch, channels, height, width]: bicubic (a = -0.5) with optional
// antialiasing for downscaling, and nearest neighbour. Computed in float32 on the CPU, one
// output element at a time with the same per-element rules as the GPU kernels they stand for;
// the result has the input's dtype.
//
//   auto half = bicubicInterpolate(image, std::nullopt, std::pair{0.5f, 0.5f}, false, true);
//   auto big = nearestInterpolate(image, std::pair{128, 128}, std::nullopt);

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/mlx/Array.h"

namespace lm {

class InterpolationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  static InterpolationError missingSizeAndScale();  // "Either size or scaleFactor must be specified"
  static InterpolationError notFourDimensional(int ndim);  // "Interpolation input must have 4 dimensions, got <n>"
  static InterpolationError badOutputSize();  // "Interpolation output size must be positive and fit the input's scale"
};

using ImageSize = std::pair<std::int64_t, std::int64_t>;  // height, width
using ScaleFactor = std::pair<float, float>;             // height, width

// The size wins over the scale factor when both are given.
mx::Array bicubicInterpolate(const mx::Array& image, std::optional<ImageSize> size, std::optional<ScaleFactor> scaleFactor,
                             bool alignCorners, bool antialias);
mx::Array bicubicInterpolate(const mx::Array& image, float scaleFactor, bool alignCorners, bool antialias);
mx::Array nearestInterpolate(const mx::Array& image, std::optional<ImageSize> size, std::optional<ScaleFactor> scaleFactor);
mx::Array nearestInterpolate(const mx::Array& image, float scaleFactor);

// The work-group shape the GPU launch would use for an output of width x height, kept within
// 1024 threads: [width, height, 1].
std::array<int, 3> interpolationThreadgroup(std::int64_t outputWidth, std::int64_t outputHeight);

}  // namespace lm
