/*
 * Builds decoder-only transformers from a DecoderSpec and runs them. Configuration sizes are
 * narrowed into a spec, which DecoderModel checks before DecoderInner stacks the blocks of
 * attention and feed-forward. In a forward pass the tokens are embedded, the masks are made once
 * from the caches, and every block hands on its hidden state, sometimes with that state already
 * normalised for its successor, until the result is projected to logits. The key-value caches are
 * the state that successive calls share, so whatever depends on their offset (masks, rotations,
 * query factors) has to be worked out before attention adds the new keys.
 */
#include "lm/models/DecoderKit.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <typeinfo>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/Gemma.h"
#include "lm/common/GemmaNorm.h"
#include "lm/common/MessageGenerator.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Fused.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Replay.h"

namespace lm {

namespace {
constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();
}  // namespace

// Gives the multiplier for positions, the inverse of the configured factor: a linear factor of 4
// yields 0.25. A missing entry or another type means 1, no scaling. The factor's kind is looked at
// after the type, so a non-numeric factor throws for "linear" alone.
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

// Narrows a 64-bit configuration value to int, throwing where the cast would change it: 2147483648
// is refused. Zero and negative values pass, because the lower bounds belong to checkDecoderSpec.
int checkedExtent(const char* field, std::int64_t value) {
  if (value > kExtentLimit || value < -kExtentLimit) {
    throw ModelArchitectureError::outOfRange(field, value, "at most " + std::to_string(kExtentLimit));
  }
  return static_cast<int>(value);
}

// Narrows and copies the sizes common to dense decoders. The caller still has to set headDim and a
// rope, and any norm kind or block form that differs from the spec's defaults. The epsilon lands
// in rmsNormEps whatever the norm kind.
DecoderSpec denseDecoderSpec(const DenseSizes& c) {
  DecoderSpec s;
  s.hiddenSize = checkedExtent("hidden_size", c.hiddenSize);
  s.hiddenLayers = checkedExtent("num_hidden_layers", c.hiddenLayers);
  s.intermediateSize = checkedExtent("intermediate_size", c.intermediateSize);
  s.attentionHeads = checkedExtent("num_attention_heads", c.attentionHeads);
  s.kvHeads = checkedExtent("num_key_value_heads", c.kvHeads);
  s.vocabularySize = checkedExtent("vocab_size", c.vocabularySize);
  s.rmsNormEps = c.normEps;
  s.tieWordEmbeddings = c.tieWordEmbeddings;
  return s;
}

// The integer division drops a remainder: 4096 over 32 heads gives 128, 100 over 3 gives 33. A
// head count of zero or less yields 0 instead of dividing, and checkDecoderSpec then refuses the
// spec.
int derivedHeadDim(int hiddenSize, int attentionHeads) { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

// An explicit head_dim wins even where heads times head_dim differs from the hidden size;
// DecoderAttention sizes its projections from head_dim and maps back to the hidden width at the
// end.
int headDimOr(const std::optional<std::int64_t>& headDim, int hiddenSize, int attentionHeads) {
  return headDim ? checkedExtent("head_dim", *headDim) : derivedHeadDim(hiddenSize, attentionHeads);
}

// Starting from an object makes an empty map encode as {} and not as null.
nlohmann::json encodeRopeScaling(const RopeScalingConfig& scaling) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : scaling) j[key] = value.encode();
  return j;
}

std::optional<int> optionalExtent(const char* field, const std::optional<std::int64_t>& value) {
  if (!value) return std::nullopt;
  return checkedExtent(field, *value);
}

// Turns a rotary fraction into a dimension count. With head_dim 128 a factor of 0.25 gives 32;
// with head_dim 64 a factor of 0.3 gives 19.2, cut to 19, which is odd and refused, since a
// rotation works on pairs of dimensions.
int partialRotaryDims(const char* field, float factor, int headDim) {
  const float width = factor * static_cast<float>(headDim);
  const std::string expected = "a rotary width (factor * head_dim " + std::to_string(headDim) +
                               ") that is even and from 2 to head_dim";
  // This test has to come before the cast, because converting a NaN or infinite float to int is
  // undefined behaviour.
  if (!std::isfinite(width) || width < 0.0f || width > static_cast<float>(kExtentLimit)) {
    throw ModelArchitectureError::invalidValue(field, factor, expected);
  }
  const int dims = static_cast<int>(width);  // truncated toward zero
  if (dims < 2 || dims > headDim || dims % 2 != 0) throw ModelArchitectureError::invalidValue(field, factor, expected);
  return dims;
}

// Checks the record while decoding, so that the error carries the coding path of rope_scaling.
// "type" takes precedence and "rope_type" is consulted when it is absent; linearRopeScale, by
// contrast, reads "type" alone.
void checkRopeScalingKinds(const JsonReader& r, const std::optional<RopeScalingConfig>& ropeScaling) {
  if (!ropeScaling) return;
  std::vector<std::string> path = r.codingPath();
  path.push_back("rope_scaling");
  const auto& scaling = *ropeScaling;
  if (!scaling.count("factor")) throw DecodingError::dataCorrupted(path, "rope_scaling must contain 'factor'");
  auto type = scaling.find("type");
  if (type == scaling.end()) type = scaling.find("rope_type");
  if (type == scaling.end()) throw DecodingError::dataCorrupted(path, "rope_scaling must contain either 'type' or 'rope_type'");
  if (const std::string* name = type->second.stringValue()) {
    if (*name != "linear" && *name != "dynamic" && *name != "llama3") {
      throw DecodingError::dataCorrupted(path, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
    }
  }
}

// Finds out whether the chat template accepts a system message by rendering a conversation made of
// just one. Any exception counts as a refusal, whatever its cause, and selects the generator
// without system messages.
std::shared_ptr<MessageGenerator> probedMessageGenerator(const Tokenizer& tokenizer) {
  Message probe = Message::object();
  probe["role"] = "system";
  probe["content"] = "test";
  try {
    (void)tokenizer.applyChatTemplate({probe});
  } catch (...) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
  return std::make_shared<DefaultMessageGenerator>();
}

// Maps each layer to the layer whose keys and values it uses. Layers before firstShared map to
// themselves; later ones take the last earlier layer of their own type, or themselves if there is
// none. For types full, sliding, full, sliding, full and firstShared 3 the result is 0, 1, 2, 1,
// 2.
std::vector<int> kvSourceLayers(const std::vector<std::string>& layerTypes, int firstShared) {
  assert(firstShared >= 0 && static_cast<std::size_t>(firstShared) <= layerTypes.size());
  std::map<std::string, int> lastOfType;
  // Later layers overwrite earlier ones of the same type, which leaves the highest index below
  // firstShared.
  for (int i = 0; i < firstShared; ++i) lastOfType[layerTypes[static_cast<std::size_t>(i)]] = i;
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(layerTypes.size()); ++i) {
    auto it = lastOfType.find(layerTypes[static_cast<std::size_t>(i)]);
    out.push_back(i >= firstShared && it != lastOfType.end() ? it->second : i);
  }
  return out;
}

