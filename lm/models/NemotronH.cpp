// NemotronH: the Mamba-2 layers are the hybrid kit's mixer with the grouped gated norm, the
// MLP layers the decoder kit's squared-ReLU MLP, the attention the family's own (no position
// embedding), the expert layers the MoE kit's router over two switch banks. Every layer's cache is checked before anything reads it; attention is causal
// for several tokens with or without caches.
#include "lm/models/NemotronH.h"

#include <cmath>
#include <limits>
#include <typeinfo>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/CacheList.h"
#include "lm/common/ConfigurationLimits.h"
#include "lm/common/SwitchLayers.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

// Optional keys fall back to the member's own initial value, so the defaults live in the struct
// alone. The expert sizes are required even when the pattern has no 'E' layer. Apart from the
// pattern length, sizes are range-checked later, while the model is built.
NemotronHConfiguration NemotronHConfiguration::decode(const JsonReader& r) {
  NemotronHConfiguration c;
  c.modelType = r.value<std::string>("model_type", c.modelType);
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.attentionBias = r.value<bool>("attention_bias", c.attentionBias);
  c.mambaNumHeads = r.require<std::int64_t>("mamba_num_heads");
  c.mambaHeadDim = r.require<std::int64_t>("mamba_head_dim");
  c.mambaProjBias = r.value<bool>("mamba_proj_bias", c.mambaProjBias);
  c.ssmStateSize = r.require<std::int64_t>("ssm_state_size");
  c.convKernel = r.require<std::int64_t>("conv_kernel");
  c.nGroups = r.require<std::int64_t>("n_groups");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.moeIntermediateSize = r.require<std::int64_t>("moe_intermediate_size");
  c.moeSharedExpertIntermediateSize = r.require<std::int64_t>("moe_shared_expert_intermediate_size");
  c.nRoutedExperts = r.require<std::int64_t>("n_routed_experts");
  c.nSharedExperts = r.optional<std::int64_t>("n_shared_experts");
  c.numExpertsPerTok = r.require<std::int64_t>("num_experts_per_tok");
  // The pattern: one string, or a list of strings joined without a separator.
  const char* patternMessage = "hybrid_override_pattern must be string or array of strings";
  if (!r.contains("hybrid_override_pattern")) throw DecodingError::dataCorrupted(r.codingPath(), patternMessage);
  // The string form is tried first, and its DecodingError only leads on to the list form. The list
  // is decoded whole before the first part is appended, so a bad element leaves no half-joined
  // pattern. ["M*", "-E"] becomes "M*-E".
  try {
    c.hybridOverridePattern = r.require<std::string>("hybrid_override_pattern");
  } catch (const DecodingError&) {
    try {
      for (const auto& part : r.require<std::vector<std::string>>("hybrid_override_pattern")) c.hybridOverridePattern += part;
    } catch (const DecodingError&) {
      throw DecodingError::dataCorrupted(r.codingPath(), patternMessage);
    }
  }
  // One layer is built per character.
  if (c.hybridOverridePattern.size() > static_cast<std::size_t>(configuration_limits::kMaxLayers)) {
    throw DecodingError::dataCorrupted(r["hybrid_override_pattern"].codingPath(),
                                       "hybrid_override_pattern must have at most " + std::to_string(configuration_limits::kMaxLayers) +
                                           " layers");
  }
  c.layerNormEpsilon = r.value<float>("layer_norm_epsilon", c.layerNormEpsilon);
  c.mlpBias = r.value<bool>("mlp_bias", c.mlpBias);
  c.useBias = r.value<bool>("use_bias", c.useBias);
  c.useConvBias = r.value<bool>("use_conv_bias", c.useConvBias);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.ropeTheta = r.value<float>("rope_theta", c.ropeTheta);
  c.headDim = r.optional<std::int64_t>("head_dim");
  c.nGroup = r.value<std::int64_t>("n_group", c.nGroup);
  c.topkGroup = r.value<std::int64_t>("topk_group", c.topkGroup);
  c.normTopkProb = r.value<bool>("norm_topk_prob", c.normTopkProb);
  c.routedScalingFactor = r.value<float>("routed_scaling_factor", c.routedScalingFactor);
  // The limits: a list [min, max] or [both] under the first key, else two numbers.
  if (r.contains("time_step_limit_min") && r["time_step_limit_min"].isArray()) {
    // [0.001, 0.1] sets both limits, [0.05] sets both to 0.05, and entries past the second are
    // ignored. In this form time_step_limit_max is not read.
    const auto limits = r.require<std::vector<float>>("time_step_limit_min");
    if (limits.empty()) throw DecodingError::dataCorrupted(r.codingPath(), "time_step_limit_min must not be an empty list");
    c.timeStepLimitMin = limits[0];
    c.timeStepLimitMax = limits.size() > 1 ? limits[1] : limits[0];
  } else {
    c.timeStepLimitMin = r.value<float>("time_step_limit_min", c.timeStepLimitMin);
    c.timeStepLimitMax = r.value<float>("time_step_limit_max", c.timeStepLimitMax);
  }
  return c;
}

