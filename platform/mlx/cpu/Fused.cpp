// evalCpu of the fused element-wise chains. Each step computes and rounds as the plain op it
// replaces does (the same kernels, the same intermediate roundings), so the bits are the
// chain's.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "platform/mlx/Quantized.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/FusedPrimitives.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/mlx/kernels/Fast.h"
#include "platform/mlx/kernels/Quantized.h"
#include "platform/tasks/WorkerPool.h"

namespace mx::detail {

namespace {

// n dense elements from one type to another with copyStrided's roundings.
void convertFlat(const void* src, Dtype from, void* dst, Dtype to, std::size_t n) {
  if (n == 0) return;
  const int64_t one = 1;
  const int32_t count = static_cast<int32_t>(n);
  kernels::copyStrided(src, from, &one, dst, to, &one, &count, 1);
}

// n floats to `type` and back (the rounding of a 16-bit op's result); `tmp` holds n values.
void roundInPlace(float* v, std::size_t n, Dtype type, uint16_t* tmp) {
  if (type == Dtype::bfloat16) {
    kernels::floatsToBfloat16(v, tmp, n);
    kernels::bfloat16ToFloats(tmp, v, n);
  } else if (type == Dtype::float16) {
    convertFlat(v, Dtype::float32, tmp, type, n);
    convertFlat(tmp, type, v, Dtype::float32, n);
  }
}

// As the plain chain, a block at a time: the sigmoid of the widened gate (the vectorised
// kernel), rounded to the dtype; the gate times that, rounded; times up, rounded. Float32
// rows skip the roundings.
void siluMultiplyRange(const char* g, const char* u, char* y, std::size_t n, Dtype type) {
  if (type == Dtype::bfloat16) {  // the same steps in one pass, eight or sixteen lanes at a time
    kernels::siluMultiplyBf16(reinterpret_cast<const uint16_t*>(g), reinterpret_cast<const uint16_t*>(u),
                              reinterpret_cast<uint16_t*>(y), n);
    return;
  }
  constexpr std::size_t kBlock = 512;
  const std::size_t es = size(type);
  float gf[kBlock], sf[kBlock], uf[kBlock];
  uint16_t tmp[kBlock];
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t m = std::min(kBlock, n - i);
    kernels::widenToFloats(g + i * es, type, gf, m);
    kernels::sigmoidF32(gf, sf, m);
    roundInPlace(sf, m, type, tmp);
    for (std::size_t j = 0; j < m; ++j) sf[j] = gf[j] * sf[j];
    roundInPlace(sf, m, type, tmp);
    kernels::widenToFloats(u + i * es, type, uf, m);
    for (std::size_t j = 0; j < m; ++j) sf[j] = sf[j] * uf[j];
    kernels::narrowFloats(sf, y + i * es, type, m);
  }
}

}  // namespace

namespace {

// v rounded to `t` (float32, bfloat16 or float16) and back.
float roundTo(float v, Dtype t) {
  if (t == Dtype::bfloat16) return static_cast<float>(bfloat16_t(v));
  if (t == Dtype::float16) return static_cast<float>(float16_t(v));
  return v;
}

}  // namespace

