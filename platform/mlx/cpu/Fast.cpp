// evalCpu of the fused kernels: inputs are brought to dense float32 rows, computed in
// float32 and rounded once to the output dtype (intermediate roundings where MLX has them).
#include "platform/mlx/kernels/Fast.h"

#include <cmath>
#include <limits>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/tasks/WorkerPool.h"

namespace mx::detail {

namespace {

// Dense float32 copy of an evaluated array (or a pointer into it when already dense f32).
struct FloatRows {
  std::vector<float> hold;
  const float* ptr = nullptr;
};

FloatRows floats(const Array& a) {
  FloatRows r;
  if (a.dtype() == Dtype::float32 && isRowContiguous(a.shape(), a.desc().strides)) {
    r.ptr = data<float>(a);
    return r;
  }
  r.hold.resize(a.size());
  Strides d = rowMajorStrides(a.shape());
  if (a.size() > 0) {
    kernels::copyStrided(dataPtr(a), a.dtype(), a.desc().strides.data(), r.hold.data(),
                         Dtype::float32, d.data(), a.shape().data(), a.ndim());
  }
  r.ptr = r.hold.data();
  return r;
}

void storeFloats(const float* src, Array& out) {
  allocateOutput(out);
  Strides d = rowMajorStrides(out.shape());
  if (out.size() > 0) {
    kernels::copyStrided(src, Dtype::float32, d.data(), dataPtr(out), out.dtype(), d.data(),
                         out.shape().data(), out.ndim());
  }
}

float finfoMin(Dtype t) {
  switch (t) {
    case Dtype::float16:
      return -65504.0f;
    case Dtype::bfloat16:
      return -3.38953139e38f;
    default:
      return std::numeric_limits<float>::lowest();
  }
}

void parallelRows(std::size_t rows, std::size_t work,
                  const std::function<void(std::size_t, std::size_t)>& f) {
  if (rows < 2 || rows * work < (1u << 15)) {
    f(0, rows);
    return;
  }
  std::size_t grain = std::max<std::size_t>(1, (1u << 14) / std::max<std::size_t>(work, 1));
  tasks::parallelFor(0, rows, grain, f);
}

}  // namespace

void RmsNorm::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& x = inputs[0];
  Array& out = outputs[0];
  FloatRows xf = floats(x);
  FloatRows wf;
  if (hasWeight) wf = floats(inputs[1]);
  std::size_t d = x.shape().back(), rows = d ? x.size() / d : 0;
  std::vector<float> y(x.size());
  parallelRows(rows, d, [&](std::size_t r0, std::size_t r1) {
    kernels::rmsNormRows(xf.ptr + r0 * d, hasWeight ? wf.ptr : nullptr, y.data() + r0 * d, r1 - r0,
                         d, eps, out.dtype());
  });
  storeFloats(y.data(), out);
}

void LayerNorm::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& x = inputs[0];
  Array& out = outputs[0];
  FloatRows xf = floats(x);
  FloatRows wf, bf;
  std::size_t next = 1;
  if (hasWeight) wf = floats(inputs[next++]);
  if (hasBias) bf = floats(inputs[next++]);
  std::size_t d = x.shape().back(), rows = d ? x.size() / d : 0;
  std::vector<float> y(x.size());
  parallelRows(rows, d, [&](std::size_t r0, std::size_t r1) {
    kernels::layerNormRows(xf.ptr + r0 * d, hasWeight ? wf.ptr : nullptr,
                           hasBias ? bf.ptr : nullptr, y.data() + r0 * d, r1 - r0, d, eps,
                           out.dtype());
  });
  storeFloats(y.data(), out);
}

void Rope::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& x = inputs[0];
  Array& out = outputs[0];
  std::vector<float> buf(x.size());
  Strides dense = rowMajorStrides(x.shape());
  if (x.size() > 0) {
    kernels::copyStrided(dataPtr(x), x.dtype(), x.desc().strides.data(), buf.data(), Dtype::float32,
                         dense.data(), x.shape().data(), x.ndim());
  }
  auto offsets = inputs[1].toVector<int32_t>();
  int h = dims / 2;
  std::vector<float> inv(h);
  if (hasFreqs) {
    auto f = inputs[2].toVector<float>();
    for (int i = 0; i < h; ++i) inv[i] = 1.0f / f[i];
  } else {
    for (int i = 0; i < h; ++i) {
      inv[i] = std::exp(-static_cast<float>(i) * (std::log(base) / static_cast<float>(h)));
    }
  }
  std::size_t d = x.shape(-1), t = x.shape(-2);
  std::size_t rows = (t * d) != 0 ? x.size() / (t * d) : 0;
  std::size_t batch = x.shape()[0];
  std::size_t perOffset =
      offsets.size() == 1 ? std::max<std::size_t>(rows, 1) : std::max<std::size_t>(rows / batch, 1);
  parallelRows(rows, t * d, [&](std::size_t r0, std::size_t r1) {
    // Offsets are indexed by absolute row, so pass the sub-range with a shifted base.
    for (std::size_t r = r0; r < r1; ++r) {
      kernels::ropeRows(buf.data() + r * t * d, 1, t, d, dims, traditional, inv.data(), scale,
                        offsets.data() + r / perOffset, 1);
    }
  });
  storeFloats(buf.data(), out);
}