nlohmann::json NemotronHConfiguration::encode() const {
  // The output is one normal form, not a copy of the input: the pattern is a single string and the
  // time step limits are separate numbers, whichever form decode met.
  nlohmann::json j = {
      {"model_type", modelType},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"attention_bias", attentionBias},
      {"mamba_num_heads", mambaNumHeads},
      {"mamba_head_dim", mambaHeadDim},
      {"mamba_proj_bias", mambaProjBias},
      {"ssm_state_size", ssmStateSize},
      {"conv_kernel", convKernel},
      {"n_groups", nGroups},
      {"intermediate_size", intermediateSize},
      {"moe_intermediate_size", moeIntermediateSize},
      {"moe_shared_expert_intermediate_size", moeSharedExpertIntermediateSize},
      {"n_routed_experts", nRoutedExperts},
      {"num_experts_per_tok", numExpertsPerTok},
      {"hybrid_override_pattern", hybridOverridePattern},
      {"layer_norm_epsilon", layerNormEpsilon},
      {"mlp_bias", mlpBias},
      {"use_bias", useBias},
      {"use_conv_bias", useConvBias},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"rope_theta", ropeTheta},
      {"n_group", nGroup},
      {"topk_group", topkGroup},
      {"norm_topk_prob", normTopkProb},
      {"routed_scaling_factor", routedScalingFactor},
      {"time_step_limit_min", timeStepLimitMin},
  };
  // JSON has no infinity: an unbounded maximum is left out (its default).
  if (std::isfinite(timeStepLimitMax)) j["time_step_limit_max"] = timeStepLimitMax;
  // Unset optionals are left out rather than written as a number, so a decoded copy still has no
  // shared experts, or still derives its head size from hidden_size.
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (headDim) j["head_dim"] = *headDim;
  return j;
}

// Gives one layer kind per character, in order and case-sensitive: "M*-E" is mamba, attention,
// MLP, experts. An empty pattern gives no layers. The backbone, kvHeads_ and newCache all walk
// this result, which keeps layers and cache slots in the same order.
std::vector<HybridLayerKind> nemotronHBlockTypes(const std::string& pattern) {
  std::vector<HybridLayerKind> out;
  for (char ch : pattern) {
    switch (ch) {
      case 'M':
        out.push_back(HybridLayerKind::mamba);
        break;
      case '*':
        out.push_back(HybridLayerKind::attention);
        break;
      case '-':
        out.push_back(HybridLayerKind::mlp);
        break;
      case 'E':
        out.push_back(HybridLayerKind::moe);
        break;
      default:
        throw ModelArchitectureError(std::string("Unknown NemotronH block type: ") + ch);
    }
  }
  return out;
}