// Row by row, the steps of the plain chain with its roundings to the logits' dtype t: the
// scores (a precise softmax in float32 rounded once, or the float32 sigmoid kernel), the
// biased choice values, the K largest ranked values, their weights, the sum and the division,
// the scale.
void TopKRoute::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& logits = inputs[0];
  const Dtype t = logits.dtype();
  for (auto& o : outputs) allocateOutput(o);
  const std::size_t e = static_cast<std::size_t>(logits.shape(-1)), k = static_cast<std::size_t>(route.k);
  const std::size_t rows = e ? logits.size() / e : 0;
  Dense l = dense(logits, Dtype::float32);
  Dense b;
  if (hasBias) b = dense(inputs[1], Dtype::float32);
  const float* lp = reinterpret_cast<const float*>(l.ptr);
  const float* bp = hasBias ? reinterpret_cast<const float*>(b.ptr) : nullptr;
  uint32_t* indices = data<uint32_t>(outputs[0]);
  std::vector<float> weights(rows * k), scores(e), choice(e);
  std::vector<uint32_t> order(e);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = lp + r * e;
    if (route.sigmoid) {
      kernels::sigmoidF32(row, scores.data(), e);
    } else {
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < e; ++i) m = std::max(m, row[i]);
      float sum = 0;
      for (std::size_t i = 0; i < e; ++i) sum += scores[i] = std::exp(row[i] - m);
      const float inv = 1.0f / sum;
      for (std::size_t i = 0; i < e; ++i) scores[i] = roundTo(scores[i] * inv, t);
    }
    for (std::size_t i = 0; i < e; ++i) choice[i] = bp ? roundTo(scores[i] + bp[i], t) : scores[i];
    const float* ranked = route.chooseByLogits ? row : choice.data();
    std::iota(order.begin(), order.end(), 0u);
    // The K largest, the lower index first among equals.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](uint32_t a, uint32_t c) { return ranked[a] > ranked[c] || (ranked[a] == ranked[c] && a < c); });
    float* w = weights.data() + r * k;
    const float* from = route.weightsFromBiased ? choice.data() : scores.data();
    for (std::size_t j = 0; j < k; ++j) {
      indices[r * k + j] = order[j];
      w[j] = from[order[j]];
    }
    if (route.normalize) {
      float total = 0;
      for (std::size_t j = 0; j < k; ++j) total += w[j];
      total = roundTo(total, t);
      if (route.epsilon != 0.0f) total = roundTo(total + roundTo(route.epsilon, t), t);
      for (std::size_t j = 0; j < k; ++j) w[j] = roundTo(w[j] / total, t);
    }
    if (route.scale != 1.0f) {
      const float s = roundTo(route.scale, t);
      for (std::size_t j = 0; j < k; ++j) w[j] = roundTo(w[j] * s, t);
    }
  }
  kernels::narrowFloats(weights.data(), dataPtr(outputs[1]), t, weights.size());
}

// Each output element sums its K products, each rounded to the promoted type p, in float32
// in K order; the sum is rounded to p and then to y's type.
void WeightedSum::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& y = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  const std::size_t h = static_cast<std::size_t>(y.shape(-1)), k = static_cast<std::size_t>(y.shape(-2));
  const std::size_t rows = h && k ? y.size() / (h * k) : 0;
  if (rows == 0 || h == 0) return;
  Dense yd = dense(y, Dtype::float32), wd = dense(inputs[1], Dtype::float32);
  const float* yp = reinterpret_cast<const float*>(yd.ptr);
  const float* wp = reinterpret_cast<const float*>(wd.ptr);
  const Dtype p = productType;
  std::vector<float> acc(rows * h, 0.0f);
  // The 16-bit roundings go through the vectorised conversion kernels, a row at a time.
  auto combine = [&](std::size_t r0, std::size_t r1) {
    std::vector<float> term(h);
    std::vector<uint16_t> narrowed(h);
    for (std::size_t r = r0; r < r1; ++r) {
      float* a = acc.data() + r * h;
      for (std::size_t j = 0; j < k; ++j) {
        const float* row = yp + (r * k + j) * h;
        const float w = wp[r * k + j];
        if (p == Dtype::float32) {
          for (std::size_t i = 0; i < h; ++i) a[i] += row[i] * w;
        } else {
          for (std::size_t i = 0; i < h; ++i) term[i] = row[i] * w;
          roundInPlace(term.data(), h, p, narrowed.data());
          for (std::size_t i = 0; i < h; ++i) a[i] += term[i];
        }
      }
      if (p != Dtype::float32) roundInPlace(a, h, p, narrowed.data());
    }
  };
  // A decode step's few rows are not worth a hand-off to the pool.
  if (rows * k * h < (std::size_t{1} << 16)) {
    combine(0, rows);
  } else {
    tasks::parallelFor(0, rows, 1, combine);
  }
  kernels::narrowFloats(acc.data(), dataPtr(out), out.dtype(), acc.size());
}

