#include "lm/models/LatentAttentionStep.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "lm/models/PrimitiveShapes.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/Half.h"
#include "platform/mlx/Primitive.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/mlx/kernels/Quantized.h"
#include "platform/tasks/WorkerPool.h"

namespace lm {

namespace {

using detail::dims;
using detail::expectShape;

using ScoreFn = void (*)(const float*, int, const float*, int, int, float*, int);
using WeighFn = void (*)(const float*, int, int, const float*, int, int, float*);
using CodeDotsFn = void (*)(const std::uint8_t*, int, int, int, const float*, float*);

// The block kernels of one kernel set.
struct BlockKernels {
  ScoreFn score;
  WeighFn weigh;
  CodeDotsFn codeDots;
};

// n elements of a floating type from `from` (element offset `at`) into floats.
void loadRow(const void* from, mx::Dtype dtype, std::int64_t at, int n, float* to) {
  switch (dtype) {
    case mx::Dtype::bfloat16:
      mx::kernels::bfloat16ToFloats(static_cast<const std::uint16_t*>(from) + at, to, static_cast<std::size_t>(n));
      return;
    case mx::Dtype::float16: {
      const auto* p = static_cast<const mx::float16_t*>(from) + at;
      for (int i = 0; i < n; ++i) to[i] = static_cast<float>(p[i]);
      return;
    }
    default: {
      const auto* p = static_cast<const float*>(from) + at;
      std::copy(p, p + n, to);
      return;
    }
  }
}

// Whether scales of this type load through loadRow.
bool plainScales(mx::Dtype t) { return t == mx::Dtype::bfloat16 || t == mx::Dtype::float16 || t == mx::Dtype::float32; }

// Rounds n floats to `dtype` in place (the value the graph would hold in that type).
void roundTo(mx::Dtype dtype, float* x, int n) {
  if (dtype == mx::Dtype::bfloat16) {
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(mx::bfloat16_t(x[i]));
  } else if (dtype == mx::Dtype::float16) {
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(mx::float16_t(x[i]));
  }
}

void storeRow(const float* from, int n, void* to, mx::Dtype dtype, std::int64_t at) {
  switch (dtype) {
    case mx::Dtype::bfloat16:
      mx::kernels::floatsToBfloat16(from, static_cast<std::uint16_t*>(to) + at, static_cast<std::size_t>(n));
      return;
    case mx::Dtype::float16: {
      auto* p = static_cast<mx::float16_t*>(to) + at;
      for (int i = 0; i < n; ++i) p[i] = mx::float16_t(from[i]);
      return;
    }
    default:
      std::copy(from, from + n, static_cast<float*>(to) + at);
      return;
  }
}

// Positions whose keys are scored against every head at once: 8 of C + R = 288 floats with
// 16 heads' queries fill most of a 32 KiB first-level cache.
constexpr int kKeyBlock = 8;

// The largest of n >= 1 floats, in eight running maxima the compiler keeps in registers.
float largest(const float* s, int n) {
  float m[8];
  std::fill_n(m, 8, s[0]);
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int i = 0; i < 8; ++i) m[i] = std::max(m[i], s[j + i]);
  }
  for (; j < n; ++j) m[0] = std::max(m[0], s[j]);
  return *std::max_element(m, m + 8);
}

// A [rows, cols] view of a cache array's positions: element (b, j, e) at b·batch + j·row + e.
struct CacheRows {
  const void* data = nullptr;
  mx::Dtype dtype = mx::float32;
  std::int64_t batch = 0, row = 0;
  std::vector<float> copy;  // a float32 copy when the features are not adjacent

  explicit CacheRows(const mx::Array& a) {
    const auto& s = a.strides();
    if (mx::isFloating(a.dtype()) && a.dtype() != mx::Dtype::float64 && s[3] == 1) {
      data = a.rawData();
      dtype = a.dtype();
      batch = s[0];
      row = s[2];
      return;
    }
    copy = a.toVector<float>();
    data = copy.data();
    row = a.shape(3);
    batch = static_cast<std::int64_t>(a.shape(2)) * row;
  }
  void load(int b, int j, int n, float* to) const { loadRow(data, dtype, b * batch + j * row, n, to); }
};

