// GLM4: the rotary width is partial_rotary_factor × head_dim in float32, truncated; the
// features past it pass unrotated. o_proj never has a bias.
#include "lm/models/GLM4.h"

namespace lm {

// Reads a GLM4 configuration from JSON, turns it into a layer description and builds the shared
// decoder from it. Control runs from decode to the constructor, where specOf checks the sizes and
// fixes the rotary setup before the DecoderModel base exists. The forward pass is the base's; this
// code adds only the spec and a small weight filter. The kept configuration is what sanitize later
// consults for weight tying.
GLM4Configuration GLM4Configuration::decode(const JsonReader& r) {
  GLM4Configuration c;
  c.modelType = r.require<std::string>("model_type");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.attentionBias = r.require<bool>("attention_bias");
  c.headDim = r.require<std::int64_t>("head_dim");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.partialRotaryFactor = r.require<float>("partial_rotary_factor");
  // From here on a missing key falls back to the default given, the same value as the member's
  // initialiser in the header; keep the two in step.
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", true);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", 32768);
  return c;
}

// Writes each key that decode requires, so the result can be decoded again.
nlohmann::json GLM4Configuration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"attention_bias", attentionBias},
      {"head_dim", headDim},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"partial_rotary_factor", partialRotaryFactor},
      {"rope_theta", ropeTheta},
      {"rope_traditional", ropeTraditional},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"max_position_embeddings", maxPositionEmbeddings},
  };
  return j;
}

namespace {
DecoderSpec specOf(const GLM4Configuration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  // A head_dim below 1 means "derive it": with hidden size 4096 and 32 heads each head gets 4096 /
  // 32 = 128 features.
  s.headDim = c.headDim >= 1 ? checkedExtent("head_dim", c.headDim) : derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.qkvBias = c.attentionBias;
  s.mlp = MlpKind::fusedGateUp;
  s.form = BlockForm::sandwich;
  const int maxPositions = checkedExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rotary width is derived from the head size
  // A factor of 0.5 on 128-wide heads rotates 64 features and passes the other 64 through.
  const int rotary = partialRotaryDims("partial_rotary_factor", c.partialRotaryFactor, s.headDim);
  s.rope = initializeRope(rotary, c.ropeTheta, c.ropeTraditional, std::nullopt, maxPositions);
  return s;
}
}  // namespace

// The base is initialised before the members, so specOf has to read the parameter c and not the
// configuration member.
GLM4Model::GLM4Model(const GLM4Configuration& c) : DecoderModel(specOf(c)), configuration(c), modelType(c.modelType) {}

WeightMap GLM4Model::sanitize(WeightMap weights) {
  // A tied model takes its output projection from the embedding, so a separate head entry has no
  // parameter to go to.
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

}  // namespace lm
