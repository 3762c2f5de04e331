// Gemma 2: the mask is the one the first cache decides (causal for a chunk, none for one
// token); the soft-capped attention cuts an explicit mask to the keys a bounded cache returns.
#include "lm/models/Gemma2.h"

#include <cmath>

#include "lm/models/Gemma.h"
#include "lm/models/ModelArchitectureError.h"

namespace lm {

Gemma2Configuration Gemma2Configuration::decode(const JsonReader& r) {
  Gemma2Configuration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.headDimensions = r.require<std::int64_t>("head_dim");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.attnLogitSoftcapping = r.require<float>("attn_logit_softcapping");
  c.finalLogitSoftcapping = r.require<float>("final_logit_softcapping");
  c.queryPreAttnScalar = r.require<float>("query_pre_attn_scalar");
  return c;
}

nlohmann::json Gemma2Configuration::encode() const {
  nlohmann::json j = nlohmann::json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["head_dim"] = headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  j["attn_logit_softcapping"] = attnLogitSoftcapping;
  j["final_logit_softcapping"] = finalLogitSoftcapping;
  j["query_pre_attn_scalar"] = queryPreAttnScalar;
  return j;
}

float positiveFinite(const char* field, float value) {
  if (!std::isfinite(value) || value <= 0.0f) {
    throw ModelArchitectureError::invalidValue(field, value, "a finite number above 0");
  }
  return value;
}

namespace {
DecoderSpec specOf(const Gemma2Configuration& c) {
  DecoderSpec s = gemmaDecoderSpec({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.vocabularySize, c.rmsNormEps, true},
                                   c.headDimensions, MlpKind::gatedGeluExact);
  s.form = BlockForm::fourNorms;
  s.scale = std::pow(positiveFinite("query_pre_attn_scalar", c.queryPreAttnScalar), -0.5f);
  s.attentionSoftcap = positiveFinite("attn_logit_softcapping", c.attnLogitSoftcapping);
  s.logitSoftcap = positiveFinite("final_logit_softcapping", c.finalLogitSoftcapping);
  s.rope = std::make_shared<RoPE>(s.headDim, c.ropeTraditional, c.ropeTheta, 1.0f);
  return s;
}
}  // namespace

Gemma2Model::Gemma2Model(const Gemma2Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

std::shared_ptr<MessageGenerator> Gemma2Model::messageGenerator(const Tokenizer&) {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace lm
