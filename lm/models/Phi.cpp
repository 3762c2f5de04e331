// Phi: head_dim = hidden_size / num_attention_heads exactly; the scale is sqrt(1 / head_dim)
// in float32; the attention output returns to the values' type before "dense".
#include "lm/models/Phi.h"

#include <cmath>

#include "lm/models/ModelArchitectureError.h"

namespace lm {

// Reads the Phi settings and expresses the architecture as switches and key names on the shared
// decoder spec, so no layer code is needed here. specOf works in a fixed order: sizes first, then
// the checks, then the attention scale and the rope, which both depend on a valid head size.
PhiConfiguration PhiConfiguration::decode(const JsonReader& r) {
  PhiConfiguration c;
  c.maxPositionalEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  // The fallback is the head count read above, so "num_attention_heads" has to be decoded first.
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.partialRotaryFactor = r.require<float>("partial_rotary_factor");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.layerNormEps = r.require<float>("layer_norm_eps");
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  return c;
}

nlohmann::json PhiConfiguration::encode() const {
  nlohmann::json j = {
      {"max_position_embeddings", maxPositionalEmbeddings},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"num_attention_heads", attentionHeads},
      {"num_hidden_layers", hiddenLayers},
      {"num_key_value_heads", kvHeads},
      {"partial_rotary_factor", partialRotaryFactor},
      {"intermediate_size", intermediateSize},
      {"layer_norm_eps", layerNormEps},
      {"rope_theta", ropeTheta},
  };
  return j;
}

namespace {
DecoderSpec specOf(const PhiConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.layerNormEps, false});
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  // The test for a positive count keeps the remainder from dividing by zero; other counts go on to
  // checkDecoderSpec.
  if (s.attentionHeads > 0 && s.hiddenSize % s.attentionHeads != 0) throw ModelArchitectureError::hiddenSizeNotDivisible();
  s.qkvBias = s.outputBias = s.mlpBias = s.headBias = true;
  s.outputProjectionKey = "dense";
  s.float32Queries = true;
  s.mlp = MlpKind::geluTanh;
  s.mlpInputKey = "fc1";
  s.mlpOutputKey = "fc2";
  s.norm = NormKind::layer;
  s.form = BlockForm::parallel;
  s.finalNormKey = "final_layernorm";
  checkDecoderSpec(s);  // before the rotary width and the scale are derived from the head size
  // For hidden size 2560 and 32 heads the head size is 80 and the scale is about 0.1118.
  s.scale = std::sqrt(1.0f / static_cast<float>(s.headDim));
  // Only the leading part of each head is rotated: a factor of 0.4 on a head size of 80 gives 32
  // dimensions.
  const int rotary = partialRotaryDims("partial_rotary_factor", c.partialRotaryFactor, s.headDim);
  s.rope = std::make_shared<RoPE>(rotary, false, c.ropeTheta, 1.0f);
  return s;
}
}  // namespace

PhiModel::PhiModel(const PhiConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

}  // namespace lm
