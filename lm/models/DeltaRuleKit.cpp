/*
 * Supplies the parts of a decoder whose layers mix tokens either by a gated delta recurrence
 * behind a causal convolution or by attention with a sigmoid output gate. DeltaRuleModel hands
 * tokens to DeltaRuleInner, which embeds them, matches caches to layer kinds, builds one mask per
 * kind and runs the layers before the final norm and output projection. Caches pair with layers by
 * index, and a recurrent layer keeps its state in a MambaCache between calls. The spec builders
 * refuse bad sizes before modules are made. For checkpoints, deltaRuleUnconverted must be asked
 * before convertDeltaRuleWeights, which removes the signs it looks for.
 */
#include "lm/models/DeltaRuleKit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <typeinfo>

#include "lm/common/Attention.h"
#include "lm/common/CacheList.h"
#include "lm/models/GatedDelta.h"
#include "lm/models/HybridKit.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"

namespace lm {

namespace {

constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();

// Narrows a configured size to int, accepting 1 to 2147483647; the field name goes into the error
// so that the bad setting can be found.
int extent(const char* field, std::int64_t value) {
  if (value < 1) throw ModelArchitectureError::outOfRange(field, value, "at least 1");
  if (value > kExtentLimit) throw ModelArchitectureError::outOfRange(field, value, "at most 2147483647");
  return static_cast<int>(value);
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Defined by exclusion: null, cache lists and array caches are refused, and any other KVCache type
// counts as a key-value cache.
bool isKeyValueCache(const KVCache* c) { return c && !dynamic_cast<const CacheList*>(c) && !dynamic_cast<const ArraysCache*>(c); }

}  // namespace

GatedDeltaSpec gatedDeltaSpec(std::int64_t hidden, std::int64_t valueHeads, std::int64_t keyHeads, std::int64_t keyDim,
                              std::int64_t valueDim, std::int64_t convKernel, float normEps, bool scaleInQueryType,
                              const GatedDeltaKeys& keys) {
  GatedDeltaSpec s;
  s.hiddenSize = extent(keys.hidden, hidden);
  s.valueHeads = extent(keys.valueHeads, valueHeads);
  s.keyHeads = extent(keys.keyHeads, keyHeads);
  s.keyDim = extent(keys.keyDim, keyDim);
  s.valueDim = extent(keys.valueDim, valueDim);
  s.convKernel = extent(keys.convKernel, convKernel);
  s.normEps = normEps;
  s.scaleInQueryType = scaleInQueryType;
  // The extents above have already refused zero, so the modulo cannot divide by it. 32 value heads
  // fit 16 key heads, but not 12, which leaves 8 over.
  if (valueHeads % keyHeads != 0) {
    throw ModelArchitectureError::outOfRange(keys.valueHeads, valueHeads, "a multiple of " + std::string(keys.keyHeads));
  }
  // The widest projection: queries, keys, values and gates together.
  const std::int64_t widest = 2 * keyHeads * keyDim + 2 * valueHeads * valueDim;
  // With 16 key heads of 128 and 32 value heads of 128 the width is 4096 + 8192 = 12288.
  if (widest > kExtentLimit) throw ModelArchitectureError::outOfRange("linear projection width", widest, "at most 2147483647");
  return s;
}

Qwen3NextRMSNormGated::Qwen3NextRMSNormGated(int dimensions, float e) : weight(mx::ones({dimensions})), eps(e) {
  parameter("weight", weight);
}

mx::Array Qwen3NextRMSNormGated::operator()(const mx::Array& x, const mx::Array& gate) const {
  // The norm runs over the last axis with one learned weight per value dimension, so all heads
  // share the same weights. The gate must have a shape that broadcasts against x.
  return mx::fast::rmsNorm(x, weight, eps) * mx::nn::silu(gate);
}

// Members initialise in declaration order, so both totals must stay declared before convDim, which
// is computed from them. aLog starts as the logs of evenly spaced values below 16: 3 value heads
// give log 4, log 8 and log 12.
GatedDeltaNetCore::GatedDeltaNetCore(const GatedDeltaSpec& s)
    : spec(s),
      keyDimTotal(s.keyHeads * s.keyDim),
      valueDimTotal(s.valueHeads * s.valueDim),
      convDim(2 * keyDimTotal + valueDimTotal),
      dtBias(mx::ones({s.valueHeads})),
      aLog(mx::log(mx::arange(1, s.valueHeads + 1, 1, mx::float32) * (16.0f / static_cast<float>(s.valueHeads + 1)))) {
  // With as many groups as channels, every channel is filtered on its own. The layer adds no
  // padding and would shorten the sequence by convKernel - 1 steps; causalConvolution has to make
  // up for that, because mix reshapes the result to the input's length.
  conv = std::make_shared<mx::nn::Conv1d>(convDim, convDim, s.convKernel, 1, 0, 1, convDim, false);
  norm = std::make_shared<Qwen3NextRMSNormGated>(s.valueDim, s.normEps);
  outProj = std::make_shared<mx::nn::Linear>(valueDimTotal, s.hiddenSize, false);
  child("conv1d", conv);
  parameter("dt_bias", dtBias);
  parameter("A_log", aLog);
  child("norm", norm);
  child("out_proj", outProj);
}

mx::Array GatedDeltaNetCore::mix(const mx::Array& x, mx::Array mixed, const mx::Array& z, const mx::Array& b, const mx::Array& a,
                                 const std::optional<mx::Array>& mask, MambaCache* cache) const {
  const int batch = x.shape(0), length = x.shape(1);
  // Masked positions are zeroed before the convolution, whose kernel would otherwise carry their
  // content into later positions.
  if (mask) mixed = mx::where(mx::expandDims(*mask, -1), mixed, 0);
  const mx::Array convOut = causalConvolution(*conv, mixed, cache);
  // The split takes cut positions, not sizes. With 16 key heads of 128 and 32 value heads of 128
  // the cuts at 2048 and 4096 leave 2048 channels of queries, 2048 of keys and 4096 of values, so
  // mixed must arrive in that order.
  auto parts = mx::split(convOut, mx::Shape{keyDimTotal, 2 * keyDimTotal}, -1);
  mx::Array q = mx::reshape(parts[0], {batch, length, spec.keyHeads, spec.keyDim});
  mx::Array k = mx::reshape(parts[1], {batch, length, spec.keyHeads, spec.keyDim});
  const mx::Array v = mx::reshape(parts[2], {batch, length, spec.valueHeads, spec.valueDim});
  const float s = std::pow(static_cast<float>(spec.keyDim), -0.5f);
  const mx::Dtype scaleType = spec.scaleInQueryType ? q.dtype() : x.dtype();
  // The factors are cast first because a float32 array would promote half-precision queries and
  // keys to float32.
  const mx::Array s1 = mx::astype(mx::Array(s), scaleType), s2 = mx::astype(mx::Array(s * s), scaleType);
  // Without a weight, rmsNorm leaves a vector of length about sqrt(keyDim). For keyDim 64 that is
  // 8 and s is 0.125, so keys end with length 1 and queries with length 0.125.
  q = s2 * mx::fast::rmsNorm(q, std::nullopt, 1e-6f);
  k = s1 * mx::fast::rmsNorm(k, std::nullopt, 1e-6f);
  // Slot 1 carries the recurrent state from one call to the next. Without a cache the update gets
  // no earlier state and the new one is dropped.
  auto [y, state] = gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias, cache ? (*cache)[1] : std::nullopt, mask);
  if (cache) cache->setSlot(1, state);
  const mx::Array out = (*norm)(y, z);
  return (*outProj)(mx::reshape(out, {batch, length, valueDimTotal}));
}

std::shared_ptr<RopeLayer> partialRope(const char* field, float factor, int headDim, float base,
                                       const std::optional<RopeScalingConfig>& scaling, std::int64_t maxPositions) {
  const float product = factor * static_cast<float>(headDim);
  // This must precede the integer cast, which is undefined for NaN and for values out of range.
  // The comparison includes equality because the limit rounds up to 2147483648 as a float. A
  // non-finite product is reported as 0.
  if (!std::isfinite(product) || product >= static_cast<float>(kExtentLimit) || product <= -static_cast<float>(kExtentLimit)) {
    throw ModelArchitectureError::outOfRange(field, static_cast<std::int64_t>(std::isfinite(product) ? product : 0),
                                             "a finite rotated width");
  }
  // The width is truncated: 0.25 of 256 gives 64, and 0.3 of 256 gives 76. Any product below 2,
  // negative ones included, becomes 1 and is then refused as odd.
  const std::int64_t dims = std::max<std::int64_t>(1, static_cast<std::int64_t>(product));
  if (dims % 2 != 0 || dims > headDim) {
    throw ModelArchitectureError::outOfRange(field, dims, "an even rotated width of at most " + std::to_string(headDim));
  }
  // An unusable position count is passed on as absent, not reported as an error.
  const std::optional<int> positions =
      maxPositions >= 1 && maxPositions <= kExtentLimit ? std::optional<int>(static_cast<int>(maxPositions)) : std::nullopt;
  return initializeRope(static_cast<int>(dims), base, false, scaling, positions);
}

GatedAttention::GatedAttention(const GatedAttentionSpec& s) : scale(std::pow(static_cast<float>(s.headDim), -0.5f)), spec_(s) {
  // The query projection is twice as wide as the heads need, because its second half becomes the
  // output gate.
  qProj = std::make_shared<mx::nn::Linear>(s.hiddenSize, 2 * s.heads * s.headDim, s.bias);
  kProj = std::make_shared<mx::nn::Linear>(s.hiddenSize, s.kvHeads * s.headDim, s.bias);
  vProj = std::make_shared<mx::nn::Linear>(s.hiddenSize, s.kvHeads * s.headDim, s.bias);
  oProj = std::make_shared<mx::nn::Linear>(s.heads * s.headDim, s.hiddenSize, s.bias);
  qNorm = std::make_shared<DecoderNorm>(NormKind::rms, s.headDim, s.normEps);
  kNorm = std::make_shared<DecoderNorm>(NormKind::rms, s.headDim, s.normEps);
  child("q_proj", qProj);
  child("k_proj", kProj);
  child("v_proj", vProj);
  child("o_proj", oProj);
  child("q_norm", qNorm);
  child("k_norm", kNorm);
}

mx::Array GatedAttention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1), h = spec_.heads, kv = spec_.kvHeads, d = spec_.headDim;
  // Reshaping comes before the split, so each head owns one run of 2 * d values, queries first and
  // gate second. With 2 heads and d = 3, head 0 takes values 0 to 2 as its query and 3 to 5 as its
  // gate; halving the flat row would mix the heads.
  auto halves = mx::split(mx::reshape((*qProj)(x), {b, l, h, 2 * d}), 2, -1);
  const mx::Array gate = mx::reshape(halves[1], {b, l, h * d});
  mx::Array queries = mx::transpose((*qNorm)(halves[0]), {0, 2, 1, 3});
  mx::Array keys = mx::transpose((*kNorm)(mx::reshape((*kProj)(x), {b, l, kv, d})), {0, 2, 1, 3});
  const mx::Array values = mx::transpose(mx::reshape((*vProj)(x), {b, l, kv, d}), {0, 2, 1, 3});
  // Queries and keys are both rotated before attentionWithCacheUpdate adds the new keys, so both
  // take their position from the same cache state.
  queries = applyRotaryPosition(*spec_.rope, queries, cache);
  keys = applyRotaryPosition(*spec_.rope, keys, cache);
  const mx::Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // The heads are moved back behind the sequence axis so that each output value meets its own gate
  // value, and the gate acts before the output projection.
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, l, h * d}) * mx::sigmoid(gate));
}