// A per-head layer's settings; its arrays travel as the node's inputs.
struct HeadLayer {
  int heads, in, out, groupSize, bits;
  mx::QuantizationMode mode;
  bool biased;

  explicit HeadLayer(const QuantizedMultiLinear& l)
      : heads(l.numHeads), in(l.inputDims), out(l.outputDims), groupSize(l.groupSize), bits(l.bits), mode(l.mode),
        biased(l.biases.has_value()) {}
};

// A per-head layer's packed arrays (weight, scales, biases from `at` on in the inputs) as
// one kernel matrix per head. Row-contiguous arrays are used in place; others are copied.
class HeadMatrices {
 public:
  HeadMatrices(const HeadLayer& layer, const std::vector<mx::Array>& inputs, std::size_t at) {
    const mx::Array& weight = inputs[at];
    const mx::Array& scales = inputs[at + 1];
    const std::uint32_t* w = weight.rowContiguous() ? weight.data<std::uint32_t>() : copied(weight, words_);
    mx::kernels::QuantizedMatrix m;
    m.mode = kernelMode(layer.mode);
    m.n = layer.out;
    m.k = layer.in;
    m.groupSize = layer.groupSize;
    m.bits = layer.bits;
    const char* s = packedBytes(scales, scaleCopy_, m.scaleType);
    const char* b = nullptr;
    if (layer.biased) {
      mx::Dtype biasType = m.scaleType;
      b = packedBytes(inputs[at + 2], biasCopy_, biasType);
    }
    const std::int64_t wordsPerHead = static_cast<std::int64_t>(layer.out) * weight.shape(2);
    const std::int64_t scaleBytesPerHead = static_cast<std::int64_t>(layer.out) * scales.shape(2) * mx::size(m.scaleType);
    heads_.reserve(static_cast<std::size_t>(layer.heads));
    for (int h = 0; h < layer.heads; ++h) {
      m.w = w + h * wordsPerHead;
      m.scales = s + h * scaleBytesPerHead;
      m.biases = b ? b + h * scaleBytesPerHead : nullptr;
      heads_.push_back(m);
    }
  }
  const mx::kernels::QuantizedMatrix& operator[](std::size_t h) const { return heads_[h]; }

 private:
  static mx::kernels::QMode kernelMode(mx::QuantizationMode m) {
    switch (m) {
      case mx::QuantizationMode::mxfp4: return mx::kernels::QMode::mxfp4;
      case mx::QuantizationMode::mxfp8: return mx::kernels::QMode::mxfp8;
      case mx::QuantizationMode::nvfp4: return mx::kernels::QMode::nvfp4;
      default: return mx::kernels::QMode::affine;
    }
  }
  static const std::uint32_t* copied(const mx::Array& a, std::vector<std::uint32_t>& copy) {
    copy = a.toVector<std::uint32_t>();
    return copy.data();
  }
  // Scales or biases in their own type, or (not row-contiguous) a float32 copy; codes of the
  // fp modes (uint8) are copied as they are.
  static const char* packedBytes(const mx::Array& a, std::vector<std::uint32_t>& copy, mx::Dtype& type) {
    type = a.dtype();
    if (a.rowContiguous()) return static_cast<const char*>(a.rawData());
    if (a.dtype() == mx::Dtype::uint8) {
      const auto codes = a.toVector<std::uint8_t>();
      copy.assign((codes.size() + 3) / 4, 0);
      std::copy(codes.begin(), codes.end(), reinterpret_cast<std::uint8_t*>(copy.data()));
    } else {
      const auto floats = a.toVector<float>();
      copy.assign(floats.size(), 0);
      std::copy(floats.begin(), floats.end(), reinterpret_cast<float*>(copy.data()));
      type = mx::Dtype::float32;
    }
    return reinterpret_cast<const char*>(copy.data());
  }
  std::vector<std::uint32_t> words_, scaleCopy_, biasCopy_;
  std::vector<mx::kernels::QuantizedMatrix> heads_;
};

