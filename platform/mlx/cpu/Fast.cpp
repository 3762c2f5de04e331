// evalCpu of the fused kernels: inputs are read as float32 rows (in place when they already
// are), computed in float32 and rounded once to the output dtype (intermediate roundings where
// MLX has them). Float32 outputs are written straight into their buffers.
#include "platform/mlx/kernels/Fast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "platform/mlx/Quantized.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/FusedPrimitives.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/mlx/kernels/Quantized.h"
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

// Small work runs inline, without building a std::function or starting a loop.
template <class F>
void parallelRows(std::size_t rows, std::size_t work, const F& f) {
  if (rows < 2 || rows * work < (1u << 15)) {
    f(0, rows);
    return;
  }
  std::size_t grain = std::max<std::size_t>(1, (1u << 14) / std::max<std::size_t>(work, 1));
  tasks::parallelFor(0, rows, grain, f);
}

// The float32 rows an evaluation writes: the output's own buffer when it is float32 (it is
// dense once allocated), else a per-thread scratch buffer that storeFloats rounds from.
struct FloatOut {
  float* ptr = nullptr;
  bool direct = false;
};

FloatOut floatOutput(Array& out, std::vector<float>& scratch) {
  FloatOut r;
  if (out.dtype() == Dtype::float32) {
    allocateOutput(out);
    r.ptr = data<float>(out);
    r.direct = true;
  } else {
    if (scratch.size() < out.size()) scratch.resize(out.size());
    r.ptr = scratch.data();
  }
  return r;
}

void finishOutput(const FloatOut& y, Array& out) {
  if (!y.direct) storeFloats(y.ptr, out);
}

}  // namespace

void RmsNorm::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& x = inputs[0];
  Array& out = outputs[0];
  // Dense 16-bit rows with a weight of their type (a decoder's norms in a bfloat16 folder) are
  // read and written as they are, without float32 copies of x, the weight and the result.
  const bool half = x.dtype() == Dtype::bfloat16 || x.dtype() == Dtype::float16;
  if (half && out.dtype() == x.dtype() && isRowContiguous(x.shape(), x.desc().strides) &&
      (!hasWeight || (inputs[1].dtype() == x.dtype() &&
                      isRowContiguous(inputs[1].shape(), inputs[1].desc().strides)))) {
    allocateOutput(out);
    const std::size_t d = x.shape().back(), rows = d ? x.size() / d : 0;
    const char* xp = static_cast<const char*>(dataPtr(x));
    const void* wp = hasWeight ? dataPtr(inputs[1]) : nullptr;
    char* yp = static_cast<char*>(dataPtr(out));
    const std::size_t rowBytes = d * size(x.dtype());
    parallelRows(rows, d, [&](std::size_t r0, std::size_t r1) {
      thread_local std::vector<float> buf;
      if (buf.size() < d) buf.resize(d);
      kernels::rmsNormRows16(xp + r0 * rowBytes, wp, yp + r0 * rowBytes, r1 - r0, d, eps,
                             x.dtype(), buf.data());
    });
    return;
  }
  FloatRows xf = floats(x);
  FloatRows wf;
  if (hasWeight) wf = floats(inputs[1]);
  std::size_t d = x.shape().back(), rows = d ? x.size() / d : 0;
  thread_local std::vector<float> scratch;
  FloatOut y = floatOutput(out, scratch);
  parallelRows(rows, d, [&](std::size_t r0, std::size_t r1) {
    kernels::rmsNormRows(xf.ptr + r0 * d, hasWeight ? wf.ptr : nullptr, y.ptr + r0 * d, r1 - r0, d,
                         eps, out.dtype());
  });
  finishOutput(y, out);
}