SigmoidGatedSharedExpertMoE::SigmoidGatedSharedExpertMoE(const SparseBlockSpec& s, int sharedWidth) : SparseMoEBlock(s) {
  sharedExpert = std::make_shared<GatedMLP>(s.hidden, sharedWidth);
  sharedExpertGate = std::make_shared<mx::nn::Linear>(s.hidden, 1, false);
  child("shared_expert", sharedExpert);
  child("shared_expert_gate", sharedExpertGate);
}

mx::Array SigmoidGatedSharedExpertMoE::operator()(const mx::Array& x) const {
  // The shared gate yields one number per token, which scales the whole shared output: a raw gate
  // of 0 gives 0.5. It is independent of the router's choice of experts.
  return SparseMoEBlock::operator()(x) + mx::sigmoid((*sharedExpertGate)(x)) * (*sharedExpert)(x);
}

SparseBlockSpec sigmoidGatedBlockSpec(std::int64_t hidden, std::int64_t experts, std::int64_t topK, std::int64_t expertWidth,
                                      bool normTopkProb) {
  checkExpertBank("num_experts", experts, expertWidth, hidden);
  SparseBlockSpec b;
  b.hidden = extent("hidden_size", hidden);
  b.expertWidth = extent("moe_intermediate_size", expertWidth);
  b.router.experts = extent("num_experts", experts);
  b.router.topK = extent("num_experts_per_tok", topK);
  b.router.preciseSoftmax = true;
  b.router.chooseByLogits = true;
  // Both flags follow normTopkProb, so the setting also covers a block that chooses a single
  // expert.
  b.router.normalize = b.router.normalizeSingle = normTopkProb;
  checkRouterSpec(b.router, "num_experts", "num_experts_per_tok");
  return b;
}