namespace {

// A gated product of two same-shaped inputs, element by element with `range`, over the pool
// when long. Element i is read before it is written, so either input may lend its buffer.
void runGated(const std::vector<Array>& inputs, std::vector<Array>& outputs,
              void (*range)(const char* g, const char* u, char* y, std::size_t n, Dtype type)) {
  const Array& gate = inputs[0];
  const Array& up = inputs[1];
  Array& out = outputs[0];
  Dense g = dense(gate, gate.dtype()), u = dense(up, up.dtype());
  if (!tryDonate(gate, out) && !tryDonate(up, out)) allocateOutput(out);
  const std::size_t n = out.size();
  const Dtype type = out.dtype();
  const std::size_t es = size(type);
  char* yp = static_cast<char*>(dataPtr(out));
  auto body = [&](std::size_t b, std::size_t e) { range(g.ptr + b * es, u.ptr + b * es, yp + b * es, e - b, type); };
  if (n <= (std::size_t{1} << 16)) {
    body(0, n);
  } else {
    tasks::parallelFor(0, n, std::size_t{1} << 14, body);
  }
}

}  // namespace

void SiluMultiply::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  runGated(inputs, outputs, siluMultiplyRange);
}

namespace {

// One output of a norm-and-rope node: x's rows (dense, of the output's dtype) RMS-normalised
// with weight w as RmsNorm computes them, then rotated as Rope computes a one-position row (on
// float32 rows, the rounded norm widened, rounded once), row r by the table cs + (r /
// perOffset) * dims.
void normRopeRows(const char* x, const char* w, float eps, int dims, bool traditional, const float* cs,
                  std::size_t perOffset, Array& out) {
  const std::size_t d = out.shape(3), rows = d ? out.size() / d : 0;
  if (rows == 0) return;
  const Dtype type = out.dtype();
  char* yp = static_cast<char*>(dataPtr(out));
  if (type == Dtype::float32) {
    float* f = reinterpret_cast<float*>(yp);
    kernels::rmsNormRows(reinterpret_cast<const float*>(x), reinterpret_cast<const float*>(w), f, rows, d, eps,
                         type);
    for (std::size_t r = 0; r < rows; ++r) {
      kernels::ropeApply(f + r * d, 1, d, dims, traditional, cs + (r / perOffset) * dims);
    }
    return;
  }
  // 16-bit rows: the norm and the rotation of each row in one pass, then rounded at once.
  thread_local std::vector<float> buf;
  const std::size_t need = rows * d + d + static_cast<std::size_t>(dims);
  if (buf.size() < need) buf.resize(need);
  float* f = buf.data();
  kernels::rmsNormRopeRows16(x, w, f, rows, d, eps, type, dims, traditional, cs, perOffset, f + rows * d);
  kernels::narrowFloats(f, yp, type, rows * d);
}

// The rows that share an offset (all of them for one offset, else a sequence's) and the
// offsets' tables.
struct RopeOffsets {
  std::size_t perOffset = 1;
  const float* cs = nullptr;
};
std::size_t rowsPerOffset(const Array& off, std::size_t rows, std::size_t batch) {
  return off.size() == 1 ? rows : std::max<std::size_t>(rows / batch, 1);
}
RopeOffsets ropeOffsets(const Array& off, std::size_t rows, std::size_t batch, int dims, float base, float scale) {
  const int32_t* offsets = data<int32_t>(off);
  const int64_t offStride = off.ndim() == 1 ? off.desc().strides[0] : 0;
  RopeOffsets r;
  r.perOffset = rowsPerOffset(off, rows, batch);
  const std::size_t groups = (rows + r.perOffset - 1) / r.perOffset;
  r.cs = ropeTables({dims, base, scale, 1, offsets, offStride, groups}, nullptr);
  return r;
}

}  // namespace

