// InternLM2: the kit's decoder with the per-group fused projection and the dynamic-NTK rope,
// whose scale is 1 / factor for a linear block and 1 otherwise.
#include "lm/models/InternLM2.h"

namespace lm {

InternLM2Configuration InternLM2Configuration::decode(const JsonReader& r) {
  InternLM2Configuration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  // Falls back to the head count, so attentionHeads has to be read first: 32 heads without this
  // key give 32 key-value heads, one query head per group.
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  c.bias = r.value<bool>("bias", true);
  if (c.ropeScaling) {
    std::vector<std::string> path = r.codingPath();
    path.push_back("rope_scaling");
    const auto& scaling = *c.ropeScaling;
    // Both keys are looked for before at() reads one, so an incomplete block fails as a
    // DecodingError that carries the path.
    if (!scaling.count("factor") || !scaling.count("type")) {
      throw DecodingError::dataCorrupted(path, "rope_scaling must contain keys [\"factor\", \"type\"]");
    }
    // A type that is not text gives null here and is refused like an unknown name. The factor's
    // value is not examined; it goes to linearRopeScale when the model is built.
    const std::string* type = scaling.at("type").stringValue();
    if (!type || (*type != "linear" && *type != "dynamic")) {
      throw DecodingError::dataCorrupted(path, "rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
    }
  }
  return c;
}

nlohmann::json InternLM2Configuration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"rope_theta", ropeTheta},
      {"rope_traditional", ropeTraditional},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"bias", bias},
  };
  // An absent block writes no key, so decoding the result finds it absent again.
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
// Starts from the kit's dense spec and overrides what differs. headDim has to be set before the
// rope, which is built from it.
DecoderSpec specOf(const InternLM2Configuration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.fusedQkv = FusedQkv::perKvGroup;
  s.qkvBias = s.outputBias = c.bias;
  // These names become parts of the weight keys, so they have to match the checkpoint's spelling.
  s.keys.embedding = "tok_embeddings";
  s.keys.attention = "attention";
  s.keys.fusedQkv = "wqkv";
  s.outputProjectionKey = "wo";
  s.keys.mlp = "feed_forward";
  s.keys.gate = "w1";
  s.keys.down = "w2";
  s.keys.up = "w3";
  s.keys.inputNorm = "attention_norm";
  s.keys.postAttentionNorm = "ffn_norm";
  s.keys.head = "output";
  const int maxPositions = checkedExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rope sees the head size
  // A linear block with factor 4 gives a scale of 0.25; a dynamic block with factor 4 gives 1.
  s.rope = std::make_shared<DynamicNTKScalingRoPE>(s.headDim, maxPositions, c.ropeTraditional, c.ropeTheta,
                                                   linearRopeScale(c.ropeScaling));
  return s;
}
}  // namespace

// specOf runs before the base class is constructed, so a refused configuration throws before
// DecoderModel builds a layer.
InternLM2Model::InternLM2Model(const InternLM2Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap InternLM2Model::sanitize(WeightMap weights) {
  // The rope is made from configuration values in specOf, so stored frequencies are not needed.
  // Matching a substring catches them under any layer prefix.
  std::erase_if(weights, [](const auto& e) { return e.first.find("attention.rope.inv_freq") != std::string::npos; });
  return weights;
}

}  // namespace lm
