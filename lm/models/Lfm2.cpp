// LFM2: the attention is the decoder kit's with per-head q/k norms under the family's keys,
// the short convolution the kit's gated convolution, the MLP three projections under "w1",
// "w2", "w3" with the width rule. The layer, the stack and the model shell here serve LFM2MoE
// too. Every layer's cache is checked before anything reads it.
#include "lm/models/Lfm2.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lm/common/AttentionMask.h"
#include "lm/common/ConfigurationLimits.h"
#include "lm/models/HybridKit.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Fused.h"
#include "platform/mlx/Ops.h"

namespace lm {

namespace {
// Upper bound for every extent narrowed from the configuration's int64 values to the int the
// layers take.
constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();
}  // namespace

namespace lfm2 {

// The range test runs on the 64-bit value before the cast, so an oversized number is reported
// under its key instead of wrapping to a small or negative int. Zero is rejected too, which lets
// callers divide by the result.
int extent(const char* key, std::int64_t value) {
  if (value < 1 || value > kExtentLimit) throw ModelArchitectureError::outOfRange(key, value, "1 ... 2147483647");
  return static_cast<int>(value);
}

// A nested entry that does not read as a float is no error: control falls through to the flat
// value, just as it does for a missing or empty map.
float ropeBase(const std::optional<RopeScalingConfig>& ropeParameters, float ropeTheta) {
  if (ropeParameters && !ropeParameters->empty()) {
    if (auto it = ropeParameters->find("rope_theta"); it != ropeParameters->end()) {
      if (auto v = it->second.asFloat()) return *v;
    }
  }
  return ropeTheta;
}

// Presence decides, not content: a given list wins even when empty, and types without a single
// "full_attention" yield an empty list rather than every layer. For example {"conv",
// "full_attention", "conv"} gives {1}. Indices of a given list are passed on unfiltered and in
// their own order.
std::vector<std::int64_t> fullAttnIdxs(const std::optional<std::vector<std::int64_t>>& given,
                                       const std::optional<std::vector<std::string>>& types, std::int64_t layers,
                                       bool allWhenUnnamed) {
  if (given) return *given;
  std::vector<std::int64_t> out;
  if (types) {
    for (std::size_t i = 0; i < types->size(); ++i) {
      if ((*types)[i] == "full_attention") out.push_back(static_cast<std::int64_t>(i));
    }
  } else if (allWhenUnnamed) {
    for (std::int64_t i = 0; i < layers; ++i) out.push_back(i);
  }
  return out;
}

std::vector<bool> attentionLayers(const std::vector<std::int64_t>& list, std::int64_t layers) {
  // A negative count is clamped first, since its conversion to size_t would ask for an enormous
  // vector.
  std::vector<bool> out(static_cast<std::size_t>(std::max<std::int64_t>(layers, 0)), false);
  // Duplicates collapse and strays are dropped: {0, 2, 2, 7} over 4 layers marks layers 0 and 2.
  for (std::int64_t i : list) {
    if (i >= 0 && i < layers) out[static_cast<std::size_t>(i)] = true;
  }
  return out;
}

// The order of the checks matters: heads and kvHeads pass extent() before they are used as
// divisors, so a zero in the configuration becomes a named error instead of a division by zero.
DecoderSpec attentionSpec(std::int64_t hidden, std::int64_t heads, std::int64_t kvHeads, float normEps, float base) {
  DecoderSpec s;
  s.hiddenSize = extent("hidden_size", hidden);
  s.attentionHeads = extent("num_attention_heads", heads);
  s.kvHeads = extent("num_key_value_heads", kvHeads);
  if (s.attentionHeads % s.kvHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", kvHeads, "a divisor of num_attention_heads");
  }
  // Integer division, so a hidden size below the head count gives 0 and is rejected here. 1024
  // over 16 heads gives 64.
  s.headDim = extent("hidden_size / num_attention_heads", hidden / heads);
  extent("num_attention_heads * head size", heads * s.headDim);
  s.rmsNormEps = normEps;
  s.queryKeyNorm = QueryKeyNorm::perHead;
  s.keys.queryNorm = "q_layernorm";
  s.keys.keyNorm = "k_layernorm";
  s.outputProjectionKey = "out_proj";
  // The rotation covers one head's width, not the whole hidden size, because it is applied after
  // the split into heads.
  s.rope = std::make_shared<RoPE>(s.headDim, false, base, 1.0f);
  return s;
}

}  // namespace lfm2

// Worked example with the rule on: ffDim 1024, multiplier 1 and multipleOf 256 give 2048 / 3 ->
// 682, which rounds up to 3 · 256 = 768. With the rule off, multipleOf and multiplier are neither
// used nor checked.
int lfm2FeedForwardWidth(std::int64_t ffDim, std::int64_t multipleOf, bool autoAdjust, float multiplier) {
  // The width is derived from several keys, so it is held to the widths' cap here, before
  // the MLP's matrices are allocated.
  constexpr std::int64_t cap = configuration_limits::kMaxWidth;
  const std::string range = "a width of 1 ... " + std::to_string(cap);
  if (!autoAdjust) {
    if (ffDim < 1 || ffDim > cap) throw ModelArchitectureError::outOfRange("block_ff_dim", ffDim, range);
    return static_cast<int>(ffDim);
  }
  if (multipleOf < 1) throw ModelArchitectureError::outOfRange("block_multiple_of", multipleOf, "at least 1");
  if (multipleOf > cap) throw ModelArchitectureError::outOfRange("block_multiple_of", multipleOf, range);
  // The input may exceed the width cap here because the rule can bring it back under: 300000
  // becomes 200000, then 200192 at a multiple of 256. The final width is what must fit.
  if (ffDim < 1 || ffDim > kExtentLimit) throw ModelArchitectureError::outOfRange("block_ff_dim", ffDim, range);
  // The doubling happens in int64, so it cannot overflow for an accepted ffDim; the division is
  // done in float and truncated, and the result has to stay in that precision to match the rule.
  const auto f1 = static_cast<std::int64_t>(static_cast<float>(2 * ffDim) / 3.0f);
  const float scaled = multiplier * static_cast<float>(f1);
  // Tested before the cast below, as converting a NaN, an infinity or a float too large for the
  // integer type is undefined. The lower bound also catches ffDim 1 with multiplier 1, where 2 / 3
  // truncates to 0.
  if (!std::isfinite(scaled) || scaled < 1.0f || scaled > static_cast<float>(cap)) {
    throw ModelArchitectureError::outOfRange("block_ff_dim", ffDim, range + " by the width rule");
  }
  const auto f2 = static_cast<std::int64_t>(scaled);
  const std::int64_t width = multipleOf * ((f2 + multipleOf - 1) / multipleOf);
  // Rounding up can pass the cap even though the scaled value did not: 200001 at a multiple of
  // 200000 becomes 400000.
  if (width > cap) throw ModelArchitectureError::outOfRange("block_ff_dim", width, range + " by the width rule");
  return static_cast<int>(width);
}

std::vector<std::int64_t> LFM2Configuration::fullAttnIdxs() const {
  return lfm2::fullAttnIdxs(givenFullAttnIdxs, layerTypes, hiddenLayers, true);
}

float LFM2Configuration::ropeBase() const { return lfm2::ropeBase(ropeParameters, ropeTheta); }

// Without "block_ff_dim" the hidden size enters the rule as its starting value, so it is still
// scaled and rounded rather than used directly as the width.
int LFM2Configuration::feedForwardWidth() const {
  return lfm2FeedForwardWidth(blockFFDim.value_or(hiddenSize), blockMultipleOf, blockAutoAdjustFFDim, blockFFNDimMultiplier);
}

// Ranges are not checked while reading; that happens when the model is built. Keys read with a
// fallback take it from the field's own initializer, so the defaults live in the struct alone, and
// the optional fields keep "absent" distinct from "given".
LFM2Configuration LFM2Configuration::decode(const JsonReader& r) {
  LFM2Configuration c;
  c.modelType = r.value<std::string>("model_type", c.modelType);
  c.vocabularySize = r.value<std::int64_t>("vocab_size", c.vocabularySize);
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.optional<std::int64_t>("max_position_embeddings");
  c.normEps = r.require<float>("norm_eps");
  c.convBias = r.value<bool>("conv_bias", c.convBias);
  c.convLCache = r.value<std::int64_t>("conv_L_cache", c.convLCache);
  c.blockDim = r.optional<std::int64_t>("block_dim");
  c.blockFFDim = r.optional<std::int64_t>("block_ff_dim");
  c.blockMultipleOf = r.value<std::int64_t>("block_multiple_of", c.blockMultipleOf);
  c.blockFFNDimMultiplier = r.value<float>("block_ffn_dim_multiplier", c.blockFFNDimMultiplier);
  c.blockAutoAdjustFFDim = r.value<bool>("block_auto_adjust_ff_dim", c.blockAutoAdjustFFDim);
  c.givenFullAttnIdxs = r.optional<std::vector<std::int64_t>>("full_attn_idxs");
  c.layerTypes = r.optional<std::vector<std::string>>("layer_types");
  c.ropeParameters = r.optional<RopeScalingConfig>("rope_parameters");
  c.ropeTheta = r.value<float>("rope_theta", c.ropeTheta);
  return c;
}

nlohmann::json LFM2Configuration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"norm_eps", normEps},
      {"conv_bias", convBias},
      {"conv_L_cache", convLCache},
      {"block_multiple_of", blockMultipleOf},
      {"block_ffn_dim_multiplier", blockFFNDimMultiplier},
      {"block_auto_adjust_ff_dim", blockAutoAdjustFFDim},
      {"rope_theta", ropeTheta},
  };
  // Absent optionals are left out instead of being written with their fallback, so decoding the
  // result applies the same fallback rules again. An unset "block_ff_dim" thus keeps following the
  // hidden size.
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (blockDim) j["block_dim"] = *blockDim;
  if (blockFFDim) j["block_ff_dim"] = *blockFFDim;
  if (givenFullAttnIdxs) j["full_attn_idxs"] = *givenFullAttnIdxs;
  if (layerTypes) j["layer_types"] = *layerTypes;
  if (ropeParameters) j["rope_parameters"] = encodeRopeScaling(*ropeParameters);
  return j;
}