// Throws at the first broken rule, and the constructors below index lists and multiply widths on
// the strength of it. The order matters: counts are shown to be at least 1 before they serve as
// divisors, and products are formed in 64 bits so that the comparison sees the true value.
void checkDecoderSpec(const DecoderSpec& s) {
  auto atLeast = [](const char* field, std::int64_t v, std::int64_t low) {
    if (v < low) throw ModelArchitectureError::outOfRange(field, v, "at least " + std::to_string(low));
  };
  auto fits = [](const char* field, std::int64_t v) {
    if (v > kExtentLimit) throw ModelArchitectureError::outOfRange(field, v, "at most " + std::to_string(kExtentLimit));
  };
  atLeast("hidden_size", s.hiddenSize, 1);
  atLeast("num_hidden_layers", s.hiddenLayers, 0);
  atLeast("intermediate_size", s.intermediateSize, 1);
  atLeast("num_attention_heads", s.attentionHeads, 1);
  atLeast("num_key_value_heads", s.kvHeads, 1);
  atLeast("head_dim", s.headDim, 1);
  atLeast("vocab_size", s.vocabularySize, 1);
  // Each key-value head serves a whole number of query heads: 8 heads over 2 key-value heads gives
  // groups of 4. Attention relies on this when it regroups the queries.
  if (s.attentionHeads % s.kvHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", s.kvHeads, "a divisor of num_attention_heads");
  }
  // Array extents are 32-bit; the projections' widths must fit.
  fits("num_attention_heads * head_dim", static_cast<std::int64_t>(s.attentionHeads) * s.headDim);
  fits("num_key_value_heads * head_dim", static_cast<std::int64_t>(s.kvHeads) * s.headDim);
  // The fused projection is twice the intermediate width, so a width that fits an int by itself
  // can still be too wide here: 1500000000 doubles to 3000000000.
  if (s.mlp == MlpKind::fusedGateUp) {
    fits("2 * intermediate_size", 2 * static_cast<std::int64_t>(s.intermediateSize));
    for (int width : s.layerIntermediateSizes) fits("2 * intermediate_size", 2 * static_cast<std::int64_t>(width));
  }
  // An empty list means one shared rope. Otherwise DecoderAttention indexes the list by layer, so
  // the lengths must agree.
  if (!s.layerRopes.empty() && s.layerRopes.size() != static_cast<std::size_t>(s.hiddenLayers)) {
    throw ModelArchitectureError::tooFewLayerEntries("rope layers", s.layerRopes.size(), s.hiddenLayers);
  }
  if (s.fullCacheStep) atLeast("cache step", *s.fullCacheStep, 1);
  auto perLayer = [&](const char* field, const std::vector<int>& list) {
    if (!list.empty() && list.size() != static_cast<std::size_t>(s.hiddenLayers)) {
      throw ModelArchitectureError::tooFewLayerEntries(field, list.size(), s.hiddenLayers);
    }
  };
  perLayer("attention heads per layer", s.layerAttentionHeads);
  perLayer("key-value heads per layer", s.layerKvHeads);
  perLayer("intermediate sizes per layer", s.layerIntermediateSizes);
  for (int i = 0; i < s.hiddenLayers; ++i) {
    const auto at = static_cast<std::size_t>(i);
    const int heads = s.layerAttentionHeads.empty() ? s.attentionHeads : s.layerAttentionHeads[at];
    const int kv = s.layerKvHeads.empty() ? s.kvHeads : s.layerKvHeads[at];
    if (!s.layerIntermediateSizes.empty()) atLeast("intermediate_size", s.layerIntermediateSizes[at], 1);
    // Without per-layer head lists the pair is the shared one, already checked above. If just one
    // list is given, its entries are checked against the other's shared value: 6 heads in a layer
    // with a shared 4 key-value heads is refused.
    if (s.layerAttentionHeads.empty() && s.layerKvHeads.empty()) continue;
    atLeast("num_attention_heads", heads, 1);
    atLeast("num_key_value_heads", kv, 1);
    if (heads % kv != 0) {
      throw ModelArchitectureError::outOfRange("num_key_value_heads", kv, "a divisor of num_attention_heads");
    }
    fits("num_attention_heads * head_dim", static_cast<std::int64_t>(heads) * s.headDim);
    fits("num_key_value_heads * head_dim", static_cast<std::int64_t>(kv) * s.headDim);
  }
  // The two maxima may come from different layers, so this bounds the fused width of all layers at
  // once and can refuse a spec in which no single layer exceeds the limit.
  if (s.fusedQkv != FusedQkv::none) {
    const int heads = s.layerAttentionHeads.empty() ? s.attentionHeads
                                                    : *std::max_element(s.layerAttentionHeads.begin(), s.layerAttentionHeads.end());
    const int kv = s.layerKvHeads.empty() ? s.kvHeads : *std::max_element(s.layerKvHeads.begin(), s.layerKvHeads.end());
    fits("(num_attention_heads + 2 * num_key_value_heads) * head_dim",
         (static_cast<std::int64_t>(heads) + 2 * static_cast<std::int64_t>(kv)) * s.headDim);
  }
  if (s.mlp == MlpKind::learned && !s.mlpActivation) {
    throw ModelArchitectureError("Unsupported model configuration: a learned MLP needs its activation");
  }
  // DecoderInner and newCache pick a mask and a cache by layer kind once a window is set, so the
  // kinds must cover the layers exactly.
  if (s.slidingWindow) {
    atLeast("sliding_window", *s.slidingWindow, 1);
    if (s.layerKinds.size() != static_cast<std::size_t>(s.hiddenLayers)) {
      throw ModelArchitectureError::tooFewLayerEntries("layer_types", s.layerKinds.size(), s.hiddenLayers);
    }
  }
}

