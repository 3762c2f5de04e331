// Qwen35: the delta-rule kit's mixer behind four plain projections (no regrouping), the kit's
// gated attention, dense MLPs or experts with a sigmoid-gated shared expert on every layer;
// the two wrappers map the image-and-text folders' keys onto the text model.
#include "lm/models/Qwen35.h"

#include <algorithm>
#include <limits>

#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

namespace {

// Configuration sizes arrive as 64-bit integers while the layers take int, so this is the largest
// size that survives the narrowing. The message in extent spells the same number out, and the two
// have to stay equal.
constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();

// Both bounds are tested on the 64-bit value before the cast, so an oversized setting throws under
// its own field name instead of wrapping. A caller that accepts zero passes 0 as low.
int extent(const char* field, std::int64_t value, std::int64_t low = 1) {
  if (value < low) throw ModelArchitectureError::outOfRange(field, value, "at least " + std::to_string(low));
  if (value > kExtentLimit) throw ModelArchitectureError::outOfRange(field, value, "at most 2147483647");
  return static_cast<int>(value);
}

// Unlike extent this never throws: -5 becomes 0 and anything above the limit becomes the limit. It
// serves the base-class arguments of Qwen35TextModel, where the error for a bad size is meant to
// come from extent, with the field's name.
int clampedExtent(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, kExtentLimit)); }

// compare cuts the count to the length of s, so a string shorter than the prefix simply compares
// unequal.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The order matters: both head counts are known to be at least 1 before they are used as divisors
// below, and the head size has to be settled before the rotation is built from it.
GatedAttentionSpec attentionSpec(const Qwen35TextConfiguration& c) {
  GatedAttentionSpec s;
  s.hiddenSize = extent("hidden_size", c.hiddenSize);
  s.heads = extent("num_attention_heads", c.attentionHeads);
  s.kvHeads = extent("num_key_value_heads", c.kvHeads);
  if (c.attentionHeads % c.kvHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", c.kvHeads, "a divisor of num_attention_heads");
  }
  // decode already fills headDim, so the division only serves a configuration built by hand. It
  // truncates; the defaults give 4096 / 32 = 128.
  s.headDim = extent("head_dim", c.headDim ? *c.headDim : c.hiddenSize / c.attentionHeads);
  // Called for its check alone, the result is dropped: the product must fit an int as well. The
  // defaults give 2 * 32 * 128 = 8192. Both factors already lie within the 32-bit limit, so the
  // 64-bit product cannot overflow.
  extent("2 * num_attention_heads * head_dim", 2 * c.attentionHeads * s.headDim);
  s.bias = c.attentionBias;
  s.normEps = c.rmsNormEps;
  s.rope = partialRope("partial_rotary_factor", c.partialRotaryFactor, s.headDim, c.ropeTheta, c.ropeScaling,
                       c.maxPositionEmbeddings);
  return s;
}

// The choice depends on the expert count alone, so every layer of a model gets the same kind, and
// decoderSparseStep has no say. With experts on, the shared expert's width must be given, because
// its default of 0 is refused by extent.
std::shared_ptr<FeedForwardLayer> feedForward(const Qwen35TextConfiguration& c) {
  if (c.numExperts >= 1) {
    const SparseBlockSpec block = sigmoidGatedBlockSpec(c.hiddenSize, c.numExperts, c.numExpertsPerTok, c.moeIntermediateSize,
                                                        c.normTopkProb);
    return std::make_shared<SigmoidGatedSharedExpertMoE>(block, extent("shared_expert_intermediate_size", c.sharedExpertIntermediateSize));
  }
  return std::make_shared<GatedMLP>(extent("hidden_size", c.hiddenSize), extent("intermediate_size", c.intermediateSize));
}

// Checks the sizes before any layer is built, which also makes the plain casts further down
// lossless. Zero layers are allowed; the other three settings must be at least 1. The interval is
// checked here because each layer's constructor passes it to isLinearLayer.
std::shared_ptr<DeltaRuleInner> inner(const Qwen35TextConfiguration& c) {
  extent("vocab_size", c.vocabularySize);
  extent("hidden_size", c.hiddenSize);
  extent("num_hidden_layers", c.hiddenLayers, 0);
  extent("full_attention_interval", c.fullAttentionInterval);
  std::vector<std::shared_ptr<DeltaRuleDecoderLayer>> layers;
  for (int i = 0; i < static_cast<int>(c.hiddenLayers); ++i) layers.push_back(std::make_shared<Qwen35DecoderLayer>(c, i));
  return std::make_shared<DeltaRuleInner>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize), c.rmsNormEps,
                                          std::move(layers));
}

