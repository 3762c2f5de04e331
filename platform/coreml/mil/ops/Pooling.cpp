// max_pool, avg_pool and l2_pool over 1 to 3 spatial dims, with the pad types of conv and
// ceil mode. Padded positions never take part in a max or an L2 norm; an average divides by
// the window's real elements (exclude_padding_from_average) or by the window clipped to the
// padded input. NaN inside a window makes a max NaN.

#include <cmath>
#include <limits>

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

// Pools float tensors over their spatial dims, one plane per pair of the first two dims. typePool,
// instantiated per kind, turns pad type and ceil mode into plain sizes and paddings in PoolParams,
// so runPool needs to know neither. Inputs with fewer than three spatial dims fill the last slots
// and leave neutral values in the leading ones, which lets one set of nested loops serve every
// rank and kind.
enum class Pool { max, avg, l2 };

struct PoolParams {
  Pool kind = Pool::max;
  bool excludePadding = false;
  // Three spatial dims, leading ones of size 1 when the op has fewer.
  std::int64_t in[3] = {1, 1, 1}, out[3] = {1, 1, 1}, kernel[3] = {1, 1, 1}, stride[3] = {1, 1, 1};
  std::int64_t padBefore[3] = {0, 0, 0}, padAfter[3] = {0, 0, 0};
};

template <Pool kind>
void typePool(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  const std::int64_t spatial = x.rank() - 2;
  if (spatial < 1 || spatial > 3) ctx.fail("x must have rank 3 to 5, got " + std::to_string(x.rank()));
  const auto n = static_cast<std::size_t>(spatial);
  const auto kernel = ctx.constInts("kernel_sizes");
  // A stride that is left out is 1, not the kernel size.
  const auto strides = ctx.constInts("strides", std::vector<std::int64_t>(n, 1));
  if (kernel.size() != n || strides.size() != n) ctx.fail("kernel_sizes and strides need one entry per spatial dim");
  const std::string padType = ctx.constString("pad_type", "valid");
  const bool ceilMode = ctx.constBool("ceil_mode", false);
  PoolParams p;
  p.kind = kind;
  p.excludePadding = kind == Pool::avg && ctx.constBool("exclude_padding_from_average", false);
  Shape out = {x.shape[0], x.shape[1]};
  std::vector<std::int64_t> pad;
  if (padType == "custom") {
    pad = ctx.constInts("pad");
    if (pad.size() != 2 * n) ctx.fail("pad needs two entries per spatial dim");
  } else if (padType != "valid" && padType != "same" && padType != "same_lower") {
    ctx.fail("unknown pad_type '" + padType + "'");
  }
  for (std::size_t k = 0; k < n; ++k) {
    // Aligns the dims to the right: a single spatial dim goes to slot 2, two go to slots 1 and 2.
    const std::size_t d = 3 - n + k;
    const std::int64_t size = x.shape[2 + k], kk = kernel[k], s = strides[k];
    if (kk < 1 || s < 1) ctx.fail("kernel_sizes and strides must be positive");
    p.kernel[d] = kk;
    p.stride[d] = s;
    // For an unknown size, the input size, output size and padding of this slot keep their
    // defaults, so these params are not ready for runPool yet.
    if (size < 0) {
      // Shapes known at prediction time: the typer runs again then.
      ctx.needsRuntimeValues = true;
      out.push_back(kUnknownDim);
      continue;
    }
    p.in[d] = size;
    if (padType == "custom") {
      p.padBefore[d] = pad[2 * k];
      p.padAfter[d] = pad[2 * k + 1];
      if (p.padBefore[d] < 0 || p.padAfter[d] < 0) ctx.fail("pad must not be negative");
    } else if (padType != "valid") {
      // Pads just enough for size / s windows, rounded up. Size 8 with stride 2 and kernel 3 needs
      // 4 windows: 3 * 2 + 3 - 8 = 1, placed after the input for same and before it for
      // same_lower. The max covers strides larger than the kernel, where the sum can be negative.
      const std::int64_t total = std::max<std::int64_t>(0, ((size + s - 1) / s - 1) * s + kk - size);
      const std::int64_t small = total / 2, big = total - small;
      p.padBefore[d] = padType == "same" ? small : big;
      p.padAfter[d] = padType == "same" ? big : small;
    }
    const std::int64_t span = size + p.padBefore[d] + p.padAfter[d] - kk;
    // This must come before the division, which rounds toward zero: a span of -1 with stride 2
    // would still count as one window.
    if (span < 0) ctx.fail("kernel of " + std::to_string(kk) + " is larger than the padded input of " + std::to_string(size + p.padBefore[d] + p.padAfter[d]));
    std::int64_t o = span / s + 1;
    if (ceilMode && padType != "same" && padType != "same_lower") {
      // Rounding up admits a partial last window: size 6, kernel 3 and stride 2 without padding
      // give 3 outputs instead of 2, the last covering only elements 4 and 5.
      o = (span + s - 1) / s + 1;
      // Size 6, kernel 2 and stride 3 round up to 3 windows, but the third would start at 6, past
      // the last element, so 2 remain.
      if ((o - 1) * s >= size + p.padBefore[d]) --o;  // the last window would start in the padding
    }
    p.out[d] = o;
    out.push_back(o);
  }
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
}