// w1 and w3 must share the same output width because their results are multiplied element by
// element; w2 then returns to the input width so the layer can add its residual.
LFM2MLP::LFM2MLP(int dim, int hidden)
    : w1(std::make_shared<mx::nn::Linear>(dim, hidden, false)),
      w2(std::make_shared<mx::nn::Linear>(hidden, dim, false)),
      w3(std::make_shared<mx::nn::Linear>(dim, hidden, false)) {
  child("w1", w1);
  child("w2", w2);
  child("w3", w3);
}

mx::Array LFM2MLP::operator()(const mx::Array& x) const { return (*w2)(mx::fused::siluMultiply((*w1)(x), (*w3)(x))); }

// Exactly one of attention and conv is created, and the other pointer stays null; isAttentionLayer
// records which, and the call operator relies on it. The feed-forward part is handed in
// ready-made, which is how a dense MLP or experts fit the same layer.
LFM2DecoderLayer::LFM2DecoderLayer(const LFM2LayerSpec& spec)
    : isAttentionLayer(spec.attention.has_value()), feedForward(spec.feedForward) {
  if (isAttentionLayer) {
    attention = std::make_shared<DecoderAttention>(*spec.attention, 0);
    child("self_attn", attention);
  } else {
    conv = std::make_shared<ShortConvolution>(spec.hidden, spec.convKernel, spec.convBias);
    child("conv", conv);
  }
  operatorNorm = std::make_shared<DecoderNorm>(NormKind::rms, spec.hidden, spec.normEps);
  ffnNorm = std::make_shared<DecoderNorm>(NormKind::rms, spec.hidden, spec.normEps);
  child("feed_forward", feedForward);
  child("operator_norm", operatorNorm);
  child("ffn_norm", ffnNorm);
}

