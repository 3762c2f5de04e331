// Qwen3Next: the delta-rule kit's mixer behind the two per-key-head fused projections, its
// gated attention and sigmoid-gated shared expert; expert layers by "decoder_sparse_step" and
// "mlp_only_layers". Every layer's cache is checked before anything reads it.
#include "lm/models/Qwen3Next.h"

#include <algorithm>
#include <limits>

#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

namespace {

constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();

// Narrows a 64-bit config value to int only after checking it against low and the int32 maximum,
// so no size is silently truncated; the message carries the config key. low defaults to 1, and the
// layer count passes 0 because a model without layers is accepted.
int extent(const char* field, std::int64_t value, std::int64_t low = 1) {
  if (value < low) throw ModelArchitectureError::outOfRange(field, value, "at least " + std::to_string(low));
  if (value > kExtentLimit) throw ModelArchitectureError::outOfRange(field, value, "at most 2147483647");
  return static_cast<int>(value);
}

int headDimOf(const Qwen3NextConfiguration& c) {
  // The head count must be checked before the next line divides by it: a 0 here throws instead of
  // dividing by zero. The quotient truncates, so hidden_size 2048 with 12 heads gives 170, and a
  // quotient of 0 is refused as a head_dim below 1.
  extent("num_attention_heads", c.attentionHeads);
  return extent("head_dim", c.headDim ? *c.headDim : c.hiddenSize / c.attentionHeads);
}

GatedDeltaSpec deltaSpec(const Qwen3NextConfiguration& c) {
  return gatedDeltaSpec(c.hiddenSize, c.linearNumValueHeads, c.linearNumKeyHeads, c.linearKeyHeadDim, c.linearValueHeadDim,
                        c.linearConvKernelDim, c.rmsNormEps, false);
}

GatedAttentionSpec attentionSpec(const Qwen3NextConfiguration& c) {
  GatedAttentionSpec s;
  s.hiddenSize = extent("hidden_size", c.hiddenSize);
  s.headDim = headDimOf(c);
  s.heads = extent("num_attention_heads", c.attentionHeads);
  s.kvHeads = extent("num_key_value_heads", c.kvHeads);
  // The modulo relies on the kv head check just above; 16 heads accept 8 kv heads but not 6.
  if (c.attentionHeads % c.kvHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", c.kvHeads, "a divisor of num_attention_heads");
  }
  // Run only for its range check; the result is dropped. Both factors have already passed
  // extent(), so the 64-bit product stays just under 2^63 and cannot overflow before it is
  // compared with the int32 limit.
  extent("2 * num_attention_heads * head_dim", 2 * c.attentionHeads * s.headDim);
  s.bias = c.attentionBias;
  s.normEps = c.rmsNormEps;
  s.rope = partialRope("partial_rotary_factor", c.partialRotaryFactor, s.headDim, c.ropeTheta, c.ropeScaling,
                       c.maxPositionEmbeddings);
  return s;
}

std::shared_ptr<FeedForwardLayer> feedForward(const Qwen3NextConfiguration& c, int layer) {
  // Only the chosen branch checks its own sizes: intermediate_size is not looked at for a routed
  // layer, nor the shared expert's width for a dense one.
  if (qwen3NextSparseLayer(c, layer)) {
    const SparseBlockSpec block = sigmoidGatedBlockSpec(c.hiddenSize, c.numExperts, c.numExpertsPerTok, c.moeIntermediateSize,
                                                        c.normTopkProb);
    return std::make_shared<SigmoidGatedSharedExpertMoE>(block, extent("shared_expert_intermediate_size", c.sharedExpertIntermediateSize));
  }
  return std::make_shared<GatedMLP>(extent("hidden_size", c.hiddenSize), extent("intermediate_size", c.intermediateSize));
}

std::shared_ptr<DeltaRuleInner> inner(const Qwen3NextConfiguration& c) {
  // These checks come before any layer is built, because the layer constructors and the casts
  // below use the same values without testing them again. fullAttentionInterval in particular goes
  // straight to isLinearLayer.
  extent("vocab_size", c.vocabularySize);
  extent("hidden_size", c.hiddenSize);
  extent("num_hidden_layers", c.hiddenLayers, 0);
  extent("full_attention_interval", c.fullAttentionInterval);
  // A step below 1 matters only when there are experts, so a purely dense configuration may leave
  // decoder_sparse_step at 0.
  if (c.numExperts > 0) extent("decoder_sparse_step", c.decoderSparseStep);
  std::vector<std::shared_ptr<DeltaRuleDecoderLayer>> layers;
  for (int i = 0; i < static_cast<int>(c.hiddenLayers); ++i) layers.push_back(std::make_shared<Qwen3NextDecoderLayer>(c, i));
  return std::make_shared<DeltaRuleInner>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize), c.rmsNormEps,
                                          std::move(layers));
}