// Inputs: qNope, qPe, keys, values, then embed_q's and unembed_out's weight, scales and
// (affine) biases. Output [B, 1, H·V] of qNope's type.
class LatentAttentionStepPrimitive : public mx::Primitive {
 public:
  LatentAttentionStepPrimitive(HeadLayer embedQ, HeadLayer unembedOut, float scale, BlockKernels kernels)
      : embed_(embedQ), unembed_(unembedOut), scale_(scale), score_(kernels.score), weigh_(kernels.weigh),
        codeDots_(kernels.codeDots) {}
  const char* name() const override { return "LatentAttentionStep"; }

  void evalCpu(const std::vector<mx::Array>& inputs, std::vector<mx::Array>& outputs) override {
    const mx::Array& qNope = inputs[0];
    const int batch = qNope.shape(0), heads = qNope.shape(1), nope = qNope.shape(3);
    const int rope = inputs[1].shape(3), latent = inputs[3].shape(3), positions = inputs[2].shape(2);
    const int value = unembed_.out, width = latent + rope;
    const mx::Dtype type = outputs[0].dtype();
    const std::vector<float> qn = qNope.toVector<float>(), qp = inputs[1].toVector<float>();
    const CacheRows keys(inputs[2]), values(inputs[3]);
    const HeadMatrices embed(embed_, inputs, 4), unembed(unembed_, inputs, embed_.biased ? 7 : 6);
    const int pairs = batch * heads;

    // Parts of whole key blocks, about one per thread (the few positions left over make one
    // more, small part), claimed in turn by the threads as they come: a thread that joins the
    // loop late takes fewer parts, or none. Each part writes only its own statistics, and the
    // merge takes them in part order, so the result does not depend on which thread ran what.
    const int threads = static_cast<int>(tasks::WorkerPool::shared().size()) + 1;
    const int span = std::clamp(positions / std::max(1, threads) / kKeyBlock * kKeyBlock, 16, 256);
    const int parts = std::max(1, (positions + span - 1) / span);
    const int partTasks = batch * parts;
    // Every task writes all of its own block before it is read: kept from call to call on
    // this thread instead of being allocated and cleared each time. Per (batch row, head):
    // the full query. Per (batch row, part): every head's maximum, sum and weighted values.
    thread_local std::vector<float> kept;
    const std::size_t queryFloats = static_cast<std::size_t>(pairs) * width;
    const std::size_t statFloats = static_cast<std::size_t>(partTasks) * heads;
    const std::size_t keptFloats = queryFloats + 2 * statFloats + statFloats * latent;
    if (kept.size() < keptFloats) kept.resize(keptFloats);
    float* const q = kept.data();
    float* const maxima = q + queryFloats;
    float* const sums = maxima + statFloats;
    float* const weighted = sums + statFloats;
    void* out = mx::allocateDense(outputs[0]);

    // embed_q's rows are nope wide (64 in the usual shapes), too short for the row kernels'
    // digit form (a multiple of 128): 4-bit affine rows of whole groups of 32 take embedRow.
    const bool codeRows = embed_.mode == mx::QuantizationMode::affine && embed_.bits == 4 && embed_.groupSize % 32 == 0 &&
                          nope <= latent_step::kMaxCodeWidth && plainScales(embed[0].scaleType);
    // The full query of (batch row, head) p: the latent part, rounded, then the rotary one;
    // both times the scale.
    auto query = [&](int p) {
      float* row = q + static_cast<std::size_t>(p) * width;
      const float* x = qn.data() + static_cast<std::size_t>(p) * nope;
      if (codeRows) {
        embedRow(embed[p % heads], x, row);
      } else {
        mx::kernels::quantizedMatmulRows(embed[p % heads], x, 1, row, latent, 0, latent);
      }
      roundTo(type, row, latent);
      std::copy_n(qp.data() + static_cast<std::size_t>(p) * rope, rope, row + latent);
      for (int e = 0; e < width; ++e) row[e] *= scale_;
    };
    // Part t's positions: every head's scores, their maximum and sum, and the weighted values.
    auto part = [&](int t) {
      thread_local std::vector<float> rows, scores;
      rows.resize(static_cast<std::size_t>(span) * std::max(width, latent));
      scores.resize(static_cast<std::size_t>(heads) * span);
      const int b = t / parts, j0 = t % parts * span, n = std::min(positions, j0 + span) - j0;
      // A few positions' keys at a time, so that they and every head's query stay in the
      // first-level cache while all heads are scored against them.
      const float* qb = q + static_cast<std::size_t>(b) * heads * width;
      for (int j = 0; j < n; j += kKeyBlock) {
        const int nb = std::min(kKeyBlock, n - j);
        for (int i = 0; i < nb; ++i) keys.load(b, j0 + j + i, width, rows.data() + static_cast<std::size_t>(i) * width);
        score_(qb, heads, rows.data(), nb, width, scores.data() + j, span);
      }
      float* m = maxima + static_cast<std::size_t>(t) * heads;
      float* l = sums + static_cast<std::size_t>(t) * heads;
      for (int h = 0; h < heads; ++h) {
        float* s = scores.data() + static_cast<std::size_t>(h) * span;
        const float top = largest(s, n);
        for (int j = 0; j < n; ++j) s[j] -= top;
        mx::kernels::expF32(s, s, static_cast<std::size_t>(n));
        m[h] = top;
        l[h] = std::accumulate(s, s + n, 0.0f);
      }
      for (int j = 0; j < n; ++j) values.load(b, j0 + j, latent, rows.data() + static_cast<std::size_t>(j) * latent);
      float* acc = weighted + static_cast<std::size_t>(t) * heads * latent;
      std::fill(acc, acc + static_cast<std::size_t>(heads) * latent, 0.0f);
      weigh_(scores.data(), heads, span, rows.data(), n, latent, acc);
    };
    // (batch row, head) p: the parts merged by their maxima, rounded, then unembedded.
    auto merge = [&](int p) {
      thread_local std::vector<float> attended, projected;
      attended.assign(static_cast<std::size_t>(latent), 0.0f);
      projected.resize(static_cast<std::size_t>(value));
      const int b = p / heads, h = p % heads;
      float top = -std::numeric_limits<float>::infinity();
      for (int i = 0; i < parts; ++i) top = std::max(top, maxima[static_cast<std::size_t>(b * parts + i) * heads + h]);
      float total = 0.0f;
      for (int i = 0; i < parts; ++i) {
        const std::size_t t = static_cast<std::size_t>(b * parts + i);
        const float f = std::exp(maxima[t * heads + h] - top);
        total += sums[t * heads + h] * f;
        const float* w = weighted + (t * heads + h) * latent;
        for (int e = 0; e < latent; ++e) attended[e] += f * w[e];
      }
      const float inverse = 1.0f / total;
      for (auto& e : attended) e *= inverse;
      roundTo(type, attended.data(), latent);
      mx::kernels::quantizedMatmulRows(unembed[h], attended.data(), 1, projected.data(), value, 0, value);
      storeRow(projected.data(), value, out, type, static_cast<std::int64_t>(p) * value);
    };

    tasks::parallelFor(0, static_cast<std::size_t>(pairs), 1, [&](std::size_t p0, std::size_t p1) {
      for (std::size_t p = p0; p < p1; ++p) query(static_cast<int>(p));
    });
    std::atomic<int> claimed{0};
    tasks::parallelFor(0, static_cast<std::size_t>(std::min(threads, partTasks)), 1, [&](std::size_t, std::size_t) {
      for (int t = claimed.fetch_add(1, std::memory_order_relaxed); t < partTasks; t = claimed.fetch_add(1, std::memory_order_relaxed)) {
        part(t);
      }
    });
    tasks::parallelFor(0, static_cast<std::size_t>(pairs), 1, [&](std::size_t p0, std::size_t p1) {
      for (std::size_t p = p0; p < p1; ++p) merge(static_cast<int>(p));
    });
  }