// The bias exists for the layer kind alone. The weightless kind leaves its ones unregistered, so
// they are no parameter of the module, and operator() passes no weight for it.
DecoderNorm::DecoderNorm(NormKind kind, int dims, float eps) : kind(kind), weight(mx::ones({dims})), eps(eps) {
  if (kind == NormKind::layer) bias = mx::zeros({dims});
  if (kind != NormKind::weightless) parameter("weight", weight);
  parameter("bias", bias);
}

mx::Array DecoderNorm::operator()(const mx::Array& x) const {
  switch (kind) {
    case NormKind::rms:
      return mx::fast::rmsNorm(x, weight, eps);
    case NormKind::gemma:
      // Gemma stores the scale as its distance from one: a stored 0.25 multiplies by 1.25.
      return mx::fast::rmsNorm(x, onePlus_(weight), eps);
    case NormKind::weightless:
      return mx::fast::rmsNorm(x, std::nullopt, eps);
    case NormKind::layer:
      break;
  }
  return mx::fast::layerNorm(x, weight, bias, eps);
}

// The effective RMS scale, for nodes that fold the norm into a neighbouring operation. An empty
// result for the layer and weightless kinds tells the caller to apply the norm by itself; gemma's
// scale already includes the one, so it must not be added again.
std::optional<mx::Array> DecoderNorm::rmsScale() const {
  if (kind == NormKind::rms) return weight;
  if (kind == NormKind::gemma) return onePlus_(weight);
  return std::nullopt;
}

std::string DecoderNorm::name() const {
  switch (kind) {
    case NormKind::rms:
    case NormKind::weightless:
      return "RMSNorm";
    case NormKind::gemma:
      return "Gemma.RMSNorm";
    case NormKind::layer:
      break;
  }
  return "LayerNorm";
}

namespace {
// The layer's entry of a per-layer list, or `fallback` when the list is empty.
int layerValue(const std::vector<int>& perLayer, int fallback, int layer) {
  return perLayer.empty() ? fallback : perLayer.at(static_cast<std::size_t>(layer));
}
}  // namespace

// Widths come from the layer's own head counts times head_dim and need not equal the hidden size.
// Unless the spec sets a scale it is one over the square root of head_dim: 64 gives 0.125. A
// per-layer rope replaces the shared one.
DecoderAttention::DecoderAttention(const DecoderSpec& spec, int layer)
    : scale(spec.scale ? *spec.scale : std::pow(static_cast<float>(spec.headDim), -0.5f)),
      heads_(layerValue(spec.layerAttentionHeads, spec.attentionHeads, layer)),
      kvHeads_(layerValue(spec.layerKvHeads, spec.kvHeads, layer)),
      softcap_(spec.attentionSoftcap),
      queryKeyNorm_(spec.queryKeyNorm),
      float32Queries_(spec.float32Queries),
      fusedQkv_(spec.fusedQkv),
      headDim_(spec.headDim),
      rope_(spec.layerRopes.empty() ? spec.rope : spec.layerRopes.at(static_cast<std::size_t>(layer))) {
  assert(rope_);
  const int q = heads_ * spec.headDim, kv = kvHeads_ * spec.headDim;
  // In this form the sub-layer normalises its own input and DecoderBlock creates no norms, so the
  // norm's weights sit under the attention's key.
  if (spec.form == BlockForm::innerNorms) {
    inputNorm = std::make_shared<DecoderNorm>(spec.norm, spec.hiddenSize, spec.rmsNormEps);
    child("norm", inputNorm);
  }
  if (fusedQkv_ == FusedQkv::none) {
    wq = std::make_shared<mx::nn::Linear>(spec.hiddenSize, q, spec.qkvBias);
    wk = std::make_shared<mx::nn::Linear>(spec.hiddenSize, kv, spec.qkvBias);
    wv = std::make_shared<mx::nn::Linear>(spec.hiddenSize, kv, spec.qkvBias);
    child(spec.keys.query, wq);
    child(spec.keys.key, wk);
    child(spec.keys.value, wv);
  } else {
    // One matrix yields all three projections: 8 query heads and 2 key-value heads of width 64
    // need 512 + 2 * 128 = 768 outputs.
    wqkv = std::make_shared<mx::nn::Linear>(spec.hiddenSize, q + 2 * kv, spec.qkvBias);
    child(spec.keys.fusedQkv, wqkv);
  }
  wo = std::make_shared<mx::nn::Linear>(q, spec.hiddenSize, spec.outputBias);
  child(spec.outputProjectionKey, wo);
  if (queryKeyNorm_ != QueryKeyNorm::none) {
    // A norm over the whole projection spans all heads and is applied before they are split; the
    // other kinds span one head, and the same weight then serves all of them.
    const bool whole = queryKeyNorm_ == QueryKeyNorm::wholeProjection;
    qNorm = std::make_shared<DecoderNorm>(spec.queryKeyNormKind, whole ? q : spec.headDim, spec.rmsNormEps);
    kNorm = std::make_shared<DecoderNorm>(spec.queryKeyNormKind, whole ? kv : spec.headDim, spec.rmsNormEps);
    child(spec.keys.queryNorm, qNorm);
    child(spec.keys.keyNorm, kNorm);
  }
  if (spec.attentionSinks) {
    sinks = mx::zeros({heads_}, mx::float32);
    parameter("sinks", sinks);
  }
}