namespace {

// Sizes arrive as 64-bit integers but array shapes take int, so this is the largest value that may
// be narrowed.
constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();

// Must run on the 64-bit value before any cast: 4294967297 would narrow to 1 and pass as a valid
// size.
void inRange(const char* field, std::int64_t value, std::int64_t low) {
  if (value < low) throw ModelArchitectureError::outOfRange(field, value, "at least " + std::to_string(low));
  if (value > kExtentLimit) throw ModelArchitectureError::outOfRange(field, value, "at most " + std::to_string(kExtentLimit));
}

// Sizes checked before any layer is built; the head size of the attention layers.
int checkedHeadDim(const NemotronHConfiguration& c) {
  inRange("vocab_size", c.vocabularySize, 1);
  inRange("hidden_size", c.hiddenSize, 1);
  inRange("num_attention_heads", c.attentionHeads, 1);
  inRange("num_key_value_heads", c.kvHeads, 1);
  inRange("intermediate_size", c.intermediateSize, 1);
  // kvHeads is already known to be at least 1, so the remainder cannot divide by zero. With 8
  // heads, 2 key-value heads pass and each serves 4 query heads; 3 are refused.
  if (c.attentionHeads % c.kvHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", c.kvHeads, "a divisor of num_attention_heads");
  }
  // An explicit head_dim wins and need not multiply back to hidden_size. Otherwise the division
  // rounds down: 4096 / 32 gives 128, while 16 / 32 gives 0, which the next check refuses.
  const std::int64_t headDim = c.headDim ? *c.headDim : c.hiddenSize / c.attentionHeads;
  inRange("head_dim", headDim, 1);
  // Both factors are at most 2^31 - 1, so the product stays below 2^62 and cannot overflow here.
  // It is the output width of q_proj, which is computed in int later.
  inRange("num_attention_heads * head_dim", c.attentionHeads * headDim, 1);
  return static_cast<int>(headDim);
}

// Called only for a mamba layer, so a pattern without 'M' is not held to these ranges. The checks
// come first because everything below narrows to int.
Mamba2Spec mixerSpec(const NemotronHConfiguration& c) {
  inRange("mamba_num_heads", c.mambaNumHeads, 1);
  inRange("mamba_head_dim", c.mambaHeadDim, 1);
  inRange("ssm_state_size", c.ssmStateSize, 1);
  inRange("n_groups", c.nGroups, 1);
  inRange("conv_kernel", c.convKernel, 1);
  Mamba2Spec s;
  s.hiddenSize = static_cast<int>(c.hiddenSize);
  s.heads = static_cast<int>(c.mambaNumHeads);
  s.headDim = static_cast<int>(c.mambaHeadDim);
  s.stateSize = static_cast<int>(c.ssmStateSize);
  s.groups = static_cast<int>(c.nGroups);
  s.convKernel = static_cast<int>(c.convKernel);
  s.convBias = c.useConvBias;
  s.projectionBias = s.outputBias = c.mambaProjBias;
  s.normEps = c.layerNormEpsilon;
  s.norm = GatedNorm::grouped;
  // Reads s.groups, so it must follow that assignment: the gated norm uses as many groups as the
  // state-space projection.
  s.normGroups = s.groups;
  s.timeStepLimit = TimeStepLimit{c.timeStepLimitMin, c.timeStepLimitMax};
  // Passes the configuration's own key names so that a refusal names a key the user can find.
  checkMamba2Spec(s, {"hidden_size", "mamba_num_heads", "mamba_head_dim", "ssm_state_size", "n_groups", "conv_kernel"});
  return s;
}

// Fills only the fields that describe the MLP. intermediate_size is not checked again, because
// checkedHeadDim has run before any layer is made.
DecoderSpec mlpSpec(const NemotronHConfiguration& c) {
  DecoderSpec s;
  s.hiddenSize = static_cast<int>(c.hiddenSize);
  s.intermediateSize = static_cast<int>(c.intermediateSize);
  s.mlp = MlpKind::squaredRelu;
  s.mlpBias = c.mlpBias;
  s.mlpInputKey = "up_proj";
  s.mlpOutputKey = "down_proj";
  return s;
}

// The width is checked here, so it matters only when shared experts are really built. Activation,
// bias and key names stay those of the plain MLP layers.
DecoderSpec sharedExpertSpec(const NemotronHConfiguration& c) {
  inRange("moe_shared_expert_intermediate_size", c.moeSharedExpertIntermediateSize, 1);
  DecoderSpec s = mlpSpec(c);
  s.intermediateSize = static_cast<int>(c.moeSharedExpertIntermediateSize);
  return s;
}

// Must agree with newCache and kvHeads_, which add an entry for exactly these two kinds. If they
// drift apart, later layers pick up a neighbour's cache.
bool hasCache(HybridLayerKind k) { return k == HybridLayerKind::mamba || k == HybridLayerKind::attention; }

}  // namespace

