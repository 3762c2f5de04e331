// upsample_nearest_neighbor and upsample_bilinear over the last two dims of x (rank 3 or
// more), with integer or fractional scale factors: the output is floor(size * scale).
//
// Source position of output index i along a dim of `in` -> `out` elements:
//   nearest                        min(floor(i / scale), in - 1)
//   bilinear, align_corners        i * (in - 1) / (out - 1)       (0 when out is 1)
//   bilinear, half-pixel centres   max(0, (i + 0.5) / scale - 0.5) (align_corners false, the default)
//   bilinear, corner-aligned grid  i / scale                       (half_pixel_centers false)
// then linear interpolation between the two neighbours, the upper one clamped to the edge.

#include <cmath>

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

struct ResampleParams {
  bool bilinear = false;
  bool alignCorners = false, halfPixel = true;
  double scaleH = 1, scaleW = 1;
  std::int64_t inH = 0, inW = 0, outH = 0, outW = 0;
};

template <bool bilinear>
void typeUpsample(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  if (x.rank() < 3) ctx.fail("x must have rank 3 or more, got " + std::to_string(x.rank()));
  ResampleParams p;
  p.bilinear = bilinear;
  p.scaleH = ctx.constFloat("scale_factor_height", 1.0);
  p.scaleW = ctx.constFloat("scale_factor_width", 1.0);
  if (!(p.scaleH > 0) || !(p.scaleW > 0) || !std::isfinite(p.scaleH) || !std::isfinite(p.scaleW))
    ctx.fail("scale factors must be positive");
  if (bilinear) {
    p.alignCorners = ctx.constBool("align_corners", true);
    p.halfPixel = ctx.constBool("half_pixel_centers", !p.alignCorners);
    if (p.alignCorners && p.halfPixel) ctx.fail("align_corners and half_pixel_centers cannot both be true");
  }
  Shape out = x.shape;
  const std::size_t r = out.size();
  p.inH = x.shape[r - 2];
  p.inW = x.shape[r - 1];
  auto scaled = [&](std::int64_t d, double s) -> std::int64_t {
    if (d < 0) return kUnknownDim;
    const double v = std::floor(static_cast<double>(d) * s + 1e-9);
    if (v < 1 || v > static_cast<double>(detail::kMaxTensorElements)) ctx.fail("scaled size " + std::to_string(v) + " is out of range");
    return static_cast<std::int64_t>(v);
  };
  out[r - 2] = p.outH = scaled(p.inH, p.scaleH);
  out[r - 1] = p.outW = scaled(p.inW, p.scaleW);
  if (p.inH < 0 || p.inW < 0) ctx.needsRuntimeValues = true;
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
}

// Source coordinate of output index i.
double source(const ResampleParams& p, std::int64_t i, std::int64_t in, std::int64_t out, double scale) {
  if (!p.bilinear) return std::min(std::floor(static_cast<double>(i) / scale), static_cast<double>(in - 1));
  if (p.alignCorners) return out > 1 ? static_cast<double>(i) * static_cast<double>(in - 1) / static_cast<double>(out - 1) : 0.0;
  if (p.halfPixel) return std::max(0.0, (static_cast<double>(i) + 0.5) / scale - 0.5);
  return static_cast<double>(i) / scale;
}

struct Tap {
  std::int64_t lo, hi;
  float w;  // weight of hi
};

std::vector<Tap> taps(const ResampleParams& p, std::int64_t in, std::int64_t out, double scale) {
  std::vector<Tap> t(static_cast<std::size_t>(out));
  for (std::int64_t i = 0; i < out; ++i) {
    const double s = source(p, i, in, out, scale);
    const auto lo = std::min(static_cast<std::int64_t>(std::floor(s)), in - 1);
    t[static_cast<std::size_t>(i)] = {lo, std::min(lo + 1, in - 1), p.bilinear ? static_cast<float>(s - static_cast<double>(lo)) : 0.0f};
  }
  return t;
}

void runUpsample(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<ResampleParams>();
  const std::int64_t planes = x.count() / std::max<std::int64_t>(p.inH * p.inW, 1);
  if (planes == 0) return;
  const auto rows = taps(p, p.inH, p.outH, p.scaleH), cols = taps(p, p.inW, p.outW, p.scaleW);
  const float* src = x.f();
  float* dst = o.f();
  kernels::parallelRange(planes * p.outH, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(p.outW, 1)), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t q = b; q < e; ++q) {
      const std::int64_t plane = q / p.outH, i = q % p.outH;
      const Tap& r = rows[static_cast<std::size_t>(i)];
      const float* top = src + (plane * p.inH + r.lo) * p.inW;
      const float* bottom = src + (plane * p.inH + r.hi) * p.inW;
      float* out = dst + q * p.outW;
      for (std::int64_t j = 0; j < p.outW; ++j) {
        const Tap& c = cols[static_cast<std::size_t>(j)];
        if (!p.bilinear) {
          out[j] = top[c.lo];
          continue;
        }
        const float t = top[c.lo] + (top[c.hi] - top[c.lo]) * c.w;
        const float u = bottom[c.lo] + (bottom[c.hi] - bottom[c.lo]) * c.w;
        out[j] = t + (u - t) * r.w;
      }
    }
  });
}

}  // namespace

void registerResamplingOps(OpTable& t) {
  t.add("upsample_nearest_neighbor", typeUpsample<false>, runUpsample);
  t.add("upsample_bilinear", typeUpsample<true>, runUpsample);
}

}  // namespace coreml::mil
