// evalCpu of the fused element-wise chains. Each step computes and rounds as the plain op it
// replaces does (the same kernels, the same intermediate roundings), so the bits are the
// chain's.
#include <algorithm>
#include <vector>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/FusedPrimitives.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/mlx/kernels/Fast.h"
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

void widen(const void* x, Dtype type, float* y, std::size_t n) {
  if (type == Dtype::bfloat16) {
    kernels::bfloat16ToFloats(static_cast<const uint16_t*>(x), y, n);
  } else {
    convertFlat(x, type, y, Dtype::float32, n);
  }
}

void narrow(const float* x, void* y, Dtype type, std::size_t n) {
  if (type == Dtype::bfloat16) {
    kernels::floatsToBfloat16(x, static_cast<uint16_t*>(y), n);
  } else {
    convertFlat(x, Dtype::float32, y, type, n);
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
    widen(g + i * es, type, gf, m);
    kernels::sigmoidF32(gf, sf, m);
    roundInPlace(sf, m, type, tmp);
    for (std::size_t j = 0; j < m; ++j) sf[j] = gf[j] * sf[j];
    roundInPlace(sf, m, type, tmp);
    widen(u + i * es, type, uf, m);
    for (std::size_t j = 0; j < m; ++j) sf[j] = sf[j] * uf[j];
    narrow(sf, y + i * es, type, m);
  }
}

}  // namespace

void SiluMultiply::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& gate = inputs[0];
  const Array& up = inputs[1];
  Array& out = outputs[0];
  Dense g = dense(gate, gate.dtype()), u = dense(up, up.dtype());
  // Element i is read before it is written, so either input may lend its buffer.
  if (!tryDonate(gate, out) && !tryDonate(up, out)) allocateOutput(out);
  const std::size_t n = out.size();
  const Dtype type = out.dtype();
  const std::size_t es = size(type);
  char* yp = static_cast<char*>(dataPtr(out));
  auto body = [&](std::size_t b, std::size_t e) {
    siluMultiplyRange(g.ptr + b * es, u.ptr + b * es, yp + b * es, e - b, type);
  };
  if (n <= (std::size_t{1} << 16)) {
    body(0, n);
  } else {
    tasks::parallelFor(0, n, std::size_t{1} << 14, body);
  }
}

void RmsNormRope::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& x = inputs[0];
  const Array& off = inputs[2];
  Array& out = outputs[0];
  allocateOutput(out);
  const std::size_t d = out.shape(3), rows = d ? out.size() / d : 0;
  if (rows == 0) return;
  Dense xs = dense(x, x.dtype()), ws = dense(inputs[1], inputs[1].dtype());
  const Dtype type = out.dtype();
  thread_local std::vector<float> buf;
  if (buf.size() < rows * d) buf.resize(rows * d);
  // The norm as RmsNorm computes it, into the output.
  char* yp = static_cast<char*>(dataPtr(out));
  if (type == Dtype::float32) {
    kernels::rmsNormRows(reinterpret_cast<const float*>(xs.ptr),
                         reinterpret_cast<const float*>(ws.ptr), reinterpret_cast<float*>(yp), rows,
                         d, eps, type);
  } else {
    kernels::rmsNormRows16(xs.ptr, ws.ptr, yp, rows, d, eps, type, buf.data());
  }
  // The rotation as Rope computes it: on float32 rows (the rounded norm widened), rounded once.
  const int32_t* offsets = data<int32_t>(off);
  const int64_t offStride = off.ndim() == 1 ? off.desc().strides[0] : 0;
  const std::size_t batch = out.shape(0);
  const std::size_t perOffset = off.size() == 1 ? rows : std::max<std::size_t>(rows / batch, 1);
  const std::size_t groups = (rows + perOffset - 1) / perOffset;
  const float* cs = ropeTables({dims, base, scale, 1, offsets, offStride, groups}, nullptr);
  float* f = type == Dtype::float32 ? reinterpret_cast<float*>(yp) : buf.data();
  if (type != Dtype::float32) widen(yp, type, f, rows * d);
  for (std::size_t r = 0; r < rows; ++r) {
    kernels::ropeApply(f + r * d, 1, d, dims, traditional, cs + (r / perOffset) * dims);
  }
  if (type != Dtype::float32) narrow(f, yp, type, rows * d);
}

}  // namespace mx::detail
