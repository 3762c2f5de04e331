// evalCpu of quantization primitives.
#include "platform/mlx/Quantized.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/FusedPrimitives.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/mlx/kernels/GatherQmm.h"
#include "platform/mlx/kernels/Gemm.h"
#include "platform/mlx/kernels/Quantized.h"
#include "platform/tasks/WorkerPool.h"

static_assert(mx::kFewRows == mx::kernels::kQmvMaxRows, "the one-row kernels take exactly the few-row products");

namespace mx::detail {

namespace {

// Scales and biases stay in their own dtype when the kernels read it directly.
Dtype scaleStorage(Dtype t) {
  return t == Dtype::float16 || t == Dtype::bfloat16 || t == Dtype::float32 ? t : Dtype::float32;
}

void storeFloats(const float* src, Array& out) {
  Strides d = rowMajorStrides(out.shape());
  if (out.size() > 0) {
    kernels::copyStrided(src, Dtype::float32, d.data(), dataPtr(out), out.dtype(), d.data(),
                         out.shape().data(), out.ndim());
  }
}

kernels::QMode qmode(int mode) { return static_cast<kernels::QMode>(mode); }

float globalMultiplier(const Array* g) {
  if (!g) return 1.0f;
  return g->item<float>() / 2688.0f;
}

}  // namespace

void Quantize::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& w = inputs[0];
  for (auto& o : outputs) allocateOutput(o);
  Dense wf = dense(w, Dtype::float32);
  const float* src = reinterpret_cast<const float*>(wf.ptr);
  int k = w.shape(-1);
  std::size_t rows = k ? w.size() / k : 0;
  int groups = k / spec.groupSize;
  int words = static_cast<int>(static_cast<int64_t>(k) * spec.bits / 32);
  uint32_t* wq = data<uint32_t>(outputs[0]);
  auto mode = qmode(spec.mode);
  if (mode == kernels::QMode::affine) {
    std::vector<float> s(rows * groups), b(rows * groups);
    tasks::parallelFor(0, rows, 64, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        kernels::quantizeAffineRow(src + r * k, k, spec.groupSize, spec.bits, wq + r * words,
                                   s.data() + r * groups, b.data() + r * groups);
      }
    });
    storeFloats(s.data(), outputs[1]);
    storeFloats(b.data(), outputs[2]);
    return;
  }
  float g = hasGlobal ? inputs[1].item<float>() : 0.0f;
  uint8_t* sc = data<uint8_t>(outputs[1]);
  tasks::parallelFor(0, rows, 64, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      kernels::quantizeFpRow(src + r * k, k, mode, g, wq + r * words, sc + r * groups);
    }
  });
}

void Dequantize::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& wq = inputs[0];
  const Array& scales = inputs[1];
  Array& out = outputs[0];
  allocateOutput(out);
  auto mode = qmode(spec.mode);
  Dense w = dense(wq, Dtype::uint32);
  Dtype st = mode == kernels::QMode::affine ? scaleStorage(scales.dtype()) : Dtype::uint8;
  Dense s = dense(scales, st);
  Dense b;
  if (hasBiases) b = dense(inputs[2], st);
  const Array* g = hasGlobal ? &inputs[hasBiases ? 3 : 2] : nullptr;
  kernels::QuantizedMatrix m;
  m.w = reinterpret_cast<const uint32_t*>(w.ptr);
  m.scales = s.ptr;
  m.biases = hasBiases ? b.ptr : nullptr;
  m.scaleType = st;
  m.mode = mode;
  m.k = out.shape(-1);
  m.n = m.k ? static_cast<int>(out.size() / m.k) : 0;
  m.groupSize = spec.groupSize;
  m.bits = spec.bits;
  m.globalScale = globalMultiplier(g);
  std::vector<float> f(out.size());
  tasks::parallelFor(0, m.n, 64, [&](std::size_t r0, std::size_t r1) {
    kernels::dequantizeRows(m, static_cast<int>(r0), static_cast<int>(r1), f.data() + r0 * m.k);
  });
  storeFloats(f.data(), out);
}

namespace {

// A quantized product's operands as the kernels take them: dense weights, scales and biases,
// the shapes, the pairs of an indexed product (none otherwise) and where the float results
// go. Float32 outputs are written in place; other dtypes are rounded from a float copy (a
// buffer from the allocator's cache: the kernels write every element) by finish(), or by the
// few-row products piece by piece as they go.
struct ProductOperands {
  Dense w, s, b;
  Dtype st = Dtype::uint8;
  kernels::QMode mode;
  bool hasBiases = false;
  int bits = 0, groupSize = 0;
  // Rows of x per product, its width, and the weight blocks. Indexed: x holds nx matrices of
  // m rows over its leading axes.
  int kx = 0, m = 0, wr = 0, wc = 0, nOut = 0;
  int64_t nx = 1, nw = 1, wBatch = 0, sBatch = 0;
  std::size_t ss = 0;
  std::vector<int64_t> lhs, rhs;  // indexed products only
  std::shared_ptr<Buffer> staging;
  float* result = nullptr;

  // `stage`: whether results in another type than float32 need the float copy (a few-row
  // product rounds them from the threads' caches instead; result is then null).
  ProductOperands(const QuantizedMatmul& q, const std::vector<Array>& inputs, Array& out, bool stage = true)
      : mode(qmode(q.spec.mode)), hasBiases(q.hasBiases), bits(q.spec.bits), groupSize(q.spec.groupSize) {
    const Array& x = inputs[0];
    const Array& wq = inputs[1];
    const Array& scales = inputs[2];
    std::size_t next = 3;
    const Array* biases = q.hasBiases ? &inputs[next++] : nullptr;
    if (q.indexed) {
      lhs = inputs[next].toVector<int64_t>();
      rhs = inputs[next + 1].toVector<int64_t>();
    }
    allocateOutput(out);
    w = dense(wq, Dtype::uint32);
    st = mode == kernels::QMode::affine ? scaleStorage(scales.dtype()) : Dtype::uint8;
    s = dense(scales, st);
    if (biases) b = dense(*biases, st);
    kx = x.shape(-1);
    m = q.indexed ? x.shape(-2) : (kx ? static_cast<int>(x.size() / kx) : 0);
    wr = wq.shape(-2);
    wc = wq.shape(-1);
    nOut = out.shape(-1);
    const int64_t xRows = static_cast<int64_t>(m) * kx;
    nx = q.indexed && xRows > 0 ? static_cast<int64_t>(x.size()) / xRows : 1;
    nw = q.indexed ? wq.shape(0) : 1;
    wBatch = static_cast<int64_t>(wr) * wc;
    sBatch = static_cast<int64_t>(scales.shape(-2)) * scales.shape(-1);
    ss = size(st);
    if (out.dtype() == Dtype::float32) {
      result = data<float>(out);
    } else if (stage) {
      staging = allocate(std::max<std::size_t>(out.size(), 1) * sizeof(float));
      result = static_cast<float*>(staging->ptr);
    }
  }

