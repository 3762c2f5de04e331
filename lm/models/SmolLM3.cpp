// SmolLM3: every rotating layer shares one plain rope over head_dim ("rope_scaling" has no
// effect) and every other layer the one NoPE.
#include "lm/models/SmolLM3.h"

#include <limits>

namespace lm {

SmolLM3Configuration SmolLM3Configuration::decode(const JsonReader& r) {
  SmolLM3Configuration c;
  c.modelType = r.value<std::string>("model_type", "smollm3");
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
  c.noRopeLayerInterval = r.value<std::int64_t>("no_rope_layer_interval", 4);
  if (auto list = r.optional<std::vector<std::int64_t>>("no_rope_layers")) {
    c.noRopeLayers = std::move(*list);
  } else {
    if (c.hiddenLayers < 0 || c.hiddenLayers > std::numeric_limits<std::int32_t>::max()) {
      throw DecodingError::dataCorrupted(r.codingPath(), "num_hidden_layers is out of range for no_rope_layers");
    }
    if (c.hiddenLayers > 0 && c.noRopeLayerInterval == 0) {
      throw DecodingError::dataCorrupted(r.codingPath(),
                                         "no_rope_layer_interval must not be 0 to derive no_rope_layers");
    }
    for (std::int64_t k = 0; k < c.hiddenLayers; ++k) c.noRopeLayers.push_back((k + 1) % c.noRopeLayerInterval == 0 ? 0 : 1);
  }
  return c;
}

nlohmann::json SmolLM3Configuration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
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
      {"no_rope_layer_interval", noRopeLayerInterval},
      {"no_rope_layers", noRopeLayers},
  };
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
DecoderSpec specOf(const SmolLM3Configuration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = headDimOr(c.headDimensions, s.hiddenSize, s.attentionHeads);
  s.qkvBias = s.outputBias = c.attentionBias;
  s.mlpBias = c.mlpBias;
  checkDecoderSpec(s);
  auto rope = std::make_shared<RoPE>(s.headDim, c.ropeTraditional, c.ropeTheta, 1.0f);
  auto none = std::make_shared<NoPE>();
  s.layerRopes.assign(static_cast<std::size_t>(s.hiddenLayers), rope);
  for (std::size_t i = 0; i < c.noRopeLayers.size() && i < s.layerRopes.size(); ++i) {
    if (c.noRopeLayers[i] == 0) s.layerRopes[i] = none;
  }
  return s;
}
}  // namespace

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap SmolLM3Model::sanitize(WeightMap weights) {
  weights = withoutRotaryFrequencies(std::move(weights));
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

}  // namespace lm