// The heads' total width may differ from hidden_size when head_dim is explicit, so o_proj maps it
// back. Keys and values use the smaller key-value head count. The scale is 1 / sqrt(head size),
// for example 0.125 for a size of 64.
NemotronHAttention::NemotronHAttention(const NemotronHConfiguration& c, int dim)
    : numHeads(static_cast<int>(c.attentionHeads)),
      numKVHeads(static_cast<int>(c.kvHeads)),
      headDim(dim),
      scale(std::pow(static_cast<float>(dim), -0.5f)) {
  const int d = static_cast<int>(c.hiddenSize);
  wq = std::make_shared<mx::nn::Linear>(d, numHeads * headDim, c.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(d, numKVHeads * headDim, c.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(d, numKVHeads * headDim, c.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(numHeads * headDim, d, c.attentionBias);
  child("q_proj", wq);
  child("k_proj", wk);
  child("v_proj", wv);
  child("o_proj", wo);
}

mx::Array NemotronHAttention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1);
  // Splits [B, L, n * headDim] into [B, n, L, headDim], so attention runs over the positions of
  // each head. The return below undoes this before o_proj.
  auto heads = [&](const mx::Array& a, int n) { return mx::transpose(mx::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3}); };
  auto o = attentionWithCacheUpdate(heads((*wq)(x), numHeads), heads((*wk)(x), numKVHeads), heads((*wv)(x), numKVHeads), cache,
                                    scale, mask);
  return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, l, numHeads * headDim}));
}

// Sizes are checked in 64 bits, then narrowed into the spec, and only then is the spec checked as
// a whole, all before the weight is allocated. As an example of the group limit, 64 experts in 4
// groups with topk_group 2 leave 32 candidates for the choice.
NemotronHMoEGate::NemotronHMoEGate(const NemotronHConfiguration& c) {
  checkExpertBank("n_routed_experts", c.nRoutedExperts, 1, c.hiddenSize);
  inRange("num_experts_per_tok", c.numExpertsPerTok, 1);
  inRange("n_group", c.nGroup, 1);
  inRange("topk_group", c.topkGroup, 1);
  spec.experts = static_cast<int>(c.nRoutedExperts);
  spec.topK = static_cast<int>(c.numExpertsPerTok);
  spec.score = RouterScore::sigmoid;
  spec.float32Logits = true;
  spec.groups = static_cast<int>(c.nGroup);
  spec.topkGroup = static_cast<int>(c.topkGroup);
  // The correction bias influences which experts are chosen but not how much they count: the
  // weights come from the sigmoid scores before the bias.
  spec.weights = RouterWeights::scores;
  spec.normalize = c.normTopkProb;
  // Keeps the division defined when the chosen scores sum to 0. The value would round to 0 in
  // float16 and relies on the float32 logits set above.
  spec.normalizeEpsilon = 1e-20f;
  spec.scale = c.routedScalingFactor;
  checkRouterSpec(spec, "n_routed_experts", "num_experts_per_tok");
  weight = mx::zeros({spec.experts, static_cast<int>(c.hiddenSize)});
  eSCB = mx::zeros({spec.experts});
  parameter("weight", weight);
  parameter("e_score_correction_bias", eSCB);
}

Routing NemotronHMoEGate::operator()(const mx::Array& x) const {
  // [B, L, hidden] times the transposed [E, hidden] weight gives one logit per expert, [B, L, E].
  return route(spec, mx::matmul(x, mx::transpose(weight)), eSCB);
}