  // out[r] for the m.n rows of a 4-bit affine matrix of whole groups of 32: per group, the
  // codes' dot product with x, times the group's scale, plus its bias times the sum of x
  // over the group.
  void embedRow(const mx::kernels::QuantizedMatrix& m, const float* x, float* out) const {
    const int groups = m.k / m.groupSize, units = m.n * groups;
    thread_local std::vector<float> dots, scales, biases;
    dots.resize(static_cast<std::size_t>(units));
    scales.resize(dots.size());
    biases.resize(dots.size());
    codeDots_(reinterpret_cast<const std::uint8_t*>(m.w), units, m.groupSize, groups, x, dots.data());
    loadRow(m.scales, m.scaleType, 0, units, scales.data());
    loadRow(m.biases, m.scaleType, 0, units, biases.data());
    float sums[latent_step::kMaxCodeWidth / 32];
    for (int g = 0; g < groups; ++g) sums[g] = std::accumulate(x + g * m.groupSize, x + (g + 1) * m.groupSize, 0.0f);
    for (int r = 0; r < m.n; ++r) {
      float v = 0.0f;
      for (int g = 0; g < groups; ++g) {
        const int u = r * groups + g;
        v += scales[u] * dots[u] + biases[u] * sums[g];
      }
      out[r] = v;
    }
  }

