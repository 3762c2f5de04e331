// GLM4MoE: the gate's logits are x · weightᵀ in float32; the correction bias decides the
// choice (and the group masking) while the weights are the unbiased scores.
#include "lm/models/GLM4MoE.h"

#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"

namespace lm {

// Reads a GLM4MoE configuration, builds the decoder spec with its choice of dense or expert
// layers, and reshapes checkpoint weights to match. specOf first fills in the parts common to all
// layers and returns early for a fully dense model; otherwise it sets up one expert block
// description and a per-layer factory that uses it. The constructor hands that spec to the
// DecoderModel base. sanitize must agree with it on names, since it stacks the experts under the
// switch_mlp key.
GLM4MoEConfiguration GLM4MoEConfiguration::decode(const JsonReader& r) {
  GLM4MoEConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.moeIntermediateSize = r.require<std::int64_t>("moe_intermediate_size");
  c.normTopkProb = r.require<bool>("norm_topk_prob");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.nGroup = r.require<std::int64_t>("n_group");
  c.headDim = r.require<std::int64_t>("head_dim");
  c.topkGroup = r.require<std::int64_t>("topk_group");
  // Both counts stay optional so that an absent key remains distinct from zero; specOf and
  // sanitize branch on whether n_routed_experts is present.
  c.nSharedExperts = r.optional<std::int64_t>("n_shared_experts");
  c.nRoutedExperts = r.optional<std::int64_t>("n_routed_experts");
  c.routedScalingFactor = r.require<float>("routed_scaling_factor");
  c.numExpertsPerTok = r.require<std::int64_t>("num_experts_per_tok");
  c.firstKDenseReplace = r.require<std::int64_t>("first_k_dense_replace");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.ropeTheta = r.require<float>("rope_theta");
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.useQkNorm = r.require<bool>("use_qk_norm");
  c.tieWordEmbeddings = r.require<bool>("tie_word_embeddings");
  c.attentionBias = r.require<bool>("attention_bias");
  c.partialRotaryFactor = r.require<float>("partial_rotary_factor");
  // These two keys alone have a fallback value; the optional ones above stay empty when absent,
  // and the rest are required.
  c.scoringFunc = r.value<std::string>("scoring_func", "sigmoid");
  c.topkMethod = r.value<std::string>("topk_method", "noaux_tc");
  return c;
}

nlohmann::json GLM4MoEConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"moe_intermediate_size", moeIntermediateSize},
      {"norm_topk_prob", normTopkProb},
      {"num_attention_heads", attentionHeads},
      {"n_group", nGroup},
      {"head_dim", headDim},
      {"topk_group", topkGroup},
      {"routed_scaling_factor", routedScalingFactor},
      {"num_experts_per_tok", numExpertsPerTok},
      {"first_k_dense_replace", firstKDenseReplace},
      {"num_hidden_layers", hiddenLayers},
      {"num_key_value_heads", kvHeads},
      {"rms_norm_eps", rmsNormEps},
      {"rope_theta", ropeTheta},
      {"use_qk_norm", useQkNorm},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"attention_bias", attentionBias},
      {"partial_rotary_factor", partialRotaryFactor},
      {"scoring_func", scoringFunc},
      {"topk_method", topkMethod},
  };
  // Optional keys are written only when set. Writing a zero for an absent n_routed_experts would
  // turn a dense model into one that takes the expert path when decoded again.
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
DecoderSpec specOf(const GLM4MoEConfiguration& c) {
  // The sizes are passed by position, so their order here must follow the field order of
  // DenseSizes.
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.rmsNormEps, c.tieWordEmbeddings});
  s.headDim = c.headDim >= 1 ? checkedExtent("head_dim", c.headDim) : derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.qkvBias = c.attentionBias;
  if (c.useQkNorm) s.queryKeyNorm = QueryKeyNorm::perHead;
  const int maxPositions = checkedExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rotary width is derived from the head size
  const int rotary = partialRotaryDims("partial_rotary_factor", c.partialRotaryFactor, s.headDim);
  // The rotation is never the traditional form here, as the configuration has no key for it; the
  // scaling record is passed on as read.
  s.rope = initializeRope(rotary, c.ropeTheta, false, c.ropeScaling, maxPositions);
  // Without a per-layer factory the layers keep the dense MLP. This also covers a dense prefix as
  // long as the model, for example 46 of 46 layers, and then none of the router settings below are
  // looked at.
  if (!c.nRoutedExperts || c.firstKDenseReplace >= c.hiddenLayers) return s;
  if (c.topkMethod != "noaux_tc") throw ModelArchitectureError::invalidValue("topk_method", c.topkMethod, "\"noaux_tc\"");
  SparseBlockSpec block;
  block.hidden = s.hiddenSize;
  block.expertWidth = checkedExtent("moe_intermediate_size", c.moeIntermediateSize);
  // A reference into block, so the settings made through it are part of the block that the factory
  // copies below.
  RouterSpec& router = block.router;
  router.experts = checkedExtent("n_routed_experts", *c.nRoutedExperts);
  router.topK = checkedExtent("num_experts_per_tok", c.numExpertsPerTok);
  // Any scoring_func other than "sigmoid" selects softmax; no value is refused.
  router.score = c.scoringFunc == "sigmoid" ? RouterScore::sigmoid : RouterScore::softmax;
  router.float32Logits = true;
  router.groups = checkedExtent("n_group", c.nGroup);
  router.topkGroup = checkedExtent("topk_group", c.topkGroup);
  router.normalize = c.normTopkProb;
  router.scale = c.routedScalingFactor;
  checkRouterSpec(router, "n_routed_experts", "num_experts_per_tok");
  checkExpertBank("n_routed_experts", *c.nRoutedExperts, c.moeIntermediateSize, c.hiddenSize);
  block.gateForm = GateForm::rawWeight;
  block.biasKey = "gate.e_score_correction_bias";
  // An absent count and a count below 1 both leave the shared width unset.
  if (c.nSharedExperts && *c.nSharedExperts >= 1) {
    checkExpertBank("n_shared_experts", *c.nSharedExperts, c.moeIntermediateSize, c.hiddenSize);
    // The shared experts form a single MLP of their combined width: 2 experts of width 1408 give
    // 2816.
    block.sharedWidth = checkedExtent("n_shared_experts", *c.nSharedExperts * c.moeIntermediateSize);
  }
  const std::int64_t firstSparse = c.firstKDenseReplace;
  // The factory is stored in the returned spec and outlives this call, so it captures by value;
  // references to these locals would dangle. The block must be complete before this point, because
  // later changes would not reach the copy.
  s.layerFeedForward = [block, firstSparse](int layer) -> std::shared_ptr<FeedForwardLayer> {
    // Null leaves the layer with the dense MLP. With first_k_dense_replace = 1, layer 0 is dense
    // and layer 1 onward gets its own expert block.
    if (layer < firstSparse) return nullptr;
    return std::make_shared<SparseMoEBlock>(block);
  };
  return s;
}
}  // namespace

// specOf runs before the configuration member is initialised, which is why it is given the
// parameter.
GLM4MoEModel::GLM4MoEModel(const GLM4MoEConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap GLM4MoEModel::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  if (configuration.nRoutedExperts) {
    const int experts = static_cast<int>(*configuration.nRoutedExperts);
    // The loop covers the dense leading layers too, as it does not consult first_k_dense_replace.
    for (std::int64_t l = 0; l < configuration.hiddenLayers; ++l) {
      stackLayerExperts(weights, "model.layers." + std::to_string(l) + ".mlp.", "experts", "switch_mlp", experts,
                        gatedProjections());
    }
  }
  // The prefix has no trailing dot, so for 46 layers it matches "model.layers.46." and would match
  // "model.layers.460." as well. No layer of the model is lost by this, since a number that begins
  // with the digits of the layer count is never below that count.
  const std::string extra = "model.layers." + std::to_string(configuration.hiddenLayers);
  for (auto it = weights.begin(); it != weights.end();) {
    // erase returns the iterator after the removed entry; stepping on from the erased one would be
    // invalid.
    it = it->first.compare(0, extra.size(), extra) == 0 ? weights.erase(it) : std::next(it);
  }
  return weights;
}

}  // namespace lm
