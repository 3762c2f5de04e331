// Olmo2: q_norm and k_norm cover every head at once (n_heads·head_dim weights), applied to
// the projections before the reshape; a layer has no input norm, its sub-layers' outputs are
// normed by post_attention_layernorm and post_feedforward_layernorm before the residual.
#include "lm/models/Olmo2.h"

namespace lm {

Olmo2Configuration Olmo2Configuration::decode(const JsonReader& r) {
  Olmo2Configuration c;
  decodeLlamaKeys(r, c);
  return c;
}

nlohmann::json Olmo2Configuration::encode() const {
  return encodeLlamaKeys(*this);
}

namespace {
DecoderSpec specOf(const Olmo2Configuration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = headDimOr(c.headDimensions, s.hiddenSize, s.attentionHeads);
  s.qkvBias = s.outputBias = c.attentionBias;
  s.mlpBias = c.mlpBias;
  s.queryKeyNorm = QueryKeyNorm::wholeProjection;
  s.form = BlockForm::postNorms;
  const auto maxPositions = optionalExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rope factory sees the head size
  s.rope = initializeRope(s.headDim, c.ropeTheta, c.ropeTraditional, c.ropeScaling, maxPositions);
  return s;
}
}  // namespace

Olmo2Model::Olmo2Model(const Olmo2Configuration& c) : DecoderModel(specOf(c)) {}

WeightMap Olmo2Model::sanitize(WeightMap weights) { return withoutRotaryFrequencies(std::move(weights)); }

}  // namespace lm
