// conv over 1 to 3 spatial dims: pointwise convolutions go straight to GEMM, depthwise ones
// run a direct loop, everything else is im2col + GEMM per tile of output positions, each tile
// unfolded and multiplied by one worker;
// conv_transpose is GEMM then col2im, in 1-D per worker on stretches of output it owns.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <optional>

#include "platform/coreml/detail/Gemm.h"

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Convolution.h"
#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/coreml/mil/ops/VectorMath.h"

namespace coreml::mil {

namespace {

struct ConvParams {
  std::int64_t groups = 1;
  std::vector<std::int64_t> strides, dilations, padBefore, padAfter, kernel;
  // A pointwise convolution of one group with a constant weight [cout, cin, 1...]: the weight
  // packed once as the right-hand side of out^T[t, cout] = x^T[t, cin] * w^T.
  std::shared_ptr<detail::PackedB> pointwise;
  // A convolution of one group with a constant weight and at most kFewPositions output positions
  // (the batch's included) and a kernel larger than one: the weight packed once as the right-hand
  // side of out^T[t, cout] = unfolded x^T[t, cin * taps] * w^T, so each weight is read once for
  // every position (as halves where the bundle's are) and the product splits over output channels.
  std::shared_ptr<detail::PackedB> fewPositions;
  // A 1-D pointwise convolution of few channels over a long signal keeps its weight as well:
  // read in the layouts it declares, its output rows are taken straight from x's channels
  // (GemmKernel::tileTaps), with no transposes around the packed product. Few channels, so the
  // weight every panel of positions reads stays in a core's L2.
  bool signalMajor = false;
  Epilogue epilogue;  // an activation, scale and residual addition folded in by the planner
  // Folded in by the planner (pointwise only): x arrives as [n, t, cin], the result leaves as
  // [n, t, cout], the layouts the product itself reads and writes.
  bool inputTransposed = false, outputTransposed = false;
  // Folded in by the planner: x is read through a leaky ReLU of this slope.
  std::optional<float> inputSlope;
  // Folded in by the planner: x is read through an ELU of this alpha (eluInto).
  std::optional<float> inputElu;
};

std::any foldConvTransposes(const std::any& params, bool input, bool output) {
  ConvParams p = std::any_cast<ConvParams>(params);
  if (!p.pointwise || p.kernel.size() != 1 || (input && p.inputTransposed) || (output && p.outputTransposed)) return {};
  p.inputTransposed = p.inputTransposed || input;
  p.outputTransposed = p.outputTransposed || output;
  return p;
}

std::any fuseConvEpilogue(const std::any& params, const Epilogue& e) {
  ConvParams p = std::any_cast<ConvParams>(params);
  if (!p.epilogue.empty()) return {};
  p.epilogue = e;
  return p;
}

// Only a convolution that unfolds its input (a kernel larger than 1, one group) takes the slope,
// applied to the unfolded values while they are in cache; pointwise and grouped ones read x
// where it lies, and the leaky ReLU stays a step of its own.
std::any foldConvInputLeaky(const std::any& params, float alpha) {
  ConvParams p = std::any_cast<ConvParams>(params);
  if (p.pointwise || p.inputSlope || p.inputElu || p.groups != 1 || detail::elementCount(p.kernel) == 1) return {};
  p.inputSlope = alpha;
  return p;
}

// alpha v where v is negative, v elsewhere (as the leaky_relu op computes them, but for the
// sign of a zero times a negative slope). Chosen by the sign bit, so loops over it vectorise:
// the signs of a signal are not predictable, and a branch per value costs as much as the
// product it feeds.
inline float leaky(float a, float alpha) {
  const float s = alpha * a;
  std::uint32_t ua, us;
  std::memcpy(&ua, &a, 4);
  std::memcpy(&us, &s, 4);
  const std::uint32_t negative = 0u - (ua >> 31);
  const std::uint32_t r = (us & negative) | (ua & ~negative);
  float out;
  std::memcpy(&out, &r, 4);
  return out;
}

// In place over n values.
void leakyInPlace(float* __restrict v, std::int64_t n, float alpha) {
  for (std::int64_t j = 0; j < n; ++j) v[j] = leaky(v[j], alpha);
}

ConvPath convPath = ConvPath::perWorkerTiles;

// Up to this many output positions, a convolution is one product with a row per position (see
// ConvParams::fewPositions): the tiles of positions would give all of it to one thread.
constexpr std::int64_t kFewPositions = 16;
// From this many positions a 1-D pointwise convolution reads its channels where they lie (see
// ConvParams::signalMajor).
constexpr std::int64_t kLongSignal = 256, kSignalMajorWeights = std::int64_t{1} << 16;

// The spatial layout of one convolution, for the unfolding loops.
struct Geometry {
  std::size_t ns;
  const Shape &din, &dout;
  const std::vector<std::int64_t>&kernel, &strides, &dilations, &padBefore;
  std::int64_t kSize, inSize;

  // Kernel offset of unfolded row j (of one channel), per spatial dim.
  void kernelIndex(std::int64_t j, std::int64_t* kj) const {
    for (std::size_t k = ns; k-- > 0;) {
      kj[k] = j % kernel[k];
      j /= kernel[k];
    }
  }

  // dst[t] = row[i0 + t] for 0 <= i0 + t < n, 0 elsewhere (t < len).
  static void copyRun(const float* row, std::int64_t n, std::int64_t i0, std::int64_t len, float* dst) {
    const std::int64_t a = std::clamp<std::int64_t>(-i0, 0, len), b = std::clamp<std::int64_t>(n - i0, a, len);
    std::fill_n(dst, a, 0.0f);
    if (b > a) std::copy_n(row + i0 + a, b - a, dst + a);
    std::fill_n(dst + b, len - b, 0.0f);
  }