// A non-null linear mixer decides the layer's kind, even if attention is given too. isLinear must
// stay declared before linearAttention, since it reads the pointer that the next initialiser moves
// from.
DeltaRuleDecoderLayer::DeltaRuleDecoderLayer(std::shared_ptr<GatedDeltaNetCore> linear, std::shared_ptr<GatedAttention> attention,
                                             std::shared_ptr<FeedForwardLayer> feedForward, int hiddenSize, float eps)
    : isLinear(linear != nullptr),
      linearAttention(std::move(linear)),
      selfAttention(std::move(attention)),
      inputLayerNorm(std::make_shared<DecoderNorm>(NormKind::rms, hiddenSize, eps)),
      postAttentionLayerNorm(std::make_shared<DecoderNorm>(NormKind::rms, hiddenSize, eps)),
      mlp(std::move(feedForward)) {
  // Only the mixer in use is registered, so the parameter names of a layer show its kind.
  if (isLinear) {
    child("linear_attn", linearAttention);
  } else {
    child("self_attn", selfAttention);
  }
  child("input_layernorm", inputLayerNorm);
  child("post_attention_layernorm", postAttentionLayerNorm);
  child("mlp", mlp);
}

mx::Array DeltaRuleDecoderLayer::operator()(const mx::Array& x, const AttentionMask& attentionMask,
                                            const std::optional<mx::Array>& ssmMask, KVCache* cache) const {
  const mx::Array n = (*inputLayerNorm)(x);
  // A cache of the wrong type would turn into null in this cast and the layer would silently run
  // without one; DeltaRuleInner checks the kinds beforehand to prevent that.
  const mx::Array r = isLinear ? (*linearAttention)(n, ssmMask, dynamic_cast<MambaCache*>(cache)) : (*selfAttention)(n, attentionMask, cache);
  const mx::Array h = x + r;
  return h + (*mlp)((*postAttentionLayerNorm)(h));
}