// Returns queries, keys and values as [B, L, heads * D] whichever way they are stored, so the
// caller need not know the layout.
std::array<mx::Array, 3> DecoderAttention::project(const mx::Array& x) const {
  if (fusedQkv_ == FusedQkv::none) return {(*wq)(x), (*wk)(x), (*wv)(x)};
  const int b = x.shape(0), l = x.shape(1);
  auto qkv = (*wqkv)(x);
  if (fusedQkv_ == FusedQkv::consecutive) {
    // The numbers are cut positions, not sizes: with 8 heads, 2 key-value heads and width 64 the
    // cuts fall at 512 and 640 of 768.
    auto parts = mx::split(qkv, mx::Shape{heads_ * headDim_, (heads_ + kvHeads_) * headDim_}, -1);
    return {parts[0], parts[1], parts[2]};
  }
  // [B, L, K, G + 2, D]: per key-value head its G query heads, its key, its value.
  const int groups = heads_ / kvHeads_;
  // With 8 heads over 2 key-value heads this is [B, L, 2, 6, 64], cut at 4 and 5 along axis 3.
  // Merging the groups puts query heads 0 to 3 with key-value head 0 and 4 to 7 with head 1, the
  // order in which attention shares the keys.
  auto grouped = mx::reshape(qkv, {b, l, kvHeads_, groups + 2, headDim_});
  auto parts = mx::split(grouped, mx::Shape{groups, groups + 1}, 3);
  return {mx::reshape(parts[0], {b, l, heads_ * headDim_}), mx::reshape(parts[1], {b, l, kvHeads_ * headDim_}),
          mx::reshape(parts[2], {b, l, kvHeads_ * headDim_})};
}

// Projects, normalises, rotates and attends, then merges the heads for the output projection. The
// position of the query and key norms relative to the split and the rotation depends on
// queryKeyNorm_, and each kind is applied at one place.
mx::Array DecoderAttention::operator()(const mx::Array& input, const AttentionMask& mask, KVCache* cache,
                                       const std::optional<mx::Array>& queryScale) const {
  const mx::Array x = inputNorm ? (*inputNorm)(input) : input;
  const int b = x.shape(0), l = x.shape(1);
  auto [queries, keys, projectedValues] = project(x);
  if (queryKeyNorm_ == QueryKeyNorm::wholeProjection) {  // over all heads at once, before the split
    queries = (*qNorm)(queries);
    keys = (*kNorm)(keys);
  }
  // [B, L, H, D], then [B, H, L, D]. One position (a decode step) has the same order of
  // elements either way: it is reshaped to [B, H, 1, D] at once, without the transpositions'
  // nodes.
  const bool one = l == 1;
  auto split = [&](const mx::Array& a, int heads) {
    return one ? mx::reshape(a, {b, heads, 1, -1}) : mx::reshape(a, {b, l, heads, -1});
  };
  auto headsFirst = [&](const mx::Array& a) { return one ? a : mx::transpose(a, {0, 2, 1, 3}); };
  auto values = split(projectedValues, kvHeads_);
  // One position with per-head RMS norms (a weight, or gemma's 1 + weight) and the plain rope:
  // both projections are split, normed and rotated by one node (the same bits as the chains).
  const auto* plainRope = dynamic_cast<const RoPE*>(rope_.get());
  auto rmsKind = [](const DecoderNorm& n) { return n.kind == NormKind::rms || n.kind == NormKind::gemma; };
  const bool rmsNorms = queryKeyNorm_ == QueryKeyNorm::perHead && rmsKind(*qNorm) && rmsKind(*kNorm);
  // The fused node handles the plain rope with a single offset array. A batch-positioned cache,
  // another rope or a norm without an RMS scale goes through the general branch.
  if (one && rmsNorms && plainRope && !dynamic_cast<const BatchPositionedKVCache*>(cache)) {
    const mx::Array offset = cacheOffsetArray(cache);
    std::tie(queries, keys) =
        mx::fused::rmsNormRopePair(queries, heads_, *qNorm->rmsScale(), qNorm->eps, keys, kvHeads_,
                                   *kNorm->rmsScale(), kNorm->eps, plainRope->dims, plainRope->traditional,
                                   plainRope->base, plainRope->scale, offset);
  } else {
    queries = split(queries, heads_);
    keys = split(keys, kvHeads_);
    if (queryKeyNorm_ == QueryKeyNorm::perHead) {  // per head, before the transposition and the rotation
      queries = (*qNorm)(queries);
      keys = (*kNorm)(keys);
    }
    queries = headsFirst(queries);
    keys = headsFirst(keys);
    // Both rotations read the cache's position and so must precede the attention call below, which
    // hands the new keys to the cache. Queries and keys thereby get the same positions.
    queries = applyRotaryPosition(*rope_, queries, cache);
    keys = applyRotaryPosition(*rope_, keys, cache);
    if (queryKeyNorm_ == QueryKeyNorm::perHeadAfterRope) {
      queries = (*qNorm)(queries);
      keys = (*kNorm)(keys);
    }
  }
  values = headsFirst(values);
  if (queryScale) queries = queries * *queryScale;
  // Raises the queries so that the score product is computed in float32; the output is cast back
  // to the values' dtype after attention.
  if (float32Queries_) queries = mx::astype(queries, mx::float32);
  std::optional<mx::Array> activeSinks;
  if (sinks) {
    // Squaring makes a negative sink count too: -2 and 0 give a maximum of 4. The answer is
    // computed on the first call, which forces an evaluation, and kept from then on, so the sinks
    // must be loaded before that call. All-zero sinks are left out of the attention.
    if (!sinksActive_) sinksActive_ = mx::max(mx::square(*sinks)).item<float>() > 0.0f;
    if (*sinksActive_) activeSinks = sinks;
  }
  auto output = softcap_ ? softcappedAttention(queries, keys, values, mask, cache)
                         : attentionWithCacheUpdate(queries, keys, values, cache, scale, mask, activeSinks);
  if (float32Queries_) output = mx::astype(output, values.dtype());
  output = mx::reshape(headsFirst(output), {b, l, -1});
  return (*wo)(output);
}