// Takes the half-open range [start, stop) of the second-to-last axis and keeps the other axes
// whole. With fewer than two axes the index size() - 2 would wrap around, so the caller has to
// check the rank first.
mx::Array rowsOf(const mx::Array& a, int start, int stop) {
  mx::Shape lo(static_cast<std::size_t>(a.ndim()), 0), hi = a.shape();
  lo[lo.size() - 2] = start;
  hi[hi.size() - 2] = stop;
  return mx::slice(a, lo, hi);
}

}  // namespace

// Used by decode when neither "rope_parameters" nor "rope_scaling" is there. The base and the
// partial factor repeat the fallbacks written in decode, so a change to one place needs the same
// change in the other.
RopeScalingConfig qwen35DefaultRopeScaling() {
  return {{"type", StringOrNumber::string("default")},
          {"mrope_section", StringOrNumber::ints({11, 11, 10})},
          {"rope_theta", StringOrNumber::float_(100000.0f)},
          {"partial_rotary_factor", StringOrNumber::float_(0.25f)}};
}

// Each fallback is the member's own initial value, which keeps most defaults in the header alone.
// The rope settings are the exception, as their fallbacks are written out below.
Qwen35TextConfiguration Qwen35TextConfiguration::decode(const JsonReader& r) {
  Qwen35TextConfiguration c;
  c.modelType = r.value<std::string>("model_type", c.modelType);
  c.hiddenSize = r.value<std::int64_t>("hidden_size", c.hiddenSize);
  c.hiddenLayers = r.value<std::int64_t>("num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = r.value<std::int64_t>("intermediate_size", c.intermediateSize);
  c.attentionHeads = r.value<std::int64_t>("num_attention_heads", c.attentionHeads);
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.kvHeads);
  c.linearNumValueHeads = r.value<std::int64_t>("linear_num_value_heads", c.linearNumValueHeads);
  c.linearNumKeyHeads = r.value<std::int64_t>("linear_num_key_heads", c.linearNumKeyHeads);
  c.linearKeyHeadDim = r.value<std::int64_t>("linear_key_head_dim", c.linearKeyHeadDim);
  c.linearValueHeadDim = r.value<std::int64_t>("linear_value_head_dim", c.linearValueHeadDim);
  c.linearConvKernelDim = r.value<std::int64_t>("linear_conv_kernel_dim", c.linearConvKernelDim);
  c.rmsNormEps = r.value<float>("rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = r.value<std::int64_t>("vocab_size", c.vocabularySize);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.attentionBias = r.value<bool>("attention_bias", c.attentionBias);
  c.headDim = r.optional<std::int64_t>("head_dim");
  c.fullAttentionInterval = r.value<std::int64_t>("full_attention_interval", c.fullAttentionInterval);
  c.numExperts = r.value<std::int64_t>("num_experts", c.numExperts);
  c.numExpertsPerTok = r.value<std::int64_t>("num_experts_per_tok", c.numExpertsPerTok);
  c.decoderSparseStep = r.value<std::int64_t>("decoder_sparse_step", c.decoderSparseStep);
  c.sharedExpertIntermediateSize = r.value<std::int64_t>("shared_expert_intermediate_size", c.sharedExpertIntermediateSize);
  c.moeIntermediateSize = r.value<std::int64_t>("moe_intermediate_size", c.moeIntermediateSize);
  c.normTopkProb = r.value<bool>("norm_topk_prob", c.normTopkProb);
  if (auto p = r.optional<RopeScalingConfig>("rope_parameters")) {
    if (!p->count("type") && p->count("rope_type")) p->emplace("type", p->at("rope_type"));
    // Falls back both when the key is missing and when asFloat gives no value for the entry.
    auto number = [&p](const char* key, float fallback) {
      auto it = p->find(key);
      const std::optional<float> v = it == p->end() ? std::nullopt : it->second.asFloat();
      return v.value_or(fallback);
    };
    // In this branch the top-level "rope_theta" is not consulted: a file with "rope_parameters"
    // that lacks the key gets 100000 even if the top level says otherwise.
    c.ropeTheta = number("rope_theta", 100000.0f);
    c.partialRotaryFactor = number("partial_rotary_factor", 0.25f);
    // This has to come last, since number reads the map through a reference and would find it
    // moved from.
    c.ropeScaling = std::move(*p);
  } else {
    c.ropeTheta = r.value<float>("rope_theta", 100000.0f);
    c.partialRotaryFactor = r.value<float>("partial_rotary_factor", 0.25f);
    c.ropeScaling = r.value<RopeScalingConfig>("rope_scaling", qwen35DefaultRopeScaling());
  }
  // The division needs a nonzero head count, so only zero is refused here, and only without an
  // explicit "head_dim". Other unusable counts are left to attentionSpec.
  if (!c.headDim) {
    if (c.attentionHeads == 0) throw DecodingError::dataCorrupted(r.codingPath(), "num_attention_heads must not be 0 without head_dim");
    c.headDim = c.hiddenSize / c.attentionHeads;
  }
  return c;
}

// Writes the resolved rope values as top-level keys and no "rope_parameters", so decode reads the
// output back through its other branch.
nlohmann::json Qwen35TextConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"linear_num_value_heads", linearNumValueHeads},
      {"linear_num_key_heads", linearNumKeyHeads},
      {"linear_key_head_dim", linearKeyHeadDim},
      {"linear_value_head_dim", linearValueHeadDim},
      {"linear_conv_kernel_dim", linearConvKernelDim},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"rope_theta", ropeTheta},
      {"partial_rotary_factor", partialRotaryFactor},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"attention_bias", attentionBias},
      {"full_attention_interval", fullAttentionInterval},
      {"num_experts", numExperts},
      {"num_experts_per_tok", numExpertsPerTok},
      {"decoder_sparse_step", decoderSparseStep},
      {"shared_expert_intermediate_size", sharedExpertIntermediateSize},
      {"moe_intermediate_size", moeIntermediateSize},
      {"norm_topk_prob", normTopkProb},
  };
  // Both optionals are left out when empty rather than written as null. decode then derives the
  // head size again and puts the default description in place of the scaling.
  if (headDim) j["head_dim"] = *headDim;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

