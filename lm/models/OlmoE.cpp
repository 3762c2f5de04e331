// OlmoE: the chosen experts' weights are their probabilities under the softmax over all
// experts, renormalised (without an epsilon) only with "norm_topk_prob".
#include "lm/models/OlmoE.h"

#include "lm/models/MoEKit.h"

namespace lm {

// Turns an OlmoE configuration into the decoder spec that the base class builds its layers from,
// and regroups checkpoint weights to fit those layers. The constructor runs specOf before it
// stores the configuration, so sizes that fail a check throw before a model exists. sanitize later
// reads the stored layer and expert counts to know which tensors to stack.
OlmoEConfiguration OlmoEConfiguration::decode(const JsonReader& r) {
  OlmoEConfiguration c;
  decodeLlamaKeys(r, c);
  c.numExperts = r.require<std::int64_t>("num_experts");
  c.numExpertsPerToken = r.require<std::int64_t>("num_experts_per_tok");
  c.normTopkProb = r.value<bool>("norm_topk_prob", false);
  return c;
}

nlohmann::json OlmoEConfiguration::encode() const {
  nlohmann::json j = encodeLlamaKeys(*this);
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["norm_topk_prob"] = normTopkProb;
  return j;
}

namespace {
DecoderSpec specOf(const OlmoEConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = headDimOr(c.headDimensions, s.hiddenSize, s.attentionHeads);
  s.qkvBias = s.outputBias = c.attentionBias;
  s.queryKeyNorm = QueryKeyNorm::wholeProjection;
  const auto maxPositions = optionalExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rope factory sees the head size
  s.rope = initializeRope(s.headDim, c.ropeTheta, c.ropeTraditional, c.ropeScaling, maxPositions);
  SparseBlockSpec block;
  block.hidden = s.hiddenSize;
  block.expertWidth = s.intermediateSize;
  block.router.experts = checkedExtent("num_experts", c.numExperts);
  block.router.topK = checkedExtent("num_experts_per_tok", c.numExpertsPerToken);
  block.router.preciseSoftmax = true;
  // One key drives both flags. With it set, chosen probabilities 0.5 and 0.25 become 0.667 and
  // 0.333; without it they stay as they are and sum to less than 1.
  block.router.normalize = block.router.normalizeSingle = c.normTopkProb;
  block.expertBias = c.mlpBias;
  checkRouterSpec(block.router, "num_experts", "num_experts_per_tok");
  checkExpertBank("num_experts", c.numExperts, c.intermediateSize, c.hiddenSize);
  // The block spec is captured by value because the function outlives this call, so every field
  // has to be set before this line.
  s.layerFeedForward = [block](int) -> std::shared_ptr<FeedForwardLayer> { return std::make_shared<SparseMoEBlock>(block); };
  return s;
}
}  // namespace

OlmoEModel::OlmoEModel(const OlmoEConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap OlmoEModel::sanitize(WeightMap weights) {
  // The cast keeps the value because the constructor already passed this count through
  // checkedExtent.
  const int experts = static_cast<int>(configuration.numExperts);
  for (std::int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    stackLayerExperts(weights, "model.layers." + std::to_string(l) + ".mlp.", "experts", "switch_mlp", experts,
                      gatedProjections());
  }
  return weights;
}

}  // namespace lm
