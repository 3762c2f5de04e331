// Bitnet: the ternary products of one input (q, k and v; gate and up) are one node whose CPU
// evaluation decodes the packed codes in registers (BitLinearKernel) in one pass over the
// worker pool; everything around them is plain array work.
#include "lm/models/Bitnet.h"

#include <cmath>
#include <memory>
#include <vector>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/models/BitLinearKernel.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Half.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Primitive.h"
#include "platform/mlx/kernels/Elementwise.h"

namespace lm {

namespace {

// A dense copy of a 2-D array whose layout is not row-major (the evaluated inputs of a node
// may be views); `tmp` holds it.
template <class T>
const T* rowMajor(const mx::Array& a, std::vector<T>& tmp) {
  if (a.rowContiguous()) return a.data<T>();
  const int rows = a.shape(0), cols = a.shape(1);
  const T* p = a.data<T>();
  tmp.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) tmp[static_cast<std::size_t>(i) * cols + j] = p[i * a.strides()[0] + j * a.strides()[1]];
  }
  return tmp.data();
}

bool isHalfOrSingle(mx::Dtype t) { return t == mx::float32 || t == mx::bfloat16 || t == mx::float16; }

float toFloat(const void* p, std::size_t i, mx::Dtype t) {
  if (t == mx::float32) return static_cast<const float*>(p)[i];
  const std::uint16_t bits = static_cast<const std::uint16_t*>(p)[i];
  return t == mx::bfloat16 ? static_cast<float>(mx::bfloat16_t::fromBits(bits)) : static_cast<float>(mx::float16_t::fromBits(bits));
}

// The rows of a float32, bfloat16 or float16 input as dense float32 (widening is exact).
const float* floatRows(const mx::Array& x, std::vector<float>& tmp) {
  if (x.dtype() == mx::float32) return rowMajor(x, tmp);
  std::vector<std::uint16_t> dense;
  const std::uint16_t* bits = rowMajor(x, dense);
  tmp.resize(x.size());
  if (x.dtype() == mx::bfloat16) {
    mx::kernels::bfloat16ToFloats(bits, tmp.data(), tmp.size());
  } else {
    for (std::size_t i = 0; i < tmp.size(); ++i) tmp[i] = static_cast<float>(mx::float16_t::fromBits(bits[i]));
  }
  return tmp.data();
}

void narrowBfloat16(const float* from, void* to, std::size_t count) {
  mx::kernels::floatsToBfloat16(from, static_cast<std::uint16_t*>(to), count);
}

void narrowFloat16(const float* from, void* to, std::size_t count) {
  auto* bits = static_cast<std::uint16_t*>(to);
  for (std::size_t i = 0; i < count; ++i) bits[i] = mx::float16_t(from[i]).bits;
}

// The products of one input x [rows, in] with several ternary layers, one output each:
// out_i [rows, 4Q_i] in the dtype of scale_i = scale_i · x times the packed codes uint8
// [Q_i, in], summed in float32 and rounded once; the scale is element 0 of the layer's scale
// input (its reciprocal when inverting). Inputs: x, then each layer's packed codes and scale.
// One node for the layers that read the same input, one pass over the worker pool: widening,
// scaling and rounding happen here, the rounding on the threads that computed the results.
class TernaryMatmul : public mx::Primitive {
 public:
  explicit TernaryMatmul(std::vector<bool> invert) : invert_(std::move(invert)) {}
  const char* name() const override { return "TernaryMatmul"; }
  void evalCpu(const std::vector<mx::Array>& inputs, std::vector<mx::Array>& outputs) override {
    const std::size_t count = outputs.size();
    std::vector<float> xCopy;
    std::vector<std::vector<std::uint8_t>> wCopy(count);
    std::vector<std::unique_ptr<float[]>> staged(count);  // float results of the narrowed outputs
    std::vector<ternary::Product> ps(count);
    const float* x = floatRows(inputs[0], xCopy);
    for (std::size_t i = 0; i < count; ++i) {
      const mx::Array& packed = inputs[1 + 2 * i];
      const mx::Array& scale = inputs[2 + 2 * i];
      mx::Array& out = outputs[i];
      ternary::Product& p = ps[i];
      p.x = x;
      p.packed = rowMajor(packed, wCopy[i]);
      p.rows = inputs[0].shape(0);
      p.in = inputs[0].shape(1);
      p.quarter = packed.shape(0);
      const float s = toFloat(scale.data<std::uint8_t>(), 0, scale.dtype());
      p.scale = invert_[i] ? 1.0f / s : s;
      void* y = mx::allocateDense(out);
      if (out.dtype() == mx::float32) {
        p.out = static_cast<float*>(y);
        continue;
      }
      staged[i].reset(new float[out.size()]);  // every element written before it is read
      p.out = staged[i].get();
      p.narrowed = y;
      p.narrow = out.dtype() == mx::bfloat16 ? narrowBfloat16 : narrowFloat16;
      p.narrowedSize = sizeof(std::uint16_t);
      p.significantBits = out.dtype() == mx::bfloat16 ? 8 : 11;
    }
    ternary::productGroup(ps.data(), static_cast<int>(count), ternary::bestKernel());
  }

