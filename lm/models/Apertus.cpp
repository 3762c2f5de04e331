// Apertus: the kit's learned-activation MLP with XIELU under "act_fn" (up_proj, down_proj).
#include "lm/models/Apertus.h"

#include "platform/mlx/Ops.h"

namespace lm {

// Builds the Apertus model by describing it to the shared decoder kit rather than by writing
// layers of its own. The configuration is decoded from JSON, turned into a DecoderSpec by specOf,
// and handed to the DecoderModel base, which does the rest. The spec carries a factory for the
// learned activation, whose parameters are registered under the names the weights use. Weight
// clean-up and the choice of message generator are passed to kit helpers.
XIELU::XIELU()
    : alphaP(mx::full({1}, 0.55, mx::float32)),
      alphaN(mx::full({1}, 0.55, mx::float32)),
      beta(mx::Array(0.5, mx::float64)),
      eps(mx::Array(-1e-6, mx::float64)) {
  parameter("alpha_p", alphaP);
  parameter("alpha_n", alphaN);
  parameter("beta", beta);
  parameter("eps", eps);
}

mx::Array XIELU::operator()(const mx::Array& x) const {
  auto softplus = [](const mx::Array& a) { return mx::logaddexp(a, 0.0f); };  // log(exp(a) + exp(0))
  const auto ap = softplus(alphaP);
  // beta is part of the negative coefficient, so with the starting values an is 0.5 + log(1 +
  // exp(0.55)), about 1.505, while ap is about 1.005. Both branches are 0 with slope beta at x =
  // 0, so the curve joins smoothly there.
  const auto an = beta + softplus(alphaN);
  const auto positive = ap * x * x + beta * x;
  // Both branches are evaluated for each element, so a large positive x reaches this line too.
  // Capping the exponent at eps, a tiny negative number at the start, keeps exp from overflowing
  // to infinity: x = 100 uses exp(-1e-6).
  const auto negative = an * (mx::exp(mx::minimum(x, eps)) - 1.0f) - an * x + beta * x;
  return mx::where(mx::greater(x, 0.0f), positive, negative);
}

ApertusConfiguration ApertusConfiguration::decode(const JsonReader& r) {
  ApertusConfiguration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  // The fallback is attentionHeads, so that field has to be read first.
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", true);
  c.maxPositionEmbeddings = r.optional<std::int64_t>("max_position_embeddings");
  c.ropeTheta = r.value<float>("rope_theta", 1000000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  checkRopeScalingKinds(r, c.ropeScaling);
  return c;
}

nlohmann::json ApertusConfiguration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"num_hidden_layers", hiddenLayers},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"rope_theta", ropeTheta},
      {"rope_traditional", ropeTraditional},
  };
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
DecoderSpec specOf(const ApertusConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.queryKeyNorm = QueryKeyNorm::perHead;
  s.mlp = MlpKind::learned;
  s.mlpInputKey = "up_proj";
  s.mlpOutputKey = "down_proj";
  // A factory, not an instance: each call makes a new XIELU with its own parameters.
  s.mlpActivation = [] { return std::make_shared<XIELU>(); };
  s.keys.inputNorm = "attention_layernorm";
  s.keys.postAttentionNorm = "feedforward_layernorm";
  const auto maxPositions = optionalExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rope factory sees the head size
  s.rope = initializeRope(s.headDim, c.ropeTheta, c.ropeTraditional, c.ropeScaling, maxPositions);
  return s;
}
}  // namespace

ApertusModel::ApertusModel(const ApertusConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap ApertusModel::sanitize(WeightMap weights) { return withoutRotaryFrequencies(std::move(weights)); }

std::shared_ptr<MessageGenerator> ApertusModel::messageGenerator(const Tokenizer& tokenizer) {
  return probedMessageGenerator(tokenizer);
}

}  // namespace lm