  // dst[t] = x[c, position t0 + t shifted by kernel offset kj] or 0 outside, t < len.
  void unfoldRow(const float* sc, const std::int64_t* kj, std::int64_t t0, std::int64_t len, float* dst) const {
    if (ns == 1) {
      const std::int64_t L = din[0], s = strides[0], base = kj[0] * dilations[0] - padBefore[0];
      if (s == 1) return copyRun(sc, L, t0 + base, len, dst);
      for (std::int64_t t = 0; t < len; ++t) {
        const std::int64_t i = (t0 + t) * s + base;
        dst[t] = i >= 0 && i < L ? sc[i] : 0.0f;
      }
      return;
    }
    if (ns == 2) {
      const std::int64_t H = din[0], W = din[1], Wo = dout[1];
      const std::int64_t bh = kj[0] * dilations[0] - padBefore[0], bw = kj[1] * dilations[1] - padBefore[1];
      std::int64_t oy = t0 / Wo, ox = t0 % Wo;
      if (strides[1] == 1) {
        for (std::int64_t t = 0; t < len; ox = 0, ++oy) {
          const std::int64_t run = std::min(len - t, Wo - ox), iy = oy * strides[0] + bh;
          if (iy >= 0 && iy < H) copyRun(sc + iy * W, W, ox + bw, run, dst + t);
          else std::fill_n(dst + t, run, 0.0f);
          t += run;
        }
        return;
      }
      for (std::int64_t t = 0; t < len; ++t) {
        const std::int64_t iy = oy * strides[0] + bh, ix = ox * strides[1] + bw;
        dst[t] = iy >= 0 && iy < H && ix >= 0 && ix < W ? sc[iy * W + ix] : 0.0f;
        if (++ox == Wo) {
          ox = 0;
          ++oy;
        }
      }
      return;
    }
    for (std::int64_t t = 0; t < len; ++t) {
      std::int64_t r = t0 + t, off = 0, mul = 1;
      bool inside = true;
      for (std::size_t k = ns; k-- > 0;) {
        const std::int64_t o2 = r % dout[k];
        r /= dout[k];
        const std::int64_t i = o2 * strides[k] - padBefore[k] + kj[k] * dilations[k];
        if (i < 0 || i >= din[k]) inside = false;
        off += i * mul;
        mul *= din[k];
      }
      dst[t] = inside ? sc[off] : 0.0f;
    }
  }
};

// One row of a 1-D stride-1 unfolding: for each full panel whose positions all lie inside the
// signal, `nr` straight copies (through the slope when Sloped), in a loop the compiler
// vectorises; the rest (edges, a short last panel) through unfoldRow. Same values as there.
template <bool Sloped>
void unfoldRow1d(const Geometry& geo, const float* sc, std::int64_t base, std::int64_t t0, std::int64_t len, std::int64_t nr,
                 std::int64_t kk, const std::int64_t* kj, float* dst, float alpha) {
  const std::int64_t L = geo.din[0], count = (len + nr - 1) / nr;
  for (std::int64_t pi = 0; pi < count; ++pi, dst += kk * nr) {
    const std::int64_t p0 = pi * nr, cols = std::min(nr, len - p0), i0 = t0 + p0 + base;
    if (cols == nr && i0 >= 0 && i0 + nr <= L) {
      const float* __restrict s = sc + i0;
      float* __restrict d = dst;
      for (std::int64_t j = 0; j < nr; ++j) {
        if constexpr (Sloped) {
          d[j] = leaky(s[j], alpha);
        } else {
          d[j] = s[j];
        }
      }
      continue;
    }
    geo.unfoldRow(sc, kj, t0 + p0, cols, dst);
    if (Sloped) leakyInPlace(dst, cols, alpha);
    for (std::int64_t j = cols; j < nr; ++j) dst[j] = 0.0f;
  }
}

// Unfolds output positions [t0, t0 + len) of one group's input `src` into GEMM panels of `nr`
// positions: panel p holds rows (c * kSize + j) of nr values, zero past len; read through a
// leaky ReLU of slope `*slope` when there is one.
void unfoldPanels(const Geometry& geo, const float* src, std::int64_t cinG, std::int64_t t0, std::int64_t len, std::int64_t nr,
                  float* panels, const std::optional<float>& slope) {
  const std::int64_t kk = cinG * geo.kSize, count = (len + nr - 1) / nr;
  std::int64_t kj[3];
  if (geo.ns == 1 && geo.strides[0] == 1) {
    for (std::int64_t row = 0; row < kk; ++row) {
      geo.kernelIndex(row % geo.kSize, kj);
      const float* sc = src + (row / geo.kSize) * geo.inSize;
      const std::int64_t base = kj[0] * geo.dilations[0] - geo.padBefore[0];
      if (slope) unfoldRow1d<true>(geo, sc, base, t0, len, nr, kk, kj, panels + row * nr, *slope);
      else unfoldRow1d<false>(geo, sc, base, t0, len, nr, kk, kj, panels + row * nr, 0.0f);
    }
    return;
  }
  for (std::int64_t row = 0; row < kk; ++row) {
    geo.kernelIndex(row % geo.kSize, kj);
    const float* sc = src + (row / geo.kSize) * geo.inSize;
    for (std::int64_t pi = 0; pi < count; ++pi) {
      float* dst = panels + (pi * kk + row) * nr;
      const std::int64_t p0 = pi * nr, cols = std::min(nr, len - p0);
      geo.unfoldRow(sc, kj, t0 + p0, cols, dst);
      if (slope) leakyInPlace(dst, cols, *slope);
      for (std::int64_t j = cols; j < nr; ++j) dst[j] = 0.0f;
    }
  }
}

// The im2col forms the per-worker tiles replaced, kept as references for tests and benchmarks:
// one whole-size unfolded buffer (tile = outSize), or serial tiles of `tile` positions, each
// unfolded and multiplied by the whole pool.
void convReferenceTiles(const Geometry& geo, std::int64_t batch, std::int64_t g, std::int64_t cinG, std::int64_t coutG,
                        const float* in, const float* wt, const float* bias, float* out, std::int64_t outSize, std::int64_t tile) {
  const std::int64_t kk = cinG * geo.kSize, cin = cinG * g, cout = coutG * g;
  tile = std::min(outSize, std::max<std::int64_t>(tile, 64));
  std::vector<float> col(static_cast<std::size_t>(kk * tile));
  for (std::int64_t n = 0; n < batch; ++n) {
    for (std::int64_t gi = 0; gi < g; ++gi) {
      const float* src = in + (n * cin + gi * cinG) * geo.inSize;
      float* dst = out + (n * cout + gi * coutG) * outSize;
      const float* wg = wt + gi * coutG * kk;
      if (bias)
        for (std::int64_t c = 0; c < coutG; ++c) std::fill_n(dst + c * outSize, outSize, bias[gi * coutG + c]);
      for (std::int64_t t0 = 0; t0 < outSize; t0 += tile) {
        const std::int64_t len = std::min(tile, outSize - t0);
        kernels::parallelRange(kk, 8, [&](std::int64_t rb, std::int64_t re) {
          std::int64_t kj[3];
          for (std::int64_t row = rb; row < re; ++row) {
            geo.kernelIndex(row % geo.kSize, kj);
            geo.unfoldRow(src + (row / geo.kSize) * geo.inSize, kj, t0, len, col.data() + row * len);
          }
        });
        detail::sgemm(false, false, coutG, len, kk, wg, kk, col.data(), len, dst + t0, outSize, nullptr, bias != nullptr);
      }
    }
  }
}

void typeConv(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  const ValueInfo& w = ctx.floatInput("weight");
  const std::int64_t spatial = x.rank() - 2;
  if (spatial < 1 || spatial > 3) ctx.fail("x must have rank 3 to 5, got " + std::to_string(x.rank()));
  if (w.rank() != x.rank()) ctx.fail("weight must have rank " + std::to_string(x.rank()) + ", got " + std::to_string(w.rank()));
  ConvParams p;
  p.groups = ctx.constInt("groups", 1);
  if (p.groups < 1) ctx.fail("groups must be positive");
  const std::int64_t cin = x.shape[1], cout = w.shape[0];
  for (std::int64_t k = 0; k < w.rank(); ++k)
    if (w.shape[k] < 0) ctx.fail("weight shape must be known");
  if (cout % p.groups != 0) ctx.fail("output channels " + std::to_string(cout) + " do not split into " + std::to_string(p.groups) + " groups");
  if (cin >= 0 && cin != w.shape[1] * p.groups)
    ctx.fail("x has " + std::to_string(cin) + " channels, weight expects " + std::to_string(w.shape[1] * p.groups));
  if (const ValueInfo* b = ctx.opt("bias"))
    if (b->rank() != 1 || b->shape[0] != cout) ctx.fail("bias must have one value per output channel");
  const auto n = static_cast<std::size_t>(spatial);
  p.strides = ctx.constInts("strides", std::vector<std::int64_t>(n, 1));
  p.dilations = ctx.constInts("dilations", std::vector<std::int64_t>(n, 1));
  if (p.strides.size() != n || p.dilations.size() != n) ctx.fail("strides and dilations need one entry per spatial dim");
  for (std::size_t k = 0; k < n; ++k)
    if (p.strides[k] < 1 || p.dilations[k] < 1) ctx.fail("strides and dilations must be positive");
  const std::string padType = ctx.constString("pad_type", "valid");
  p.padBefore.assign(n, 0);
  p.padAfter.assign(n, 0);
  Shape out = {x.shape[0], cout};
  for (std::size_t k = 0; k < n; ++k) {
    p.kernel.push_back(w.shape[2 + k]);
    const std::int64_t d = x.shape[2 + k];
    const std::int64_t keff = (p.kernel[k] - 1) * p.dilations[k] + 1;
    if (padType == "custom") {
      const auto pad = ctx.constInts("pad");
      if (pad.size() != 2 * n) ctx.fail("pad needs two entries per spatial dim");
      p.padBefore[k] = pad[2 * k];
      p.padAfter[k] = pad[2 * k + 1];
      if (p.padBefore[k] < 0 || p.padAfter[k] < 0) ctx.fail("pad must not be negative");
    } else if (padType == "same" || padType == "same_lower") {
      if (d >= 0) {
        const std::int64_t s = p.strides[k];
        const std::int64_t total = std::max<std::int64_t>(0, s * ((d + s - 1) / s) - d + keff - s);
        const std::int64_t small = total / 2, big = total - small;
        p.padBefore[k] = padType == "same" ? small : big;
        p.padAfter[k] = padType == "same" ? big : small;
      }
    } else if (padType != "valid") {
      ctx.fail("unknown pad_type '" + padType + "'");
    }
    if (d < 0) {
      out.push_back(kUnknownDim);
      continue;
    }
    const std::int64_t span = d + p.padBefore[k] + p.padAfter[k] - keff;
    if (span < 0) ctx.fail("kernel of " + std::to_string(keff) + " is larger than the padded input of " + std::to_string(d + p.padBefore[k] + p.padAfter[k]));
    out.push_back(span / p.strides[k] + 1);
  }
  bool pointwise = detail::elementCount(p.kernel) == 1 && p.groups == 1;
  for (std::size_t k = 0; k < n; ++k) pointwise = pointwise && p.strides[k] == 1 && p.padBefore[k] == 0 && p.padAfter[k] == 0;
  const ConvParams* planned = ctx.planned && ctx.planned->has_value() ? std::any_cast<ConvParams>(ctx.planned) : nullptr;
  if (planned) {
    p.pointwise = planned->pointwise;
    p.fewPositions = planned->fewPositions;
    p.signalMajor = planned->signalMajor;
  }
  const bool weightKnown = w.value != nullptr && w.value->buffer != nullptr;
  if (pointwise && !p.pointwise && weightKnown && cout > 0 && w.shape[1] > 0)
    p.pointwise = std::make_shared<detail::PackedB>(detail::packWeights(w.value->f(), w.shape[1], cout, w.shape[1], true));
  // Decided once, when the program is planned, and only where every dim is known then: the form
  // chosen is the one every prediction takes (the weight may be released).
  bool known = true;
  for (auto d : out) known = known && d >= 0;
  const std::int64_t kk = w.shape[1] * detail::elementCount(p.kernel);
  if (!planned && !pointwise && known && p.groups == 1 && detail::elementCount(p.kernel) > 1 && weightKnown && cout > 0 && kk > 0 &&
      detail::elementCount(out) / cout <= kFewPositions)
    p.fewPositions = std::make_shared<detail::PackedB>(detail::packWeights(w.value->f(), kk, cout, kk, true));
  if (!planned)
    p.signalMajor = pointwise && n == 1 && x.shape[2] >= kLongSignal && w.shape[0] * w.shape[1] <= kSignalMajorWeights &&
                    detail::gemmKernel().tileTaps != nullptr && weightKnown;
  if ((p.pointwise && !p.signalMajor) || p.fewPositions) ctx.releasedConstants.push_back("weight");
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
}

// Scratch of the calling thread, kept between calls.
float* scratch(std::vector<float>& v, std::int64_t n) {
  if (static_cast<std::int64_t>(v.size()) < n) v.resize(static_cast<std::size_t>(n));
  return v.data();
}

// The epilogue over n values of the result and the residual at the same place.
void applyConvEpilogue(const Epilogue& e, float* v, const float* residual, std::int64_t n) {
  if (!e.activation.empty()) applyEpilogueActivation(e.activation, v, n);
  if (e.scale != 1.0f)
    for (std::int64_t j = 0; j < n; ++j) v[j] *= e.scale;
  if (residual)
    for (std::int64_t j = 0; j < n; ++j) v[j] = residual[j] + v[j];
}

// out[n, cout, t] = w[cout, cin] * x[n, cin, t] + bias, as out^T = x^T * w^T on the packed
// weight: the frames are the rows of the product, as in a linear layer. A result left in that
// layout gets the epilogue tile by tile, in cache (true is returned); otherwise runConv
// applies it afterwards.
bool runPointwisePacked(const ConvParams& p, const float* in, const float* bias, const float* residual, float* out,
                        std::int64_t batch, std::int64_t len) {
  const detail::PackedB& w = *p.pointwise;
  const std::int64_t cin = w.k, cout = w.n;
  thread_local std::vector<float> xt, ot;
  for (std::int64_t n = 0; n < batch; ++n) {
    const float* a = in + n * cin * len;
    if (!p.inputTransposed) {
      float* t = scratch(xt, len * cin);
      kernels::stridedCopy(a, 0, {len, cin}, {1, len}, t);
      a = t;
    }
    float* c = p.outputTransposed ? out + n * cout * len : scratch(ot, len * cout);
    const float* res = residual ? residual + n * cout * len : nullptr;
    const detail::TileHook hook = [&](std::int64_t r0, int rows, std::int64_t n0, int cols) {
      for (std::int64_t r = r0; r < r0 + rows; ++r)
        applyConvEpilogue(p.epilogue, c + r * cout + n0, res ? res + r * cout + n0 : nullptr, cols);
    };
    const bool inTiles = p.outputTransposed && !p.epilogue.empty();
    detail::gemmPacked(len, a, cin, w, c, cout, bias, false, inTiles ? &hook : nullptr);
    if (!p.outputTransposed) kernels::stridedCopy(c, 0, {cout, len}, {1, cout}, out + n * cout * len);
  }
  return p.outputTransposed;
}

// The convolution as one product over its few output positions (ConvParams::fewPositions):
// position t of image n unfolded into row n * outSize + t (`in` is already through the folded
// slope, if any).
void runConvFewPositions(const ConvParams& p, const Geometry& geo, const float* in, const float* bias, float* out,
                         std::int64_t batch, std::int64_t cin, std::int64_t cout, std::int64_t outSize) {
  const std::int64_t kk = cin * geo.kSize, m = batch * outSize;
  thread_local std::vector<float> rowsBuffer, lineBuffer, resultBuffer;
  float* rows = scratch(rowsBuffer, m * kk);
  float* line = scratch(lineBuffer, outSize);
  std::int64_t kj[3];
  for (std::int64_t n = 0; n < batch; ++n)
    for (std::int64_t q = 0; q < kk; ++q) {
      geo.kernelIndex(q % geo.kSize, kj);
      geo.unfoldRow(in + (n * cin + q / geo.kSize) * geo.inSize, kj, 0, outSize, line);
      for (std::int64_t t = 0; t < outSize; ++t) rows[(n * outSize + t) * kk + q] = line[t];
    }
  float* result = scratch(resultBuffer, m * cout);
  detail::gemmPacked(m, rows, kk, *p.fewPositions, result, cout, bias, false);
  for (std::int64_t n = 0; n < batch; ++n)
    for (std::int64_t c = 0; c < cout; ++c)
      for (std::int64_t t = 0; t < outSize; ++t) out[(n * cout + c) * outSize + t] = result[(n * outSize + t) * cout + c];
}

// x through eluInto, into `copy`, split over the pool.
const float* eluCopy(const Tensor& x, float alpha, std::vector<float>& copy) {
  copy.resize(static_cast<std::size_t>(x.count()));
  const float* in = x.f();
  float* to = copy.data();
  kernels::parallelRange(x.count(), kernels::kMemoryPassGrain / 4, [&](std::int64_t b, std::int64_t e) { eluInto(in + b, to + b, e - b, alpha); });
  return to;
}

// The convolution itself; true when the epilogue has been applied too.
bool runConvPlain(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& w = ctx.in("weight");
  const Tensor* bias = ctx.opt("bias");
  const Tensor* residual = ctx.opt("residual");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<ConvParams>();
  std::vector<float> eluInput;
  const float* in = p.inputElu ? eluCopy(x, *p.inputElu, eluInput) : x.f();
  if (p.pointwise && (!p.signalMajor || p.inputTransposed || p.outputTransposed)) {
    // x and the result may be in the transposed layouts: sizes from the weight
    const std::int64_t batch = o.shape[0], rows = batch * p.pointwise->n;
    if (rows == 0 || o.count() == 0) return true;
    return runPointwisePacked(p, in, bias ? bias->f() : nullptr, residual ? residual->f() : nullptr, o.f(), batch,
                              o.count() / rows);
  }
  const std::size_t ns = p.kernel.size();
  const std::int64_t batch = x.shape[0], cin = x.shape[1], cout = o.shape[1];
  const std::int64_t g = p.groups, cinG = cin / g, coutG = cout / g;
  Shape din(x.shape.begin() + 2, x.shape.end()), dout(o.shape.begin() + 2, o.shape.end());
  const std::int64_t inSize = detail::elementCount(din), outSize = detail::elementCount(dout);
  const std::int64_t kSize = detail::elementCount(p.kernel);
  float* out = o.f();
  if (outSize == 0 || batch == 0 || cout == 0) return true;
  const float* wt = w.buffer ? w.f() : nullptr;  // released at load when packed

  bool pointwise = kSize == 1;
  for (std::size_t k = 0; k < ns; ++k) pointwise = pointwise && p.strides[k] == 1 && p.padBefore[k] == 0 && p.padAfter[k] == 0;
  const bool unfoldsInTiles = !(cinG == 1 && coutG == 1) && !pointwise && cinG * kSize > 0 && convPath == ConvPath::perWorkerTiles &&
                              !p.fewPositions;
  std::vector<float> slopedInput;  // the forms that do not unfold in tiles read a sloped copy
  if (p.inputSlope && !unfoldsInTiles) {
    slopedInput.assign(in, in + x.count());
    leakyInPlace(slopedInput.data(), x.count(), *p.inputSlope);
    in = slopedInput.data();
  }

  if (cinG == 1 && coutG == 1) {  // depthwise: channel q (batch-major) into dst
    auto depthwiseChannel = [&](std::int64_t q, std::vector<std::int64_t>& oi, float* dst) {
      const std::int64_t n = q / cout, c = q % cout;
      const float* src = in + (n * cin + c) * inSize;
      const float* kw = wt + c * kSize;
      const float bv = bias ? bias->f()[c] : 0.0f;
      if (ns == 1) {
        const std::int64_t L = din[0], Lo = dout[0], s = p.strides[0], dil = p.dilations[0], pb = p.padBefore[0];
        if (s == 1) {
          // Tap by tap over the outputs that tap reaches: the same sums in the same order as
          // the loop below, in a form that vectorises.
          std::fill_n(dst, Lo, bv);
          for (std::int64_t j = 0; j < p.kernel[0]; ++j) {
            const std::int64_t shift = j * dil - pb;
            const std::int64_t t0 = std::max<std::int64_t>(0, -shift), t1 = std::min<std::int64_t>(Lo, L - shift);
            const float kj = kw[j];
            for (std::int64_t t = t0; t < t1; ++t) dst[t] += kj * src[t + shift];
          }
          return;
        }
        for (std::int64_t t = 0; t < Lo; ++t) {
          float acc = bv;
          const std::int64_t start = t * s - pb;
          for (std::int64_t j = 0; j < p.kernel[0]; ++j) {
            const std::int64_t i = start + j * dil;
            if (i >= 0 && i < L) acc += kw[j] * src[i];
          }
          dst[t] = acc;
        }
        return;
      }
      if (ns == 2) {
        // Row by row and tap by tap: the sums of the loop below, in the same order, without
        // index arithmetic per tap.
        const std::int64_t H = din[0], W = din[1], Ho = dout[0], Wo = dout[1];
        const std::int64_t sy = p.strides[0], sx = p.strides[1], dy = p.dilations[0], dx = p.dilations[1];
        const std::int64_t py = p.padBefore[0], px = p.padBefore[1], KH = p.kernel[0], KW = p.kernel[1];
        std::fill_n(dst, outSize, bv);
        for (std::int64_t oy = 0; oy < Ho; ++oy) {
          float* row = dst + oy * Wo;
          for (std::int64_t ky = 0; ky < KH; ++ky) {
            const std::int64_t iy = oy * sy - py + ky * dy;
            if (iy < 0 || iy >= H) continue;
            const float* line = src + iy * W;
            for (std::int64_t kx = 0; kx < KW; ++kx) {
              const float kv = kw[ky * KW + kx];
              const std::int64_t shift = kx * dx - px;
              // ox with 0 <= ox * sx + shift < W
              const std::int64_t x0 = shift >= 0 ? 0 : (-shift + sx - 1) / sx;
              const std::int64_t x1 = std::min<std::int64_t>(Wo, W - shift <= 0 ? 0 : (W - shift + sx - 1) / sx);
              if (sx == 1) {
                for (std::int64_t ox = x0; ox < x1; ++ox) row[ox] += kv * line[ox + shift];
              } else {
                for (std::int64_t ox = x0; ox < x1; ++ox) row[ox] += kv * line[ox * sx + shift];
              }
            }
          }
        }
        return;
      }
      for (std::int64_t t = 0; t < outSize; ++t) {
        std::int64_t r = t;
        for (std::size_t k = ns; k-- > 0;) {
          oi[k] = r % dout[k];
          r /= dout[k];
        }
        float acc = bv;
        for (std::int64_t j = 0; j < kSize; ++j) {
          std::int64_t rj = j, off = 0, mul = 1;
          bool inside = true;
          for (std::size_t k = ns; k-- > 0;) {
            const std::int64_t kj = rj % p.kernel[k];
            rj /= p.kernel[k];
            const std::int64_t i = oi[k] * p.strides[k] - p.padBefore[k] + kj * p.dilations[k];
            if (i < 0 || i >= din[k]) inside = false;
            off += i * mul;
            mul *= din[k];
          }
          if (inside) acc += kw[j] * src[off];
        }
        dst[t] = acc;
      }
    };
    const std::int64_t perChannel = std::max<std::int64_t>(1, outSize * kSize);
    // Each channel gets the epilogue as soon as it is summed, on the thread that summed it.
    const Epilogue& epilogue = p.epilogue;
    const float* res = residual ? residual->f() : nullptr;
    kernels::parallelRange(batch * cout, std::max<std::int64_t>(1, (std::int64_t{1} << 16) / perChannel), [&](std::int64_t b, std::int64_t e) {
      std::vector<std::int64_t> oi(ns);
      for (std::int64_t q = b; q < e; ++q) {
        float* dst = out + q * outSize;
        depthwiseChannel(q, oi, dst);
        if (!epilogue.empty()) applyConvEpilogue(epilogue, dst, res ? res + q * outSize : nullptr, outSize);
      }
    });
    return true;
  }

  const std::int64_t kk = cinG * kSize;
  if ((pointwise && !p.signalMajor) || kk == 0) {
    for (std::int64_t n = 0; n < batch; ++n)
      for (std::int64_t gi = 0; gi < g; ++gi) {
        const float* src = in + (n * cin + gi * cinG) * inSize;
        float* dst = out + (n * cout + gi * coutG) * outSize;
        const float* wg = wt + gi * coutG * cinG * kSize;
        if (bias) {
          for (std::int64_t c = 0; c < coutG; ++c) std::fill_n(dst + c * outSize, outSize, bias->f()[gi * coutG + c]);
        } else if (kk == 0) {
          std::memset(dst, 0, static_cast<std::size_t>(coutG * outSize) * 4);
        }
        if (kk > 0) detail::sgemm(false, false, coutG, outSize, kk, wg, kk, src, outSize, dst, outSize, nullptr, bias != nullptr);
      }
    return false;
  }
  const Geometry geo{ns, din, dout, p.kernel, p.strides, p.dilations, p.padBefore, kSize, inSize};
  if (p.fewPositions) {
    runConvFewPositions(p, geo, in, bias ? bias->f() : nullptr, out, batch, cin, cout, outSize);
    return false;
  }
  if (convPath != ConvPath::perWorkerTiles) {
    convReferenceTiles(geo, batch, g, cinG, coutG, in, wt, bias ? bias->f() : nullptr, out, outSize,
                       convPath == ConvPath::wholeSignal ? outSize : (std::int64_t{1} << 20) / kk);
    return false;
  }

  // Work items are tiles of output positions of one image and group. Each worker unfolds its
  // tile straight into the panel layout of the GEMM kernel, in a buffer of its own (about
  // 512 KB, in cache), and multiplies it on its own thread: no whole-signal buffer and one
  // hand-off to the pool per convolution.
  const detail::GemmKernel& kern = detail::gemmKernel();
  const std::int64_t nr = kern.nr;
  const auto threads = static_cast<std::int64_t>(tasks::WorkerPool::shared().size()) + 1;
  const std::int64_t byMemory = std::max<std::int64_t>(1, ((std::int64_t{1} << 17) / kk) / nr);
  const std::int64_t planes = batch * g, panelsPerPlane = (outSize + nr - 1) / nr;
  // Enough tiles that every thread gets about four, unless that makes them narrower than a panel.
  const std::int64_t byThreads = std::max<std::int64_t>(1, (planes * panelsPerPlane + 4 * threads - 1) / (4 * threads));
  const std::int64_t tilePanels = std::min({byMemory, byThreads, panelsPerPlane});
  const std::int64_t tile = tilePanels * nr;
  const std::int64_t tilesPerPlane = (outSize + tile - 1) / tile;
  const float* bv = bias ? bias->f() : nullptr;
  // In 1-D at stride 1 a full panel whose taps all lie inside the signal is read by the kernel
  // straight from x (rows of the unfolded input are runs of x); only the edge panels are
  // unfolded. A folded leaky ReLU is then applied once to a copy of x, not once per tap.
  const bool readsTaps = kern.tileTaps != nullptr && ns == 1 && p.strides[0] == 1;
  std::optional<float> unfoldSlope = p.inputSlope;
  if (readsTaps && p.inputSlope) {
    slopedInput.resize(static_cast<std::size_t>(x.count()));
    float* sloped = slopedInput.data();
    kernels::parallelRange(x.count(), kernels::kMemoryPassGrain, [&](std::int64_t b, std::int64_t e) {
      std::copy(in + b, in + e, sloped + b);
      leakyInPlace(sloped + b, e - b, *p.inputSlope);
    });
    in = sloped;
    unfoldSlope.reset();
  }
  const std::int64_t span = readsTaps ? (kSize - 1) * p.dilations[0] : 0;
  kernels::parallelRange(planes * tilesPerPlane, 1, [&](std::int64_t wb, std::int64_t we) {
    const kernels::CallingThreadOnly serial(true);
    const std::size_t need = static_cast<std::size_t>(kk * tile);
    thread_local std::shared_ptr<float> buffer;
    thread_local std::size_t capacity = 0;
    if (capacity < need) {
      buffer.reset();
      float* mem = static_cast<float*>(std::aligned_alloc(64, (need * sizeof(float) + 63) / 64 * 64));
      if (mem == nullptr) throw std::bad_alloc();
      buffer = std::shared_ptr<float>(mem, [](float* q) { std::free(q); });
      capacity = need;
    }
    for (std::int64_t wi = wb; wi < we; ++wi) {
      const std::int64_t plane = wi / tilesPerPlane, t0 = (wi % tilesPerPlane) * tile;
      const std::int64_t n = plane / g, gi = plane % g;
      const std::int64_t len = std::min(tile, outSize - t0);
      const float* src = in + (n * cin + gi * cinG) * inSize;
      float* dst = out + (n * cout + gi * coutG) * outSize + t0;
      const float* wg = wt + gi * coutG * kk;
      // Panels [f0, f1) of this tile read their taps from x; the others are unfolded.
      std::int64_t f0 = 0, f1 = 0;
      if (readsTaps) {
        const std::int64_t first = t0 - p.padBefore[0], L = din[0];  // x position of panel 0's first tap
        f0 = std::clamp<std::int64_t>((-first + nr - 1) / nr, 0, len / nr);
        f1 = std::clamp<std::int64_t>((L - span - first) / nr, f0, len / nr);
        // Panel by panel: its runs of x (one or two lines per channel) stay in L1 while every
        // block of rows takes them; the weights come in order, as the prefetcher likes.
        for (std::int64_t pi = f0; pi < f1; ++pi)
          for (std::int64_t r0 = 0; r0 < coutG; r0 += kern.mr)
            kern.tileTaps(static_cast<int>(std::min<std::int64_t>(kern.mr, coutG - r0)), wg + r0 * kk, kk, src + first + pi * nr,
                          inSize, p.dilations[0], cinG, kSize, dst + r0 * outSize + pi * nr, outSize);
      }
      const auto unfolded = [&](std::int64_t p0, std::int64_t p1) {  // positions [p0, p1) of the tile
        if (p1 <= p0) return;
        unfoldPanels(geo, src, cinG, t0 + p0, p1 - p0, nr, buffer.get(), unfoldSlope);
        detail::PackedB packed;
        packed.k = kk;
        packed.n = p1 - p0;
        packed.nr = static_cast<int>(nr);
        packed.data = buffer;
        detail::gemmPacked(kern, coutG, wg, kk, packed, dst + p0, outSize, nullptr, false);
      };
      if (f1 > f0) {
        unfolded(0, f0 * nr);
        unfolded(f1 * nr, len);
      } else {
        unfolded(0, len);
      }
      if (bv)
        for (std::int64_t c = 0; c < coutG; ++c) {
          const float b = bv[gi * coutG + c];
          float* row = dst + c * outSize;
          for (std::int64_t t = 0; t < len; ++t) row[t] += b;
        }
    }
  });
  return false;
}

void runConv(RunContext& ctx) {
  const Epilogue& e = ctx.params<ConvParams>().epilogue;
  if (runConvPlain(ctx) || e.empty()) return;
  Tensor& o = ctx.out(0);
  const Tensor* residual = ctx.opt("residual");
  float* out = o.f();
  const float* res = residual ? residual->f() : nullptr;
  kernels::parallelRange(o.count(), kernels::kMemoryPassGrain / 4, [&](std::int64_t b, std::int64_t end) {
    applyConvEpilogue(e, out + b, res ? res + b : nullptr, end - b);
  });
}

// conv_transpose: out[n, g*coutG + co, o] += x[n, g*cinG + ci, i] * w[g*cinG + ci, co, j] where
// o = i * stride + j * dilation - padBefore. One GEMM gives every (co, j) product of a run of
// input positions (xᵀ W), which is then added into the output (col2im).
//
// In 1-D with constant weights, each work item owns one stretch of output positions and one
// chunk of output channels: it multiplies the input positions that reach its stretch by the
// chunk's packed weights, in a buffer of its own, and adds the products into its stretch while
// they are in cache. No two items write the same output, so a convolution is one hand-off to
// the pool. Other shapes multiply per group and tile of input positions, then add (col2im).
struct ConvTransposeParams {
  std::int64_t groups = 1;
  std::vector<std::int64_t> strides, dilations, padBefore, kernel;
  std::optional<float> inputElu;  // folded in by the planner: x is read through eluInto
  // Constant weights packed once for the GEMM kernels, per group and chunk of `chunk` output
  // channels: [cinG] x [chunk * kernel] each (in 2-D and 3-D one chunk holds the whole group).
  std::shared_ptr<std::vector<detail::PackedB>> packed;
  std::int64_t chunk = 0;
};

// Output channels per packed chunk of a 1-D transposed convolution: whole kernel panels of
// products (so no panel is padded) and about 256 products per input position.
std::int64_t transposeChunk(std::int64_t coutG, std::int64_t kSize, std::int64_t nr) {
  if (coutG < 1) return 1;
  const std::int64_t unit = nr / std::gcd(std::max<std::int64_t>(kSize, 1), nr);
  return std::clamp<std::int64_t>(unit * std::max<std::int64_t>(1, 256 / std::max<std::int64_t>(unit * kSize, 1)), 1, coutG);
}

void typeConvTranspose(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  const ValueInfo& w = ctx.floatInput("weight");
  const std::int64_t spatial = x.rank() - 2;
  if (spatial < 1 || spatial > 3) ctx.fail("x must have rank 3 to 5, got " + std::to_string(x.rank()));
  if (w.rank() != x.rank()) ctx.fail("weight must have rank " + std::to_string(x.rank()) + ", got " + std::to_string(w.rank()));
  for (std::int64_t k = 0; k < w.rank(); ++k)
    if (w.shape[k] < 0) ctx.fail("weight shape must be known");
  ConvTransposeParams p;
  p.groups = ctx.constInt("groups", 1);
  if (p.groups < 1) ctx.fail("groups must be positive");
  const std::int64_t cin = x.shape[1], cout = w.shape[1] * p.groups;
  if (w.shape[0] % p.groups != 0) ctx.fail("weight's " + std::to_string(w.shape[0]) + " input channels do not split into " + std::to_string(p.groups) + " groups");
  if (cin >= 0 && cin != w.shape[0]) ctx.fail("x has " + std::to_string(cin) + " channels, weight expects " + std::to_string(w.shape[0]));
  if (const ValueInfo* b = ctx.opt("bias"))
    if (b->rank() != 1 || b->shape[0] != cout) ctx.fail("bias must have one value per output channel");
  const auto n = static_cast<std::size_t>(spatial);
  p.strides = ctx.constInts("strides", std::vector<std::int64_t>(n, 1));
  p.dilations = ctx.constInts("dilations", std::vector<std::int64_t>(n, 1));
  if (p.strides.size() != n || p.dilations.size() != n) ctx.fail("strides and dilations need one entry per spatial dim");
  for (std::size_t k = 0; k < n; ++k)
    if (p.strides[k] < 1 || p.dilations[k] < 1) ctx.fail("strides and dilations must be positive");
  const std::string padType = ctx.constString("pad_type", "valid");
  std::vector<std::int64_t> pad(2 * n, 0);
  if (padType == "custom") {
    pad = ctx.constInts("pad");
    if (pad.size() != 2 * n) ctx.fail("pad needs two entries per spatial dim");
    for (auto v : pad)
      if (v < 0) ctx.fail("pad must not be negative");
  } else if (padType != "valid" && padType != "same" && padType != "same_lower") {
    ctx.fail("unknown pad_type '" + padType + "'");
  }
  std::optional<std::vector<std::int64_t>> given;
  if (ctx.has("output_shape")) {
    given = ctx.constInts("output_shape");
    if (given->size() != static_cast<std::size_t>(x.rank())) ctx.fail("output_shape must have one entry per dim of x");
    if ((*given)[1] != cout) ctx.fail("output_shape has " + std::to_string((*given)[1]) + " channels, weight gives " + std::to_string(cout));
  }
  Shape out = {x.shape[0], cout};
  p.padBefore.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    p.kernel.push_back(w.shape[2 + k]);
    const std::int64_t d = x.shape[2 + k], s = p.strides[k];
    const std::int64_t keff = (p.kernel[k] - 1) * p.dilations[k] + 1;
    if (d < 0) {
      ctx.needsRuntimeValues = true;
      out.push_back(kUnknownDim);
      continue;
    }
    const std::int64_t full = (d - 1) * s + keff;  // every position some product reaches
    std::int64_t size = full;
    if (padType == "custom") {
      p.padBefore[k] = pad[2 * k];
      size = full - pad[2 * k] - pad[2 * k + 1];
    } else if (padType == "same" || padType == "same_lower") {
      size = d * s;
      const std::int64_t total = std::max<std::int64_t>(0, full - size), small = total / 2;
      p.padBefore[k] = padType == "same" ? small : total - small;
    }
    if (given) size = (*given)[2 + k];
    if (size < 1 || size > detail::kMaxTensorElements) ctx.fail("output size " + std::to_string(size) + " is out of range");
    out.push_back(size);
  }
  if (given && x.shape[0] >= 0 && (*given)[0] != x.shape[0]) ctx.fail("output_shape disagrees with the batch of x");
  if (ctx.planned && ctx.planned->has_value()) {
    p.packed = std::any_cast<ConvTransposeParams>(ctx.planned)->packed;
    p.chunk = std::any_cast<ConvTransposeParams>(ctx.planned)->chunk;
    p.inputElu = std::any_cast<ConvTransposeParams>(ctx.planned)->inputElu;
  }
  if (!p.packed && w.value != nullptr && w.value->buffer) {
    const std::int64_t cinG = w.shape[0] / p.groups, coutG = w.shape[1], rows = detail::elementCount(w.shape) / w.shape[0];
    const std::int64_t kSize = coutG > 0 ? rows / coutG : 0;
    p.chunk = n == 1 ? transposeChunk(coutG, kSize, detail::gemmKernel().nr) : coutG;
    p.packed = std::make_shared<std::vector<detail::PackedB>>();
    for (std::int64_t g = 0; g < p.groups; ++g)
      for (std::int64_t c0 = 0; c0 < coutG; c0 += p.chunk)
        p.packed->push_back(detail::packWeights(w.value->f() + g * cinG * rows + c0 * kSize, cinG,
                                                std::min(p.chunk, coutG - c0) * kSize, rows, false));
  }
  if (p.packed) ctx.releasedConstants.push_back("weight");
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
}

// floor(a / b) for b > 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The 1-D form with packed weights (see ConvTransposeParams).
void runConvTranspose1d(const ConvTransposeParams& p, const float* in, const float* bias, float* out, std::int64_t batch,
                        std::int64_t cin, std::int64_t inSize, std::int64_t cout, std::int64_t outSize) {
  const std::int64_t g = p.groups, cinG = cin / g, coutG = cout / g, K = p.kernel[0];
  const std::int64_t s = p.strides[0], d = p.dilations[0], pad = p.padBefore[0];
  const std::int64_t chunk = p.chunk, chunks = (coutG + chunk - 1) / chunk, chunkCols = chunk * K;
  // Input positions per item: the products and the transposed input stay within a few hundred
  // KB, and every thread gets about four items.
  const auto threads = static_cast<std::int64_t>(tasks::WorkerPool::shared().size()) + 1;
  const std::int64_t halo = ((K - 1) * d + s - 1) / s + 1;
  const std::int64_t byMemory = std::max<std::int64_t>(16, std::min((std::int64_t{1} << 15) / chunkCols, (std::int64_t{1} << 16) / std::max<std::int64_t>(cinG, 1)) - halo);
  const std::int64_t wanted = std::max<std::int64_t>(1, (4 * threads + batch * g * chunks - 1) / (batch * g * chunks));
  const std::int64_t len = std::clamp<std::int64_t>((inSize + wanted - 1) / wanted, 16, byMemory);
  const std::int64_t stretches = std::max<std::int64_t>(1, (inSize + len - 1) / len);
  // Output stretch k starts where input position k * len first lands (0 for the first) and
  // the last runs to the end, past the kernel's reach when output_shape asks for that.
  auto stretchStart = [&](std::int64_t k) { return k == 0 ? 0 : std::clamp<std::int64_t>(k * len * s - pad, 0, outSize); };
  kernels::parallelRange(batch * g * chunks * stretches, 1, [&](std::int64_t wb, std::int64_t we) {
    const kernels::CallingThreadOnly serial(true);
    thread_local std::vector<float> xt, cols;
    for (std::int64_t wi = wb; wi < we; ++wi) {
      const std::int64_t k = wi % stretches, plane = wi / stretches;
      const std::int64_t c = plane % chunks, gi = (plane / chunks) % g, n = plane / (chunks * g);
      const std::int64_t o0 = stretchStart(k), o1 = k + 1 == stretches ? outSize : stretchStart(k + 1);
      const std::int64_t co0 = gi * coutG + c * chunk, channels = std::min(chunk, coutG - c * chunk);
      float* dst = out + (n * cout + co0) * outSize;
      for (std::int64_t co = 0; co < channels; ++co)
        std::fill(dst + co * outSize + o0, dst + co * outSize + o1, bias ? bias[co0 + co] : 0.0f);
      if (o1 <= o0) continue;
      // Input positions i with i * s + j * d - pad in [o0, o1) for some tap j.
      const std::int64_t i0 = std::max<std::int64_t>(0, floorDiv(o0 + pad - (K - 1) * d + s - 1, s));
      const std::int64_t i1 = std::min<std::int64_t>(inSize, floorDiv(o1 - 1 + pad, s) + 1);
      if (i1 <= i0) continue;
      const std::int64_t rows = i1 - i0;
      const float* src = in + (n * cin + gi * cinG) * inSize + i0;
      float* a = scratch(xt, rows * cinG);
      for (std::int64_t ci = 0; ci < cinG; ++ci)
        for (std::int64_t t = 0; t < rows; ++t) a[t * cinG + ci] = src[ci * inSize + t];
      const detail::PackedB& wc = (*p.packed)[static_cast<std::size_t>(gi * chunks + c)];
      float* prod = scratch(cols, rows * chunkCols);
      detail::gemmPacked(rows, a, cinG, wc, prod, chunkCols, nullptr, false);
      for (std::int64_t co = 0; co < channels; ++co) {
        float* plane = dst + co * outSize;
        for (std::int64_t t = 0; t < rows; ++t) {
          const float* row = prod + t * chunkCols + co * K;
          const std::int64_t base = (i0 + t) * s - pad;
          // Taps j with o0 <= base + j * d < o1.
          const std::int64_t j0 = base >= o0 ? 0 : (o0 - base + d - 1) / d;
          const std::int64_t j1 = std::min<std::int64_t>(K, base >= o1 ? 0 : (o1 - base + d - 1) / d);
          if (d == 1) {
            for (std::int64_t j = j0; j < j1; ++j) plane[base + j] += row[j];
          } else {
            for (std::int64_t j = j0; j < j1; ++j) plane[base + j * d] += row[j];
          }
        }
      }
    }
  });
}

void runConvTranspose(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor* bias = ctx.opt("bias");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<ConvTransposeParams>();
  std::vector<float> eluInput;
  const float* in = p.inputElu ? eluCopy(x, *p.inputElu, eluInput) : x.f();
  const std::size_t ns = p.kernel.size();
  const std::int64_t batch = x.shape[0], cin = x.shape[1], cout = o.shape[1];
  const std::int64_t g = p.groups, cinG = cin / g, coutG = cout / g;
  Shape din(x.shape.begin() + 2, x.shape.end()), dout(o.shape.begin() + 2, o.shape.end());
  const std::int64_t inSize = detail::elementCount(din), outSize = detail::elementCount(dout);
  const std::int64_t kSize = detail::elementCount(p.kernel);
  const std::int64_t rows = coutG * kSize;  // products per input position and group: (co, j)
  float* out = o.f();
  if (ns == 1 && p.packed && inSize > 0 && rows > 0 && cinG > 0) {
    runConvTranspose1d(p, in, bias ? bias->f() : nullptr, out, batch, cin, inSize, cout, outSize);
    return;
  }
  for (std::int64_t n = 0; n < batch; ++n)
    for (std::int64_t c = 0; c < cout; ++c) {
      const float bv = bias ? bias->f()[c] : 0.0f;
      float* dst = out + (n * cout + c) * outSize;
      for (std::int64_t t = 0; t < outSize; ++t) dst[t] = bv;
    }
  if (inSize == 0 || rows == 0 || cinG == 0) return;
  // Tiles of input positions keep the product buffer near 4 MB.
  const std::int64_t tile = std::min(inSize, std::max<std::int64_t>((std::int64_t{1} << 20) / std::max<std::int64_t>(rows, 1), 16));
  std::vector<float> cols(static_cast<std::size_t>(rows * tile)), xt(static_cast<std::size_t>(tile * cinG));
  std::vector<std::int64_t> outStride(ns, 1), inStride(ns, 1);
  for (std::size_t k = ns - 1; k-- > 0;) {
    outStride[k] = outStride[k + 1] * dout[k + 1];
    inStride[k] = inStride[k + 1] * din[k + 1];
  }
  for (std::int64_t n = 0; n < batch; ++n)
    for (std::int64_t gi = 0; gi < g; ++gi) {
      const float* src = in + (n * cin + gi * cinG) * inSize;
      float* dst = out + (n * cout + gi * coutG) * outSize;
      for (std::int64_t t0 = 0; t0 < inSize; t0 += tile) {
        const std::int64_t len = std::min(tile, inSize - t0);
        // cols[t, r] = sum_ci x[ci, t0 + t] * w[ci, r]: the tile of x transposed, times the weight.
        if (p.packed) {
          for (std::int64_t ci = 0; ci < cinG; ++ci)
            for (std::int64_t t = 0; t < len; ++t) xt[static_cast<std::size_t>(t * cinG + ci)] = src[ci * inSize + t0 + t];
          detail::gemmPacked(len, xt.data(), cinG, (*p.packed)[static_cast<std::size_t>(gi)], cols.data(), rows, nullptr, false);
        } else {
          const float* wg = ctx.in("weight").f() + gi * cinG * rows;
          detail::sgemm(true, false, len, rows, cinG, src + t0, inSize, wg, rows, cols.data(), rows);
        }
        kernels::parallelRange(coutG, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(kSize * len, 1)), [&](std::int64_t cb, std::int64_t ce) {
          std::vector<std::int64_t> jj(ns);
          for (std::int64_t co = cb; co < ce; ++co) {
            float* plane = dst + co * outSize;
            for (std::int64_t j = 0; j < kSize; ++j) {
              const float* column = cols.data() + co * kSize + j;  // stride `rows` over t
              std::int64_t r = j;
              for (std::size_t k = ns; k-- > 0;) {
                jj[k] = r % p.kernel[k];
                r /= p.kernel[k];
              }
              if (ns == 1) {
                const std::int64_t s = p.strides[0], base = jj[0] * p.dilations[0] - p.padBefore[0], L = dout[0];
                for (std::int64_t t = 0; t < len; ++t) {
                  const std::int64_t at = (t0 + t) * s + base;
                  if (at >= 0 && at < L) plane[at] += column[t * rows];
                }
                continue;
              }
              for (std::int64_t t = 0; t < len; ++t) {
                std::int64_t rem = t0 + t, off = 0;
                bool inside = true;
                for (std::size_t k = 0; k < ns; ++k) {
                  const std::int64_t i = rem / inStride[k];
                  rem %= inStride[k];
                  const std::int64_t at = i * p.strides[k] + jj[k] * p.dilations[k] - p.padBefore[k];
                  if (at < 0 || at >= dout[k]) inside = false;
                  off += at * outStride[k];
                }
                if (inside) plane[off] += column[t * rows];
              }
            }
          }
        });
      }
    }
}

}  // namespace