// Takes the half-open range [start, stop) of the last axis and keeps the other axes whole; stop -
// start becomes the new last extent.
mx::Array lastAxisSlice(const mx::Array& a, int start, int stop) {
  mx::Shape lo(static_cast<std::size_t>(a.ndim()), 0), hi = a.shape();
  lo.back() = start;
  hi.back() = stop;
  return mx::slice(a, lo, hi);
}

}  // namespace

// Keys read with require have no usable default and must be present; the others fall back to the
// member's initial value. Sizes are not range-checked here: that happens when a model is built
// from the record.
Qwen3NextConfiguration Qwen3NextConfiguration::decode(const JsonReader& r) {
  Qwen3NextConfiguration c;
  c.modelType = r.value<std::string>("model_type", c.modelType);
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.linearNumValueHeads = r.require<std::int64_t>("linear_num_value_heads");
  c.linearNumKeyHeads = r.require<std::int64_t>("linear_num_key_heads");
  c.linearKeyHeadDim = r.require<std::int64_t>("linear_key_head_dim");
  c.linearValueHeadDim = r.require<std::int64_t>("linear_value_head_dim");
  c.linearConvKernelDim = r.require<std::int64_t>("linear_conv_kernel_dim");
  c.numExperts = r.require<std::int64_t>("num_experts");
  c.numExpertsPerTok = r.require<std::int64_t>("num_experts_per_tok");
  c.decoderSparseStep = r.require<std::int64_t>("decoder_sparse_step");
  c.sharedExpertIntermediateSize = r.require<std::int64_t>("shared_expert_intermediate_size");
  c.mlpOnlyLayers = r.value<std::vector<std::int64_t>>("mlp_only_layers", {});
  c.moeIntermediateSize = r.require<std::int64_t>("moe_intermediate_size");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.ropeTheta = r.value<float>("rope_theta", c.ropeTheta);
  c.partialRotaryFactor = r.value<float>("partial_rotary_factor", c.partialRotaryFactor);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.normTopkProb = r.value<bool>("norm_topk_prob", c.normTopkProb);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.attentionBias = r.value<bool>("attention_bias", c.attentionBias);
  // Stays empty when the key is absent, which headDimOf takes as the signal to derive the size
  // from hidden_size.
  c.headDim = r.optional<std::int64_t>("head_dim");
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.fullAttentionInterval = r.value<std::int64_t>("full_attention_interval", c.fullAttentionInterval);
  return c;
}

nlohmann::json Qwen3NextConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"linear_num_value_heads", linearNumValueHeads},
      {"linear_num_key_heads", linearNumKeyHeads},
      {"linear_key_head_dim", linearKeyHeadDim},
      {"linear_value_head_dim", linearValueHeadDim},
      {"linear_conv_kernel_dim", linearConvKernelDim},
      {"num_experts", numExperts},
      {"num_experts_per_tok", numExpertsPerTok},
      {"decoder_sparse_step", decoderSparseStep},
      {"shared_expert_intermediate_size", sharedExpertIntermediateSize},
      {"mlp_only_layers", mlpOnlyLayers},
      {"moe_intermediate_size", moeIntermediateSize},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"rope_theta", ropeTheta},
      {"partial_rotary_factor", partialRotaryFactor},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"norm_topk_prob", normTopkProb},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"attention_bias", attentionBias},
      {"full_attention_interval", fullAttentionInterval},
  };
  // The two optional keys are written only when set, so decoding the result again finds them
  // absent and does not mistake a derived head size for a configured one.
  if (headDim) j["head_dim"] = *headDim;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

bool qwen3NextSparseLayer(const Qwen3NextConfiguration& c, std::int64_t layer) {
  // The order of the tests matters: a layer listed as dense, or a model without experts, returns
  // before the step is looked at, and the step is checked before it serves as a divisor. With a
  // step of 2, layers 1, 3 and 5 are routed and 0, 2 and 4 are dense; a step of 1 routes every
  // unlisted layer.
  if (std::find(c.mlpOnlyLayers.begin(), c.mlpOnlyLayers.end(), layer) != c.mlpOnlyLayers.end()) return false;
  if (c.numExperts < 1) return false;
  if (c.decoderSparseStep < 1) throw ModelArchitectureError::outOfRange("decoder_sparse_step", c.decoderSparseStep, "at least 1");
  return (layer + 1) % c.decoderSparseStep == 0;
}

// The base is constructed first, so spec and the two totals are ready when the projections are
// sized. One projection carries query, key, value and z, hence twice each total; the other carries
// b and a, one number each per value head.
Qwen3NextGatedDeltaNet::Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& c) : GatedDeltaNetCore(deltaSpec(c)) {
  inProjQKVZ = std::make_shared<mx::nn::Linear>(spec.hiddenSize, 2 * keyDimTotal + 2 * valueDimTotal, false);
  inProjBA = std::make_shared<mx::nn::Linear>(spec.hiddenSize, 2 * spec.valueHeads, false);
  child("in_proj_qkvz", inProjQKVZ);
  child("in_proj_ba", inProjBA);
}