// The last layer of each interval uses attention: with interval 4, layers 0, 1 and 2 are linear
// and 3 is not, while interval 1 makes every layer attention. The interval must not be zero.
bool isLinearLayer(std::int64_t layer, std::int64_t interval) { return (layer + 1) % interval != 0; }

DeltaRuleInner::DeltaRuleInner(int vocabularySize, int hiddenSize, float eps, std::vector<std::shared_ptr<DeltaRuleDecoderLayer>> list)
    : embedTokens(std::make_shared<mx::nn::Embedding>(vocabularySize, hiddenSize)),
      layers(std::move(list)),
      norm(std::make_shared<DecoderNorm>(NormKind::rms, hiddenSize, eps)) {
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("norm", norm);
}

mx::Array DeltaRuleInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  mx::Array h = (*embedTokens)(tokens);
  // An empty list means the same as no cache. A list longer than the layers is accepted and its
  // extra entries are ignored.
  const bool cached = cache && !cache->empty();
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  // Each layer's cache, checked against its kind before any is read.
  std::vector<KVCache*> layerCaches(layers.size(), nullptr);
  std::optional<std::size_t> firstAttention, firstLinear;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const bool linear = layers[i]->isLinear;
    if (!linear && !firstAttention) firstAttention = i;
    if (linear && !firstLinear) firstLinear = i;
    if (!cached) continue;
    KVCache* c = (*cache)[i].get();
    const bool fits = linear ? dynamic_cast<MambaCache*>(c) != nullptr : isKeyValueCache(c);
    if (!fits) {
      const std::string got = c ? unqualifiedTypeName(typeid(*c)) : std::string("nothing");
      throw ModelArchitectureError("The cache of layer " + std::to_string(i) + " must be " +
                                   (linear ? "a MambaCache" : "a key-value cache") + ", got " + got);
    }
    layerCaches[i] = c;
  }
  AttentionMask attentionMask;
  // One mask serves all attention layers, taken from the first one's cache, which relies on their
  // caches having advanced together. The recurrent mask below works the same way, but is built
  // only when there are caches.
  if (firstAttention) attentionMask = createAttentionMask(h, cached ? layerCaches[*firstAttention] : nullptr, std::nullopt, false);
  std::optional<mx::Array> ssmMask;
  if (cached && firstLinear) ssmMask = createSSMMask(h, dynamic_cast<MambaCache*>(layerCaches[*firstLinear]));
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, attentionMask, ssmMask, layerCaches[i]);
  return (*norm)(h);
}