mx::Array LFM2DecoderLayer::operator()(const mx::Array& x, const AttentionMask& mask, const std::optional<mx::Array>& ssmMask,
                                       KVCache* cache) const {
  const mx::Array h = (*operatorNorm)(x);
  // The cast turns a null cache into a null MambaCache, so running without caches takes the same
  // path.
  const mx::Array r = isAttentionLayer ? (*attention)(h, mask, cache) : (*conv)(h, dynamic_cast<MambaCache*>(cache), ssmMask);
  // Both residual sums add the un-normalised value; the norms feed only the mixer and the MLP.
  const mx::Array x1 = x + r;
  return x1 + (*feedForward)((*ffnNorm)(x1));
}

// The stack parameter has been moved from when the body runs, so the body reads the member
// `layers`.
LFM2ModelInner::LFM2ModelInner(std::int64_t vocabularySize, int hidden, float normEps,
                               std::vector<std::shared_ptr<LFM2DecoderLayer>> stack,
                               const std::vector<std::int64_t>& attentionList, bool maskPadding)
    : layers(std::move(stack)), maskPadding_(maskPadding) {
  embedTokens = std::make_shared<mx::nn::Embedding>(lfm2::extent("vocab_size", vocabularySize), hidden);
  // List order decides, not layer order: {5, 2} in a stack of 8 picks layer 5. The sign is tested
  // before the unsigned comparison, and with no usable entry the index stays empty.
  for (std::int64_t i : attentionList) {
    if (i >= 0 && static_cast<std::uint64_t>(i) < layers.size()) {
      firstAttentionIndex = static_cast<std::size_t>(i);
      break;
    }
  }
  // The scan ends as soon as an index is set; a stack made only of attention layers leaves it
  // empty.
  for (std::size_t i = 0; i < layers.size() && !firstConvIndex; ++i) {
    if (!layers[i]->isAttentionLayer) firstConvIndex = i;
  }
  embeddingNorm = std::make_shared<DecoderNorm>(NormKind::rms, hidden, normEps);
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("embedding_norm", embeddingNorm);
}

