// PhiMoE: without "rope_scaling", or without a factor list in it, the list is [1.0], which
// the rotation applies to every frequency.
#include "lm/models/PhiMoE.h"

#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"

namespace lm {

// Builds a decoder whose feed-forward layers are sparse expert blocks and whose rope is the
// long-context one in every case. decode takes the settings, specOf turns them into attention,
// rope and router choices, and the constructor hands the result to the base class. sanitize then
// renames and stacks the checkpoint's per-expert tensors so that they match the blocks specOf
// asked for. The "block_sparse_moe" key appears in both places and has to stay the same in both.
PhiMoEConfiguration PhiMoEConfiguration::decode(const JsonReader& r) {
  PhiMoEConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.originalMaxPositionEmbeddings = r.require<std::int64_t>("original_max_position_embeddings");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.numLocalExperts = r.require<std::int64_t>("num_local_experts");
  c.numExpertsPerToken = r.require<std::int64_t>("num_experts_per_tok");
  c.ropeTheta = r.require<float>("rope_theta");
  return c;
}

nlohmann::json PhiMoEConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"num_hidden_layers", hiddenLayers},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"original_max_position_embeddings", originalMaxPositionEmbeddings},
      {"rms_norm_eps", rmsNormEps},
      {"num_local_experts", numLocalExperts},
      {"num_experts_per_tok", numExpertsPerToken},
      {"rope_theta", ropeTheta},
  };
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {

// Returns the list under the key, or the single factor 1 when the record or the key is absent. A
// key that is present with another type throws, so a malformed list is not mistaken for a missing
// one.
std::vector<float> factorList(const std::optional<RopeScalingConfig>& scaling, const char* key) {
  if (scaling) {
    if (auto it = scaling->find(key); it != scaling->end()) {
      if (auto list = it->second.asFloats()) return *list;
      throw ModelArchitectureError::invalidValue(std::string("rope_scaling.") + key, "not a list of floats", "a list of floats");
    }
  }
  return {1.0f};
}

// Absent and malformed are kept apart here too: no record or no key gives nullopt, which is passed
// on to the rope as an unset scale, while a value that is not a float throws.
std::optional<float> scaleOf(const std::optional<RopeScalingConfig>& scaling, const char* key) {
  if (!scaling) return std::nullopt;
  auto it = scaling->find(key);
  if (it == scaling->end()) return std::nullopt;
  if (auto v = it->second.asFloat()) return v;
  throw ModelArchitectureError::invalidValue(std::string("rope_scaling.") + key, "not a float", "a float");
}

DecoderSpec specOf(const PhiMoEConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.rmsNormEps, false});
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.qkvBias = s.outputBias = true;
  s.norm = NormKind::layer;
  s.headBias = true;
  // Runs before the rope is built, because the rope takes the head size.
  checkDecoderSpec(s);
  // Arguments go in short-then-long order for both the factor lists and the scales; swapping a
  // pair would still compile.
  s.rope = std::make_shared<SuScaledRoPE>(
      s.headDim, c.ropeTheta, checkedExtent("max_position_embeddings", c.maxPositionEmbeddings),
      checkedExtent("original_max_position_embeddings", c.originalMaxPositionEmbeddings),
      factorList(c.ropeScaling, "short_factor"), factorList(c.ropeScaling, "long_factor"),
      scaleOf(c.ropeScaling, "short_mscale"), scaleOf(c.ropeScaling, "long_mscale"));
  SparseBlockSpec block;
  block.hidden = s.hiddenSize;
  block.expertWidth = s.intermediateSize;
  // A reference into the block, so the settings made through it are part of what the lambda below
  // copies.
  RouterSpec& router = block.router;
  router.experts = checkedExtent("num_local_experts", c.numLocalExperts);
  router.topK = checkedExtent("num_experts_per_tok", c.numExpertsPerToken);
  // Experts are picked by their raw router scores.
  router.chooseByLogits = true;
  router.preciseSoftmax = true;
  // The weights are a softmax over the chosen scores alone, so they sum to 1 without a further
  // step. Scores 2, 1 and 0 with two experts chosen give 0.731 and 0.269, where a softmax over all
  // three would give 0.665 and 0.245.
  router.weights = RouterWeights::chosenLogitsSoftmax;
  checkRouterSpec(router, "num_local_experts", "num_experts_per_tok");
  checkExpertBank("num_local_experts", c.numLocalExperts, c.intermediateSize, c.hiddenSize);
  s.keys.mlp = "block_sparse_moe";
  // Each layer gets its own block made from the same copied spec; the layer index is ignored.
  s.layerFeedForward = [block](int) -> std::shared_ptr<FeedForwardLayer> { return std::make_shared<SparseMoEBlock>(block); };
  return s;
}

}  // namespace

PhiMoEModel::PhiMoEModel(const PhiMoEConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap PhiMoEModel::sanitize(WeightMap weights) {
  // The numbering does not follow the data path: w2 is the down projection and w3 the up
  // projection. Exchanging them would load weights into the wrong bank.
  static const std::vector<ExpertProjection> projections = {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}};
  const int experts = static_cast<int>(configuration.numLocalExperts);
  // Each layer is stacked under its own prefix, for example "model.layers.0.block_sparse_moe." for
  // the first. With no layers the weights come back unchanged.
  for (std::int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    stackLayerExperts(weights, "model.layers." + std::to_string(l) + ".block_sparse_moe.", "experts", "switch_mlp", experts,
                      projections);
  }
  return weights;
}

}  // namespace lm