// Row by row: the sum as the add node rounds it (float32 sums, rounded to the dtype), then
// its norm as RmsNorm computes it from the rounded sum. h takes over x's or y's buffer when
// that input is held by this node alone.
void AddRmsNorm::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Dtype type = outputs[0].dtype();
  const std::size_t d = outputs[0].shape().back(), rows = d ? outputs[0].size() / d : 0;
  Dense xs = dense(inputs[0], type), ys = dense(inputs[1], type), ws = dense(inputs[2], type);
  Array& h = outputs[0];
  auto ownDense = [&](const Array& a) {
    return a.dtype() == type && isRowContiguous(a.shape(), a.desc().strides) && tryDonate(a, h);
  };
  if (!ownDense(inputs[0]) && !ownDense(inputs[1])) allocateOutput(h);
  allocateOutput(outputs[1]);
  if (rows == 0) return;
  const std::size_t rowBytes = d * size(type);
  char* hp = static_cast<char*>(dataPtr(h));
  char* np = static_cast<char*>(dataPtr(outputs[1]));
  parallelRows(rows, d, [&](std::size_t r0, std::size_t r1) {
    if (type == Dtype::float32) {
      const auto* x = reinterpret_cast<const float*>(xs.ptr);
      const auto* y = reinterpret_cast<const float*>(ys.ptr);
      auto* hf = reinterpret_cast<float*>(hp);
      for (std::size_t i = r0 * d; i < r1 * d; ++i) hf[i] = x[i] + y[i];
      kernels::rmsNormRows(hf + r0 * d, reinterpret_cast<const float*>(ws.ptr),
                           reinterpret_cast<float*>(np) + r0 * d, r1 - r0, d, eps, type);
      return;
    }
    thread_local std::vector<float> a, b;
    if (a.size() < d) a.resize(d), b.resize(d);
    // Bfloat16 rows in one pass that rounds each sum as the widening passes below do.
    const std::size_t addedTo = type == Dtype::bfloat16 ? r1 : r0;
    if (addedTo > r0) {
      const std::size_t at = r0 * rowBytes, n = (r1 - r0) * d;
      kernels::addBf16(reinterpret_cast<const uint16_t*>(xs.ptr + at), reinterpret_cast<const uint16_t*>(ys.ptr + at),
                       reinterpret_cast<uint16_t*>(hp + at), n);
    }
    for (std::size_t r = addedTo; r < r1; ++r) {
      kernels::widenToFloats(xs.ptr + r * rowBytes, type, a.data(), d);
      kernels::widenToFloats(ys.ptr + r * rowBytes, type, b.data(), d);
      for (std::size_t i = 0; i < d; ++i) a[i] = a[i] + b[i];
      kernels::narrowFloats(a.data(), hp + r * rowBytes, type, d);
    }
    kernels::rmsNormRows16(hp + r0 * rowBytes, ws.ptr, np + r0 * rowBytes, r1 - r0, d, eps, type,
                           a.data());
  });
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
  thread_local std::vector<float> scratch;
  FloatOut y = floatOutput(out, scratch);
  parallelRows(rows, d, [&](std::size_t r0, std::size_t r1) {
    kernels::layerNormRows(xf.ptr + r0 * d, hasWeight ? wf.ptr : nullptr,
                           hasBias ? bf.ptr : nullptr, y.ptr + r0 * d, r1 - r0, d, eps,
                           out.dtype());
  });
  finishOutput(y, out);
}

namespace {
// What a rope's cos/sin tables are computed from (without frequencies given).
struct TableKey {
  int dims = 0;
  float base = 0, scale = 0;
  std::size_t positions = 0;
  std::vector<int32_t> offsets;
};
}  // namespace

const float* ropeTables(const RopeTableSpec& spec, const Array* freqs) {
  thread_local std::vector<float> inv, tables;
  // The tables of the last call on this thread are kept with what they were made from: a
  // decode step rotates the queries and keys of every layer at one offset, so only its first
  // call computes them.
  thread_local TableKey last;
  const int dims = spec.dims, h = dims / 2;
  const std::size_t t = spec.positions, groups = spec.groups;
  const std::size_t table = t * static_cast<std::size_t>(dims);
  // Compared in place: a key made for the comparison would be a heap list of offsets each call.
  auto sameAsLast = [&] {
    if (last.dims != dims || last.base != spec.base || last.scale != spec.scale || last.positions != t ||
        last.offsets.size() != groups) {
      return false;
    }
    for (std::size_t g = 0; g < groups; ++g) {
      if (last.offsets[g] != spec.offsets[static_cast<int64_t>(g) * spec.offsetStride]) return false;
    }
    return true;
  };
  if (!freqs && tables.size() >= groups * table && sameAsLast()) return tables.data();
  TableKey key{dims, spec.base, spec.scale, t, {}};
  for (std::size_t g = 0; g < groups; ++g) {
    key.offsets.push_back(spec.offsets[static_cast<int64_t>(g) * spec.offsetStride]);
  }
  last = {};
  if (tables.size() < groups * table) tables.resize(groups * table);
  // Plain pointers: the loop bodies run on other threads, which have their own thread_locals.
  float* cs = tables.data();
  inv.resize(h);
  if (freqs) {
    FloatRows f = floats(*freqs);
    for (int i = 0; i < h; ++i) inv[i] = 1.0f / f.ptr[i];
  } else {
    for (int i = 0; i < h; ++i) {
      inv[i] = std::exp(-static_cast<float>(i) * (std::log(spec.base) / static_cast<float>(h)));
    }
  }
  const float* invFreq = inv.data();
  const float scale = spec.scale;
  parallelRows(groups * t, static_cast<std::size_t>(dims) * 8, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p) {
      std::size_t g = p / t, pos = p % t;
      float o = static_cast<float>(spec.offsets[static_cast<int64_t>(g) * spec.offsetStride]);
      kernels::ropeTable(cs + g * table + pos * dims, 1, dims, invFreq, scale, o + static_cast<float>(pos));
    }
  });
  if (!freqs) last = std::move(key);
  return cs;
}

