// Bitnet: the ternary products of one input (q, k and v; gate and up) are one node whose CPU
// evaluation decodes the packed codes in registers (BitLinearKernel) in one pass over the
// worker pool. The steps next to them (the RMS norms before, the residual adds after, the
// heads' layout of a decode step) run in the same node with the bits of their own array
// operations; the MLP's gate is one fused node; attention and the rest are plain array work.
#include "lm/models/Bitnet.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/models/BitLinearKernel.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Fused.h"
#include "platform/mlx/kernels/Fast.h"
#include "platform/mlx/Half.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Primitive.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/tasks/WorkerPool.h"

namespace lm {

namespace {

// Room for n elements in v, which only grows: what it held is left in place rather than
// cleared (a kept buffer of varying use would be zeroed each time it grows back).
template <class T>
T* room(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// A dense row-major copy of an array whose layout is not (the evaluated inputs of a node may
// be views); `tmp` holds it.
template <class T>
const T* rowMajor(const mx::Array& a, std::vector<T>& tmp) {
  if (a.rowContiguous()) return a.data<T>();
  const T* p = a.data<T>();
  const int axes = a.ndim();
  T* out = room(tmp, a.size());
  std::vector<int> index(static_cast<std::size_t>(axes), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::int64_t at = 0;
    for (int d = 0; d < axes; ++d) at += static_cast<std::int64_t>(index[static_cast<std::size_t>(d)]) * a.strides()[d];
    out[i] = p[at];
    for (int d = axes - 1; d >= 0; --d) {
      if (++index[static_cast<std::size_t>(d)] < a.shape(d)) break;
      index[static_cast<std::size_t>(d)] = 0;
    }
  }
  return out;
}

// Floats on whole cache lines, so that threads writing neighbouring pieces of them never share
// a line; left uninitialised.
struct LineFree {
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using LineFloats = std::unique_ptr<float[], LineFree>;

LineFloats lineFloats(std::size_t n) {
  return LineFloats(static_cast<float*>(::operator new[](std::max<std::size_t>(n, 1) * sizeof(float), std::align_val_t{64})));
}

// The product node's buffers on the thread that evaluates it, kept between calls of a few
// rows: a decode step asks for the same sizes every time, so once they have grown nothing is
// allocated, cleared or faulted in. A prompt's many rows take them for one call only, so that a
// long prompt leaves nothing held. Only the node's own evaluation uses them, and it returns
// before the thread evaluates anything else.
struct Scratch {
  static constexpr int kKeptRows = 16;

  std::vector<float> x;                            // the rows the products read
  std::vector<float> xDense, weight, residual;     // row-major copies of views, as floats
  std::vector<std::uint16_t> x16, weight16, residual16;  // and of 16-bit ones
  std::vector<std::uint16_t> normed16;             // the norm's rounded rows
  std::vector<float> normWork;
  std::vector<std::vector<std::uint8_t>> packed;   // copies of packed codes that were views
  std::vector<ternary::Product> products;
  std::vector<std::size_t> stagedAt;               // each output's place in `staged`
  LineFloats staged;                               // float results of the narrowed outputs
  std::size_t stagedSize = 0;

  // n floats on whole cache lines, contents undefined.
  float* stage(std::size_t n) {
    if (n > stagedSize) {
      staged = lineFloats(n);
      stagedSize = n;
    }
    return staged.get();
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

bool isHalfOrSingle(mx::Dtype t) { return t == mx::float32 || t == mx::bfloat16 || t == mx::float16; }

float toFloat(const void* p, std::size_t i, mx::Dtype t) {
  if (t == mx::float32) return static_cast<const float*>(p)[i];
  const std::uint16_t bits = static_cast<const std::uint16_t*>(p)[i];
  return t == mx::bfloat16 ? static_cast<float>(mx::bfloat16_t::fromBits(bits)) : static_cast<float>(mx::float16_t::fromBits(bits));
}

// The rows of a float32, bfloat16 or float16 input as dense float32 (widening is exact);
// `dense` holds a 16-bit input's row-major copy where it is a view.
const float* floatRows(const mx::Array& x, std::vector<float>& tmp, std::vector<std::uint16_t>& dense) {
  if (x.dtype() == mx::float32) return rowMajor(x, tmp);
  const std::uint16_t* bits = rowMajor(x, dense);
  float* out = room(tmp, x.size());
  if (x.dtype() == mx::bfloat16) {
    mx::kernels::bfloat16ToFloats(bits, out, x.size());
  } else {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(mx::float16_t::fromBits(bits[i]));
  }
  return out;
}

void narrowBfloat16(const float* from, void* to, std::size_t count) {
  mx::kernels::floatsToBfloat16(from, static_cast<std::uint16_t*>(to), count);
}

void narrowFloat16(const float* from, void* to, std::size_t count) {
  auto* bits = static_cast<std::uint16_t*>(to);
  for (std::size_t i = 0; i < count; ++i) bits[i] = mx::float16_t(from[i]).bits;
}

// Rounds floats to `t` (bfloat16, float16 or float32) and back, in place: what storing them
// in an array of that type keeps.
void roundThrough(mx::Dtype t, float* v, std::size_t count) {
  if (t == mx::float32) return;
  constexpr std::size_t kChunk = 256;
  std::uint16_t bits[kChunk];
  for (std::size_t at = 0; at < count; at += kChunk) {
    const std::size_t n = std::min(kChunk, count - at);
    if (t == mx::bfloat16) {
      mx::kernels::floatsToBfloat16(v + at, bits, n);
      mx::kernels::bfloat16ToFloats(bits, v + at, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) v[at + i] = static_cast<float>(mx::float16_t(v[at + i]));
    }
  }
}

void store(mx::Dtype t, const float* from, void* to, std::size_t count) {
  if (t == mx::float32) {
    std::copy(from, from + count, static_cast<float*>(to));
  } else if (t == mx::bfloat16) {
    narrowBfloat16(from, to, count);
  } else {
    narrowFloat16(from, to, count);
  }
}

// The products of one input x [..., in] with several ternary layers, one output each:
// out_i [..., 4Q_i] in the dtype of scale_i = scale_i · x times the packed codes uint8
// [Q_i, in], summed in float32 and rounded once; the scale is element 0 of the layer's scale
// input (its reciprocal when inverting). Inputs: x, then each layer's packed codes and scale.
// One node for the layers that read the same input, one pass over the worker pool: widening,
// scaling and rounding happen here, the rounding on the threads that computed the results.
// An output's shape only has to hold its elements in that order (a decode step's heads take
// [B, heads, 1, headDim] straight away).
//
// Normed: x is first put through an RMS norm whose weight (of x's dtype, [in]) is the input
// after x, with the norm operation's own row kernel, so the products see the bits it gives.
//
// Residual (one layer): the input after x (and the norm's weight), of the output's shape and
// dtype, is added to the rounded result and the sum rounded again, as the add operation does.
class TernaryMatmul : public mx::Primitive {
 public:
  TernaryMatmul(std::vector<bool> invert, std::optional<float> normEps, bool residual)
      : invert_(std::move(invert)), normEps_(normEps), residual_(residual) {}
  const char* name() const override { return "TernaryMatmul"; }
  void evalCpu(const std::vector<mx::Array>& inputs, std::vector<mx::Array>& outputs) override {
    const std::size_t first = 1 + (normEps_ ? 1 : 0) + (residual_ ? 1 : 0);  // the first layer's packed codes
    const std::size_t count = (inputs.size() - first) / 2;
    const mx::Array& xs = inputs[0];
    const int in = xs.shape(-1);
    const int rows = in > 0 ? static_cast<int>(xs.size() / static_cast<std::size_t>(in)) : 0;
    Scratch& sc = scratch();
    if (sc.packed.size() < count) sc.packed.resize(count);
    sc.products.assign(count, ternary::Product{});
    const float* x = normEps_ ? normedRows(xs, inputs[1], *normEps_, sc) : floatRows(xs, sc.x, sc.x16);
    // A bfloat16 sum with the residual is the add operation's kernel over the rounded result,
    // which the threads narrow into the output; other types add over the float results.
    const bool addRounded = residual_ && outputs[0].dtype() == mx::bfloat16;
    // Where each narrowed output's float results go in the staging buffer: whole cache lines.
    std::size_t staged = 0;
    std::vector<std::size_t>& at = sc.stagedAt;
    at.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      if (outputs[i].dtype() == mx::float32 && !residual_) continue;
      at[i] = staged;
      staged += (outputs[i].size() + 15) / 16 * 16;
    }
    float* stage = sc.stage(staged);
    for (std::size_t i = 0; i < count; ++i) {
      const mx::Array& packed = inputs[first + 2 * i];
      const mx::Array& scale = inputs[first + 1 + 2 * i];
      ternary::Product& p = sc.products[i];
      p.x = x;
      p.packed = rowMajor(packed, sc.packed[i]);
      p.rows = rows;
      p.in = in;
      p.quarter = packed.shape(0);
      const float s = toFloat(scale.data<std::uint8_t>(), 0, scale.dtype());
      p.scale = invert_[i] ? 1.0f / s : s;
      const mx::Dtype t = scale.dtype();
      if (t != mx::float32) p.significantBits = t == mx::bfloat16 ? 8 : 11;
      if (residual_ && !addRounded) {
        p.out = stage + at[i];
        continue;
      }
      mx::Array& out = outputs[i];
      void* y = mx::allocateDense(out);
      if (t == mx::float32) {
        p.out = static_cast<float*>(y);
        continue;
      }
      p.out = stage + at[i];  // every element written before it is read
      p.narrowed = y;
      p.narrow = t == mx::bfloat16 ? narrowBfloat16 : narrowFloat16;
      p.narrowedSize = sizeof(std::uint16_t);
    }
    ternary::productGroup(sc.products.data(), static_cast<int>(count), ternary::bestKernel());
    if (addRounded) {
      addRoundedBf16(outputs[0], sc.products[0].narrowed, inputs[first - 1], sc);
    } else if (residual_) {
      addTo(outputs[0], inputs[first - 1], stage, sc);
    }
    if (rows > Scratch::kKeptRows) sc = Scratch{};
  }

 private:
  // The rows of x through the RMS norm with weight w (x's dtype), as float32: the 16-bit rows
  // normalised and rounded by the norm's 16-bit kernel, then widened.
  static const float* normedRows(const mx::Array& x, const mx::Array& w, float eps, Scratch& sc) {
    const std::size_t d = static_cast<std::size_t>(x.shape(-1)), rows = d ? x.size() / d : 0, n = rows * d;
    float* out = room(sc.x, n);
    if (x.dtype() == mx::float32) {
      const float* xp = rowMajor(x, sc.xDense);
      const float* wp = rowMajor(w, sc.weight);
      mx::kernels::rmsNormRows(xp, wp, out, rows, d, eps, mx::float32);
      return out;
    }
    const std::uint16_t* xp = rowMajor(x, sc.x16);
    const std::uint16_t* wp = rowMajor(w, sc.weight16);
    std::uint16_t* normed = room(sc.normed16, n);
    mx::kernels::rmsNormRows16(xp, wp, normed, rows, d, eps, x.dtype(), room(sc.normWork, d));
    if (x.dtype() == mx::bfloat16) {
      mx::kernels::bfloat16ToFloats(normed, out, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(mx::float16_t::fromBits(normed[i]));
    }
    return out;
  }

  // Over the pool where long: a decode step's one row is not worth a hand-off.
  template <class Body>
  static void overElements(std::size_t total, Body&& body) {
    if (total <= (std::size_t{1} << 15)) return body(std::size_t{0}, total);
    tasks::parallelFor(0, total, std::size_t{1} << 13, body);
  }

  // out = r + out on bfloat16 bits with the add operation's kernel (out holds the rounded
  // result).
  static void addRoundedBf16(const mx::Array& out, void* data, const mx::Array& r, Scratch& sc) {
    const std::uint16_t* rs = rowMajor(r, sc.residual16);
    auto* to = static_cast<std::uint16_t*>(data);
    overElements(out.size(), [&](std::size_t begin, std::size_t end) {
      mx::kernels::addBf16(rs + begin, to + begin, to + begin, end - begin);
    });
  }

  // out = r + y over the float results y, y rounded to out's dtype first, the sum rounded
  // again: the add operation's bits.
  static void addTo(mx::Array& out, const mx::Array& r, float* y, Scratch& sc) {
    const mx::Dtype t = out.dtype();
    const float* rs = floatRows(r, sc.residual, sc.residual16);
    void* to = mx::allocateDense(out);
    overElements(out.size(), [&](std::size_t begin, std::size_t end) {
      const std::size_t n = end - begin;
      float* ys = y + begin;
      roundThrough(t, ys, n);
      for (std::size_t i = 0; i < n; ++i) ys[i] = rs[begin + i] + ys[i];
      store(t, ys, static_cast<char*>(to) + begin * mx::size(t), n);
    });
  }

  std::vector<bool> invert_;
  std::optional<float> normEps_;
  bool residual_;
};

int checkedWidth(const char* field, int value) {
  if (value < 4 || value % 4 != 0) throw ModelArchitectureError::outOfRange(field, value, "a positive multiple of 4");
  return value;
}

// The first element of the scale as a float32 scalar [1], inverted when asked.
mx::Array scaleOf(const mx::Array& weightScale, bool invert) {
  if (weightScale.size() == 0) throw ModelArchitectureError("BitLinear weight_scale holds no element");
  auto s = mx::astype(mx::slice(mx::reshape(weightScale, {-1}), {0}, {1}), mx::float32);
  return invert ? mx::reciprocal(s) : s;
}

}  // namespace

BitLinear::BitLinear(int in, int out, bool withBias, bool invert)
    : inFeatures(checkedWidth("BitLinear input width", in)),
      outFeatures(checkedWidth("BitLinear output width", out)),
      invertWeightScales(invert),
      weight(mx::zeros({(out + 3) / 4, in}, mx::uint8)),
      weightScale(mx::ones({1})) {
  if (withBias) bias = mx::zeros({out});
  parameter("weight", weight);
  parameter("bias", bias);
  parameter("weight_scale", weightScale);
}

void BitLinear::checkCall(const mx::Array& x) const {
  const int quarter = outFeatures / 4;
  if (x.ndim() < 2) {
    throw ModelArchitectureError("BitLinear input has " + std::to_string(x.ndim()) + " axes, expected at least 2");
  }
  if (weight.dtype() != mx::uint8 || weight.ndim() != 2 || weight.shape(0) != quarter) {
    throw ModelArchitectureError("BitLinear packed weight must be uint8 [" + std::to_string(quarter) + ", columns]");
  }
  const int in = x.shape(-1);
  if (in != weight.shape(1)) {
    throw ModelArchitectureError("BitLinear input width " + std::to_string(in) + " differs from the packed column count " +
                                 std::to_string(weight.shape(1)));
  }
  if (weightScale.size() == 0) throw ModelArchitectureError("BitLinear weight_scale holds no element");
  if (!isHalfOrSingle(weightScale.dtype())) {
    throw ModelArchitectureError("BitLinear weight_scale must be float32, bfloat16 or float16, not " +
                                 mx::toString(weightScale.dtype()));
  }
}

mx::Array BitLinear::operator()(const mx::Array& x) const { return bitLinearGroup({this}, x)[0]; }

namespace {

// The product node of `layers` over x [..., in], its outputs [..., out_i], or of `shapes` where
// given (as many elements, in that order). The residual of `steps`, when it runs in the node,
// has been checked by the caller.
std::vector<mx::Array> ternaryNode(const std::vector<const BitLinear*>& layers, const mx::Array& input,
                                   const BitLinearSteps& steps, bool withResidual, std::vector<mx::Shape> shapes = {}) {
  // The norm runs in the node where it is an RMS norm with a weight of x's dtype and width;
  // otherwise as its own operation.
  const DecoderNorm* norm = steps.norm;
  const bool normed = norm != nullptr && norm->kind == NormKind::rms && isHalfOrSingle(input.dtype()) &&
                      norm->weight.dtype() == input.dtype() && norm->weight.ndim() == 1 && input.ndim() >= 1 &&
                      norm->weight.shape(0) == input.shape(-1);
  const mx::Array x = norm != nullptr && !normed ? (*norm)(input) : input;
  for (const BitLinear* layer : layers) layer->checkCall(x);
  auto rows = isHalfOrSingle(x.dtype()) ? x : mx::astype(x, mx::float32);
  std::vector<mx::Dtype> dtypes;
  std::vector<bool> invert;
  std::vector<mx::Array> inputs{rows};
  if (normed) inputs.push_back(norm->weight);
  if (withResidual) inputs.push_back(*steps.residual);
  const bool given = !shapes.empty();
  for (const BitLinear* layer : layers) {
    if (!given) {
      mx::Shape shape = x.shape();
      shape.back() = layer->outFeatures;
      shapes.push_back(shape);
    }
    dtypes.push_back(layer->weightScale.dtype());
    invert.push_back(layer->invertWeightScales);
    inputs.push_back(layer->weight);
    inputs.push_back(layer->weightScale);
  }
  auto primitive = std::make_shared<TernaryMatmul>(invert, normed ? std::optional<float>(norm->eps) : std::nullopt,
                                                   withResidual);
  if (layers.size() == 1) return {mx::Array(shapes[0], dtypes[0], primitive, inputs)};
  return mx::Array::makeSiblings(shapes, dtypes, primitive, inputs);
}

// Whether `steps`' residual can be added in the node of `layer`'s product of x.
bool residualInNode(const BitLinear& layer, const mx::Array& x, const BitLinearSteps& steps) {
  if (!steps.residual || layer.bias) return false;
  mx::Shape shape = x.shape();
  if (shape.empty()) return false;
  shape.back() = layer.outFeatures;
  return steps.residual->shape() == shape && steps.residual->dtype() == layer.weightScale.dtype();
}

}  // namespace

std::vector<mx::Array> bitLinearGroup(const std::vector<const BitLinear*>& layers, const mx::Array& x,
                                      const BitLinearSteps& steps) {
  if (layers.empty()) return {};
  if (steps.residual && layers.size() != 1) {
    throw std::invalid_argument("[bitLinearGroup] a residual is added to the result of one layer only");
  }
  const bool inNode = residualInNode(*layers[0], x, steps);
  auto outs = ternaryNode(layers, x, steps, inNode);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i]->bias) outs[i] = outs[i] + *layers[i]->bias;
  }
  if (steps.residual && !inNode) outs[0] = *steps.residual + outs[0];
  return outs;
}

mx::Array bitLinearReference(const mx::Array& x, const mx::Array& packed, const mx::Array& weightScale, bool invert) {
  std::vector<mx::Array> quarters;
  for (int k = 0; k < 4; ++k) {
    auto codes = mx::bitwiseAnd(mx::rightShift(packed, 2 * k), 3);
    quarters.push_back(mx::astype(codes, mx::float32) - 1.0f);
  }
  auto w = mx::concatenate(quarters, 0);  // [out, in]: quarter k holds rows kQ .. kQ + Q − 1
  auto y = mx::matmul(mx::astype(x, mx::float32), mx::transpose(w)) * scaleOf(weightScale, invert);
  return mx::astype(y, weightScale.dtype());
}

BitnetConfiguration BitnetConfiguration::decode(const JsonReader& r) {
  BitnetConfiguration c;
  c.modelType = r.value<std::string>("model_type", "bitnet");
  decodeLlamaKeys(r, c);
  return c;
}

nlohmann::json BitnetConfiguration::encode() const {
  nlohmann::json j = encodeLlamaKeys(*this);
  j["model_type"] = modelType;
  return j;
}

namespace {

DecoderSpec specOf(const BitnetConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = headDimOr(c.headDimensions, s.hiddenSize, s.attentionHeads);
  checkDecoderSpec(s);
  if (static_cast<std::int64_t>(s.attentionHeads) * s.headDim != s.hiddenSize) {
    throw ModelArchitectureError::outOfRange("num_attention_heads * head_dim",
                                             static_cast<std::int64_t>(s.attentionHeads) * s.headDim,
                                             "hidden_size " + std::to_string(s.hiddenSize));
  }
  return s;
}

}  // namespace

BitnetAttention::BitnetAttention(const DecoderSpec& spec, bool bias, std::shared_ptr<const RopeLayer> rope)
    : wq(std::make_shared<BitLinear>(spec.hiddenSize, spec.attentionHeads * spec.headDim, bias)),
      wk(std::make_shared<BitLinear>(spec.hiddenSize, spec.kvHeads * spec.headDim, bias)),
      wv(std::make_shared<BitLinear>(spec.hiddenSize, spec.kvHeads * spec.headDim, bias)),
      wo(std::make_shared<BitLinear>(spec.attentionHeads * spec.headDim, spec.hiddenSize, bias)),
      subNorm(std::make_shared<DecoderNorm>(NormKind::rms, spec.hiddenSize, spec.rmsNormEps)),
      scale(std::pow(static_cast<float>(spec.headDim), -0.5f)),
      heads_(spec.attentionHeads),
      kvHeads_(spec.kvHeads),
      rope_(std::move(rope)) {
  child("q_proj", wq);
  child("k_proj", wk);
  child("v_proj", wv);
  child("o_proj", wo);
  child("attn_sub_norm", subNorm);
}

mx::Array BitnetAttention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache,
                                      const BitLinearSteps& steps) const {
  const int b = x.shape(0), l = x.shape(1);
  const BitLinearSteps qkvSteps{.norm = steps.norm, .residual = std::nullopt};
  std::vector<mx::Array> qkv;
  if (l == 1 && !wq->bias && !wk->bias && !wv->bias) {
    // One position: [B, 1, heads · headDim] holds its elements in the order of
    // [B, heads, 1, headDim], so the node gives the heads straight away.
    const int d = wq->outFeatures / heads_;
    qkv = ternaryNode({wq.get(), wk.get(), wv.get()}, x, qkvSteps, false,
                      {{b, heads_, 1, d}, {b, kvHeads_, 1, d}, {b, kvHeads_, 1, d}});
  } else {
    auto heads = [&](const mx::Array& a, int n) { return mx::transpose(mx::reshape(a, {b, l, n, -1}), {0, 2, 1, 3}); };
    qkv = bitLinearGroup({wq.get(), wk.get(), wv.get()}, x, qkvSteps);
    qkv = {heads(qkv[0], heads_), heads(qkv[1], kvHeads_), heads(qkv[2], kvHeads_)};
  }
  auto queries = applyRotaryPosition(*rope_, qkv[0], cache);
  auto keys = applyRotaryPosition(*rope_, qkv[1], cache);
  auto values = qkv[2];
  if (cache) std::tie(keys, values) = cache->update(keys, values);
  // The cache is already updated: plain attention over what it returned.
  auto output = attentionWithCacheUpdate(queries, keys, values, nullptr, scale, mask);
  // [B, heads, L, headDim] -> [B, L, heads · headDim]; for one position the order is the same.
  output = l == 1 ? mx::reshape(output, {b, 1, -1}) : mx::reshape(mx::transpose(output, {0, 2, 1, 3}), {b, l, -1});
  return bitLinearGroup({wo.get()}, output, {.norm = subNorm.get(), .residual = steps.residual})[0];
}

BitnetMLP::BitnetMLP(const DecoderSpec& spec, bool bias)
    : gate(std::make_shared<BitLinear>(spec.hiddenSize, spec.intermediateSize, bias)),
      down(std::make_shared<BitLinear>(spec.intermediateSize, spec.hiddenSize, bias)),
      up(std::make_shared<BitLinear>(spec.hiddenSize, spec.intermediateSize, bias)),
      subNorm(std::make_shared<DecoderNorm>(NormKind::rms, spec.intermediateSize, spec.rmsNormEps)) {
  child("gate_proj", gate);
  child("down_proj", down);
  child("up_proj", up);
  child("ffn_sub_norm", subNorm);
}

mx::Array BitnetMLP::operator()(const mx::Array& x, const BitLinearSteps& steps) const {
  auto gateUp = bitLinearGroup({gate.get(), up.get()}, x, {.norm = steps.norm, .residual = std::nullopt});
  auto h = mx::fused::reluSquaredMultiply(gateUp[0], gateUp[1]);
  return bitLinearGroup({down.get()}, h, {.norm = subNorm.get(), .residual = steps.residual})[0];
}

BitnetTransformerBlock::BitnetTransformerBlock(const DecoderSpec& spec, const BitnetConfiguration& c,
                                               std::shared_ptr<const RopeLayer> rope)
    : attention(std::make_shared<BitnetAttention>(spec, c.attentionBias, std::move(rope))),
      mlp(std::make_shared<BitnetMLP>(spec, c.mlpBias)),
      inputLayerNorm(std::make_shared<DecoderNorm>(NormKind::rms, spec.hiddenSize, spec.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<DecoderNorm>(NormKind::rms, spec.hiddenSize, spec.rmsNormEps)) {
  child("self_attn", attention);
  child("mlp", mlp);
  child("input_layernorm", inputLayerNorm);
  child("post_attention_layernorm", postAttentionLayerNorm);
}

mx::Array BitnetTransformerBlock::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  // h = x + attention(norm(x)), then h + mlp(norm(h)): the norms and residuals run in the
  // product nodes.
  auto h = (*attention)(x, mask, cache, {.norm = inputLayerNorm.get(), .residual = x});
  return (*mlp)(h, {.norm = postAttentionLayerNorm.get(), .residual = h});
}

BitnetModelInner::BitnetModelInner(const DecoderSpec& spec, const BitnetConfiguration& c)
    : embedTokens(std::make_shared<mx::nn::Embedding>(spec.vocabularySize, spec.hiddenSize)),
      norm(std::make_shared<DecoderNorm>(NormKind::rms, spec.hiddenSize, spec.rmsNormEps)) {
  const std::optional<int> maxPositions = optionalExtent("max_position_embeddings", c.maxPositionEmbeddings);
  std::shared_ptr<const RopeLayer> rope = initializeRope(spec.headDim, c.ropeTheta, c.ropeTraditional, c.ropeScaling, maxPositions);
  for (int i = 0; i < spec.hiddenLayers; ++i) layers.push_back(std::make_shared<BitnetTransformerBlock>(spec, c, rope));
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("norm", norm);
}

mx::Array BitnetModelInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  auto h = (*embedTokens)(tokens);
  const bool cached = cache && !cache->empty();
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  const AttentionMask mask = createAttentionMask(h, cached ? (*cache)[0].get() : nullptr, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cached ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

BitnetModel::BitnetModel(const BitnetConfiguration& c) : configuration(c) {
  const DecoderSpec spec = specOf(c);
  vocabularySize = spec.vocabularySize;
  model = std::make_shared<BitnetModelInner>(spec, c);
  kvHeads_.assign(static_cast<std::size_t>(spec.hiddenLayers), spec.kvHeads);
  child("model", model);
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(spec.hiddenSize, spec.vocabularySize, false);
    child("lm_head", lmHead);
  }
}

mx::Array BitnetModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  auto h = (*model)(tokens, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

WeightMap BitnetModel::sanitize(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();) {
    if (it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos) {
      it = weights.erase(it);
    } else {
      ++it;
    }
  }
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

std::vector<mx::nn::Module*> BitnetModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

}  // namespace lm