void RmsNormRope::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& x = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  const std::size_t d = out.shape(3), rows = d ? out.size() / d : 0;
  if (rows == 0) return;
  Dense xs = dense(x, x.dtype()), ws = dense(inputs[1], inputs[1].dtype());
  const RopeOffsets r = ropeOffsets(inputs[2], rows, out.shape(0), dims, base, scale);
  normRopeRows(xs.ptr, ws.ptr, eps, dims, traditional, r.cs, r.perOffset, out);
}

// Each output as RmsNormRope computes it, the tables of their shared offsets made once.
void RmsNormRopePair::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  for (auto& o : outputs) allocateOutput(o);
  const std::size_t d = outputs[0].shape(3);
  const std::size_t qRows = d ? outputs[0].size() / d : 0, kRows = d ? outputs[1].size() / d : 0;
  if (qRows == 0 || kRows == 0) return;
  const std::size_t batch = outputs[0].shape(0);
  Dense qs = dense(inputs[0], inputs[0].dtype()), qw = dense(inputs[1], inputs[1].dtype());
  Dense ks = dense(inputs[2], inputs[2].dtype()), kw = dense(inputs[3], inputs[3].dtype());
  // One offset: the q rows' table serves the k rows. One per sequence: a table per sequence,
  // the same for both.
  const RopeOffsets q = ropeOffsets(inputs[4], qRows, batch, dims, base, scale);
  const std::size_t kPerOffset = rowsPerOffset(inputs[4], kRows, batch);
  normRopeRows(qs.ptr, qw.ptr, qEps, dims, traditional, q.cs, q.perOffset, outputs[0]);
  normRopeRows(ks.ptr, kw.ptr, kEps, dims, traditional, q.cs, kPerOffset, outputs[1]);
}

// Each target as SliceUpdate writes it (in its input's buffer when that is the only holder of
// it, else in a copy), then its first rows as Slice views them.
void WriteRowsPair::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  for (std::size_t i = 0; i < 2; ++i) {
    const Array& src = inputs[2 * i];
    const Array& upd = inputs[2 * i + 1];
    Array& out = outputs[i];
    prepareUpdateTarget(src, out);
    const Strides& os = out.desc().strides;
    char* at = static_cast<char*>(dataPtr(out)) +
               static_cast<int64_t>(start) * os[static_cast<std::size_t>(axis)] * static_cast<int64_t>(size(out.dtype()));
    kernels::copyStrided(dataPtr(upd), upd.dtype(), upd.desc().strides.data(), at, out.dtype(), os.data(),
                         upd.shape().data(), upd.ndim());
    setView(out, outputs[2 + i], os, out.desc().offset);
  }
}

namespace {

// A gated product as the plain chain of nodes computes it, a block at a time: `activate` takes
// the widened gate to its activation (float32), which is rounded to the dtype, then times up,
// rounded.
template <class Activate>
void gatedBlocks(const char* g, const char* u, char* y, std::size_t n, Dtype type, Activate activate) {
  constexpr std::size_t kBlock = 256;
  const std::size_t es = size(type);
  float gf[kBlock], sf[kBlock], uf[kBlock];
  uint16_t tmp[kBlock];
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t m = std::min(kBlock, n - i);
    kernels::widenToFloats(g + i * es, type, gf, m);
    activate(gf, sf, m);
    roundInPlace(sf, m, type, tmp);
    kernels::widenToFloats(u + i * es, type, uf, m);
    for (std::size_t j = 0; j < m; ++j) sf[j] = sf[j] * uf[j];
    kernels::narrowFloats(sf, y + i * es, type, m);
  }
}