Qwen35Configuration Qwen35Configuration::decode(const JsonReader& r) {
  Qwen35Configuration c;
  c.modelType = r.require<std::string>("model_type");
  // A null "text_config" counts as absent. In both cases the decoder's settings are read from the
  // top-level object, so a flat file works too.
  c.textConfig = r.contains("text_config") && !r["text_config"].isNull() ? Qwen35TextConfiguration::decode(r["text_config"])
                                                                         : Qwen35TextConfiguration::decode(r);
  return c;
}

nlohmann::json Qwen35Configuration::encode() const { return {{"model_type", modelType}, {"text_config", textConfig.encode()}}; }

Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const Qwen35TextConfiguration& c)
    : GatedDeltaNetCore(gatedDeltaSpec(c.hiddenSize, c.linearNumValueHeads, c.linearNumKeyHeads, c.linearKeyHeadDim,
                                       c.linearValueHeadDim, c.linearConvKernelDim, c.rmsNormEps, true)) {
  // The widths come from the base class, which is constructed first from the spec, so these layers
  // can only be made in the body.
  inProjQKV = std::make_shared<mx::nn::Linear>(spec.hiddenSize, convDim, false);
  inProjZ = std::make_shared<mx::nn::Linear>(spec.hiddenSize, valueDimTotal, false);
  inProjB = std::make_shared<mx::nn::Linear>(spec.hiddenSize, spec.valueHeads, false);
  inProjA = std::make_shared<mx::nn::Linear>(spec.hiddenSize, spec.valueHeads, false);
  child("in_proj_qkv", inProjQKV);
  child("in_proj_z", inProjZ);
  child("in_proj_b", inProjB);
  child("in_proj_a", inProjA);
}

// Only z is split into heads here; the other three projections go to mix flat, as that method
// takes them. With the default 64 value heads of size 128, z turns from [b, s, 8192] into [b, s,
// 64, 128].
mx::Array Qwen35GatedDeltaNet::operator()(const mx::Array& x, const std::optional<mx::Array>& mask, MambaCache* cache) const {
  const int b = x.shape(0), s = x.shape(1);
  const mx::Array z = mx::reshape((*inProjZ)(x), {b, s, spec.valueHeads, spec.valueDim});
  return mix(x, (*inProjQKV)(x), z, (*inProjB)(x), (*inProjA)(x), mask, cache);
}

// Both conditions must stay the same test, so that exactly one of the two mixers is set and the
// other is null.
Qwen35DecoderLayer::Qwen35DecoderLayer(const Qwen35TextConfiguration& c, int layerIdx)
    : DeltaRuleDecoderLayer(isLinearLayer(layerIdx, c.fullAttentionInterval) ? std::make_shared<Qwen35GatedDeltaNet>(c) : nullptr,
                            isLinearLayer(layerIdx, c.fullAttentionInterval) ? nullptr : std::make_shared<GatedAttention>(attentionSpec(c)),
                            feedForward(c), static_cast<int>(c.hiddenSize), c.rmsNormEps) {}