Qwen3NextGatedDeltaNet::Split Qwen3NextGatedDeltaNet::fixQueryKeyValueOrdering(const mx::Array& mixedQKVZ,
                                                                               const mx::Array& mixedBA) const {
  // Each key head owns one contiguous group holding its query, its key, then the values and z of
  // its r value heads. With 2 key heads of size 3 and 4 value heads of size 5, r is 2 and rdv 10,
  // so a group is 26 wide: q is 0-3, k 3-6, v 6-16 and z 16-26. Reshaping v from [b, s, 2, 10] to
  // [b, s, 4, 5] then separates the value heads. The reshapes need valueHeads to be a multiple of
  // keyHeads.
  const int b = mixedQKVZ.shape(0), s = mixedQKVZ.shape(1), hk = spec.keyHeads, dk = spec.keyDim;
  const int r = spec.valueHeads / hk, rdv = r * spec.valueDim;
  const mx::Array grouped = mx::reshape(mixedQKVZ, {b, s, hk, 2 * dk + 2 * rdv});
  const mx::Shape valueShape{b, s, spec.valueHeads, spec.valueDim};
  // The same grouping for the second projection: with r = 2 each key head has 4 numbers, the first
  // two b and the last two a.
  const mx::Array ba = mx::reshape(mixedBA, {b, s, hk, 2 * r});
  return {lastAxisSlice(grouped, 0, dk),
          lastAxisSlice(grouped, dk, 2 * dk),
          mx::reshape(lastAxisSlice(grouped, 2 * dk, 2 * dk + rdv), valueShape),
          mx::reshape(lastAxisSlice(grouped, 2 * dk + rdv, 2 * dk + 2 * rdv), valueShape),
          mx::reshape(lastAxisSlice(ba, 0, r), {b, s, spec.valueHeads}),
          mx::reshape(lastAxisSlice(ba, r, 2 * r), {b, s, spec.valueHeads})};
}

mx::Array Qwen3NextGatedDeltaNet::operator()(const mx::Array& x, const std::optional<mx::Array>& mask, MambaCache* cache) const {
  const int b = x.shape(0), s = x.shape(1);
  const Split p = fixQueryKeyValueOrdering((*inProjQKVZ)(x), (*inProjBA)(x));
  // Flattening the heads after the split puts all queries first, then all keys, then all values,
  // instead of the per-head interleaving the projection produced. The result is keyDimTotal * 2 +
  // valueDimTotal wide; z, b and a travel separately.
  const mx::Array mixed =
      mx::concatenate({mx::reshape(p.q, {b, s, keyDimTotal}), mx::reshape(p.k, {b, s, keyDimTotal}), mx::reshape(p.v, {b, s, valueDimTotal})}, -1);
  return mix(x, mixed, p.z, p.b, p.a, mask, cache);
}

// Both conditions test the same index and interval, so exactly one of the two mixers is non-null.
// attentionSpec runs only for attention layers, and so do its head count checks.
Qwen3NextDecoderLayer::Qwen3NextDecoderLayer(const Qwen3NextConfiguration& c, int layerIdx)
    : DeltaRuleDecoderLayer(isLinearLayer(layerIdx, c.fullAttentionInterval) ? std::make_shared<Qwen3NextGatedDeltaNet>(c) : nullptr,
                            isLinearLayer(layerIdx, c.fullAttentionInterval) ? nullptr : std::make_shared<GatedAttention>(attentionSpec(c)),
                            feedForward(c, layerIdx), static_cast<int>(c.hiddenSize), c.rmsNormEps) {}

// The clamps keep the narrowing casts in range whatever order the arguments are evaluated in,
// since inner(c) may not have thrown yet. kvHeads also needs its clamp because it is checked only
// in attentionSpec, which a model without attention layers never calls.
Qwen3NextModel::Qwen3NextModel(const Qwen3NextConfiguration& c)
    : DeltaRuleModel(inner(c), static_cast<int>(std::clamp<std::int64_t>(c.vocabularySize, 0, kExtentLimit)),
                     static_cast<int>(std::clamp<std::int64_t>(c.hiddenSize, 0, kExtentLimit)),
                     static_cast<int>(std::clamp<std::int64_t>(c.kvHeads, 0, kExtentLimit)), c.tieWordEmbeddings),
      configuration(c) {}

WeightMap Qwen3NextModel::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  // Decided on the incoming keys, before stacking and conversion rewrite the map, because the
  // signs of an unconverted folder are among the things the conversion changes.
  const bool unconverted = deltaRuleUnconverted(weights);
  if (configuration.numExperts >= 1) {
    const int experts = static_cast<int>(std::min<std::int64_t>(configuration.numExperts, kExtentLimit));
    for (std::int64_t l : weightLayerIndices(weights, "model.layers.", configuration.hiddenLayers)) {
      stackLayerExperts(weights, "model.layers." + std::to_string(l) + ".mlp.", "experts", "switch_mlp", experts, gatedProjections());
    }
  }
  convertDeltaRuleWeights(weights, unconverted);
  return weights;
}

}  // namespace lm
