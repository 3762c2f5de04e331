// Gemma 2: the mask is the one the first cache decides (causal for a chunk, none for one
// token); the soft-capped attention cuts an explicit mask to the keys a bounded cache returns.
#include "lm/models/Gemma2.h"

#include <cmath>

#include "lm/models/Gemma.h"
#include "lm/models/ModelArchitectureError.h"

namespace lm {

// Turns configuration values into a checked decoder spec and hands it to the shared decoder base
// class. Decoding takes the sizes through the helper shared with the first generation, lets the
// two rope keys default and demands the three scalars this generation adds. The spec starts as the
// common Gemma one and is then overridden where this generation differs. It is built inside the
// base class initializer, so a bad value throws before any model exists.
Gemma2Configuration Gemma2Configuration::decode(const JsonReader& r) {
  Gemma2Configuration c;
  decodeGemmaSizes(r, c);
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.attnLogitSoftcapping = r.require<float>("attn_logit_softcapping");
  c.finalLogitSoftcapping = r.require<float>("final_logit_softcapping");
  c.queryPreAttnScalar = r.require<float>("query_pre_attn_scalar");
  return c;
}

nlohmann::json Gemma2Configuration::encode() const {
  nlohmann::json j = nlohmann::json::object();
  encodeGemmaSizes(*this, j);
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  j["attn_logit_softcapping"] = attnLogitSoftcapping;
  j["final_logit_softcapping"] = finalLogitSoftcapping;
  j["query_pre_attn_scalar"] = queryPreAttnScalar;
  return j;
}

float positiveFinite(const char* field, float value) {
  // The finite test is needed besides the comparison: NaN <= 0 is false, so NaN would pass, as
  // would positive infinity.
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
  // The multiplier is 1 / sqrt(scalar): 256 gives 0.0625. The check has to run first, because 0
  // would turn into infinity and a negative scalar into NaN.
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