// Spells attention out in single operations because the cap acts between the score product and the
// softmax. The keys and values must be the cache's full result, so the update comes first and t
// counts cached and new positions together.
mx::Array DecoderAttention::softcappedAttention(const mx::Array& queries, const mx::Array& newKeys,
                                               const mx::Array& newValues, const AttentionMask& mask,
                                               KVCache* cache) const {
  mx::refuseReplay();  // its products and masks are shaped by the cache's length
  auto [keys, values] = cache ? cache->update(newKeys, newValues) : std::pair{newKeys, newValues};
  const int b = queries.shape(0), l = queries.shape(2), d = queries.shape(3), t = keys.shape(2);
  const int repeats = heads_ / kvHeads_;
  auto q = queries * scale;
  // The extra axis of size one lets a key-value head broadcast over its group without copying: 8
  // query heads over 2 become [B, 2, 4, L, D] against keys of [B, 2, 1, T, D].
  if (repeats > 1) {  // each key-value head serves `repeats` query heads by broadcasting
    q = mx::reshape(q, {b, kvHeads_, repeats, l, d});
    keys = mx::expandDims(keys, 2);
    values = mx::expandDims(values, 2);
  }
  auto scores = mx::matmul(q, mx::swapaxes(keys, -1, -2));  // [B, K, repeats, L, T] or [B, H, L, T]
  // Squeezes scores smoothly into the range from -cap to cap: with a cap of 50 a score of 100
  // becomes about 48.2, while 5 stays near 4.98. This has to precede the mask, since tanh would
  // turn a masked minus infinity into -cap and give that position weight again.
  scores = mx::tanh(scores / *softcap_) * *softcap_;
  std::optional<mx::Array> allowed;
  if (auto explicitMask = mask.explicitMask()) {
    allowed = *explicitMask;
    // A bounded cache returns fewer keys than the positions the mask was made for: the cached
    // keys are the latest ones, so the mask's last columns are theirs.
    const int columns = allowed->shape(-1);
    // With 10 mask columns and 8 cached keys, columns 2 to 9 remain.
    if (columns > t) allowed = detail::sliceAxis(*allowed, allowed->ndim() - 1, columns - t, columns);
  } else if (mask.kind == AttentionMask::Kind::causal) {
    // The second argument is the number of positions already cached: 3 new ones among 10 keys give
    // 7.
    allowed = createCausalMask(l, t - l);
  }
  if (allowed) {
    // A boolean mask marks the allowed positions with true; any other dtype is taken as a term to
    // add to the scores.
    if (allowed->dtype() == mx::bool_) {
      scores = mx::where(*allowed, scores, mx::ScalarOrArray(-std::numeric_limits<float>::infinity()));
    } else {
      scores = scores + mx::astype(*allowed, scores.dtype());
    }
  }
  // The weights return to the values' dtype, so scores computed in float32 do not widen the
  // output.
  auto weights = mx::astype(mx::softmax(scores, -1, true), values.dtype());
  auto output = mx::matmul(weights, values);
  if (repeats > 1) output = mx::reshape(output, {b, heads_, l, -1});
  return output;
}

// Chooses the layers by kind: separate gate and up projections, one projection of double width for
// both, or a plain two-layer network. Members of the other shapes stay null, so operator() must
// switch on the same kinds.
DecoderMLP::DecoderMLP(const DecoderSpec& spec, int layer) : kind_(spec.mlp) {
  const int h = spec.hiddenSize;
  const int i = layerValue(spec.layerIntermediateSizes, spec.intermediateSize, layer);
  const DecoderKeys& k = spec.keys;
  if (spec.form == BlockForm::innerNorms) {
    inputNorm = std::make_shared<DecoderNorm>(spec.norm, h, spec.rmsNormEps);
    child("norm", inputNorm);
  }
  switch (kind_) {
    case MlpKind::gatedGeluExact:
    case MlpKind::gatedGeluTanh:
    case MlpKind::gated:
      gate = std::make_shared<mx::nn::Linear>(h, i, spec.mlpBias);
      down = std::make_shared<mx::nn::Linear>(i, h, spec.mlpBias);
      up = std::make_shared<mx::nn::Linear>(h, i, spec.mlpBias);
      child(k.gate, gate);
      child(k.down, down);
      child(k.up, up);
      break;
    case MlpKind::fusedGateUp:
      gateUp = std::make_shared<mx::nn::Linear>(h, 2 * i, spec.mlpBias);
      down = std::make_shared<mx::nn::Linear>(i, h, spec.mlpBias);
      child(k.gateUp, gateUp);
      child(k.down, down);
      break;
    case MlpKind::geluExact:
    case MlpKind::geluTanh:
    case MlpKind::squaredRelu:
    case MlpKind::learned:
      in = std::make_shared<mx::nn::Linear>(h, i, spec.mlpBias);
      out = std::make_shared<mx::nn::Linear>(i, h, spec.mlpBias);
      child(spec.mlpInputKey, in);
      child(spec.mlpOutputKey, out);
      if (kind_ == MlpKind::learned) {
        // The factory runs once per layer, and its module is registered as a child so that any
        // parameters it has belong to this layer. checkDecoderSpec has made sure that the factory
        // is set.
        activation = spec.mlpActivation();
        child("act_fn", activation);
      }
      break;
  }
}

namespace {

// The arrays of a quantized layer of exactly that kind (no adapter over it) without a bias of its own.
std::optional<mx::fused::QuantizedWeights> plainQuantized(const mx::nn::Linear& layer) {
  // The exact type is compared because a cast would also accept a derived layer, and whatever that
  // layer adds to the product would be lost when just its arrays are used.
  if (typeid(layer) != typeid(mx::nn::QuantizedLinear)) return std::nullopt;
  const auto& q = static_cast<const mx::nn::QuantizedLinear&>(layer);
  if (q.bias) return std::nullopt;
  return mx::fused::QuantizedWeights{q.weight, q.scales, q.biases, q.groupSize, q.bits, q.mode};
}

// activation(gate(x)) * up(x) as the fused activation node computes it; for two plain quantized
// layers, with both products in one node where it applies (a decode step's few rows).
mx::Array gatedProducts(const mx::nn::Linear& gate, const mx::nn::Linear& up, const mx::Array& x,
                        mx::fused::GateActivation activation) {
  const auto g = plainQuantized(gate), u = plainQuantized(up);
  // Both layers must qualify. Otherwise the modules are called themselves, which keeps their
  // biases and adapters in the result.
  if (g && u) return mx::fused::gatedQuantizedProducts(x, *g, *u, activation);
  return activation == mx::fused::GateActivation::silu ? mx::fused::siluMultiply(gate(x), up(x))
                                                       : mx::fused::geluApproxMultiply(gate(x), up(x));
}

}  // namespace

