/*
 * Decodes the Phi-3 settings, picks the rope they call for and builds the decoder spec around it.
 * The rope scaling record is read leniently, key by key, and phi3Rope decides later whether the
 * keys present are enough for a scaled rope. specOf checks the sizes before it asks for that rope,
 * and the model's constructor passes the finished spec to the base class.
 */
#include "lm/models/Phi3.h"

#include <limits>

#include "lm/models/ModelArchitectureError.h"

namespace lm {

RopeScalingWithFactorArrays RopeScalingWithFactorArrays::decode(const JsonReader& r) {
  RopeScalingWithFactorArrays s;
  s.type = r.optional<std::string>("type");
  s.factor = r.optional<float>("factor");
  s.longFactor = r.optional<std::vector<float>>("long_factor");
  s.shortFactor = r.optional<std::vector<float>>("short_factor");
  s.longMScale = r.optional<float>("long_mscale");
  s.shortMScale = r.optional<float>("short_mscale");
  return s;
}

nlohmann::json RopeScalingWithFactorArrays::encode() const {
  // Starting from an object matters when no member is set: the result is then {} and not null.
  nlohmann::json j = nlohmann::json::object();
  if (longFactor) j["long_factor"] = *longFactor;
  if (shortFactor) j["short_factor"] = *shortFactor;
  if (factor) j["factor"] = *factor;
  if (type) j["type"] = *type;
  if (longMScale) j["long_mscale"] = *longMScale;
  if (shortMScale) j["short_mscale"] = *shortMScale;
  return j;
}

Phi3Configuration Phi3Configuration::decode(const JsonReader& r) {
  Phi3Configuration c;
  decodeRequiredSizes(r, c);
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.ropeScaling = r.optional<RopeScalingWithFactorArrays>("rope_scaling");
  c.partialRotaryFactor = r.value<float>("partial_rotary_factor", 1.0f);
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.originalMaxPositionEmbeddings = r.require<std::int64_t>("original_max_position_embeddings");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  return c;
}

nlohmann::json Phi3Configuration::encode() const {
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
      {"partial_rotary_factor", partialRotaryFactor},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"original_max_position_embeddings", originalMaxPositionEmbeddings},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  // Written only when present, so a record that came without the key goes back out without it.
  if (ropeScaling) j["rope_scaling"] = ropeScaling->encode();
  return j;
}

std::shared_ptr<const RopeLayer> phi3Rope(const Phi3Configuration& c, int ropeDims) {
  // Stays 1 unless the type is "linear" and a factor is given. An incomplete record or an unknown
  // type therefore ends in the plain rope without an error.
  float scale = 1.0f;
  if (c.ropeScaling && c.ropeScaling->type) {
    const std::string& type = *c.ropeScaling->type;
    // A factor of 4 gives a scale of 0.25.
    if (type == "linear" && c.ropeScaling->factor) scale = 1.0f / *c.ropeScaling->factor;
    // Both lists are required here; with only one of them the plain rope below is used. The two
    // position lengths are range-checked only on this path, and the constructor takes the short
    // list before the long one.
    if ((type == "su" || type == "longrope") && c.ropeScaling->longFactor && c.ropeScaling->shortFactor) {
      return std::make_shared<SuScaledRoPE>(ropeDims, c.ropeTheta,
                                            checkedExtent("max_position_embeddings", c.maxPositionEmbeddings),
                                            checkedExtent("original_max_position_embeddings", c.originalMaxPositionEmbeddings),
                                            *c.ropeScaling->shortFactor, *c.ropeScaling->longFactor);
    }
  }
  return std::make_shared<RoPE>(ropeDims, c.ropeTraditional, c.ropeTheta, scale);
}

namespace {
DecoderSpec specOf(const Phi3Configuration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.fusedQkv = FusedQkv::consecutive;
  s.mlp = MlpKind::fusedGateUp;
  checkDecoderSpec(s);  // before the rope sees the head size
  // The fused projection yields queries, keys and values in one tensor, so its width has to fit a
  // 32-bit extent even when each size alone does. With 32 heads, 8 key-value heads and head size
  // 96 it is (32 + 16) * 96 = 4608. Widening kvHeads first makes the sum and the product 64-bit,
  // so the comparison sees the value before any narrowing.
  if (static_cast<std::int64_t>(s.attentionHeads + 2 * static_cast<std::int64_t>(s.kvHeads)) * s.headDim >
      std::numeric_limits<std::int32_t>::max()) {
    throw ModelArchitectureError::outOfRange("(num_attention_heads + 2 * num_key_value_heads) * head_dim",
                                             (s.attentionHeads + 2 * static_cast<std::int64_t>(s.kvHeads)) * s.headDim,
                                             "at most " + std::to_string(std::numeric_limits<std::int32_t>::max()));
  }
  // With the default factor of 1 the rope covers the whole head.
  s.rope = phi3Rope(c, partialRotaryDims("partial_rotary_factor", c.partialRotaryFactor, s.headDim));
  return s;
}
}  // namespace

Phi3Model::Phi3Model(const Phi3Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

}  // namespace lm