// The tanh-approximated GELU of the gate as the unary node computes it (through the vectorised
// sigmoid).
void geluApproxMultiplyRange(const char* g, const char* u, char* y, std::size_t n, Dtype type) {
  gatedBlocks(g, u, y, n, type, [](const float* gf, float* sf, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j) {
      const float v = gf[j];
      sf[j] = 1.5957691216057308f * (v + 0.044715f * v * v * v);
    }
    kernels::sigmoidF32(sf, sf, m);
    for (std::size_t j = 0; j < m; ++j) sf[j] = gf[j] * sf[j];
  });
}

}  // namespace

void GeluApproxMultiply::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  runGated(inputs, outputs, geluApproxMultiplyRange);
}

namespace {

// maximum(gate, 0) as the maximum node takes it (a NaN gate gives the quiet NaN; the other
// results are exact in the dtype), squared. Float32 rows skip the roundings.
void reluSquaredMultiplyRange(const char* g, const char* u, char* y, std::size_t n, Dtype type) {
  if (type == Dtype::bfloat16) {  // the same steps in one pass, eight or sixteen lanes at a time
    kernels::reluSquaredMultiplyBf16(reinterpret_cast<const uint16_t*>(g), reinterpret_cast<const uint16_t*>(u),
                                     reinterpret_cast<uint16_t*>(y), n);
    return;
  }
  gatedBlocks(g, u, y, n, type, [](const float* gf, float* sf, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j) {
      const float v = gf[j];
      const float r = std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : v > 0.0f ? v : 0.0f;
      sf[j] = r * r;
    }
  });
}

}  // namespace

void ReluSquaredMultiply::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  runGated(inputs, outputs, reluSquaredMultiplyRange);
}

// Row by row: the branch's norm as RmsNorm computes it (rounded to the dtype), the sum as the
// add node rounds it, and the sum's norm.
void RmsNormAddRmsNorm::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  for (auto& o : outputs) allocateOutput(o);
  const Dtype type = outputs[0].dtype();
  const std::size_t d = outputs[0].shape().back(), rows = d ? outputs[0].size() / d : 0;
  if (rows == 0) return;
  Dense ys = dense(inputs[0], type), w1 = dense(inputs[1], type), xs = dense(inputs[2], type),
        w2 = dense(inputs[3], type);
  const std::size_t es = size(type), rowBytes = d * es;
  char* hp = static_cast<char*>(dataPtr(outputs[0]));
  char* np = static_cast<char*>(dataPtr(outputs[1]));
  auto body = [&](std::size_t r0, std::size_t r1) {
    thread_local std::vector<float> a, b, buf;
    if (a.size() < d) a.resize(d), b.resize(d), buf.resize(d);
    for (std::size_t r = r0; r < r1; ++r) {
      const char* y = ys.ptr + r * rowBytes;
      const char* x = xs.ptr + r * rowBytes;
      char* h = hp + r * rowBytes;
      char* n = np + r * rowBytes;
      if (type == Dtype::float32) {
        float* hf = reinterpret_cast<float*>(h);
        kernels::rmsNormRows(reinterpret_cast<const float*>(y), reinterpret_cast<const float*>(w1.ptr), a.data(), 1, d,
                             eps1, type);
        const float* xf = reinterpret_cast<const float*>(x);
        for (std::size_t i = 0; i < d; ++i) hf[i] = xf[i] + a[i];
        kernels::rmsNormRows(hf, reinterpret_cast<const float*>(w2.ptr), reinterpret_cast<float*>(n), 1, d, eps2,
                             type);
      } else {
        // The branch's norm goes through h's row, then the sum is formed in floats over it.
        kernels::rmsNormRows16(y, w1.ptr, h, 1, d, eps1, type, buf.data());
        kernels::widenToFloats(h, type, a.data(), d);
        kernels::widenToFloats(x, type, b.data(), d);
        for (std::size_t i = 0; i < d; ++i) a[i] = b[i] + a[i];
        kernels::narrowFloats(a.data(), h, type, d);
        kernels::rmsNormRows16(h, w2.ptr, n, 1, d, eps2, type, buf.data());
      }
    }
  };
  if (rows * d <= (std::size_t{1} << 15)) {
    body(0, rows);
  } else {
    tasks::parallelFor(0, rows, 1, body);
  }
}