mx::Array DecoderMLP::operator()(const mx::Array& input) const {
  const mx::Array x = inputNorm ? (*inputNorm)(input) : input;
  switch (kind_) {
    case MlpKind::gated:
      return (*down)(gatedProducts(*gate, *up, x, mx::fused::GateActivation::silu));
    case MlpKind::gatedGeluExact:
      return (*down)(mx::nn::gelu((*gate)(x)) * (*up)(x));
    case MlpKind::gatedGeluTanh:
      return (*down)(gatedProducts(*gate, *up, x, mx::fused::GateActivation::geluApprox));
    case MlpKind::fusedGateUp: {
      // The first half is the gate and goes through SiLU; the second is the plain factor.
      // Exchanging them would change the result, since just one side is activated.
      auto halves = mx::split((*gateUp)(x), 2, -1);
      return (*down)(mx::fused::siluMultiply(halves[0], halves[1]));
    }
    case MlpKind::geluExact:
      return (*out)(mx::nn::gelu((*in)(x)));
    case MlpKind::geluTanh:
      return (*out)(mx::nn::geluApprox((*in)(x)));
    case MlpKind::squaredRelu:
      // Negative inputs become 0 and the rest are squared: -3 gives 0, 3 gives 9.
      return (*out)(mx::square(mx::nn::relu((*in)(x))));
    case MlpKind::learned:
      return (*out)((*activation)((*in)(x)));
  }
  return x;  // not reached
}

// Builds the attention, a feed-forward part and the norms that the form needs. A layer for which
// layerFeedForward returns null gets the standard DecoderMLP, and either one is registered under
// the same key.
DecoderBlock::DecoderBlock(const DecoderSpec& spec, int layer)
    : attention(std::make_shared<DecoderAttention>(spec, layer)),
      feedForward(spec.layerFeedForward ? spec.layerFeedForward(layer) : nullptr),
      form_(spec.form),
      residualMultiplier_(spec.residualMultiplier),
      clipResidual_(spec.clipResidual) {
  auto norm = [&spec] { return std::make_shared<DecoderNorm>(spec.norm, spec.hiddenSize, spec.rmsNormEps); };
  child(spec.keys.attention, attention);
  if (feedForward) {
    child(spec.keys.mlp, feedForward);
  } else {
    mlp = std::make_shared<DecoderMLP>(spec, layer);
    child(spec.keys.mlp, mlp);
  }
  // Norms the form does not use stay null, and the forward code dereferences them by form, so the
  // two switches must agree. The same member can play different parts: postAttentionLayerNorm
  // follows the attention in postNorms and fourNorms but normalises the feed-forward input in
  // preNorm and sandwich.
  switch (form_) {
    case BlockForm::preNorm:
      inputLayerNorm = norm();
      postAttentionLayerNorm = norm();
      break;
    case BlockForm::postNorms:
      postAttentionLayerNorm = norm();
      postFeedforwardLayerNorm = norm();
      break;
    case BlockForm::sandwich:
      inputLayerNorm = norm();
      postSelfAttnLayerNorm = norm();
      postAttentionLayerNorm = norm();
      postMlpLayerNorm = norm();
      break;
    case BlockForm::parallel:
      inputLayerNorm = norm();
      break;
    case BlockForm::fourNorms:
      inputLayerNorm = norm();
      postAttentionLayerNorm = norm();
      preFeedforwardLayerNorm = norm();
      postFeedforwardLayerNorm = norm();
      break;
    case BlockForm::innerNorms:
      break;  // the sub-layers hold their norms
  }
  // The spec can rename the two norms of the preNorm form; the other forms use fixed names.
  const bool preNorm = form_ == BlockForm::preNorm;
  if (inputLayerNorm) child(preNorm ? spec.keys.inputNorm : "input_layernorm", inputLayerNorm);
  if (postSelfAttnLayerNorm) child("post_self_attn_layernorm", postSelfAttnLayerNorm);
  if (postAttentionLayerNorm) {
    child(preNorm ? spec.keys.postAttentionNorm : "post_attention_layernorm", postAttentionLayerNorm);
  }
  if (postMlpLayerNorm) child("post_mlp_layernorm", postMlpLayerNorm);
  if (preFeedforwardLayerNorm) child("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  if (postFeedforwardLayerNorm) child("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

// Runs the block and returns the plain hidden state. Four-norm blocks go through step, which
// handles that form itself and does not call back here; the forms step does not fuse are computed
// here.
mx::Array DecoderBlock::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache,
                                   const std::optional<mx::Array>& queryScale) const {
  auto ffn = [this](const mx::Array& v) { return feedForward ? (*feedForward)(v) : (*mlp)(v); };
  switch (form_) {
    case BlockForm::preNorm: {
      auto a = (*attention)((*inputLayerNorm)(x), mask, cache, queryScale);
      // The multiplier scales the branch and not the residual x, and the same holds for the
      // feed-forward branch below.
      if (residualMultiplier_) a = a * *residualMultiplier_;
      auto h = x + a;
      auto m = ffn((*postAttentionLayerNorm)(h));
      if (residualMultiplier_) m = m * *residualMultiplier_;
      return h + m;
    }
    case BlockForm::postNorms: {
      auto h = x + (*postAttentionLayerNorm)((*attention)(x, mask, cache, queryScale));
      return h + (*postFeedforwardLayerNorm)(ffn(h));
    }
    case BlockForm::sandwich: {
      auto h = x + (*postSelfAttnLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache, queryScale));
      return h + (*postMlpLayerNorm)(ffn((*postAttentionLayerNorm)(h)));
    }
    case BlockForm::parallel: {
      // One normalised input feeds both branches, so the feed-forward part does not see the
      // attention's output.
      auto n = (*inputLayerNorm)(x);
      return (*attention)(n, mask, cache, queryScale) + ffn(n) + x;
    }
    case BlockForm::fourNorms:
      return step(x, std::nullopt, mask, cache, queryScale, nullptr).first;
    case BlockForm::innerNorms: {
      auto h = x + (*attention)(x, mask, cache, queryScale);
      return h + ffn(h);
    }
  }
  return x;  // not reached
}