void Rope::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& x = inputs[0];
  Array& out = outputs[0];
  thread_local std::vector<float> scratch;
  FloatOut y;
  if (out.dtype() == Dtype::float32 && x.dtype() == Dtype::float32 && tryDonate(x, out)) {
    y.ptr = data<float>(out);
    y.direct = true;
  } else {
    y = floatOutput(out, scratch);
    Strides dense = rowMajorStrides(x.shape());
    if (x.size() > 0) {
      kernels::copyStrided(dataPtr(x), x.dtype(), x.desc().strides.data(), y.ptr, Dtype::float32,
                           dense.data(), x.shape().data(), x.ndim());
    }
  }
  // Offsets: int32, a scalar or one per batch element.
  const Array& off = inputs[1];
  const int32_t* offsets = data<int32_t>(off);
  const int64_t offStride = off.ndim() == 1 ? off.desc().strides[0] : 0;
  const std::size_t nOffsets = off.size();
  std::size_t d = x.shape(-1), t = x.shape(-2);
  std::size_t rows = (t * d) != 0 ? x.size() / (t * d) : 0;
  std::size_t batch = x.shape()[0];
  std::size_t perOffset =
      nOffsets == 1 ? std::max<std::size_t>(rows, 1) : std::max<std::size_t>(rows / batch, 1);
  // One cos/sin table per offset in use, shared by every row (head) with that offset.
  std::size_t groups = rows == 0 ? 0 : (rows + perOffset - 1) / perOffset;
  std::size_t table = t * static_cast<std::size_t>(dims);
  const float* cs = ropeTables({dims, base, scale, t, offsets, offStride, groups},
                               hasFreqs ? &inputs[2] : nullptr);
  parallelRows(rows, t * d, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      kernels::ropeApply(y.ptr + r * t * d, t, d, dims, traditional, cs + (r / perOffset) * table);
    }
  });
  finishOutput(y, out);
}

