// Qwen3MoE: the router softmaxes over all experts in precise mode and picks the k largest
// logits; the chosen probabilities are renormalised only with "norm_topk_prob".
#include "lm/models/Qwen3MoE.h"

#include <algorithm>

#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"

namespace lm {

// Most keys are required here, so a file lacking one fails instead of getting a guessed size. Only
// the model type, rope base, tying flag, position limit and normalisation flag have fallbacks, and
// a missing "rope_scaling" stays unset.
Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(const JsonReader& r) {
  Qwen3MoEConfiguration c;
  c.modelType = r.value<std::string>("model_type", "qwen3_moe");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.numExperts = r.require<std::int64_t>("num_experts");
  c.numExpertsPerToken = r.require<std::int64_t>("num_experts_per_tok");
  c.decoderSparseStep = r.require<std::int64_t>("decoder_sparse_step");
  c.mlpOnlyLayers = r.require<std::vector<std::int64_t>>("mlp_only_layers");
  c.moeIntermediateSize = r.require<std::int64_t>("moe_intermediate_size");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.headDim = r.require<std::int64_t>("head_dim");
  c.ropeTheta = r.value<float>("rope_theta", 1000000.0f);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", 32768);
  c.normTopkProb = r.value<bool>("norm_topk_prob", false);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  return c;
}

nlohmann::json Qwen3MoEConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"num_experts", numExperts},
      {"num_experts_per_tok", numExpertsPerToken},
      {"decoder_sparse_step", decoderSparseStep},
      {"mlp_only_layers", mlpOnlyLayers},
      {"moe_intermediate_size", moeIntermediateSize},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"head_dim", headDim},
      {"rope_theta", ropeTheta},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"norm_topk_prob", normTopkProb},
  };
  // Left out when unset, so that decode finds it unset again.
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

// The tests run in order of precedence: a layer listed in mlpOnlyLayers is dense whatever the step
// says, then a model without experts is dense throughout, and only then does the step count. With
// step 2 and layer 3 listed, layers 1, 5 and 7 are sparse while 3 stays dense.
bool qwen3MoESparseLayer(const Qwen3MoEConfiguration& c, int layer) {
  if (std::find(c.mlpOnlyLayers.begin(), c.mlpOnlyLayers.end(), layer) != c.mlpOnlyLayers.end()) return false;
  if (c.numExperts < 1) return false;
  // Guards the remainder below against a zero divisor. It stands after the other tests, so a model
  // without experts may carry a step of 0.
  if (c.decoderSparseStep == 0) throw ModelArchitectureError::outOfRange("decoder_sparse_step", 0, "at least 1");
  return (layer + 1) % c.decoderSparseStep == 0;
}

namespace {
DecoderSpec specOf(const Qwen3MoEConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.rmsNormEps, c.tieWordEmbeddings});
  s.headDim = checkedExtent("head_dim", c.headDim);
  s.queryKeyNorm = QueryKeyNorm::perHead;
  s.rope = std::make_shared<RoPE>(s.headDim, false, c.ropeTheta, linearRopeScale(c.ropeScaling));
  // Runs before the early return, so a wholly dense model is checked as well.
  checkDecoderSpec(s);
  bool anySparse = false;
  for (int i = 0; i < s.hiddenLayers; ++i) anySparse = qwen3MoESparseLayer(c, i) || anySparse;
  // The expert settings are checked only if some layer uses them; a configuration whose layers all
  // turn out dense may hold unusable expert sizes and still build.
  if (!anySparse) return s;
  SparseBlockSpec block;
  block.hidden = s.hiddenSize;
  block.expertWidth = checkedExtent("moe_intermediate_size", c.moeIntermediateSize);
  block.router.experts = checkedExtent("num_experts", c.numExperts);
  block.router.topK = checkedExtent("num_experts_per_tok", c.numExpertsPerToken);
  block.router.preciseSoftmax = true;
  block.router.chooseByLogits = true;
  // Both flags follow "norm_topk_prob", so the case of a single chosen expert is treated like any
  // other k.
  block.router.normalize = block.router.normalizeSingle = c.normTopkProb;
  checkRouterSpec(block.router, "num_experts", "num_experts_per_tok");
  checkExpertBank("num_experts", c.numExperts, c.moeIntermediateSize, c.hiddenSize);
  // The configuration and block are captured by value because the function is stored in the
  // returned spec and outlives this call. It asks the same predicate as the loop above, so the two
  // agree on which layers are sparse, and it answers nullptr for the rest.
  s.layerFeedForward = [c, block](int layer) -> std::shared_ptr<FeedForwardLayer> {
    if (!qwen3MoESparseLayer(c, layer)) return nullptr;
    return std::make_shared<SparseMoEBlock>(block);
  };
  return s;
}
}  // namespace

Qwen3MoEModel::Qwen3MoEModel(const Qwen3MoEConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

// Without experts there is nothing to stack, so the weights return after the tied head is dropped.
// Otherwise each layer's experts are gathered under its own prefix, for layer 0 from
// "model.layers.0.mlp.experts" into "model.layers.0.mlp.switch_mlp". The loop visits every layer
// and does not ask qwen3MoESparseLayer.
WeightMap Qwen3MoEModel::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  if (configuration.numExperts < 1) return weights;
  const int experts = static_cast<int>(configuration.numExperts);
  for (std::int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    stackLayerExperts(weights, "model.layers." + std::to_string(l) + ".mlp.", "experts", "switch_mlp", experts,
                      gatedProjections());
  }
  return weights;
}

}  // namespace lm