// The order in which these arguments are evaluated is not fixed, so the sizes are clamped rather
// than checked here; inner reports a bad vocabulary or hidden size by name.
Qwen35TextModel::Qwen35TextModel(const Qwen35TextConfiguration& c)
    : DeltaRuleModel(inner(c), clampedExtent(c.vocabularySize), clampedExtent(c.hiddenSize), clampedExtent(c.kvHeads),
                     c.tieWordEmbeddings),
      configuration(c) {}

WeightMap Qwen35TextModel::sanitize(WeightMap weights) {
  // Has to be decided before the conversion, which removes the "mtp." keys that are one of the
  // signs. The flag also keeps a converted folder from having 1 added to its norm offsets a second
  // time.
  const bool unconverted = deltaRuleUnconverted(weights);
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  convertDeltaRuleWeights(weights, unconverted);
  return weights;
}

Qwen35Model::Qwen35Model(const Qwen35Configuration& c)
    : configuration(c), languageModel(std::make_shared<Qwen35TextModel>(c.textConfig)) {
  vocabularySize = languageModel->vocabularySize;
  // mappedWeights gives every key it keeps this name as its first segment, so the two must agree.
  child("language_model", languageModel);
}

mx::Array Qwen35Model::operator()(const mx::Array& tokens, KVCacheList* cache) { return (*languageModel)(tokens, cache); }

KVCacheList Qwen35Model::newCache(const std::optional<GenerateParameters>& parameters) { return languageModel->newCache(parameters); }

// Three cases: "model.language_model.layers.0.x" becomes "language_model.model.layers.0.x",
// "lm_head.weight" becomes "language_model.lm_head.weight", and a key already under
// "language_model." stays as it is.
WeightMap Qwen35Model::mappedWeights(const WeightMap& weights) const {
  WeightMap out;
  const std::string nested = "model.language_model", moved = "language_model.model";
  for (const auto& [key, w] : weights) {
    if (startsWith(key, "vision_tower") || startsWith(key, "model.visual")) continue;
    std::string name = key;
    if (startsWith(name, nested)) {
      // The search resumes behind the inserted text because that text can form a new match with
      // what follows. "model.language_model.language_model.x" becomes
      // "language_model.model.language_model.x", and a search from the start would rewrite it
      // again.
      for (std::size_t at = name.find(nested); at != std::string::npos; at = name.find(nested, at + moved.size())) {
        name.replace(at, nested.size(), moved);
      }
    } else if (!startsWith(name, "language_model.")) {
      name = "language_model." + name;
    }
    // Two source keys can map to one name, such as a bare and an already prefixed head; the one
    // visited later wins.
    out.insert_or_assign(name, w);
  }
  // A tied folder's stray head matches no parameter once prefixed.
  if (configuration.textConfig.tieWordEmbeddings) out.erase("language_model.lm_head.weight");
  return out;
}

WeightMap Qwen35Model::sanitize(WeightMap weights) { return languageModel->sanitize(mappedWeights(weights)); }

// Mapping comes first because the paths below are written with the mapped prefix. The split must
// also precede the text model's cleaning, which then sees the final expert names.
WeightMap Qwen35MoEModel::sanitize(WeightMap weights) {
  WeightMap w = mappedWeights(weights);
  for (std::int64_t l : weightLayerIndices(w, "language_model.model.layers.", configuration.textConfig.hiddenLayers)) {
    const std::string p = "language_model.model.layers." + std::to_string(l) + ".mlp";
    auto gateUp = w.find(p + ".experts.gate_up_proj");
    // A layer without the fused tensor is left alone entirely, including any "experts.down_proj"
    // it has.
    if (gateUp == w.end()) continue;
    // The array is copied out before the erase, which invalidates the iterator.
    const mx::Array fused = gateUp->second;
    w.erase(gateUp);
    if (fused.ndim() < 2) throw ModelArchitectureError("The fused expert tensor " + p + ".experts.gate_up_proj has fewer than two axes");
    // A tensor [8, 1024, 256] gives the gate rows 0 to 511 and the up projection rows 512 to 1023,
    // each [8, 512, 256]. The halves have equal shapes, so swapping them would pass any shape
    // check and still compute wrong results.
    const int rows = fused.shape(-2), half = rows / 2;
    w.insert_or_assign(p + ".switch_mlp.gate_proj.weight", rowsOf(fused, 0, half));
    w.insert_or_assign(p + ".switch_mlp.up_proj.weight", rowsOf(fused, half, rows));
    if (auto down = w.find(p + ".experts.down_proj"); down != w.end()) {
      const mx::Array d = down->second;
      w.erase(down);
      w.insert_or_assign(p + ".switch_mlp.down_proj.weight", d);
    }
  }
  // Goes straight to the text model, since w is already mapped and the base wrapper would map it
  // once more.
  return languageModel->sanitize(std::move(w));
}

}  // namespace lm