mx::Array LFM2ModelInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  mx::Array h = (*embedTokens)(tokens);
  std::vector<bool> convolution;
  for (const auto& layer : layers) convolution.push_back(!layer->isAttentionLayer);
  // The kinds go in as true for a short convolution. This must precede the mask code and the loop,
  // which index the returned caches by layer and cast them by kind.
  const std::vector<KVCache*> caches = checkedLayerCaches(cache, convolution);
  const KVCache* first = firstAttentionIndex ? caches[*firstAttentionIndex] : nullptr;
  // One mask, shaped by the first attention layer's cache, serves all attention layers, so their
  // caches have to advance together.
  const AttentionMask mask = createAttentionMask(h, first, std::nullopt, false);
  std::optional<mx::Array> ssmMask;
  // Without padding masking, a convolution layer or a cache for it, the mask stays empty and the
  // convolutions run unmasked.
  if (maskPadding_ && firstConvIndex && caches[*firstConvIndex]) {
    ssmMask = createSSMMask(h, dynamic_cast<MambaCache*>(caches[*firstConvIndex]));
  }
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, ssmMask, caches[i]);
  return (*embeddingNorm)(h);
}

LFM2FamilyModel::LFM2FamilyModel(std::shared_ptr<LFM2ModelInner> inner, std::int64_t vocabulary, std::int64_t kvHeads)
    : vocabularySize(lfm2::extent("vocab_size", vocabulary)), model(std::move(inner)) {
  // A 0 marks a short-convolution layer, which keeps the vector aligned with the layer indices. It
  // reads the member, as `inner` is already moved from.
  for (const auto& layer : model->layers) kvHeads_.push_back(layer->isAttentionLayer ? static_cast<int>(kvHeads) : 0);
  child("model", model);
}

mx::Array LFM2FamilyModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  return model->embedTokens->asLinear((*model)(tokens, cache));
}

// Caches are pushed in layer order because the forward pass pairs cache i with layer i and checks
// its kind.
KVCacheList LFM2FamilyModel::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  for (const auto& layer : model->layers) {
    if (layer->isAttentionLayer) {
      out.push_back(std::make_shared<KVCacheSimple>());
    } else {
      out.push_back(std::make_shared<MambaCache>());
    }
  }
  return out;
}

// The pointers are borrowed: the model's shared pointers own the layers, so the result must not
// outlive them.
std::vector<mx::nn::Module*> LFM2FamilyModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

namespace {

std::shared_ptr<LFM2ModelInner> lfm2Stack(const LFM2Configuration& c) {
  const int d = lfm2::extent("hidden_size", c.hiddenSize);
  // Checked before the layer list and flags are built, since both grow with this count. Zero is
  // allowed and gives an empty stack.
  if (c.hiddenLayers < 0 || c.hiddenLayers > kExtentLimit) {
    throw ModelArchitectureError::outOfRange("num_hidden_layers", c.hiddenLayers, "0 ... 2147483647");
  }
  const auto attentionList = c.fullAttnIdxs();
  const auto attends = lfm2::attentionLayers(attentionList, c.hiddenLayers);
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
    LFM2LayerSpec spec;
    spec.hidden = d;
    spec.normEps = c.normEps;
    // Each branch validates only what it uses: head counts go unchecked in a stack without
    // attention, and "conv_L_cache" in one without convolutions.
    if (attends[static_cast<std::size_t>(i)]) {
      spec.attention = lfm2::attentionSpec(c.hiddenSize, c.attentionHeads, c.kvHeads, c.normEps, c.ropeBase());
    } else {
      spec.convKernel = lfm2::extent("conv_L_cache", c.convLCache);
      spec.convBias = c.convBias;
    }
    // Created inside the loop so that each layer owns its weights; one shared instance would tie
    // all MLPs together.
    spec.feedForward = std::make_shared<LFM2MLP>(lfm2::extent("block_dim", c.blockDim.value_or(c.hiddenSize)), c.feedForwardWidth());
    layers.push_back(std::make_shared<LFM2DecoderLayer>(spec));
  }
  return std::make_shared<LFM2ModelInner>(c.vocabularySize, d, c.normEps, std::move(layers), attentionList, false);
}

}  // namespace

// The base is initialised first, so a configuration that fails a check throws before the copy is
// stored.
LFM2Model::LFM2Model(const LFM2Configuration& c)
    : LFM2FamilyModel(lfm2Stack(c), c.vocabularySize, c.kvHeads), configuration(c) {}

WeightMap LFM2Model::sanitize(WeightMap weights) {
  // Bound by reference, so the converted array replaces the entry in the map, which is this
  // method's own copy or the moved-in original.
  for (auto& [key, value] : weights) {
    if (key.find("conv.weight") != std::string::npos) value = convertedConvWeight(value);
  }
  return weights;
}

}  // namespace lm