 private:
  HeadLayer embed_, unembed_;
  float scale_;
  ScoreFn score_;
  WeighFn weigh_;
  CodeDotsFn codeDots_;
};

// The packed arrays must cover every head's rows at the layer's bits and group size before
// any kernel reads them.
void checkLayer(const char* op, const char* what, const QuantizedMultiLinear& layer, int heads, int in, int out) {
  const bool affine = layer.mode == mx::QuantizationMode::affine;
  const bool fits =
      layer.numHeads == heads && layer.inputDims == in && layer.outputDims == out && layer.bits >= 1 && layer.bits <= 8 &&
      layer.groupSize >= 1 && in % layer.groupSize == 0 && layer.weight.ndim() == 3 && layer.weight.dtype() == mx::uint32 &&
      layer.weight.shape() == mx::Shape{heads, out, static_cast<int>(static_cast<std::int64_t>(in) * layer.bits / 32)} &&
      static_cast<std::int64_t>(in) * layer.bits % 32 == 0 && layer.scales.shape() == mx::Shape{heads, out, in / layer.groupSize} &&
      (affine ? layer.biases && layer.biases->shape() == layer.scales.shape() && mx::isFloating(layer.scales.dtype())
              : layer.scales.dtype() == mx::uint8);
  if (!fits) {
    throw mx::Error::invalidArgument(op, std::string(what) + " must hold " + std::to_string(heads) + " matrices of " +
                                             std::to_string(in) + " -> " + std::to_string(out) + ".");
  }
}

}  // namespace