DeltaRuleModel::DeltaRuleModel(std::shared_ptr<DeltaRuleInner> inner, int vocabulary, int hiddenSize, int kvHeads, bool tied)
    : vocabularySize(vocabulary), model(std::move(inner)), kvHeads_(model->layers.size(), kvHeads) {
  child("model", model);
  if (!tied) {
    lmHead = std::make_shared<mx::nn::Linear>(hiddenSize, vocabularySize, false);
    child("lm_head", lmHead);
  }
}

mx::Array DeltaRuleModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  const mx::Array h = (*model)(tokens, cache);
  // With tied weights lmHead stays null, and the embedding table serves as the output projection.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

KVCacheList DeltaRuleModel::newCache(const std::optional<GenerateParameters>&) {
  std::vector<bool> linear;
  for (const auto& layer : model->layers) linear.push_back(layer->isLinear);
  return deltaRuleCaches(linear);
}

std::vector<mx::nn::Module*> DeltaRuleModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  // The pointers are borrowed: the model keeps ownership, so they last only as long as its layers.
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

KVCacheList deltaRuleCaches(const std::vector<bool>& isLinear) {
  KVCacheList out;
  for (bool linear : isLinear) {
    if (linear) {
      out.push_back(std::make_shared<MambaCache>());
    } else {
      out.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return out;
}

bool deltaRuleUnconverted(const WeightMap& weights) {
  for (const auto& [key, w] : weights) {
    if (key.find("mtp.") != std::string::npos) return true;
    // A converted depthwise weight ends in an axis of 1, so a last axis of any other size, as in
    // [8192, 1, 4], marks the channels-before-kernel layout.
    if (key.find("conv1d.weight") != std::string::npos && w.ndim() >= 1 && w.shape(-1) != 1) return true;
  }
  return false;
}

void convertDeltaRuleWeights(WeightMap& weights, bool unconverted) {
  for (auto it = weights.begin(); it != weights.end();) {
    // These tensors go first, so that the loop below neither reshapes nor shifts them.
    it = it->first.find("mtp.") != std::string::npos ? weights.erase(it) : std::next(it);
  }
  static const char* const kOffsetNorms[] = {".input_layernorm.weight", ".post_attention_layernorm.weight", "model.norm.weight",
                                             ".q_norm.weight", ".k_norm.weight"};
  for (auto& [key, w] : weights) {
    if (key.find("conv1d.weight") != std::string::npos) {
      // [8192, 1, 4] becomes [8192, 4, 1]. The shape test makes the step harmless to repeat, so it
      // does not depend on the unconverted flag.
      if (w.ndim() == 3 && w.shape(-1) != 1) w = mx::moveaxis(w, 2, 1);
      continue;
    }
    // Unconverted norm weights are stored as offsets from 1, so 0.02 becomes 1.02. Nothing in the
    // tensor shows whether that was done, so a second pass with the flag set would add 1 again.
    // The recurrent mixer's own norm, under "linear_attn.norm.weight", matches no listed suffix
    // and keeps its stored values.
    if (!unconverted || w.ndim() != 1) continue;
    for (const char* suffix : kOffsetNorms) {
      if (endsWith(key, suffix)) {
        w = w + mx::astype(mx::Array(1.0f), w.dtype());
        break;
      }
    }
  }
}

std::vector<std::int64_t> weightLayerIndices(const WeightMap& weights, const std::string& stem, std::int64_t layers) {
  // The set removes repeats and sorts by number: keys for layers 10, 2 and 2 return 2, 10, whereas
  // sorting the keys as text would put 10 first.
  std::set<std::int64_t> found;
  for (const auto& entry : weights) {
    const std::string& key = entry.first;
    if (key.compare(0, stem.size(), stem) != 0) continue;
    const auto dot = key.find('.', stem.size());
    const std::string digits = key.substr(stem.size(), dot == std::string::npos ? std::string::npos : dot - stem.size());
    // At most nine digits are accepted, which keeps stoll from overflowing; names that are not
    // plain numbers are skipped, not reported.
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      continue;
    }
    const std::int64_t i = std::stoll(digits);
    if (i < layers) found.insert(i);
  }
  return {found.begin(), found.end()};
}

}  // namespace lm