namespace {

// The gate's (first = 1) or the up's (first = 4) matrix of a GatedQuantizedProducts node's
// inputs, read in place: `at(a)` gives input a's first byte.
template <class At>
kernels::QuantizedMatrix gatedMatrix(const std::vector<Array>& inputs, std::size_t first, const QuantSpec& spec,
                                     At at) {
  kernels::QuantizedMatrix q;
  q.w = reinterpret_cast<const uint32_t*>(at(first));
  q.scales = at(first + 1);
  q.biases = at(first + 2);
  q.scaleType = inputs[first + 1].dtype();
  q.mode = static_cast<kernels::QMode>(spec.mode);
  q.n = inputs[first].shape(-2);
  q.k = static_cast<int>(static_cast<int64_t>(inputs[first].shape(-1)) * 32 / spec.bits);
  q.groupSize = spec.groupSize;
  q.bits = spec.bits;
  return q;
}

}  // namespace

// The two products and their combination in one pool loop (kernels::quantizedGatedMatmul): the
// products as QuantizedMatmul computes few rows, rounded to the output's type as it rounds
// them, and the combination as SiluMultiply or GeluApproxMultiply computes it.
void GatedQuantizedProducts::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& x = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  const int k = x.shape(-1);
  const int rows = k > 0 ? static_cast<int>(x.size() / static_cast<std::size_t>(k)) : 0;
  if (rows == 0 || out.size() == 0) return;
  std::vector<Dense> held;
  held.reserve(inputs.size());
  for (std::size_t a = 1; a < inputs.size(); ++a) {
    held.push_back(dense(inputs[a], a % 3 == 1 ? Dtype::uint32 : inputs[a].dtype()));
  }
  auto at = [&](std::size_t a) { return held[a - 1].ptr; };
  const kernels::QuantizedMatrix gate = gatedMatrix(inputs, 1, spec, at), up = gatedMatrix(inputs, 4, spec, at);
  const kernels::GatedCombineFn combine =
      activation == fused::GateActivation::silu ? siluMultiplyRange : geluApproxMultiplyRange;
  if (x.dtype() == Dtype::bfloat16) {
    Dense xb = dense(x, Dtype::bfloat16);
    kernels::quantizedGatedMatmul(gate, up, nullptr, reinterpret_cast<const uint16_t*>(xb.ptr), rows, dataPtr(out),
                                  out.dtype(), combine);
  } else {
    Dense xf = dense(x, Dtype::float32);
    kernels::quantizedGatedMatmul(gate, up, reinterpret_cast<const float*>(xf.ptr), nullptr, rows, dataPtr(out),
                                  out.dtype(), combine);
  }
}

bool expectGatedProducts(const Node& node, kernels::QuantizedMatrix* named, int* rows) {
  const auto* p = dynamic_cast<const GatedQuantizedProducts*>(node.primitive.get());
  if (!p || node.inputs.size() != 7) return false;
  for (std::size_t a = 1; a < node.inputs.size(); ++a) {
    const Array& in = node.inputs[a];
    if (!in.desc().available() || !isRowContiguous(in.shape(), in.desc().strides)) return false;
  }
  const Array& x = node.inputs[0];
  const int k = x.shape(-1);
  if (k <= 0) return false;
  auto at = [&](std::size_t a) { return static_cast<const char*>(dataPtr(node.inputs[a])); };
  const kernels::QuantizedMatrix gate = gatedMatrix(node.inputs, 1, p->spec, at);
  const kernels::QuantizedMatrix up = gatedMatrix(node.inputs, 4, p->spec, at);
  const int xRows = static_cast<int>(x.size() / static_cast<std::size_t>(k));
  kernels::expectNextGatedProducts(gate, up, xRows);
  if (named) {
    named[0] = gate;
    named[1] = up;
  }
  if (rows) *rows = xRows;
  return true;
}