// A residual multiplier would have to act between the branch and the sum, which the joint
// sum-and-norm node has no place for.
bool DecoderBlock::fusedPreNorm() const { return form_ == BlockForm::preNorm && !residualMultiplier_; }

// The norm a previous block may apply in advance. Null means that step would ignore a normalised
// input for this form, so the condition has to match the forms step handles itself.
const DecoderNorm* DecoderBlock::leadingNorm() const {
  return form_ == BlockForm::fourNorms || fusedPreNorm() ? inputLayerNorm.get() : nullptr;
}

// Returns the block's output and, where it came out of the same node, that output under `next`.
// normedX, if given, must be x under this block's own leading norm and replaces applying it. The
// second result is empty when `next` is null or its norm cannot be fused, and the caller then
// normalises.
std::pair<mx::Array, std::optional<mx::Array>> DecoderBlock::step(const mx::Array& x,
                                                                  const std::optional<mx::Array>& normedX,
                                                                  const AttentionMask& mask, KVCache* cache,
                                                                  const std::optional<mx::Array>& queryScale,
                                                                  const DecoderNorm* next) const {
  auto ffn = [this](const mx::Array& v) { return feedForward ? (*feedForward)(v) : (*mlp)(v); };
  if (fusedPreNorm()) {
    // Each residual sum and the RMS norm that reads it make one node.
    auto sumAndNorm = [](const mx::Array& residual, const mx::Array& branch,
                         const DecoderNorm& norm) -> std::optional<std::pair<mx::Array, mx::Array>> {
      auto w = norm.rmsScale();
      if (!w) return std::nullopt;
      return mx::fast::addRmsNorm(residual, branch, *w, norm.eps);
    };
    auto a = (*attention)(normedX ? *normedX : (*inputLayerNorm)(x), mask, cache, queryScale);
    mx::Array h, m;
    // Both results are needed: h carries the residual on to the next sum, and m is its normalised
    // form for the feed-forward part. The other branch computes the same pair in two operations.
    if (auto both = sumAndNorm(x, a, *postAttentionLayerNorm)) {
      std::tie(h, m) = *both;
    } else {
      h = x + a;
      m = (*postAttentionLayerNorm)(h);
    }
    auto f = ffn(m);
    if (next) {
      if (auto both = sumAndNorm(h, f, *next)) return {both->first, both->second};
    }
    return {h + f, std::nullopt};
  }
  // These forms use neither normedX nor `next`; leadingNorm is null for them, so no previous block
  // prepares a normalised input that would be lost here.
  if (form_ != BlockForm::fourNorms) return {(*this)(x, mask, cache, queryScale), std::nullopt};
  auto add = [this](const mx::Array& a, const mx::Array& b) { return clipResidual_ ? Gemma::clipResidual(a, b) : a + b; };
  // A norm, the residual sum and the norm of that sum make one node where both norms are RMS
  // norms and the sum is a plain add (the clipped float16 sum is not).
  const bool plainSum = !(clipResidual_ && x.dtype() == mx::float16);
  auto fusedSum = [&](const mx::Array& branch, const DecoderNorm& branchNorm, const mx::Array& residual,
                      const DecoderNorm& sumNorm) -> std::optional<std::pair<mx::Array, mx::Array>> {
    auto w1 = branchNorm.rmsScale(), w2 = sumNorm.rmsScale();
    if (!plainSum || !w1 || !w2) return std::nullopt;
    return mx::fused::rmsNormAddRmsNorm(branch, *w1, branchNorm.eps, residual, *w2, sumNorm.eps);
  };
  auto a = (*attention)(normedX ? *normedX : (*inputLayerNorm)(x), mask, cache, queryScale);
  mx::Array h, m;
  // Covers the norm of the branch, the sum with x and the norm of that sum. The un-normalised h is
  // kept for the second residual sum, which is treated the same way below with the next block's
  // norm.
  if (auto both = fusedSum(a, *postAttentionLayerNorm, x, *preFeedforwardLayerNorm)) {
    std::tie(h, m) = *both;
    m = ffn(m);
  } else {
    h = add(x, (*postAttentionLayerNorm)(a));
    m = ffn((*preFeedforwardLayerNorm)(h));
  }
  if (next) {
    if (auto both = fusedSum(m, *postFeedforwardLayerNorm, h, *next)) return {both->first, both->second};
  }
  return {add(h, (*postFeedforwardLayerNorm)(m)), std::nullopt};
}

// Creates the embedding, the blocks and the final norm, and registers them under the spec's keys.
// With a sliding window it also notes which layer's cache stands for each kind when the masks are
// made.
DecoderInner::DecoderInner(const DecoderSpec& spec)
    : embedTokens(std::make_shared<mx::nn::Embedding>(spec.vocabularySize, spec.hiddenSize)),
      norm(std::make_shared<DecoderNorm>(spec.norm, spec.hiddenSize, spec.rmsNormEps)),
      embeddingMultiplier_(spec.embeddingMultiplier),
      normalizeEmbeddings_(spec.normalizeEmbeddings),
      eps_(spec.rmsNormEps),
      slidingWindow_(spec.slidingWindow),
      layerKinds_(spec.layerKinds),
      queryScale_(spec.queryScale) {
  layers.reserve(static_cast<std::size_t>(spec.hiddenLayers));
  for (int i = 0; i < spec.hiddenLayers; ++i) layers.push_back(std::make_shared<DecoderBlock>(spec, i));
  if (slidingWindow_) {
    // For the kinds sliding, sliding, full this gives 2 for full and 0 for sliding. A kind that
    // does not occur yields 0, which is harmless because no layer then picks that mask.
    auto first = [this](LayerKind kind) -> std::size_t {
      for (std::size_t i = 0; i < layerKinds_.size(); ++i) {
        if (layerKinds_[i] == kind) return i;
      }
      return 0;
    };
    fullIndex_ = first(LayerKind::full);
    slidingIndex_ = first(LayerKind::sliding);
  }
  child(spec.keys.embedding, embedTokens);
  children(spec.keys.layers, layers);
  child(spec.finalNormKey, norm);
}