void setConvPathForTesting(ConvPath path) { convPath = path; }

void eluInto(const float* x, float* y, std::int64_t n, float alpha) {
  // In blocks that stay in L1: alpha (exp - 1) of the whole block, then the choice per value, as
  // loops the compiler vectorises (with the arithmetic inside the choice it keeps a branch per
  // value). exp's overflow above 88 is never chosen.
  constexpr std::int64_t kBlock = 1024;
  float e[kBlock];
  for (std::int64_t b = 0; b < n; b += kBlock) {
    const std::int64_t m = std::min(kBlock, n - b);
    vec::exp(x + b, e, m);
    for (std::int64_t j = 0; j < m; ++j) e[j] = alpha * (e[j] - 1.0f);
    for (std::int64_t j = 0; j < m; ++j) {
      const float v = x[b + j];
      y[b + j] = v > 0.0f ? v : e[j];
    }
  }
}

std::any foldConvInputElu(const std::any& params, float alpha) {
  ConvParams p = std::any_cast<ConvParams>(params);
  if (p.inputSlope || p.inputElu) return {};
  p.inputElu = alpha;
  return p;
}

std::any foldConvTransposeInputElu(const std::any& params, float alpha) {
  ConvTransposeParams p = std::any_cast<ConvTransposeParams>(params);
  if (p.inputElu) return {};
  p.inputElu = alpha;
  return p;
}

void registerConvolutionOps(OpTable& t) {
  t.add("conv", typeConv, runConv);
  t.setEpilogueFuser("conv", fuseConvEpilogue);
  t.setTransposeFolder("conv", foldConvTransposes);
  t.setInputLeakyFolder("conv", foldConvInputLeaky);
  t.add("conv_transpose", typeConvTranspose, runConvTranspose);
}

}  // namespace coreml::mil