mx::Array latentAttentionStep(const mx::Array& qNope, const mx::Array& qPe, const mx::Array& keys, const mx::Array& values,
                              const QuantizedMultiLinear& embedQ, const QuantizedMultiLinear& unembedOut, float scale,
                              latent_step::Kernel kernel) {
  const char* op = "latent_attention_step";
  if (qNope.ndim() != 4 || qNope.shape(2) != 1) {
    throw mx::Error::invalidArgument(op, "qNope must be [B, H, 1, N], got " + dims(qNope.shape()) + ".");
  }
  if (keys.ndim() != 4 || values.ndim() != 4) {
    throw mx::Error::invalidArgument(op, "keys and values must be [B, 1, S, C + R] and [B, 1, S, C].");
  }
  if (!mx::isFloating(qNope.dtype()) || qNope.dtype() == mx::float64) {
    throw mx::Error::invalidArgument(op, "qNope must be of a 16- or 32-bit floating type.");
  }
  const int batch = qNope.shape(0), heads = qNope.shape(1), nope = qNope.shape(3);
  const int latent = values.shape(3), positions = keys.shape(2);
  if (qPe.ndim() != 4) throw mx::Error::invalidArgument(op, "qPe must be [B, H, 1, R], got " + dims(qPe.shape()) + ".");
  const int rope = qPe.shape(3);
  expectShape(op, "qPe", qPe, {batch, heads, 1, rope});
  expectShape(op, "keys", keys, {batch, 1, positions, latent + rope});
  expectShape(op, "values", values, {batch, 1, positions, latent});
  if (positions < 1) throw mx::Error::invalidArgument(op, "the cache holds no position.");
  checkLayer(op, "embed_q", embedQ, heads, nope, latent);
  checkLayer(op, "unembed_out", unembedOut, heads, latent, unembedOut.outputDims);
  using K = latent_step::Kernel;
  const BlockKernels kernels = kernel == K::avx512 ? BlockKernels{latent_step::scoreBlockAvx512, latent_step::weighBlockAvx512,
                                                                  latent_step::codeDotsAvx512}
                               : kernel == K::avx2 ? BlockKernels{latent_step::scoreBlockAvx2, latent_step::weighBlockAvx2,
                                                                  latent_step::codeDotsAvx2}
                                                   : BlockKernels{latent_step::scoreBlockPortable, latent_step::weighBlockPortable,
                                                                  latent_step::codeDotsPortable};
  std::vector<mx::Array> inputs = {qNope, qPe, keys, values, embedQ.weight, embedQ.scales};
  if (embedQ.biases) inputs.push_back(*embedQ.biases);
  inputs.push_back(unembedOut.weight);
  inputs.push_back(unembedOut.scales);
  if (unembedOut.biases) inputs.push_back(*unembedOut.biases);
  const mx::Shape out{batch, 1, heads * unembedOut.outputDims};
  return mx::Array(out, qNope.dtype(), std::make_shared<LatentAttentionStepPrimitive>(HeadLayer(embedQ), HeadLayer(unembedOut), scale, kernels),
                   inputs);
}

namespace latent_step {

void scoreBlockPortable(const float* q, int heads, const float* k, int n, int width, float* scores, int lds) {
  for (int h = 0; h < heads; ++h) {
    for (int j = 0; j < n; ++j) {
      float s = 0.0f;
      for (int e = 0; e < width; ++e) s += q[h * width + e] * k[j * width + e];
      scores[h * lds + j] = s;
    }
  }
}

void codeDotsPortable(const std::uint8_t* codes, int units, int groupSize, int groups, const float* x, float* dots) {
  for (int u = 0; u < units; ++u) {
    const std::uint8_t* row = codes + static_cast<std::ptrdiff_t>(u) * (groupSize / 2);
    const float* xg = x + (u % groups) * groupSize;
    float s = 0.0f;
    for (int i = 0; i < groupSize / 2; ++i) {
      s += static_cast<float>(row[i] & 0x0F) * xg[2 * i] + static_cast<float>(row[i] >> 4) * xg[2 * i + 1];
    }
    dots[u] = s;
  }
}

void weighBlockPortable(const float* p, int heads, int ldp, const float* v, int n, int width, float* acc) {
  for (int h = 0; h < heads; ++h) {
    for (int j = 0; j < n; ++j) {
      const float w = p[h * ldp + j];
      for (int e = 0; e < width; ++e) acc[h * width + e] += w * v[j * width + e];
    }
  }
}

}  // namespace latent_step

}  // namespace lm