// fc1 widens and fc2 narrows back, each holding one matrix per expert. The checkpoint's per-expert
// up_proj and down_proj are stacked into them by sanitize.
NemotronHSwitchMLP::NemotronHSwitchMLP(int inputDims, int hiddenDims, int numExperts)
    : fc1(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, false)),
      fc2(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, false)) {
  child("fc1", fc1);
  child("fc2", fc2);
}

mx::Array NemotronHSwitchMLP::operator()(const mx::Array& input, const mx::Array& indices) const {
  auto x = mx::expandDims(input, {-2, -3});  // [B, L, 1, 1, D]
  // Counts B * L * K entries: 40 tokens with 2 experts make 80 and are sorted, 32 tokens make
  // exactly 64 and are not. Sorting groups the rows of one expert together, which pays off only
  // for larger inputs.
  const bool sort = indices.size() > 64;
  mx::Array idx = indices;
  std::optional<mx::Array> inverse;
  if (sort) {
    auto [sx, si, inv] = gatherSort(x, indices);
    x = sx;
    idx = si;
    inverse = inv;
  }
  // The sort flag tells both banks that the indices are ordered, so it must match what was done to
  // idx. The order is restored afterwards, since the router's weights are still in the original
  // order.
  auto y = (*fc2)(mx::square(mx::nn::relu((*fc1)(x, idx, sort))), idx, sort);
  if (sort) y = scatterUnsort(y, *inverse, indices.shape());
  // Removes the singleton row axis left from expandDims, giving [B, L, K, D].
  return mx::squeeze(y, -2);
}

// The gate is built first, so the expert count and router settings are refused before the much
// larger expert banks are allocated.
NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& c) : gate(std::make_shared<NemotronHMoEGate>(c)) {
  checkExpertBank("moe_intermediate_size", c.nRoutedExperts, c.moeIntermediateSize, c.hiddenSize);
  switchMLP = std::make_shared<NemotronHSwitchMLP>(static_cast<int>(c.hiddenSize), static_cast<int>(c.moeIntermediateSize),
                                                   static_cast<int>(c.nRoutedExperts));
  child("gate", gate);
  child("switch_mlp", switchMLP);
  // The count only switches the shared part on. A count of 2 with a shared width of 4096 still
  // builds one MLP, 4096 wide.
  if (c.nSharedExperts && *c.nSharedExperts > 0) {
    sharedExperts = std::make_shared<DecoderMLP>(sharedExpertSpec(c));
    child("shared_experts", sharedExperts);
  }
}

mx::Array NemotronHMoE::operator()(const mx::Array& x) const {
  auto [indices, weights] = (*gate)(x);
  auto y = (*switchMLP)(x, indices);  // [B, L, k, D]
  // The weights gain a last axis to scale whole expert outputs, and the sum runs over K: outputs 1
  // and 2 with weights 0.6 and 0.3 give 1.2. Since the weights come from float32 logits,
  // half-precision outputs are promoted in the product; the cast back keeps the layer's type
  // unchanged.
  auto out = mx::astype(mx::sum(y * mx::expandDims(weights, -1), -2), y.dtype());
  if (sharedExperts) out = out + (*sharedExperts)(x);
  return out;
}

// Exactly one of the four mixer pointers is set, according to the kind. All are registered as
// "mixer", so parameter names do not reveal the kind and sanitize can use one prefix for every
// layer.
NemotronHBlock::NemotronHBlock(const NemotronHConfiguration& c, HybridLayerKind k, int headDim)
    : kind(k), norm(std::make_shared<DecoderNorm>(NormKind::rms, static_cast<int>(c.hiddenSize), c.layerNormEpsilon)) {
  child("norm", norm);
  switch (kind) {
    case HybridLayerKind::mamba:
      mamba = std::make_shared<Mamba2Mixer>(mixerSpec(c));
      child("mixer", mamba);
      break;
    case HybridLayerKind::attention:
      attention = std::make_shared<NemotronHAttention>(c, headDim);
      child("mixer", attention);
      break;
    case HybridLayerKind::mlp:
      mlp = std::make_shared<DecoderMLP>(mlpSpec(c));
      child("mixer", mlp);
      break;
    case HybridLayerKind::moe:
      moe = std::make_shared<NemotronHMoE>(c);
      child("mixer", moe);
      break;
  }
}