  kernels::QuantizedMatrix matrixAt(int64_t ri) const {
    kernels::QuantizedMatrix q;
    q.w = reinterpret_cast<const uint32_t*>(w.ptr) + ri * wBatch;
    q.scales = s.ptr + ri * sBatch * ss;
    q.biases = hasBiases ? b.ptr + ri * sBatch * ss : nullptr;
    q.scaleType = st;
    q.mode = mode;
    q.n = wr;
    q.k = static_cast<int>(static_cast<int64_t>(wc) * 32 / bits);
    q.groupSize = groupSize;
    q.bits = bits;
    return q;
  }

  void finish(Array& out) const {
    if (staging) storeFloats(result, out);
  }
};

// The runs a transposed gathered product is computed in: every pair, or, with sorted pairs,
// each run of one matrix whose x matrices follow each other. fn(first, end, li, ri) sees pairs
// [first, end) of x matrix li onwards against weight matrix ri (indices clamped to the
// operands); it returns false to stop, and so does this.
template <class Fn>
bool forEachRun(const std::vector<int64_t>& lhs, const std::vector<int64_t>& rhs, int64_t nx, int64_t nw,
                bool sorted, Fn fn) {
  const std::size_t pairs = std::min(lhs.size(), rhs.size());
  for (std::size_t i = 0; i < pairs;) {
    const int64_t li = std::clamp<int64_t>(lhs[i], 0, nx - 1), ri = std::clamp<int64_t>(rhs[i], 0, nw - 1);
    std::size_t end = i + 1;
    if (sorted) {
      while (end < pairs && std::clamp<int64_t>(rhs[end], 0, nw - 1) == ri &&
             std::clamp<int64_t>(lhs[end], 0, nx - 1) == li + static_cast<int64_t>(end - i)) {
        ++end;
      }
    }
    if (!fn(i, end, li, ri)) return false;
    i = end;
  }
  return true;
}

// A transposed gathered product (or a plain one run with its banks) as independent products:
// every pair, or, with sorted pairs, each run of one matrix whose x rows follow each other as
// one product of all their rows, reading the matrix once. The job holds its dense operands
// until finish() has rounded the float results into the output.
struct GatheredJob {
  ProductOperands ops;
  Dense xd;
  std::vector<kernels::QuantizedProduct> products;

  GatheredJob(const QuantizedMatmul& q, const std::vector<Array>& inputs, Array& out) : ops(q, inputs, out) {
    const Array& x = inputs[0];
    const bool bf16 = x.dtype() == Dtype::bfloat16;
    xd = dense(x, bf16 ? Dtype::bfloat16 : Dtype::float32);
    // A plain product (a shared expert's, run with the banks) is the one pair (0, 0).
    static const std::vector<int64_t> kOnePair{0};
    const auto& lhs = q.indexed ? ops.lhs : kOnePair;
    const auto& rhs = q.indexed ? ops.rhs : kOnePair;
    products.reserve(lhs.size());
    forEachRun(lhs, rhs, ops.nx, ops.nw, q.sortedRhs, [&](std::size_t i, std::size_t end, int64_t li, int64_t ri) {
      kernels::QuantizedProduct p;
      p.m = ops.matrixAt(ri);
      const int64_t xAt = li * static_cast<int64_t>(ops.m) * ops.kx;
      if (bf16) {
        p.xb = reinterpret_cast<const uint16_t*>(xd.ptr) + xAt;
      } else {
        p.x = reinterpret_cast<const float*>(xd.ptr) + xAt;
      }
      p.rows = static_cast<int>(static_cast<int64_t>(end - i) * ops.m);
      p.out = ops.result + i * static_cast<std::size_t>(ops.m) * ops.nOut;
      p.ldo = ops.nOut;
      products.push_back(p);
      return true;
    });
  }

  void finish(Array& out) const { ops.finish(out); }
};

}  // namespace

namespace {
// The few-row product of `inputs` into `out` as evalCpu runs it, from the weights `q` kept (see
// KnownWeights); false (nothing done) when it kept none of these.
bool oneRowFromKnownWeights(const QuantizedMatmul& q, const std::vector<Array>& inputs, Array& out);
void rememberWeights(const QuantizedMatmul& q, const std::vector<Array>& inputs, const kernels::QuantizedMatrix& m);
}  // namespace

void QuantizedMatmul::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  if (indexed && transpose) {
    GatheredJob job(*this, inputs, outputs[0]);
    kernels::quantizedMatmulRuns(job.products.data(), static_cast<int>(job.products.size()));
    return job.finish(outputs[0]);
  }
  const Array& x = inputs[0];
  Array& out = outputs[0];
  // A transposed product of few rows rounds results of another type piece by piece as it goes.
  const bool fewRows = !indexed && transpose && x.shape(-1) > 0 &&
                       x.size() / static_cast<std::size_t>(x.shape(-1)) <= static_cast<std::size_t>(kFewRows);
  if (fewRows && oneRowFromKnownWeights(*this, inputs, out)) return;
  const ProductOperands ops(*this, inputs, out, !fewRows);
  // Weights the kernels read in place, as a one-row product's: kept for the next time.
  if (fewRows && !ops.w.hold && !ops.s.hold && !ops.b.hold) rememberWeights(*this, inputs, ops.matrixAt(0));
  const int m = ops.m, kx = ops.kx, nOut = ops.nOut;
  float* const result = ops.result;
  auto finish = [&] { ops.finish(out); };
  // A bfloat16 x of many rows goes to the bfloat16 dot products as it is, where they apply.
  if (!indexed && transpose && hasBiases && x.dtype() == Dtype::bfloat16 && m > kFewRows) {
    Dense xb = dense(x, Dtype::bfloat16);
    if (kernels::quantizedMatmulBf16(ops.matrixAt(0), reinterpret_cast<const uint16_t*>(xb.ptr), m, result, nOut)) {
      return finish();
    }
  }
  // Results in another type are rounded in the products' loop, each piece by the thread that
  // computed it, straight from its cache.
  const bool narrowInLoop = out.dtype() != Dtype::float32 && transpose;
  // A bfloat16 x of few rows goes to the kernels as it is: they widen it only where they must.
  const bool bf16Rows = transpose && m <= kFewRows && x.dtype() == Dtype::bfloat16;
  Dense xf = dense(x, bf16Rows ? Dtype::bfloat16 : Dtype::float32);
  std::vector<float> deq;
  // A plain product is the one pair (0, 0).
  const std::size_t pairs = indexed ? ops.lhs.size() : 1;
  for (std::size_t i = 0; i < pairs; ++i) {
    int64_t li = indexed ? std::clamp<int64_t>(ops.lhs[i], 0, ops.nx - 1) : 0,
            ri = indexed ? std::clamp<int64_t>(ops.rhs[i], 0, ops.nw - 1) : 0;
    const kernels::QuantizedMatrix q = ops.matrixAt(ri);
    const int64_t xAt = li * static_cast<int64_t>(m) * kx;
    const float* xi = bf16Rows ? nullptr : reinterpret_cast<const float*>(xf.ptr) + xAt;
    float* oi = result ? result + i * static_cast<std::size_t>(m) * nOut : nullptr;
    if (transpose) {
      kernels::NarrowedOutput narrowed;
      if (narrowInLoop) {
        narrowed = {dataPtr(out) + i * static_cast<std::size_t>(m) * nOut * size(out.dtype()),
                    out.dtype()};
        oi = nullptr;
      }
      if (bf16Rows) {
        kernels::quantizedMatmul(q, reinterpret_cast<const uint16_t*>(xf.ptr) + xAt, m, oi, nOut,
                                 narrowed);
      } else {
        kernels::quantizedMatmul(q, xi, m, oi, nOut, narrowed);
      }
    } else {
      // W is [K, N] packed along N: dequantise it whole and multiply.
      deq.resize(static_cast<std::size_t>(q.n) * q.k);
      kernels::dequantizeRows(q, 0, q.n, deq.data());
      kernels::sgemm(false, false, m, q.k, q.n, 1.0f, xi, kx, deq.data(), q.k, 0.0f, oi, nOut);
    }
  }
  if (!narrowInLoop) finish();
}