namespace {

// How a call is cut into tasks: each task is `positions` query positions of every query head
// of one key-value head, over one of `splits` key ranges of `partKeys` keys.
struct AttentionPlan {
  int positions = 1, blocks = 1, splits = 1, partKeys = 0;
  std::size_t queryTasks = 0;
  bool parallel = false;
};

// The tasks a call of few queries is cut into when its key-value heads alone are too few: four
// per thread of an 8-thread pool, two or three of a 15-thread one, so that a late or slow
// thread holds the loop up by a shorter part. Measured against 16 tasks at 513 positions of a
// 0.6B model: the loop about 3% shorter on 8 threads and 12-16% on 15 (where 16 tasks leave
// one thread a second round alone); 24 and 48 tasks fell between.
constexpr std::size_t kAttentionTasks = 32;

AttentionPlan planAttention(int b, int hq, int hkv, int tq, int tk, int d, int dv) {
  AttentionPlan p;
  const int r = hq / hkv;
  // About 32 query rows per task, so a block of keys brought into cache serves many rows.
  p.positions = std::clamp(32 / r, 1, std::max(tq, 1));
  p.blocks = (tq + p.positions - 1) / p.positions;
  p.queryTasks = static_cast<std::size_t>(b) * hkv * p.blocks;
  double work = static_cast<double>(b) * hq * tq * tk * (d + dv);
  p.parallel = p.queryTasks * tk > 1 && work >= (1u << 15);
  p.partKeys = std::max(tk, 1);
  if (p.parallel) {
    // Too few query tasks: split the keys too (each part at least 64 keys), aiming at
    // kAttentionTasks tasks. The split depends on the shapes alone, never on the pool's size,
    // so a decode step gives the same bits on any number of threads.
    const std::size_t want = kAttentionTasks;
    // Only few queries split the keys: more are computed row by row alike however many
    // there are (a prompt's window), which a split would change.
    if (p.queryTasks < want && tq <= kFewRows) {
      std::size_t s = (want + p.queryTasks - 1) / p.queryTasks;
      s = std::min<std::size_t>(s, std::max(tk / 64, 1));
      int part = static_cast<int>((tk + s - 1) / s);
      p.partKeys = (part + 15) / 16 * 16;
    }
  }
  p.splits = (std::max(tk, 1) + p.partKeys - 1) / p.partKeys;
  return p;
}

// Where the keys or values `a` of an attention will lie once the nodes before it have run,
// told before they run: an evaluated row-contiguous array [B, H, T, D] reached through slices
// of unit step and updates of it (a key-value cache written in place and read up to its
// length). Element (b, h, t, e) is then at base + (b * strides[0] + ...) elements of the
// array's type. Only a hint: an update that copies instead writes a new buffer, and the lines
// asked for are those of the old one.
bool pendingRows(const Array& a, const char*& base, Strides& strides) {
  const ArrayDesc* at = &a.desc();
  Shape start(4, 0);
  for (int depth = 0; depth < 8 && !at->available(); ++depth) {
    const Node* node = at->node.get();
    if (!node || node->inputs.empty()) return false;
    const Primitive* p = node->primitive.get();
    // A pair of cache writes: its written arrays and their first rows (views at the same
    // place) lie where its targets lie.
    if (dynamic_cast<const WriteRowsPair*>(p)) {
      const std::size_t target = 2 * (at->outputIndex % 2);
      if (node->inputs.size() != 4 || at->outputIndex > 3) return false;
      at = &node->inputs[target].desc();
      continue;
    }
    if (at->outputIndex != 0) return false;
    if (const auto* slice = dynamic_cast<const Slice*>(p)) {
      if (slice->start.size() != 4 || slice->strides.size() != 4) return false;
      for (int ax = 0; ax < 4; ++ax) {
        if (slice->strides[ax] != 1) return false;
        start[ax] += slice->start[ax];
      }
    } else if (!dynamic_cast<const SliceUpdate*>(p) && !dynamic_cast<const DynamicSliceUpdate*>(p)) {
      return false;
    }
    at = &node->inputs[0].desc();
  }
  if (!at->available() || at->shape.size() != 4 || !at->buffer || !isRowContiguous(at->shape, at->strides)) {
    return false;
  }
  strides = at->strides;
  int64_t offset = at->offset;
  for (int ax = 0; ax < 4; ++ax) offset += start[ax] * strides[ax];
  base = static_cast<const char*>(at->buffer->ptr) + offset * static_cast<int64_t>(size(at->dtype));
  return true;
}

// How much of its part of a cache a thread brings in ahead of the attention at most: a key
// range of two heads (the part of one thread of an 8-thread pool at 512 positions of a
// 0.6B model), within a core's second-level cache.
constexpr std::size_t kCacheBytesPerPart = std::size_t{384} << 10;

// The first element of p (of 4-byte elements, a line's worth past it allocated) that starts a
// cache line.
template <class T>
T* onLine(T* p) {
  static_assert(sizeof(T) == 4);
  const std::size_t skip = (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64;
  return p + skip / sizeof(T);
}

}  // namespace

bool expectAttentionReads(const Node& node) {
  const auto* p = dynamic_cast<const ScaledDotProductAttention*>(node.primitive.get());
  if (!p || node.inputs.size() < 3) return false;
  const Array& q = node.inputs[0];
  const Array& k = node.inputs[1];
  const Array& v = node.inputs[2];
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4 || k.dtype() != v.dtype()) return false;
  if (k.dtype() != Dtype::float32 && k.dtype() != Dtype::bfloat16 && k.dtype() != Dtype::float16) {
    return false;
  }
  const int b = q.shape(0), hq = q.shape(1), tq = q.shape(2), d = q.shape(3);
  const int hkv = k.shape(1), tk = k.shape(2), dv = v.shape(3);
  if (tq > kFewRows || hkv <= 0 || hq % hkv != 0 || tk == 0) return false;
  const AttentionPlan plan = planAttention(b, hq, hkv, tq, tk, d, dv);
  if (!plan.parallel || plan.blocks != 1) return false;
  const char *kb = nullptr, *vb = nullptr;
  Strides ks, vs;
  if (!pendingRows(k, kb, ks) || !pendingRows(v, vb, vs)) return false;
  // Task t reads key range t % splits of head t / splits (batch entries follow one another).
  const std::size_t e = size(k.dtype());
  if (ks[0] != hkv * ks[1] || vs[0] != hkv * vs[1]) return false;
  const std::size_t splits = static_cast<std::size_t>(plan.splits);
  const std::size_t count = plan.queryTasks * splits;
  const std::size_t keyBytes = static_cast<std::size_t>(plan.partKeys) * ks[2] * e;
  const std::size_t valueBytes = static_cast<std::size_t>(plan.partKeys) * vs[2] * e;
  const tasks::PrefetchSpan spans[2] = {
      {kb, keyBytes, 0, count, splits, static_cast<std::size_t>(ks[1]) * e},
      {vb, valueBytes, 0, count, splits, static_cast<std::size_t>(vs[1]) * e},
  };
  const tasks::NextLoop loop{0, count, 1, 1, spans, 2, kCacheBytesPerPart};
  kernels::expectNextLoop(loop);
  return true;
}