void ScaledDotProductAttention::evalCpu(const std::vector<Array>& inputs,
                                        std::vector<Array>& outputs) {
  const Array& q = inputs[0];
  const Array& k = inputs[1];
  const Array& v = inputs[2];
  Array& out = outputs[0];
  std::size_t next = 3;
  const Array* mask = hasMask ? &inputs[next++] : nullptr;
  const Array* sinks = hasSinks ? &inputs[next++] : nullptr;
  int b = q.shape()[0], hq = q.shape()[1], tq = q.shape()[2], d = q.shape()[3];
  int hkv = k.shape()[1], tk = k.shape()[2], dv = v.shape()[3];
  int r = hq / hkv;
  // Float views with per-axis strides: use the arrays directly when they are float32 with
  // contiguous feature rows (a key-value cache slice is), else dense copies.
  auto view = [](const Array& a, FloatRows& hold, Strides& st) {
    if (a.dtype() == Dtype::float32 && (a.shape()[3] == 1 || a.desc().strides[3] == 1)) {
      hold.ptr = data<float>(a);
      st = a.desc().strides;
    } else {
      hold = floats(a);
      st = rowMajorStrides(a.shape());
    }
  };
  FloatRows qf, kf, vf;
  Strides qs, ks, vs;
  view(q, qf, qs);
  view(k, kf, ks);
  view(v, vf, vs);
  std::vector<float> sinkv;
  if (sinks) sinkv = sinks->toVector<float>();
  FloatRows addMask;
  std::vector<uint8_t> keep;
  int64_t mb = 0, mh = 0, mi = 0, mj = 0;
  if (mask) {
    // The mask is a broadcast view [B, Hq, Tq, Tk]; keep its strides, read through them.
    const Strides& s = mask->desc().strides;
    mb = s[0];
    mh = s[1];
    mi = s[2];
    mj = s[3];
  }
  const char* maskBase = mask ? dataPtr(*mask) : nullptr;
  bool boolMask = mask && mask->dtype() == Dtype::bool_;
  std::vector<float> result(static_cast<std::size_t>(b) * hq * tq * dv);
  float masked = finfoMin(out.dtype());
  std::size_t jobs = static_cast<std::size_t>(b) * hq;
  std::size_t work = static_cast<std::size_t>(tq) * tk * (d + dv);
  parallelRows(jobs, work, [&](std::size_t j0, std::size_t j1) {
    std::vector<float> scratch(tk);
    std::vector<float> addRows;
    std::vector<uint8_t> keepRows;
    for (std::size_t job = j0; job < j1; ++job) {
      int bi = static_cast<int>(job / hq), h = static_cast<int>(job % hq), g = h / r;
      kernels::AttentionArgs a{};
      a.tq = tq;
      a.tk = tk;
      a.d = d;
      a.dv = dv;
      a.scale = scale;
      a.causal = causal;
      a.q = qf.ptr + bi * qs[0] + h * qs[1];
      a.qs = qs[2];
      a.k = kf.ptr + bi * ks[0] + g * ks[1];
      a.ks = ks[2];
      a.v = vf.ptr + bi * vs[0] + g * vs[1];
      a.vs = vs[2];
      if (mask) {
        // Gather this head's [Tq, Tk] mask densely.
        std::size_t n = static_cast<std::size_t>(tq) * tk;
        std::size_t isz = size(mask->dtype());
        const char* base = maskBase + (bi * mb + h * mh) * static_cast<int64_t>(isz);
        if (boolMask) {
          keepRows.resize(n);
          for (int i = 0; i < tq; ++i) {
            for (int j = 0; j < tk; ++j)
              keepRows[i * tk + j] = static_cast<uint8_t>(base[(i * mi + j * mj) * isz] != 0);
          }
          a.keep = keepRows.data();
        } else {
          addRows.resize(n);
          Shape shape{tq, tk};
          Strides src{mi, mj}, dst{tk, 1};
          kernels::copyStrided(base, mask->dtype(), src.data(), addRows.data(), Dtype::float32,
                               dst.data(), shape.data(), 2);
          a.add = addRows.data();
        }
        a.mi = tk;
        a.mj = 1;
      }
      a.sink = sinks ? &sinkv[h] : nullptr;
      a.maskedValue = masked;
      a.out = result.data() + job * static_cast<std::size_t>(tq) * dv;
      a.scratch = scratch.data();
      kernels::attention(a);
    }
  });
  storeFloats(result.data(), out);
}

}  // namespace mx::detail