void runPool(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<PoolParams>();
  const std::int64_t planes = x.shape[0] * x.shape[1];
  const std::int64_t inPlane = p.in[0] * p.in[1] * p.in[2], outPlane = p.out[0] * p.out[1] * p.out[2];
  const float* src = x.f();
  float* dst = o.f();
  // The grain is about 4096 output elements, counted in planes: 4 planes for outputs of 32 by 32.
  kernels::parallelRange(planes, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(outPlane, 1)), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t q = b; q < e; ++q) {
      const float* in = src + q * inPlane;
      float* out = dst + q * outPlane;
      for (std::int64_t a = 0; a < p.out[0]; ++a)
        for (std::int64_t bb = 0; bb < p.out[1]; ++bb)
          for (std::int64_t c = 0; c < p.out[2]; ++c) {
            const std::int64_t o3[3] = {a, bb, c};
            std::int64_t lo[3], hi[3], padded = 1;
            for (int d = 0; d < 3; ++d) {
              // start is in input coordinates and is negative when the window begins in the front
              // padding.
              const std::int64_t start = o3[d] * p.stride[d] - p.padBefore[d];
              const std::int64_t end = start + p.kernel[d];
              // The window clipped to the padded input, then to the input itself.
              padded *= std::min(end, p.in[d] + p.padAfter[d]) - start;
              lo[d] = std::max<std::int64_t>(start, 0);
              hi[d] = std::min(end, p.in[d]);
            }
            // A max window that lies wholly in the padding meets no element and stays at minus
            // infinity.
            float acc = p.kind == Pool::max ? -std::numeric_limits<float>::infinity() : 0.0f;
            std::int64_t count = 0;
            for (std::int64_t i = lo[0]; i < hi[0]; ++i)
              for (std::int64_t j = lo[1]; j < hi[1]; ++j) {
                const float* row = in + (i * p.in[1] + j) * p.in[2];
                for (std::int64_t k = lo[2]; k < hi[2]; ++k) {
                  const float v = row[k];
                  if (p.kind == Pool::max) {
                    // v > acc is false when either side is NaN, so a NaN has to be let in by the
                    // second test. Once acc is NaN no later value replaces it.
                    if (v > acc || std::isnan(v)) acc = std::isnan(acc) ? acc : v;
                  } else if (p.kind == Pool::avg) {
                    acc += v;
                  } else {
                    acc += v * v;
                  }
                  ++count;
                }
              }
            if (p.kind == Pool::avg) {
              // With size 5, padding 1, kernel 3 and stride 2, the first window runs from -1 to 2:
              // the divisor is 3, or 2 when padding is excluded. A window without real elements
              // then has a count of 0 and yields 0.
              const std::int64_t divisor = p.excludePadding ? count : padded;
              acc = divisor > 0 ? acc / static_cast<float>(divisor) : 0.0f;
            } else if (p.kind == Pool::l2) {
              acc = std::sqrt(acc);
            }
            out[(a * p.out[1] + bb) * p.out[2] + c] = acc;
          }
    }
  });
}

}  // namespace

// One run function can serve all three names because the kind travels in the params, set by the
// typePool instance registered beside it.
void registerPoolingOps(OpTable& t) {
  t.add("max_pool", typePool<Pool::max>, runPool);
  t.add("avg_pool", typePool<Pool::avg>, runPool);
  t.add("l2_pool", typePool<Pool::l2>, runPool);
}

}  // namespace coreml::mil