namespace {

// The primitives the scans ahead of a node look for. Every node of a step is asked what it
// is, most of them by several scans; a dynamic_cast that fails compares the type's name
// with the target's and its base's, so the answer is kept per type (none of these types is
// derived from, so the type itself decides).
enum class Kind : std::uint8_t { other, product, attention, gated };

Kind kindOf(const Primitive* p) {
  if (!p) return Kind::other;
  const std::type_info& type = typeid(*p);
  struct Entry {
    const std::type_info* type = nullptr;
    Kind kind = Kind::other;
  };
  static thread_local Entry known[64];
  Entry& e = known[(reinterpret_cast<std::uintptr_t>(&type) >> 4) % std::size(known)];
  if (e.type != &type) {
    e.kind = type == typeid(QuantizedMatmul)            ? Kind::product
             : type == typeid(ScaledDotProductAttention) ? Kind::attention
             : type == typeid(GatedQuantizedProducts)    ? Kind::gated
                                                         : Kind::other;
    e.type = &type;
  }
  return e.kind;
}

template <class T>
const T* as(const Primitive* p, Kind kind) {
  return kindOf(p) == kind ? static_cast<const T*>(p) : nullptr;
}
const QuantizedMatmul* asProduct(const Primitive* p) { return as<QuantizedMatmul>(p, Kind::product); }

}  // namespace

// The weights of a one-row product as the kernels read them, as its checks last found them: a
// replayed step runs the same primitive over the same weight arrays, and an evaluated array's
// buffer and layout never change, so finding those arrays again is enough. They are told apart
// by their descriptors, each held weakly, so that one released since cannot be taken for
// another made in its place (its control block stays taken while this holds it).
struct KnownWeights {
  static constexpr int kMax = 3;  // packed codes, scales, biases
  int count = 0;  // 0: none known
  const ArrayDesc* at[kMax] = {};
  std::weak_ptr<ArrayDesc> held[kMax];
  kernels::QuantizedMatrix matrix;
};

// What the scans ahead of a tape entry found, by distance along the tape of its length: the
// attentions expectFirstProductAfter met before the product it names (each asked again, as
// their caches move), that product with the matrices it named, and the later products of the
// entry's own x that evalQuantizedSiblings ran with it. A replayed step has the same tape each
// time, so the next replay finds them again without scanning the nodes ahead; a tape that
// differs (another length, another product where one was) is scanned and the hint rewritten.
// A product's primitive also keeps the weights it last ran with.
struct LookAheadHint {
  static constexpr int kMaxAttentions = 4;
  static constexpr int kMaxSiblings = 8;
  KnownWeights weights;  // a product's own
  std::size_t tapeSize = 0;
  bool complete = false;  // the scan went on past every attention it met
  int attentionCount = 0;
  std::uint32_t attentionAt[kMaxAttentions] = {};
  std::uint32_t productAt = 0;  // 0: no product within reach
  const Primitive* product = nullptr;
  int count = 0;  // 0 with a product: a gated pair, in matrices[0, 2) when gatedKnown
  bool gatedKnown = false;
  int rows = 0;
  kernels::QuantizedMatrix matrices[4];
  std::size_t siblingTapeSize = 0;  // 0: not scanned yet
  int siblingCount = -1;
  std::uint32_t siblingAt[kMaxSiblings] = {};
  const Primitive* siblings[kMaxSiblings] = {};
};