 private:
  std::vector<bool> invert_;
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

std::vector<mx::Array> bitLinearGroup(const std::vector<const BitLinear*>& layers, const mx::Array& x) {
  if (layers.empty()) return {};
  for (const BitLinear* layer : layers) layer->checkCall(x);
  const int in = x.shape(-1);
  auto rows = x.ndim() > 2 ? mx::reshape(x, {-1, in}) : x;
  if (!isHalfOrSingle(rows.dtype())) rows = mx::astype(rows, mx::float32);
  std::vector<mx::Shape> shapes;
  std::vector<mx::Dtype> dtypes;
  std::vector<bool> invert;
  std::vector<mx::Array> inputs{rows};
  for (const BitLinear* layer : layers) {
    shapes.push_back({rows.shape(0), layer->outFeatures});
    dtypes.push_back(layer->weightScale.dtype());
    invert.push_back(layer->invertWeightScales);
    inputs.push_back(layer->weight);
    inputs.push_back(layer->weightScale);
  }
  auto outs = layers.size() == 1
                  ? std::vector<mx::Array>{mx::Array(shapes[0], dtypes[0], std::make_shared<TernaryMatmul>(invert), inputs)}
                  : mx::Array::makeSiblings(shapes, dtypes, std::make_shared<TernaryMatmul>(invert), inputs);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (x.ndim() > 2) {
      mx::Shape outShape = x.shape();
      outShape.back() = layers[i]->outFeatures;
      outs[i] = mx::reshape(outs[i], outShape);
    }
    if (layers[i]->bias) outs[i] = outs[i] + *layers[i]->bias;
  }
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

mx::Array BitnetAttention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1);
  auto heads = [&](const mx::Array& a, int n) { return mx::transpose(mx::reshape(a, {b, l, n, -1}), {0, 2, 1, 3}); };
  auto qkv = bitLinearGroup({wq.get(), wk.get(), wv.get()}, x);
  auto queries = applyRotaryPosition(*rope_, heads(qkv[0], heads_), cache);
  auto keys = applyRotaryPosition(*rope_, heads(qkv[1], kvHeads_), cache);
  auto values = heads(qkv[2], kvHeads_);
  if (cache) std::tie(keys, values) = cache->update(keys, values);
  // The cache is already updated: plain attention over what it returned.
  auto output = attentionWithCacheUpdate(queries, keys, values, nullptr, scale, mask);
  output = mx::reshape(mx::transpose(output, {0, 2, 1, 3}), {b, l, -1});
  return (*wo)((*subNorm)(output));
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

mx::Array BitnetMLP::operator()(const mx::Array& x) const {
  auto gateUp = bitLinearGroup({gate.get(), up.get()}, x);
  auto g = mx::maximum(gateUp[0], 0.0f);
  return (*down)((*subNorm)(g * g * gateUp[1]));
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
  auto h = x + (*attention)((*inputLayerNorm)(x), mask, cache);
  return h + (*mlp)((*postAttentionLayerNorm)(h));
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