void ScaledDotProductAttention::evalCpu(const std::vector<Array>& inputs,
                                        std::vector<Array>& outputs) {
  // The products named for after this attention (expectProductsAfter) are its loop's to name.
  tasks::NextLoop after;
  const bool named = kernels::takeExpectedLoop(after);
  const Array& q = inputs[0];
  const Array& k = inputs[1];
  const Array& v = inputs[2];
  Array& out = outputs[0];
  std::size_t next = 3;
  const Array* mask = hasMask ? &inputs[next++] : nullptr;
  const Array* sinks = hasSinks ? &inputs[next++] : nullptr;
  const int b = q.shape()[0], hq = q.shape()[1], tq = q.shape()[2], d = q.shape()[3];
  const int hkv = k.shape()[1], tk = k.shape()[2], dv = v.shape()[3];
  const int r = hq / hkv;
  // Views with per-axis strides: the arrays themselves when their feature rows are contiguous
  // (a key-value cache slice's are) and of a type the kernel reads (float32 queries; float32,
  // bfloat16 or float16 keys and values alike), else dense float32 copies.
  struct View {
    const void* ptr = nullptr;
    std::shared_ptr<Buffer> rows;  // a dense float32 copy (not zeroed first: it is written whole)
    Strides dense;
    const int64_t* strides = nullptr;
  };
  auto rowsContiguous = [](const Array& a) {
    return a.shape()[3] == 1 || a.desc().strides[3] == 1;
  };
  auto view = [&](const Array& a, View& w, bool inPlace) {
    if (inPlace && rowsContiguous(a)) {
      w.ptr = dataPtr(a);
      w.strides = a.desc().strides.data();
    } else {
      w.dense = rowMajorStrides(a.shape());
      w.rows = allocate(std::max<std::size_t>(a.size(), 1) * sizeof(float));
      if (a.size() > 0) {
        kernels::copyStrided(dataPtr(a), a.dtype(), a.desc().strides.data(), w.rows->ptr, Dtype::float32,
                             w.dense.data(), a.shape().data(), a.ndim());
      }
      w.ptr = w.rows->ptr;
      w.strides = w.dense.data();
    }
  };
  const bool readable = k.dtype() == Dtype::float32 || k.dtype() == Dtype::bfloat16 ||
                        k.dtype() == Dtype::float16;
  const Dtype kvType = readable && k.dtype() == v.dtype() && rowsContiguous(k) && rowsContiguous(v)
                           ? k.dtype()
                           : Dtype::float32;
  // A step's few 16-bit queries are widened by the tasks that read them, each task's rows into
  // its thread's own buffer. A float32 copy of them all made here would be written by this
  // thread, while the pool waits, to lines that the weights streamed since its last use have
  // pushed out of its caches (about 5,000 cycles a layer of a 0.6B model).
  const bool queriesPerTask = (q.dtype() == Dtype::bfloat16 || q.dtype() == Dtype::float16) &&
                              tq <= kFewRows && rowsContiguous(q);
  View qv, kv, vv;
  if (queriesPerTask) {
    qv.ptr = dataPtr(q);
    qv.strides = q.desc().strides.data();
  } else {
    view(q, qv, q.dtype() == Dtype::float32);
  }
  view(k, kv, k.dtype() == kvType);
  view(v, vv, v.dtype() == kvType);
  const float* qp = static_cast<const float*>(qv.ptr);
  const char* const qBytes = static_cast<const char*>(qv.ptr);
  const Dtype qType = q.dtype();
  const int64_t qElement = static_cast<int64_t>(size(qType));
  const void *kp = kv.ptr, *vp = vv.ptr;
  const int64_t *qs = qv.strides, *ks = kv.strides, *vs = vv.strides;
  FloatRows sf;
  if (sinks) sf = floats(*sinks);
  // The mask is a broadcast view [B, Hq, Tq, Tk], read through its strides: booleans and
  // float32 in place, other float types from a float32 copy that keeps the broadcast axes.
  const uint8_t* keep = nullptr;
  const float* add = nullptr;
  FloatRows addHold;
  int64_t ms[4] = {0, 0, 0, 0};
  if (mask) {
    std::copy_n(mask->desc().strides.begin(), 4, ms);
    if (mask->dtype() == Dtype::bool_) {
      keep = reinterpret_cast<const uint8_t*>(dataPtr(*mask));
    } else if (mask->dtype() == Dtype::float32) {
      add = data<float>(*mask);
    } else {
      Shape compact = mask->shape();
      for (int ax = 0; ax < 4; ++ax) {
        if (ms[ax] == 0) compact[ax] = 1;
      }
      Strides dense = rowMajorStrides(compact);
      addHold.hold.resize(shapeSize(compact));
      kernels::copyStrided(dataPtr(*mask), mask->dtype(), ms, addHold.hold.data(), Dtype::float32,
                           dense.data(), compact.data(), 4);
      for (int ax = 0; ax < 4; ++ax) ms[ax] = compact[ax] == 1 ? 0 : dense[ax];
      add = addHold.hold.data();
    }
  }
  const float masked = finfoMin(out.dtype());
  thread_local std::vector<float> scratch, parts;
  FloatOut o = floatOutput(out, scratch);
  if (tk == 0) std::fill_n(o.ptr, out.size(), 0.0f);  // no keys: every row sums nothing
  if (out.size() == 0 || tk == 0) return finishOutput(o, out);

  const AttentionPlan plan = planAttention(b, hq, hkv, tq, tk, d, dv);
  const int rowsMax = r * plan.positions;
  const std::size_t taskCount = plan.queryTasks * plan.splits;
  const std::size_t partFloats = plan.splits > 1 ? static_cast<std::size_t>(rowsMax) * dv : 0;
  // Each task's maxima, sums and partial rows lie on cache lines of their own: the tasks update
  // their maxima and sums at every block, and lines shared between the threads running them
  // would travel between their cores each time.
  constexpr std::size_t kLineFloats = 64 / sizeof(float);
  auto lines = [](std::size_t floats) { return (floats + kLineFloats - 1) / kLineFloats * kLineFloats; };
  const std::size_t sumsFloats = lines(2 * static_cast<std::size_t>(rowsMax));
  const std::size_t taskFloats = sumsFloats + lines(partFloats);
  const std::size_t need = taskCount * taskFloats + kLineFloats;
  if (parts.size() < need) parts.resize(need);
  float* const taskBase = onLine(parts.data());
  auto mOf = [&](std::size_t t) { return taskBase + t * taskFloats; };
  auto lOf = [&](std::size_t t) { return taskBase + t * taskFloats + rowsMax; };
  auto accOf = [&](std::size_t t) { return taskBase + t * taskFloats + sumsFloats; };

  auto outRow = [&](int bi, int h, int i) {
    return o.ptr + ((static_cast<int64_t>(bi) * hq + h) * tq + i) * dv;
  };
  // An output of another type gets each row as soon as it is finished, rounded by the task
  // that finished it, rather than all rows by the calling thread once every task is done.
  if (!o.direct) allocateOutput(out);
  char* const outData = o.direct ? nullptr : static_cast<char*>(dataPtr(out));
  const int64_t outBytes = static_cast<int64_t>(size(out.dtype()));
  auto storeRow = [&](int bi, int h, int i) {
    if (o.direct) return;
    const int64_t at = ((static_cast<int64_t>(bi) * hq + h) * tq + i) * dv;
    const int64_t unit = 1;
    const int32_t count = dv;
    kernels::copyStrided(o.ptr + at, Dtype::float32, &unit, outData + at * outBytes, out.dtype(),
                         &unit, &count, 1);
  };
  const std::size_t kvBytes = size(kvType);
  auto offsetRows = [&](const void* p, int64_t elements) {
    const int64_t bytes = elements * static_cast<int64_t>(kvBytes);
    return static_cast<const void*>(static_cast<const char*>(p) + bytes);
  };
  auto base = [&](kernels::AttentionArgs& a, int bi, int h, int i) {
    const int g = h / r;
    a.d = d;
    a.dv = dv;
    a.scale = scale;
    a.causal = causal;
    a.causalOffset = static_cast<int64_t>(i) + tk - tq;
    if (!queriesPerTask) {
      a.q = qp + bi * qs[0] + h * qs[1] + i * qs[2];
      a.qh = qs[1];
      a.qi = qs[2];
    }
    a.k = offsetRows(kp, bi * ks[0] + g * ks[1]);
    a.ks = ks[2];
    a.v = offsetRows(vp, bi * vs[0] + g * vs[1]);
    a.vs = vs[2];
    a.kvType = kvType;
    const int64_t mo = bi * ms[0] + h * ms[1] + i * ms[2];
    a.keep = keep ? keep + mo : nullptr;
    a.add = add ? add + mo : nullptr;
    a.mh = ms[1];
    a.mi = ms[2];
    a.mj = ms[3];
    a.sink = sinks ? sf.ptr + h : nullptr;
    a.maskedValue = masked;
  };
  // With queriesPerTask: the query rows of a.heads heads from h at a.rows positions from i,
  // widened into the running thread's buffer, which a.q then reads.
  auto widenQueries = [&](kernels::AttentionArgs& a, int bi, int h, int i) {
    if (!queriesPerTask) return;
    thread_local std::vector<float> widened;
    const std::size_t n = static_cast<std::size_t>(a.heads) * a.rows * d;
    if (widened.size() < n) widened.resize(n);
    for (int hh = 0; hh < a.heads; ++hh) {
      for (int ii = 0; ii < a.rows; ++ii) {
        const int64_t at = bi * qs[0] + (h + hh) * qs[1] + (i + ii) * qs[2];
        float* row = widened.data() + (static_cast<std::size_t>(hh) * a.rows + ii) * d;
        kernels::widenToFloats(qBytes + at * qElement, qType, row, static_cast<std::size_t>(d));
      }
    }
    a.q = widened.data();
    a.qh = static_cast<int64_t>(a.rows) * d;
    a.qi = d;
  };
  // Keys after the causal limit are skipped, which is exact unless the row's best score is
  // within exp's range of `masked` (everything visible dropped): those rows are redone with
  // the hidden keys scored as dropped ones.
  auto finishRow = [&](int bi, int h, int i, float m, float l, float* dst) {
    if (causal && i < tq - 1 && !(m > masked + 104.0f)) {
      kernels::AttentionArgs a{};
      base(a, bi, h, i);
      a.heads = a.rows = 1;
      widenQueries(a, bi, h, i);
      a.j0 = 0;
      a.j1 = tk;
      a.acc = dst;
      a.m = &m;
      a.l = &l;
      kernels::attention(a);
    }
    const float inv = 1.0f / l;
    for (int e = 0; e < dv; ++e) dst[e] *= inv;
  };
  // Log-sum-exp merge of row ri of a query task's key ranges: each part is weighted by
  // exp(m_part - m).
  auto mergeRow = [&](std::size_t qt, int ri) {
    const int blk = plan.blocks - 1 - static_cast<int>(qt % plan.blocks);
    const int bg = static_cast<int>(qt / plan.blocks);
    const int bi = bg / hkv, h0 = (bg % hkv) * r, i0 = blk * plan.positions;
    const int rows = std::min(plan.positions, tq - i0);
    const std::size_t t0 = qt * plan.splits;
    float m = -std::numeric_limits<float>::infinity();
    for (int p = 0; p < plan.splits; ++p) m = std::max(m, mOf(t0 + p)[ri]);
    float* dst = outRow(bi, h0 + ri / rows, i0 + ri % rows);
    float l = 0.0f;
    for (int e = 0; e < dv; ++e) dst[e] = 0.0f;
    for (int p = 0; p < plan.splits; ++p) {
      const float mp = mOf(t0 + p)[ri];
      if (mp == -std::numeric_limits<float>::infinity()) continue;
      const float f = std::exp(mp - m);
      l += lOf(t0 + p)[ri] * f;
      const float* src = accOf(t0 + p) + static_cast<std::size_t>(ri) * dv;
      for (int e = 0; e < dv; ++e) dst[e] += src[e] * f;
    }
    finishRow(bi, h0 + ri / rows, i0 + ri % rows, m, l, dst);
    storeRow(bi, h0 + ri / rows, i0 + ri % rows);
  };
  // The parts of a query task that finish last merge its rows, each row claimed by one of them,
  // so the merges run on the pool next to the other parts instead of one after another once
  // all are done. Per query task a line holds the count of its finished parts, which publishes
  // a part's writes to the merging ones, and the count of its rows claimed; one more line holds
  // the count of the loop's tasks begun.
  //
  // A merge reads every part's sums from the cores that wrote them, about a microsecond and a
  // half a row of 256, so the last part alone would take the loop about as long again as a
  // part of 64 keys; a part finished before the last therefore waits for the others and claims
  // rows too. It waits only once every task of the loop has begun: the parts it waits for are
  // then being run by other threads, none of which waits for it, and it has no task of its own
  // left to run.
  thread_local std::vector<int> partsDone;
  if (plan.splits > 1) partsDone.assign((plan.queryTasks + 2) * kLineFloats, 0);
  int* const done = onLine(partsDone.data());
  int* const begun = done + plan.queryTasks * kLineFloats;
  auto mergeRows = [&](std::size_t qt) {
    const int blk = plan.blocks - 1 - static_cast<int>(qt % plan.blocks);
    const int total = r * std::min(plan.positions, tq - blk * plan.positions);
    std::atomic_ref<int> claimed(done[qt * kLineFloats + 1]);
    for (int ri; (ri = claimed.fetch_add(1, std::memory_order_relaxed)) < total;) mergeRow(qt, ri);
  };
  auto partDone = [&](std::size_t qt) {
    std::atomic_ref<int> count(done[qt * kLineFloats]);
    if (count.fetch_add(1, std::memory_order_acq_rel) == plan.splits - 1) return mergeRows(qt);
    if (std::atomic_ref<int>(*begun).load(std::memory_order_relaxed) < static_cast<int>(taskCount)) return;
    for (unsigned spins = 0; count.load(std::memory_order_acquire) < plan.splits; ++spins) {
      // A thread descheduled in the middle of its part gets its core back.
      if (spins >= 2048) {
        std::this_thread::yield();
      } else {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
    mergeRows(qt);
  };
  auto runTask = [&](std::size_t t) {
    if (plan.splits > 1) std::atomic_ref<int>(*begun).fetch_add(1, std::memory_order_relaxed);
    const std::size_t qt = t / plan.splits;
    const int part = static_cast<int>(t % plan.splits);
    // The last query blocks see the most keys under a causal mask: start them first.
    const int blk = plan.blocks - 1 - static_cast<int>(qt % plan.blocks);
    const int bg = static_cast<int>(qt / plan.blocks);
    const int bi = bg / hkv, h0 = (bg % hkv) * r, i0 = blk * plan.positions;
    kernels::AttentionArgs a{};
    base(a, bi, h0, i0);
    a.heads = r;
    a.rows = std::min(plan.positions, tq - i0);
    widenQueries(a, bi, h0, i0);
    a.j0 = part * plan.partKeys;
    a.j1 = std::min(tk, a.j0 + plan.partKeys);
    a.skipHidden = causal;
    a.blocked = tq > kFewRows;
    if (part > 0) a.sink = nullptr;
    a.m = mOf(t);
    a.l = lOf(t);
    if (plan.splits == 1) {
      a.acc = outRow(bi, h0, i0);
      a.ah = static_cast<int64_t>(tq) * dv;
    } else {
      a.acc = accOf(t);
      a.ah = static_cast<int64_t>(a.rows) * dv;
    }
    a.ai = dv;
    kernels::attention(a);
    if (plan.splits > 1) return partDone(qt);
    for (int hh = 0; hh < r; ++hh) {
      for (int ii = 0; ii < a.rows; ++ii) {
        const int ri = hh * a.rows + ii;
        finishRow(bi, h0 + hh, i0 + ii, a.m[ri], a.l[ri], outRow(bi, h0 + hh, i0 + ii));
        storeRow(bi, h0 + hh, i0 + ii);
      }
    }
  };
  if (plan.parallel) {
    tasks::parallelForTapering(0, taskCount, 1, 1, [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) runTask(t);
    }, tasks::WorkerPool::shared(), named ? &after : nullptr);
  } else {
    for (std::size_t t = 0; t < taskCount; ++t) runTask(t);
  }
}

}  // namespace mx::detail