namespace {

// A plain-weight product evalCpu would run as one mat-vec straight from evaluated, dense
// operands; such products of one x can share a pass. `known`: its weights are the ones its
// primitive kept, in `matrix`.
struct Sibling {
  Node* node = nullptr;
  const QuantizedMatmul* primitive = nullptr;
  bool known = false;
  kernels::QuantizedMatrix matrix;
};

// The weights `q` kept, when `inputs` (x and the weights) are of them still (see
// KnownWeights); null otherwise.
const KnownWeights* knownWeights(const QuantizedMatmul& q, const std::vector<Array>& inputs) {
  const LookAheadHint* hint = q.lookAhead.get();
  if (!hint || hint->weights.count == 0) return nullptr;
  const KnownWeights& k = hint->weights;
  if (inputs.size() != static_cast<std::size_t>(k.count) + 1) return nullptr;
  for (int a = 0; a < k.count; ++a) {
    const std::shared_ptr<ArrayDesc>& d = inputs[static_cast<std::size_t>(a) + 1].descPtr();
    if (d.get() != k.at[a] || d.owner_before(k.held[a]) || k.held[a].owner_before(d)) return nullptr;
  }
  return &k;
}

bool oneRowFromKnownWeights(const QuantizedMatmul& q, const std::vector<Array>& inputs, Array& out) {
  const KnownWeights* known = knownWeights(q, inputs);
  if (!known) return false;
  // As the general path below runs a transposed product of few rows: results rounded into
  // the output in the loop, x of 16 bits as it is.
  const Array& x = inputs[0];
  allocateOutput(out);
  const int rows = static_cast<int>(x.size() / static_cast<std::size_t>(x.shape(-1)));
  float* result = nullptr;
  kernels::NarrowedOutput narrowed;
  if (out.dtype() == Dtype::float32) {
    result = data<float>(out);
  } else {
    narrowed = {dataPtr(out), out.dtype()};
  }
  if (x.dtype() == Dtype::bfloat16) {
    const Dense xb = dense(x, Dtype::bfloat16);
    kernels::quantizedMatmul(known->matrix, reinterpret_cast<const uint16_t*>(xb.ptr), rows, result, out.shape(-1),
                             narrowed);
  } else {
    const Dense xf = dense(x, Dtype::float32);
    kernels::quantizedMatmul(known->matrix, reinterpret_cast<const float*>(xf.ptr), rows, result, out.shape(-1),
                             narrowed);
  }
  return true;
}

// Keeps the weights among `inputs` of a one-row product (as oneRowProduct checks them: ready,
// dense and of the types the kernels read in place), as `m` views them, in its primitive.
void rememberWeights(const QuantizedMatmul& q, const std::vector<Array>& inputs, const kernels::QuantizedMatrix& m) {
  if (inputs.empty() || inputs.size() - 1 > KnownWeights::kMax) return;
  const std::size_t count = inputs.size() - 1;
  if (!q.lookAhead) q.lookAhead = std::make_shared<LookAheadHint>();
  KnownWeights& k = q.lookAhead->weights;
  k.count = 0;
  for (std::size_t a = 0; a < count; ++a) {
    k.at[a] = inputs[a + 1].descPtr().get();
    k.held[a] = inputs[a + 1].descPtr();
  }
  k.matrix = m;
  k.count = static_cast<int>(count);
}

// Whether `node` is a product groupable() takes once its x is evaluated (`ready` asks that it
// is now).
bool oneRowProduct(Node& node, Sibling& out, bool ready) {
  // The cheap tests first: most nodes a look-ahead passes are not products, or not ready.
  if (node.inputs.size() < 3 || node.outputs.size() != 1 || (ready && !node.inputs[0].desc().available())) {
    return false;
  }
  auto* q = asProduct(node.primitive.get());
  if (!q || q->indexed || !q->transpose || node.outputs.size() != 1) return false;
  // Float32 or, as in the bfloat16 folders, 16-bit activations (x widened at most once for the
  // group, results rounded to the output's type).
  auto floating = [](Dtype t) { return t == Dtype::float32 || t == Dtype::bfloat16 || t == Dtype::float16; };
  if (!floating(outputDtype(node, 0))) return false;
  const Array& x = node.inputs[0];
  const Array& wq = node.inputs[1];
  // Weights the primitive kept passed the checks below when it kept them.
  const KnownWeights* known = knownWeights(*q, node.inputs);
  for (std::size_t a = ready ? 0 : 1; a < (known ? 1 : node.inputs.size()); ++a) {
    const Array& in = node.inputs[a];
    if (!in.desc().available() || !isRowContiguous(in.shape(), in.desc().strides)) return false;
  }
  if (!floating(x.dtype()) || (!known && wq.dtype() != Dtype::uint32)) return false;
  const int k = x.shape(-1);
  if (k == 0 || x.size() / k > static_cast<std::size_t>(kFewRows)) return false;
  if (!known) {
    auto mode = qmode(q->spec.mode);
    const Dtype st = node.inputs[2].dtype();
    if (mode == kernels::QMode::affine ? scaleStorage(st) != st : st != Dtype::uint8) return false;
    if (q->hasBiases && node.inputs[3].dtype() != st) return false;
  }
  out = {&node, q, known != nullptr, known ? known->matrix : kernels::QuantizedMatrix{}};
  return true;
}

bool groupable(Node& node, Sibling& out) { return oneRowProduct(node, out, true); }

bool sameLayout(const Sibling& a, const Sibling& b) {
  const auto& sa = a.primitive->spec;
  const auto& sb = b.primitive->spec;
  return a.node->inputs[0].descPtr() == b.node->inputs[0].descPtr() && sa.mode == sb.mode &&
         sa.groupSize == sb.groupSize && sa.bits == sb.bits &&
         a.primitive->hasBiases == b.primitive->hasBiases &&
         a.node->inputs[2].dtype() == b.node->inputs[2].dtype();
}

// The matrix of product `s`, whose checks its weights passed; kept in its primitive for the
// next time.
kernels::QuantizedMatrix matrixOf(const Sibling& s) {
  if (s.known) return s.matrix;
  const auto& in = s.node->inputs;
  kernels::QuantizedMatrix q;
  q.w = data<uint32_t>(in[1]);
  q.scales = dataPtr(in[2]);
  q.biases = s.primitive->hasBiases ? dataPtr(in[3]) : nullptr;
  q.scaleType = in[2].dtype();
  q.mode = qmode(s.primitive->spec.mode);
  q.n = in[1].shape(-2);
  q.k = static_cast<int>(static_cast<int64_t>(in[1].shape(-1)) * 32 / s.primitive->spec.bits);
  q.groupSize = s.primitive->spec.groupSize;
  q.bits = s.primitive->spec.bits;
  rememberWeights(*s.primitive, s.node->inputs, q);
  return q;
}

}  // namespace

namespace {
bool expectFirstProductAfter(const std::vector<std::shared_ptr<Node>>& tape, std::size_t from,
                             const ArrayDesc* x, bool attention, std::shared_ptr<LookAheadHint>& kept);
}  // namespace

