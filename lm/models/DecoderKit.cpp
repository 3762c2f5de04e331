#include "lm/models/DecoderKit.h"

#include <cmath>
#include <limits>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

float linearRopeScale(const std::optional<RopeScalingConfig>& ropeScaling) {
  if (!ropeScaling) return 1.0f;
  auto type = ropeScaling->find("type");
  auto factor = ropeScaling->find("factor");
  if (type == ropeScaling->end() || factor == ropeScaling->end()) return 1.0f;
  const std::string* name = type->second.stringValue();
  if (!name || *name != "linear") return 1.0f;
  auto value = factor->second.asFloat();
  if (!value) throw ModelArchitectureError::ropeFactorNotFloat();
  return 1.0f / *value;
}

int checkedExtent(const char* field, std::int64_t value) {
  const std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  if (value > limit || value < -limit) {
    throw ModelArchitectureError::outOfRange(field, value, "at most " + std::to_string(limit));
  }
  return static_cast<int>(value);
}

void checkDecoderSpec(const DecoderSpec& s) {
  auto atLeast = [](const char* field, std::int64_t v, std::int64_t low) {
    if (v < low) throw ModelArchitectureError::outOfRange(field, v, "at least " + std::to_string(low));
  };
  atLeast("hidden_size", s.hiddenSize, 1);
  atLeast("num_hidden_layers", s.hiddenLayers, 0);
  atLeast("intermediate_size", s.intermediateSize, 1);
  atLeast("num_attention_heads", s.attentionHeads, 1);
  atLeast("num_key_value_heads", s.kvHeads, 1);
  atLeast("head_dim", s.headDim, 1);
  atLeast("vocab_size", s.vocabularySize, 1);
  if (s.attentionHeads % s.kvHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", s.kvHeads,
                                             "a divisor of num_attention_heads");
  }
  // Array extents are 32-bit; the projections' widths must fit.
  const std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  const std::int64_t queryWidth = static_cast<std::int64_t>(s.attentionHeads) * s.headDim;
  if (queryWidth > limit) {
    throw ModelArchitectureError::outOfRange("num_attention_heads * head_dim", queryWidth,
                                             "at most " + std::to_string(limit));
  }
}

DecoderAttention::DecoderAttention(const DecoderSpec& spec)
    : wq(std::make_shared<mx::nn::Linear>(spec.hiddenSize, spec.attentionHeads * spec.headDim, spec.qkvBias)),
      wk(std::make_shared<mx::nn::Linear>(spec.hiddenSize, spec.kvHeads * spec.headDim, spec.qkvBias)),
      wv(std::make_shared<mx::nn::Linear>(spec.hiddenSize, spec.kvHeads * spec.headDim, spec.qkvBias)),
      wo(std::make_shared<mx::nn::Linear>(spec.attentionHeads * spec.headDim, spec.hiddenSize, spec.outputBias)),
      scale(std::pow(static_cast<float>(spec.headDim), -0.5f)),
      heads_(spec.attentionHeads),
      kvHeads_(spec.kvHeads),
      rope_(spec.rope) {
  child("q_proj", wq);
  child("k_proj", wk);
  child("v_proj", wv);
  child("o_proj", wo);
  if (spec.perHeadQueryKeyNorm) {
    qNorm = std::make_shared<mx::nn::RMSNorm>(spec.headDim, spec.rmsNormEps);
    kNorm = std::make_shared<mx::nn::RMSNorm>(spec.headDim, spec.rmsNormEps);
    child("q_norm", qNorm);
    child("k_norm", kNorm);
  }
}

mx::Array DecoderAttention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1);
  auto queries = mx::reshape((*wq)(x), {b, l, heads_, -1});  // [B, L, H, D]
  auto keys = mx::reshape((*wk)(x), {b, l, kvHeads_, -1});
  auto values = mx::reshape((*wv)(x), {b, l, kvHeads_, -1});
  if (qNorm) {  // per head, before the transposition and the rotation
    queries = (*qNorm)(queries);
    keys = (*kNorm)(keys);
  }
  queries = mx::transpose(queries, {0, 2, 1, 3});  // [B, H, L, D]
  keys = mx::transpose(keys, {0, 2, 1, 3});
  values = mx::transpose(values, {0, 2, 1, 3});
  queries = applyRotaryPosition(*rope_, queries, cache);
  keys = applyRotaryPosition(*rope_, keys, cache);
  auto output = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  output = mx::reshape(mx::transpose(output, {0, 2, 1, 3}), {b, l, -1});
  return (*wo)(output);
}

GatedMLP::GatedMLP(int dimensions, int hiddenDimensions, bool bias)
    : gate(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, bias)),
      up(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)) {
  child("gate_proj", gate);
  child("down_proj", down);
  child("up_proj", up);
}

mx::Array GatedMLP::operator()(const mx::Array& x) const {
  return (*down)(mx::nn::silu((*gate)(x)) * (*up)(x));
}

DecoderBlock::DecoderBlock(const DecoderSpec& spec)
    : attention(std::make_shared<DecoderAttention>(spec)),
      mlp(std::make_shared<GatedMLP>(spec.hiddenSize, spec.intermediateSize, spec.mlpBias)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(spec.hiddenSize, spec.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(spec.hiddenSize, spec.rmsNormEps)) {
  child("self_attn", attention);
  child("mlp", mlp);
  child("input_layernorm", inputLayerNorm);
  child("post_attention_layernorm", postAttentionLayerNorm);
}

mx::Array DecoderBlock::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  auto h = x + (*attention)((*inputLayerNorm)(x), mask, cache);
  return h + (*mlp)((*postAttentionLayerNorm)(h));
}

DecoderInner::DecoderInner(const DecoderSpec& spec)
    : embedTokens(std::make_shared<mx::nn::Embedding>(spec.vocabularySize, spec.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(spec.hiddenSize, spec.rmsNormEps)) {
  layers.reserve(static_cast<std::size_t>(spec.hiddenLayers));
  for (int i = 0; i < spec.hiddenLayers; ++i) layers.push_back(std::make_shared<DecoderBlock>(spec));
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("norm", norm);
}

mx::Array DecoderInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  auto h = (*embedTokens)(tokens);
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  const AttentionMask mask = createAttentionMask(h, first, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    KVCache* layerCache = cache && i < cache->size() ? (*cache)[i].get() : nullptr;
    h = (*layers[i])(h, mask, layerCache);
  }
  return (*norm)(h);
}

namespace {
const DecoderSpec& checked(const DecoderSpec& spec) {
  checkDecoderSpec(spec);
  return spec;
}
}  // namespace

DecoderModel::DecoderModel(const DecoderSpec& spec)
    : vocabularySize(checked(spec).vocabularySize),
      model(std::make_shared<DecoderInner>(spec)),
      kvHeads_(static_cast<std::size_t>(spec.hiddenLayers), spec.kvHeads) {
  child("model", model);
  if (!spec.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(spec.hiddenSize, spec.vocabularySize, false);
    child("lm_head", lmHead);
  }
}

mx::Array DecoderModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  auto h = (*model)(tokens, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

std::vector<mx::nn::Module*> DecoderModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

WeightMap DecoderModel::withoutRotaryFrequencies(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();) {
    if (it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos) {
      it = weights.erase(it);
    } else {
      ++it;
    }
  }
  return weights;
}

}  // namespace lm
