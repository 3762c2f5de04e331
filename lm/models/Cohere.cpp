// Cohere: no projection has a bias and there is no lm_head; logits are the tied product
// times logit_scale.
#include "lm/models/Cohere.h"

namespace lm {

// Keys read with require must be present, while rope_theta falls back to 8000000 and rope_scaling
// may stay empty. The key rope_traditional is not looked up, so a decoded record keeps true there
// and encode writes true back.
CohereConfiguration CohereConfiguration::decode(const JsonReader& r) {
  CohereConfiguration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.layerNormEps = r.require<float>("layer_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.ropeTheta = r.value<float>("rope_theta", 8000000.0f);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.logitScale = r.require<float>("logit_scale");
  return c;
}

nlohmann::json CohereConfiguration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"layer_norm_eps", layerNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"rope_theta", ropeTheta},
      {"rope_traditional", ropeTraditional},
      {"logit_scale", logitScale},
  };
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
DecoderSpec specOf(const CohereConfiguration& c) {
  // The closing true ties the embeddings: DecoderModel then builds no lmHead and projects with the
  // embedding table. The layer norm's epsilon travels in the spec's rmsNormEps field.
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.layerNormEps, true});
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.norm = NormKind::layer;
  s.form = BlockForm::parallel;
  s.logitScale = c.logitScale;
  // The rotation is sized by headDim, so it must be built after headDim is set.
  s.rope = std::make_shared<RoPE>(s.headDim, true, c.ropeTheta, 1.0f);
  return s;
}
}  // namespace

// The logits are multiplied by the factor the base copies from the spec, so changing logitScale or
// configuration afterwards leaves them as they were.
CohereModel::CohereModel(const CohereConfiguration& c)
    : DecoderModel(specOf(c)), configuration(c), logitScale(c.logitScale) {}

}  // namespace lm