namespace {

// A transposed gathered product whose inputs are all ready.
const QuantizedMatmul* readyGathered(Node& node) {
  if (node.outputs.size() != 1 || node.inputs.size() < 5) return nullptr;
  auto* q = asProduct(node.primitive.get());
  if (!q || !q->indexed || !q->transpose) return nullptr;
  for (const Array& a : node.inputs) {
    if (!a.desc().available()) return nullptr;
  }
  return q;
}

// Whether the ready one-row product `s` reads the very rows `x` holds (the input of a layer's
// expert banks, read again by its shared expert).
bool readsRowsOf(const Sibling& s, const Array& x) {
  const Array& sx = s.node->inputs[0];
  return sx.dtype() == x.dtype() && sx.size() == x.size() && sx.shape(-1) == x.shape(-1) &&
         isRowContiguous(x.shape(), x.desc().strides) && dataPtr(sx) == dataPtr(x);
}

// The slot in tape (i, end) of the gated product a one-row product's x waits for, when its
// inputs are ready now (a shared expert's down projection after its gate and up ran with the
// expert banks'); tape.size() otherwise.
std::size_t readyGatedInput(const std::vector<std::shared_ptr<Node>>& tape, std::size_t i, std::size_t end) {
  Sibling s;
  if (!oneRowProduct(*tape[end], s, false)) return tape.size();
  const Array& x = tape[end]->inputs[0];
  const std::shared_ptr<Node>& producer = x.desc().node;
  if (x.desc().available() || !producer || !dynamic_cast<const SiluMultiply*>(producer->primitive.get())) {
    return tape.size();
  }
  for (const Array& in : producer->inputs) {
    if (!in.desc().available()) return tape.size();
  }
  for (std::size_t j = i + 1; j < end; ++j) {
    if (tape[j] == producer) return j;
  }
  return tape.size();
}

// The values of index array `a` when they are known now: it is evaluated, a range, or a
// reshape or broadcast of one (the pairs of a layer's down bank, whose row indices the layer
// builds as a range of its own).
bool readyIndices(const Array& a, std::vector<int64_t>& out, int depth = 0) {
  if (a.desc().available()) {
    out = a.toVector<int64_t>();
    return true;
  }
  const std::shared_ptr<Node>& producer = a.desc().node;
  if (!producer || depth > 2) return false;
  if (auto* range = dynamic_cast<const Arange*>(producer->primitive.get()); range && producer->inputs.empty()) {
    out.resize(a.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(range->start + static_cast<double>(i) * range->step);
    return true;
  }
  if (producer->inputs.size() != 1) return false;
  const Array& from = producer->inputs[0];
  if (dynamic_cast<const Reshape*>(producer->primitive.get())) {
    return from.size() == a.size() && readyIndices(from, out, depth + 1);
  }
  if (!dynamic_cast<const Broadcast*>(producer->primitive.get()) || from.ndim() > a.ndim()) return false;
  std::vector<int64_t> values;
  if (!readyIndices(from, values, depth + 1) || values.size() != from.size()) return false;
  // Element e of a takes the element of `from` at its index with broadcast axes at 0.
  out.resize(a.size());
  const int lead = a.ndim() - from.ndim();
  for (std::size_t e = 0; e < out.size(); ++e) {
    std::size_t rest = e, at = 0, stride = 1;
    for (int d = a.ndim() - 1; d >= lead; --d) {
      const std::size_t index = rest % static_cast<std::size_t>(a.shape(d));
      rest /= static_cast<std::size_t>(a.shape(d));
      const int fd = from.shape(d - lead);
      if (fd != 1) at += index * stride;
      stride *= static_cast<std::size_t>(fd);
    }
    out[e] = values[at];
  }
  return true;
}

// Runs now the views (broadcasts and reshapes of ready values or of a short range, in tape
// (i, j)) that the index inputs of gathered product tape[j] wait on, when they are all it
// waits on: the up bank's pairs are viewed from the router's choice apart from the gate
// bank's, and so it joins the gate bank's pass.
void runIndexViews(std::vector<std::shared_ptr<Node>>& tape, std::size_t i, std::size_t j,
                   std::vector<std::shared_ptr<Node>>& ranFirst) {
  auto* q = dynamic_cast<const QuantizedMatmul*>(tape[j]->primitive.get());
  if (!q || !q->indexed || !q->transpose) return;
  const std::size_t indices = q->hasBiases ? 4 : 3;
  std::vector<std::size_t> views;
  // Whether `in` is ready or a short chain of views of ready values, all in tape (i, j).
  std::function<bool(const Array&, int)> viewed = [&](const Array& in, int depth) {
    if (in.desc().available()) return true;
    const std::shared_ptr<Node>& producer = in.desc().node;
    const Primitive* made = producer ? producer->primitive.get() : nullptr;
    const bool cheap = dynamic_cast<const Reshape*>(made) || dynamic_cast<const Broadcast*>(made) ||
                       (dynamic_cast<const Arange*>(made) && producer->inputs.empty() && in.size() <= 4096);
    if (depth > 3 || !cheap) return false;
    std::size_t p = i + 1;
    while (p < j && tape[p] != producer) ++p;
    if (p == j) return false;
    views.push_back(p);
    return std::all_of(producer->inputs.begin(), producer->inputs.end(), [&](const Array& v) { return viewed(v, depth + 1); });
  };
  for (std::size_t a = 0; a < tape[j]->inputs.size(); ++a) {
    const Array& in = tape[j]->inputs[a];
    if (!in.desc().available() && (a < indices || !viewed(in, 0))) return;
  }
  std::sort(views.begin(), views.end());
  views.erase(std::unique(views.begin(), views.end()), views.end());
  for (std::size_t p : views) {
    ranFirst.push_back(std::move(tape[p]));
    std::vector<Array> outs = nodeOutputs(*ranFirst.back());
    ranFirst.back()->primitive->evalCpu(ranFirst.back()->inputs, outs);
    finishNode(*ranFirst.back(), outs);
  }
}

// The matrices of gathered product `node` whose pairs and weights are ready (only its x may
// wait), in the order GatheredJob runs them, appended to `out`; the most rows of one of them
// in `rows`. False when a weight array is not in place or a matrix would pass `limit`.
bool gatheredMatrices(const Node& node, std::vector<kernels::QuantizedMatrix>& out, int& rows, std::size_t limit) {
  if (node.outputs.size() != 1 || node.inputs.size() < 5) return false;
  auto* q = dynamic_cast<const QuantizedMatmul*>(node.primitive.get());
  if (!q || !q->indexed || !q->transpose) return false;
  const std::size_t indices = q->hasBiases ? 4 : 3;
  if (node.inputs.size() < indices + 2) return false;
  for (std::size_t a = 1; a < indices; ++a) {
    const Array& in = node.inputs[a];
    if (!in.desc().available() || !isRowContiguous(in.shape(), in.desc().strides)) return false;
  }
  const Array& x = node.inputs[0];
  const Array& wq = node.inputs[1];
  const Array& scales = node.inputs[2];
  const kernels::QMode mode = qmode(q->spec.mode);
  const Dtype st = scales.dtype();
  if (wq.dtype() != Dtype::uint32 || x.ndim() < 2 || wq.ndim() < 3 ||
      (mode == kernels::QMode::affine ? scaleStorage(st) != st : st != Dtype::uint8) ||
      (q->hasBiases && node.inputs[3].dtype() != st)) {
    return false;
  }
  std::vector<int64_t> lhs, rhs;
  if (!readyIndices(node.inputs[indices], lhs) || !readyIndices(node.inputs[indices + 1], rhs)) return false;
  const int m = x.shape(-2);
  const int64_t nw = wq.shape(0), nx = m > 0 && x.shape(-1) > 0 ? static_cast<int64_t>(x.size() / (static_cast<std::size_t>(m) * x.shape(-1))) : 1;
  const int64_t wBatch = static_cast<int64_t>(wq.shape(-2)) * wq.shape(-1), sBatch = static_cast<int64_t>(scales.shape(-2)) * scales.shape(-1);
  kernels::QuantizedMatrix base;
  base.scaleType = st;
  base.mode = mode;
  base.n = wq.shape(-2);
  base.k = static_cast<int>(static_cast<int64_t>(wq.shape(-1)) * 32 / q->spec.bits);
  base.groupSize = q->spec.groupSize;
  base.bits = q->spec.bits;
  // The runs GatheredJob computes, in its order.
  const bool fits = forEachRun(lhs, rhs, nx, nw, q->sortedRhs, [&](std::size_t i, std::size_t end, int64_t, int64_t ri) {
    if (out.size() >= limit) return false;
    kernels::QuantizedMatrix mi = base;
    mi.w = data<uint32_t>(wq) + ri * wBatch;
    mi.scales = dataPtr(scales) + ri * sBatch * static_cast<int64_t>(size(st));
    mi.biases = q->hasBiases ? dataPtr(node.inputs[3]) + ri * sBatch * static_cast<int64_t>(size(st)) : nullptr;
    out.push_back(mi);
    rows = std::max(rows, static_cast<int>(static_cast<int64_t>(end - i) * m));
    return true;
  });
  return fits && !out.empty();
}

// Names the gathered pass that follows the pass of tape entries `at` (x its gathered rows):
// a later gathered product of ready pairs and weights whose x is not ready (the layer's down
// bank after its gate and up banks), with the one-row product it will take along (the shared
// expert's down projection, whose gated input waits on this pass). Each pool thread then
// warms its own part of those experts' weights at the end of this pass. False when there is
// no such product.
bool expectGatheredAfter(const std::vector<std::shared_ptr<Node>>& tape, const std::vector<std::size_t>& at,
                         const Array& x) {
  constexpr std::size_t kLookAhead = 16;
  constexpr std::size_t kMaxMatrices = tasks::NextLoop::kMaxSpans / 3;
  const std::size_t first = at.front();
  auto inPass = [&](const Node* n) {
    return std::any_of(at.begin(), at.end(), [&](std::size_t a) { return tape[a].get() == n; });
  };
  for (std::size_t g = first + 1; g < tape.size() && g <= first + kLookAhead; ++g) {
    if (!tape[g] || inPass(tape[g].get()) || tape[g]->inputs.empty() || tape[g]->inputs[0].desc().available() ||
        tape[g]->inputs[0].descPtr() == x.descPtr()) {
      continue;
    }
    std::vector<kernels::QuantizedMatrix> matrices;
    int rows = 0;
    if (!gatheredMatrices(*tape[g], matrices, rows, kMaxMatrices)) continue;
    // The one-row product whose gated input is made from this pass's results.
    for (std::size_t j = g + 1; j < tape.size() && j <= g + kLookAhead; ++j) {
      Sibling s;
      if (!tape[j] || !oneRowProduct(*tape[j], s, false)) continue;
      const std::shared_ptr<Node>& producer = tape[j]->inputs[0].desc().node;
      if (!producer || !dynamic_cast<const SiluMultiply*>(producer->primitive.get())) continue;
      const bool fromPass = std::all_of(producer->inputs.begin(), producer->inputs.end(), [&](const Array& in) {
        return in.desc().available() || inPass(in.desc().node.get());
      });
      if (fromPass && matrices.size() < kMaxMatrices) {
        matrices.push_back(matrixOf(s));
        const Array& sx = tape[j]->inputs[0];
        rows = std::max(rows, static_cast<int>(sx.size() / std::max(sx.shape(-1), 1)));
      }
      break;
    }
    kernels::expectNextProducts(matrices.data(), static_cast<int>(matrices.size()), rows);
    return true;
  }
  return false;
}

// A gathered product and the later products that are ready now run as one pass over all
// their runs' tiles or rows: a layer's gate and up banks with the one-row products of its
// shared expert on the same rows; its down bank with the shared expert's down projection,
// whose gated input is computed first. The pass names the loop after it: the down bank's
// pass after the gate and up banks', the next one-row products after the down bank's.
bool evalGatheredSiblings(std::vector<std::shared_ptr<Node>>& tape, std::size_t i) {
  if (!readyGathered(*tape[i])) return false;
  constexpr std::size_t kLookAhead = 16;
  const Array& x = tape[i]->inputs[0];
  std::vector<std::size_t> at{i};
  std::vector<std::shared_ptr<Node>> ranFirst;
  for (std::size_t j = i + 1; j < tape.size() && j <= i + kLookAhead; ++j) {
    if (!tape[j]) continue;
    Sibling s;
    if (tape[j]->inputs.size() >= 5 && tape[j]->inputs[0].descPtr() == x.descPtr()) runIndexViews(tape, i, j, ranFirst);
    if (readyGathered(*tape[j])) {
      if (tape[j]->inputs[0].descPtr() == x.descPtr()) at.push_back(j);
      continue;
    }
    if (groupable(*tape[j], s)) {
      if (readsRowsOf(s, x)) at.push_back(j);
      continue;
    }
    if (const std::size_t p = readyGatedInput(tape, i, j); p < tape.size()) {
      ranFirst.push_back(std::move(tape[p]));
      std::vector<Array> outs = nodeOutputs(*ranFirst.back());
      ranFirst.back()->primitive->evalCpu(ranFirst.back()->inputs, outs);
      finishNode(*ranFirst.back(), outs);
      if (groupable(*tape[j], s)) at.push_back(j);
    }
  }
  if (at.size() == 1) return false;
  std::vector<std::vector<Array>> outs;
  std::vector<std::unique_ptr<GatheredJob>> jobs;
  std::vector<kernels::QuantizedProduct> products;
  for (std::size_t j : at) {
    Node& node = *tape[j];
    outs.push_back(nodeOutputs(node));
    jobs.push_back(std::make_unique<GatheredJob>(static_cast<const QuantizedMatmul&>(*node.primitive), node.inputs,
                                                 outs.back()[0]));
    products.insert(products.end(), jobs.back()->products.begin(), jobs.back()->products.end());
  }
  if (!expectGatheredAfter(tape, at, x)) {
    // The pass's first product is gathered, never a one-row product, so its hint is this pass's own.
    expectFirstProductAfter(tape, at.back(), x.descPtr().get(), true,
                            static_cast<const QuantizedMatmul&>(*tape[i]->primitive).lookAhead);
  }
  kernels::quantizedMatmulRuns(products.data(), static_cast<int>(products.size()));
  std::vector<std::shared_ptr<Node>> held;
  for (std::size_t g = 0; g < at.size(); ++g) {
    jobs[g]->finish(outs[g][0]);
    held.push_back(std::move(tape[at[g]]));
    finishNode(*held.back(), outs[g]);
  }
  return true;
}

}  // namespace

// Names the attention's loop over its key-value cache, when its node can tell where that
// cache lies before the nodes ahead of it run (defined with the attention, in Fast.cpp).
bool expectAttentionReads(const Node& node);

namespace {
// Names the first one-row product in tape (from, from + kLookAhead] whose x is not `x`, with
// the later products of its x that evalQuantizedSiblings will group with it; false when there
// is none. An attention met on the way (before any such product) is named instead, when it
// can be, with `attention` set: its cache is what the next loop reads. What it finds is kept
// in `hint` (when there is room for it) for the next time.
bool scanFirstProductAfter(const std::vector<std::shared_ptr<Node>>& tape, std::size_t from,
                           const ArrayDesc* x, bool attention, LookAheadHint& hint) {
  constexpr std::size_t kLookAhead = 64;
  hint.complete = false;
  hint.attentionCount = 0;
  bool fits = true;
  Sibling next;
  std::size_t j = from + 1;
  for (; j < tape.size() && j <= from + kLookAhead; ++j) {
    if (!tape[j]) continue;
    if (attention && kindOf(tape[j]->primitive.get()) == Kind::attention) {
      if (hint.attentionCount < LookAheadHint::kMaxAttentions) {
        hint.attentionAt[hint.attentionCount++] = static_cast<std::uint32_t>(j - from);
      } else {
        fits = false;
      }
      if (expectAttentionReads(*tape[j])) return true;
    }
    if (oneRowProduct(*tape[j], next, false) && next.node->inputs[0].descPtr().get() != x) break;
    // An MLP's gated pair of products is named by its node (no count; the pair is kept).
    // The pair it names is kept for the next time, as a product's matrices are.
    if (expectGatedProducts(*tape[j], hint.matrices, &hint.rows)) {
      hint.complete = fits;
      hint.tapeSize = tape.size();
      hint.productAt = static_cast<std::uint32_t>(j - from);
      hint.product = tape[j]->primitive.get();
      hint.count = 0;
      hint.gatedKnown = true;
      return true;
    }
  }
  hint.complete = fits;
  hint.tapeSize = tape.size();
  hint.productAt = 0;
  hint.count = 0;
  hint.gatedKnown = false;
  if (j >= tape.size() || j > from + kLookAhead) return false;
  hint.productAt = static_cast<std::uint32_t>(j - from);
  hint.product = next.primitive;
  hint.matrices[hint.count++] = matrixOf(next);
  for (std::size_t l = j + 1; l < tape.size() && l <= j + kLookAhead && hint.count < 4; ++l) {
    Sibling s;
    if (tape[l] && oneRowProduct(*tape[l], s, false) && sameLayout(next, s)) hint.matrices[hint.count++] = matrixOf(s);
  }
  const Array& nx = next.node->inputs[0];
  hint.rows = static_cast<int>(nx.size() / nx.shape(-1));
  kernels::expectNextProducts(hint.matrices, hint.count, hint.rows);
  return true;
}

// expectFirstProductAfter with what it found the last time after this entry: its attentions
// are asked again and its product named again when the entry that held it still does (the
// weights a product's primitive reads stay where they are); otherwise the tape is scanned.
bool expectFirstProductAfter(const std::vector<std::shared_ptr<Node>>& tape, std::size_t from,
                             const ArrayDesc* x, bool attention, std::shared_ptr<LookAheadHint>& kept) {
  if (!kept) kept = std::make_shared<LookAheadHint>();
  LookAheadHint& hint = *kept;
  for (int a = 0; a < hint.attentionCount; ++a) {
    const std::size_t j = from + hint.attentionAt[a];
    if (j < tape.size() && tape[j] && expectAttentionReads(*tape[j])) return true;
  }
  if (hint.complete && hint.tapeSize == tape.size()) {
    if (hint.productAt == 0) return false;
    if (const std::size_t j = from + hint.productAt;
        j < tape.size() && tape[j] && tape[j]->primitive.get() == hint.product) {
      if (hint.count == 0) {
        if (!hint.gatedKnown) return expectGatedProducts(*tape[j]);
        kernels::expectNextGatedProducts(hint.matrices[0], hint.matrices[1], hint.rows);
        return true;
      }
      kernels::expectNextProducts(hint.matrices, hint.count, hint.rows);
      return true;
    }
  }
  return scanFirstProductAfter(tape, from, x, attention, hint);
}
}  // namespace

void expectProductsAfter(const std::vector<std::shared_ptr<Node>>& tape, std::size_t i) {
  if (!tape[i]) return;
  Sibling current;
  if (oneRowProduct(*tape[i], current, false)) {
    // The next loop after this product (and the products of its x, which run with it): an
    // attention's over its cache, or the first later product of another x.
    expectFirstProductAfter(tape, i, current.node->inputs[0].descPtr().get(), true, current.primitive->lookAhead);
  } else if (auto* a = as<ScaledDotProductAttention>(tape[i]->primitive.get(), Kind::attention)) {
    // The attention's own loop names the products after it.
    expectFirstProductAfter(tape, i, nullptr, false, a->lookAhead);
  } else if (auto* g = as<GatedQuantizedProducts>(tape[i]->primitive.get(), Kind::gated)) {
    // So does a gated pair's loop, which runs no other product with it: the first product
    // after it (the down projection of its result, as a rule).
    expectFirstProductAfter(tape, i, nullptr, true, g->lookAhead);
  }
}

namespace {
// A list that lives on the stack while it holds at most N entries (a group of a layer's
// products of one x), and on the heap beyond: the stack is in the cache, where lists kept
// from one group to the next are not (the weights stream through the cache in between).
template <class T, std::size_t N>
class SmallList {
 public:
  std::size_t size() const { return size_; }
  T* data() { return heap_.empty() ? local_ : heap_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  void push_back(T v) {
    if (heap_.empty() && size_ < N) {
      local_[size_++] = std::move(v);
      return;
    }
    if (heap_.empty()) {
      heap_.reserve(2 * N);
      for (std::size_t i = 0; i < size_; ++i) heap_.push_back(std::move(local_[i]));
    }
    heap_.push_back(std::move(v));
    ++size_;
  }
  // Keeps the first n entries (n <= N).
  void truncate(std::size_t n) {
    if (!heap_.empty()) {
      for (std::size_t i = 0; i < n; ++i) local_[i] = std::move(heap_[i]);
      heap_.clear();
    }
    for (std::size_t i = n; i < std::min(size_, N); ++i) local_[i] = T{};
    size_ = std::min(size_, n);
  }

 private:
  T local_[N] = {};
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

constexpr std::size_t kGroupOnStack = 8;
using SiblingList = SmallList<Sibling, kGroupOnStack>;
using SlotList = SmallList<std::size_t, kGroupOnStack>;

// The products of one x in `group` (tape entries `at`) run together by quantizedMatmulGroup and
// finished. Results that are not float32 are rounded into the outputs piece by piece from the
// threads' caches, with no float copy.
void runSiblings(std::vector<std::shared_ptr<Node>>& tape, SiblingList& group, SlotList& at) {
  const std::size_t count = group.size();
  const Sibling& head = group[0];
  SmallList<Array, kGroupOnStack> outs;
  SmallList<kernels::QuantizedMatrix, kGroupOnStack> matrices;
  SmallList<float*, kGroupOnStack> results;
  SmallList<kernels::NarrowedOutput, kGroupOnStack> narrowed;
  // Every product here has one output.
  std::vector<Array> one;
  for (std::size_t g = 0; g < count; ++g) {
    auto& s = group[g];
    nodeOutputsInto(*s.node, one);
    outs.push_back(std::move(one[0]));
    Array& o = outs.back();
    allocateOutput(o);
    matrices.push_back(matrixOf(s));
    if (o.dtype() == Dtype::float32) {
      results.push_back(data<float>(o));
      narrowed.push_back({});
    } else {
      results.push_back(nullptr);
      narrowed.push_back({dataPtr(o), o.dtype()});
    }
  }
  const Array& x = head.node->inputs[0];
  const int rows = static_cast<int>(x.size() / x.shape(-1));
  if (x.dtype() == Dtype::bfloat16) {
    // As it is: the kernels widen it only where they must.
    kernels::quantizedMatmulGroup(matrices.data(), results.data(), static_cast<int>(count), data<uint16_t>(x), rows,
                                  narrowed.data());
  } else {
    Dense xf = dense(x, Dtype::float32);
    kernels::quantizedMatmulGroup(matrices.data(), results.data(), static_cast<int>(count),
                                  reinterpret_cast<const float*>(xf.ptr), rows, narrowed.data());
  }
  // Keep the nodes alive until they are finished; clear their tape entries.
  SmallList<std::shared_ptr<Node>, kGroupOnStack> held;
  for (std::size_t g = 0; g < count; ++g) {
    held.push_back(std::move(tape[at[g]]));
    one.clear();
    one.push_back(std::move(outs[g]));
    finishNode(*held.back(), one);
  }
}

// Whether `node` is a product of many rows (more than kFewRows, in one run of x) against one
// plain matrix whose inputs are all ready and dense, as the panel loop takes several of one x.
// Bfloat16 rows the bfloat16 dot products take run alone, as evalCpu runs them.
bool manyRowProduct(Node& node, Sibling& out) {
  if (node.inputs.size() < 3 || node.outputs.size() != 1) return false;
  auto* q = asProduct(node.primitive.get());
  if (!q || q->indexed || !q->transpose) return false;
  // The row count first: most products a step asks about are of one row.
  const Array& x = node.inputs[0];
  if (x.ndim() < 2 || x.shape(-2) <= kFewRows) return false;
  auto floating = [](Dtype t) { return t == Dtype::float32 || t == Dtype::bfloat16 || t == Dtype::float16; };
  if (!floating(outputDtype(node, 0))) return false;
  for (const Array& in : node.inputs) {
    if (!in.desc().available() || !isRowContiguous(in.shape(), in.desc().strides)) return false;
  }
  const Array& wq = node.inputs[1];
  if (!floating(x.dtype()) || wq.dtype() != Dtype::uint32 || wq.ndim() != 2) return false;
  const int k = x.shape(-1);
  if (k == 0 || x.size() / k != static_cast<std::size_t>(x.shape(-2))) return false;
  auto mode = qmode(q->spec.mode);
  const Dtype st = node.inputs[2].dtype();
  if (node.inputs[2].ndim() != 2) return false;
  if (mode == kernels::QMode::affine ? scaleStorage(st) != st : st != Dtype::uint8) return false;
  if (q->hasBiases && node.inputs[3].dtype() != st) return false;
  out = Sibling{};
  out.node = &node;
  out.primitive = q;
  const kernels::QuantizedMatrix m = matrixOf(out);
  if (static_cast<int64_t>(m.k) != k) return false;
  return x.dtype() != Dtype::bfloat16 || !kernels::bf16ProductApplies(m, x.shape(-2));
}

// Many-row products of one x that are ready now (a layer's q, k and v projections, or its gate
// and up projections) in one loop over all their panels, x widened once.
bool evalManyRowSiblings(std::vector<std::shared_ptr<Node>>& tape, std::size_t i) {
  Sibling head;
  if (!manyRowProduct(*tape[i], head)) return false;
  constexpr std::size_t kLookAhead = 64;
  SiblingList group;
  SlotList at;
  group.push_back(head);
  at.push_back(i);
  for (std::size_t j = i + 1; j < tape.size() && j <= i + kLookAhead; ++j) {
    Sibling s;
    if (tape[j] && manyRowProduct(*tape[j], s) && sameLayout(head, s)) {
      group.push_back(s);
      at.push_back(j);
    }
  }
  if (group.size() == 1) return false;
  runSiblings(tape, group, at);
  return true;
}
}  // namespace

bool evalQuantizedSiblings(std::vector<std::shared_ptr<Node>>& tape, std::size_t i) {
  if (evalGatheredSiblings(tape, i)) return true;
  if (evalManyRowSiblings(tape, i)) return true;
  Sibling head;
  if (!groupable(*tape[i], head)) return false;
  // Later products of the same x that are ready now (their inputs do not wait on nodes in
  // between); a short look-ahead covers the projections of one layer.
  constexpr std::size_t kLookAhead = 64;
  SiblingList group;
  SlotList at;
  group.push_back(head);
  at.push_back(i);
  // The ones found the last time, when each is there and ready again.
  std::shared_ptr<LookAheadHint>& kept = head.primitive->lookAhead;
  if (!kept) kept = std::make_shared<LookAheadHint>();
  LookAheadHint& hint = *kept;
  bool found = hint.siblingTapeSize == tape.size();
  for (int g = 0; found && g < hint.siblingCount; ++g) {
    const std::size_t j = i + hint.siblingAt[g];
    Sibling s;
    found = j < tape.size() && tape[j] && tape[j]->primitive.get() == hint.siblings[g] && groupable(*tape[j], s) &&
            sameLayout(head, s);
    if (found) {
      group.push_back(s);
      at.push_back(j);
    }
  }
  if (!found) {
    group.truncate(1);
    at.truncate(1);
    for (std::size_t j = i + 1; j < tape.size() && j <= i + kLookAhead; ++j) {
      Sibling s;
      if (tape[j] && groupable(*tape[j], s) && sameLayout(head, s)) {
        group.push_back(s);
        at.push_back(j);
      }
    }
    hint.siblingTapeSize = 0;
    if (group.size() <= LookAheadHint::kMaxSiblings + 1) {
      hint.siblingTapeSize = tape.size();
      hint.siblingCount = static_cast<int>(group.size()) - 1;
      for (std::size_t g = 1; g < group.size(); ++g) {
        hint.siblingAt[g - 1] = static_cast<std::uint32_t>(at[g] - i);
        hint.siblings[g - 1] = group[g].primitive;
      }
    }
  }
  if (group.size() == 1) return false;
  runSiblings(tape, group, at);
  return true;
}

void Fp8Convert::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& x = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  if (toFp8) {
    Dense f = dense(x, Dtype::float32);
    const float* p = reinterpret_cast<const float*>(f.ptr);
    uint8_t* o = data<uint8_t>(out);
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = kernels::toFp8E4M3(p[i]);
    return;
  }
  Dense c = dense(x, Dtype::uint8);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(c.ptr);
  std::vector<float> f(out.size());
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = kernels::fp8E4M3Value(p[i]);
  storeFloats(f.data(), out);
}

}  // namespace mx::detail