mx::Array NemotronHBlock::operator()(const mx::Array& x, const AttentionMask& attentionMask,
                                     const std::optional<mx::Array>& ssmMask, KVCache* cache) const {
  // The mixer sees the normalised input, while the residual adds the unnormalised x.
  const mx::Array h = (*norm)(x);
  switch (kind) {
    case HybridLayerKind::mamba:
      // A null cache stays null through the cast. A cache of another type would also turn into
      // null and silently lose the state, which is why the backbone checks the types beforehand.
      return x + (*mamba)(h, dynamic_cast<MambaCache*>(cache), ssmMask);
    case HybridLayerKind::attention:
      return x + (*attention)(h, attentionMask, cache);
    case HybridLayerKind::moe:
      return x + (*moe)(h);
    default:
      return x + (*mlp)(h);
  }
}

NemotronHBackbone::NemotronHBackbone(const NemotronHConfiguration& c)
    : embeddings(std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize))),
      normF(std::make_shared<DecoderNorm>(NormKind::rms, static_cast<int>(c.hiddenSize), c.layerNormEpsilon)) {
  const int headDim = checkedHeadDim(c);
  int cacheIndex = 0;
  for (HybridLayerKind k : nemotronHBlockTypes(c.hybridOverridePattern)) {
    // The index must be taken before the increment below. For "-M*ME" the MLP takes no slot, so
    // the first mamba cache is 0, the first attention cache is 1 and the second mamba layer uses
    // 2.
    if (k == HybridLayerKind::attention && !firstAttentionCacheIndex) firstAttentionCacheIndex = cacheIndex;
    if (k == HybridLayerKind::mamba && !firstMambaCacheIndex) firstMambaCacheIndex = cacheIndex;
    if (hasCache(k)) ++cacheIndex;
    layers.push_back(std::make_shared<NemotronHBlock>(c, k, headDim));
  }
  child("embeddings", embeddings);
  children("layers", layers);
  child("norm_f", normF);
}

mx::Array NemotronHBackbone::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  mx::Array h = (*embeddings)(tokens);
  // An empty list counts as no cache at all, not as one that is too short. A longer list than
  // needed is accepted and its extra entries are not used.
  const bool cached = cache && !cache->empty();
  std::size_t needed = 0;
  for (const auto& layer : layers) needed += hasCache(layer->kind) ? 1 : 0;
  if (cached && cache->size() < needed) throw ModelArchitectureError::tooFewCaches(cache->size(), needed);
  // Each layer's cache, checked against its kind before any is read.
  std::vector<KVCache*> layerCaches(layers.size(), nullptr);
  // Counts cache slots while i counts layers; the two part at the first MLP or expert layer.
  std::size_t next = 0;
  for (std::size_t i = 0; cached && i < layers.size(); ++i) {
    if (!hasCache(layers[i]->kind)) continue;
    KVCache* c = (*cache)[next++].get();
    // A null entry fails for both kinds. For attention, the array-based and composite caches are
    // ruled out by type, since the pointer type alone would let them through.
    const bool fits = layers[i]->kind == HybridLayerKind::mamba
                          ? dynamic_cast<MambaCache*>(c) != nullptr
                          : c && !dynamic_cast<CacheList*>(c) && !dynamic_cast<ArraysCache*>(c);
    if (!fits) {
      const std::string got = c ? unqualifiedTypeName(typeid(*c)) : std::string("nothing");
      throw ModelArchitectureError("The cache of layer " + std::to_string(i) + " must be " +
                                   (layers[i]->kind == HybridLayerKind::mamba ? "a MambaCache" : "a key-value cache") + ", got " + got);
    }
    layerCaches[i] = c;
  }
  // One mask serves all attention layers and is made from the first attention cache, so the
  // attention caches must advance together.
  const KVCache* firstAttention = cached && firstAttentionCacheIndex ? (*cache)[static_cast<std::size_t>(*firstAttentionCacheIndex)].get() : nullptr;
  // Causal for several tokens also without caches.
  const AttentionMask attentionMask = createAttentionMask(h, firstAttention, std::nullopt, false);
  std::optional<mx::Array> ssmMask;
  // Without caches the mixers get no mask. The cast cannot yield null here, because the loop above
  // has already verified this slot.
  if (cached && firstMambaCacheIndex) {
    ssmMask = createSSMMask(h, dynamic_cast<MambaCache*>((*cache)[static_cast<std::size_t>(*firstMambaCacheIndex)].get()));
  }
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, attentionMask, ssmMask, layerCaches[i]);
  return (*normF)(h);
}

