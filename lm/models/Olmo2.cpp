// Olmo2: q_norm and k_norm cover every head at once (n_heads·head_dim weights), applied to
// the projections before the reshape; a layer has no input norm, its sub-layers' outputs are
// normed by post_attention_layernorm and post_feedforward_layernorm before the residual.
#include "lm/models/Olmo2.h"

namespace lm {

Olmo2Configuration Olmo2Configuration::decode(const JsonReader& r) {
  Olmo2Configuration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.headDimensions = r.optional<std::int64_t>("head_dim");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.optional<std::int64_t>("max_position_embeddings");
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", true);
  c.attentionBias = r.value<bool>("attention_bias", false);
  c.mlpBias = r.value<bool>("mlp_bias", false);
  return c;
}

nlohmann::json Olmo2Configuration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"rope_theta", ropeTheta},
      {"rope_traditional", ropeTraditional},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"attention_bias", attentionBias},
      {"mlp_bias", mlpBias},
  };
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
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