std::vector<Array> GatedQuantizedProducts::vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                                               const std::vector<int>& argnums, const std::vector<Array>&) {
  // That of the chain, rebuilt on stand-ins of the inputs.
  std::vector<Array> in;
  for (const Array& a : primals) in.push_back(tracer(a));
  const auto mode = static_cast<QuantizationMode>(spec.mode);
  const fused::QuantizedWeights gate{in[1], in[2], in[3], spec.groupSize, spec.bits, mode};
  const fused::QuantizedWeights up{in[4], in[5], in[6], spec.groupSize, spec.bits, mode};
  Array out = fused::reference::gatedQuantizedProducts(in[0], gate, up, activation);
  std::vector<Array> wrt;
  for (int i : argnums) wrt.push_back(in[static_cast<std::size_t>(i)]);
  return backward({out}, {cotangents[0]}, wrt);
}

}  // namespace mx::detail

namespace mx::fused {

namespace {
Array gatedOf(const Array& g, const Array& u, GateActivation activation) {
  return activation == GateActivation::silu ? siluMultiply(g, u) : geluApproxMultiply(g, u);
}

Array productOf(const Array& x, const QuantizedWeights& w) {
  return quantizedMatmul(x, w.w, w.scales, w.biases, true, w.groupSize, w.bits, w.mode);
}
}  // namespace

Array reference::gatedQuantizedProducts(const Array& x, const QuantizedWeights& gate, const QuantizedWeights& up,
                                        GateActivation activation) {
  return gatedOf(productOf(x, gate), productOf(x, up), activation);
}

Array gatedQuantizedProducts(const Array& x, const QuantizedWeights& gate, const QuantizedWeights& up,
                             GateActivation activation) {
  // The products as the chain builds them (their checks and their output type), kept only
  // where the node does not apply.
  Array g = productOf(x, gate), u = productOf(x, up);
  const Dtype t = g.dtype();
  const int k = x.ndim() >= 1 ? x.shape(-1) : 0;
  auto sameLayout = [](const QuantizedWeights& a, const QuantizedWeights& b) {
    return a.w.shape() == b.w.shape() && a.scales.shape() == b.scales.shape() && a.scales.dtype() == b.scales.dtype() &&
           a.biases && b.biases && a.biases->shape() == a.scales.shape() && b.biases->shape() == b.scales.shape() &&
           a.biases->dtype() == a.scales.dtype() && b.biases->dtype() == b.scales.dtype() &&
           a.groupSize == b.groupSize && a.bits == b.bits && a.mode == b.mode;
  };
  const Dtype st = gate.scales.dtype();
  const bool fits = (t == bfloat16 || t == float16) && x.dtype() == t && u.dtype() == t && g.shape() == u.shape() &&
                    k > 0 && x.size() / static_cast<std::size_t>(k) <= static_cast<std::size_t>(kFewRows) &&
                    gate.mode == QuantizationMode::affine && gate.w.ndim() == 2 && gate.scales.ndim() == 2 &&
                    (st == bfloat16 || st == float16 || st == float32) && sameLayout(gate, up);
  if (!fits) return gatedOf(g, u, activation);
  return Array(g.shape(), t,
               detail::makeRecord<detail::GatedQuantizedProducts>(
                   detail::QuantSpec{static_cast<int>(gate.mode), gate.groupSize, gate.bits}, activation),
               {x, gate.w, gate.scales, *gate.biases, up.w, up.scales, *up.biases});
}

}  // namespace mx::fused