NemotronHModel::NemotronHModel(const NemotronHConfiguration& c)
    : vocabularySize(static_cast<int>(std::clamp<std::int64_t>(c.vocabularySize, 0, kExtentLimit))),
      configuration(c),
      backbone(std::make_shared<NemotronHBackbone>(c)) {
  // One entry per cache, not per layer, with 0 for a mamba slot: "M*-E" with 4 key-value heads
  // gives {0, 4}, parallel to the list from newCache.
  for (HybridLayerKind k : nemotronHBlockTypes(c.hybridOverridePattern)) {
    if (k == HybridLayerKind::mamba) kvHeads_.push_back(0);
    if (k == HybridLayerKind::attention) kvHeads_.push_back(static_cast<int>(c.kvHeads));
  }
  child("backbone", backbone);
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), vocabularySize, false);
    child("lm_head", lmHead);
  }
}

mx::Array NemotronHModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  auto h = (*backbone)(tokens, cache);
  // With tied embeddings no lm_head is registered, and the embedding matrix itself maps the hidden
  // states to logits.
  return lmHead ? (*lmHead)(h) : backbone->embeddings->asLinear(h);
}

// Adds caches in pattern order and skips MLP and expert layers, which is the order the backbone
// consumes them in. The generation parameters have no influence.
KVCacheList NemotronHModel::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  for (HybridLayerKind k : nemotronHBlockTypes(configuration.hybridOverridePattern)) {
    if (k == HybridLayerKind::mamba) out.push_back(std::make_shared<MambaCache>());
    if (k == HybridLayerKind::attention) out.push_back(std::make_shared<KVCacheSimple>());
  }
  return out;
}

WeightMap NemotronHModel::sanitize(WeightMap weights) {
  // Only values are replaced here. The stacking below removes and adds keys, so it has to stay
  // outside this iteration.
  for (auto& [key, value] : weights) {
    if (key.find("conv1d.weight") != std::string::npos) value = convertedConvWeight(value);
  }
  // The stack of "backbone.layers.3.mixer.experts.<e>.up_proj.weight" becomes
  // "backbone.layers.3.mixer.switch_mlp.fc1.weight", and down_proj goes to fc2.
  static const std::vector<ExpertProjection> projections = {{"down_proj", "fc2"}, {"up_proj", "fc1"}};
  // In a model without expert layers nothing has checked this count, so the clamp keeps the
  // narrowing in range.
  const int experts = static_cast<int>(std::clamp<std::int64_t>(configuration.nRoutedExperts, 0, kExtentLimit));
  // Layers past the pattern have no experts to receive a stack.
  const auto layers = std::min<std::int64_t>(configuration.hiddenLayers, static_cast<std::int64_t>(backbone->layers.size()));
  for (std::int64_t i = 0; i < layers; ++i) {
    stackLayerExperts(weights, "backbone.layers." + std::to_string(i) + ".mixer.", "experts", "switch_mlp", experts, projections);
  }
  return weights;
}

// Returns every layer, whatever its kind. The pointers are borrowed from the backbone and must not
// outlive it.
std::vector<mx::nn::Module*> NemotronHModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : backbone->layers) out.push_back(layer.get());
  return out;
}

}  // namespace lm