// Runs the tokens through all blocks and returns the normalised hidden state. An empty cache list
// counts as no cache; a list shorter than the layers is refused, and surplus entries are ignored.
mx::Array DecoderInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  auto h = (*embedTokens)(tokens);
  if (embeddingMultiplier_) h = h * *embeddingMultiplier_;
  if (normalizeEmbeddings_) h = mx::fast::rmsNorm(h, std::nullopt, eps_);
  const bool cached = cache && !cache->empty();
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  auto at = [&](std::size_t i) -> KVCache* { return cached ? (*cache)[i].get() : nullptr; };
  // One cache stands for all layers of its kind, which therefore have to hold the same positions.
  // The masks must be made before the loop, where the blocks update those caches. The test for
  // layers keeps an empty stack from indexing a cache.
  const AttentionMask fullMask = createAttentionMask(h, cached && !layers.empty() ? at(fullIndex_) : nullptr,
                                                     std::nullopt, false);
  std::optional<AttentionMask> slidingMask;
  if (slidingWindow_) {
    slidingMask = createAttentionMask(h, cached && !layers.empty() ? at(slidingIndex_) : nullptr, slidingWindow_, false);
  }
  // A mask is made from the caches' positions, outside the recording's holes.
  if (fullMask.kind != AttentionMask::Kind::none || (slidingMask && slidingMask->kind != AttentionMask::Kind::none)) {
    mx::refuseReplay();
  }
  std::optional<mx::Array> queryScale;
  if (queryScale_) {
    mx::refuseReplay();  // the factors follow the cache's offset, read here
    const std::int64_t offset = cached && !layers.empty() ? at(0)->offset() : 0;
    // The cast keeps the factors from changing the dtype of the queries they multiply.
    queryScale = mx::astype(queryScale_(offset, tokens.shape(1)), h.dtype());
  }
  // A block may hand on its output already normalised for the next block (or the final norm).
  std::optional<mx::Array> normed;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const bool sliding = slidingWindow_ && layerKinds_[i] == LayerKind::sliding;
    // The last block receives the final norm, so the closing normalisation can be fused like the
    // ones between blocks.
    const DecoderNorm* next = i + 1 < layers.size() ? layers[i + 1]->leadingNorm() : norm.get();
    std::tie(h, normed) = layers[i]->step(h, normed, sliding ? *slidingMask : fullMask, at(i), queryScale, next);
  }
  // A state already normalised by the last block must not be normalised again. With no layers the
  // norm is applied to the embeddings directly.
  return normed ? *normed : (*norm)(h);
}

namespace {
// Lets the check run inside an initialiser list. Members are initialised in declaration order, so
// bad sizes are caught before the layers are built as long as vocabularySize is declared ahead of
// model.
const DecoderSpec& checked(const DecoderSpec& spec) {
  checkDecoderSpec(spec);
  return spec;
}
}  // namespace

// Checks the spec, builds the stack and copies what logits and newCache need later. A single
// key-value head count is repeated per layer: 4 heads over 3 layers gives 4, 4, 4. A tied model
// has a null lmHead, which logits uses as its sign.
DecoderModel::DecoderModel(const DecoderSpec& spec)
    : vocabularySize(checked(spec).vocabularySize),
      model(std::make_shared<DecoderInner>(spec)),
      kvHeads_(spec.layerKvHeads.empty() ? std::vector<int>(static_cast<std::size_t>(spec.hiddenLayers), spec.kvHeads)
                                         : spec.layerKvHeads),
      hiddenDivisor_(spec.hiddenDivisor),
      logitScale_(spec.logitScale),
      logitDivisor_(spec.logitDivisor),
      logitSoftcap_(spec.logitSoftcap),
      float32Softcap_(spec.float32Softcap),
      slidingWindow_(spec.slidingWindow),
      layerKinds_(spec.layerKinds),
      fullCacheStep_(spec.fullCacheStep) {
  child(spec.keys.inner, model);
  if (!spec.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(spec.hiddenSize, spec.vocabularySize, spec.headBias);
    child(spec.keys.head, lmHead);
  }
}

// The order is part of the result: the hidden state is divided before the projection, the logits
// are scaled after it, and the cap comes last so that it bounds the final values. With a cap of 30
// a logit of 60 becomes about 28.9.
mx::Array DecoderModel::logits(const mx::Array& hidden) const {
  auto h = hiddenDivisor_ ? hidden / *hiddenDivisor_ : hidden;
  auto out = lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
  if (logitScale_) out = out * *logitScale_;
  if (logitDivisor_) out = out / *logitDivisor_;
  if (logitSoftcap_ && float32Softcap_) {
    // As a float32 array the cap takes part in dtype promotion, so half-precision logits are
    // capped and returned in float32.
    const mx::Array cap(*logitSoftcap_);
    out = mx::tanh(out / cap) * cap;
  } else if (logitSoftcap_) {
    out = mx::tanh(out / *logitSoftcap_) * *logitSoftcap_;
  }
  return out;
}

mx::Array DecoderModel::operator()(const mx::Array& tokens, KVCacheList* cache) { return logits((*model)(tokens, cache)); }

// Without a window the base class chooses the caches. With one, the list follows layerKinds_,
// since DecoderInner pairs caches with layers by index, and the parameters are not consulted.
KVCacheList DecoderModel::newCache(const std::optional<GenerateParameters>& parameters) {
  if (!slidingWindow_) return LLMModel::newCache(parameters);
  KVCacheList out;
  for (LayerKind kind : layerKinds_) {
    if (kind == LayerKind::full) {
      auto simple = std::make_shared<KVCacheSimple>();
      if (fullCacheStep_) simple->step = *fullCacheStep_;
      out.push_back(simple);
    } else {
      out.push_back(std::make_shared<RotatingKVCache>(*slidingWindow_, 0, 256));
    }
  }
  return out;
}

// The pointers are borrowed: the model's shared pointers keep the blocks alive, so they must not
// outlive it or be deleted.
std::vector<mx::nn::Module*> DecoderModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

// Matches the name anywhere in the key, so a prefix such as model.layers.3. does not matter.
// Erasing invalidates the current iterator, hence the loop goes on from the one erase returns and
// advances by itself just when an entry is kept.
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
