// Qwen2: head_dim = hidden_size / num_attention_heads (truncating; a "head_dim" key is
// ignored), biases on q/k/v only, rope scale 1 / factor for a linear "rope_scaling".
#include "lm/models/Qwen2.h"

namespace lm {

Qwen2Configuration Qwen2Configuration::decode(const JsonReader& r) {
  Qwen2Configuration c;
  decodeRequiredSizes(r, c);
  c.ropeTheta = r.value<float>("rope_theta", 1000000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  return c;
}

namespace {
DecoderSpec specOf(const Qwen2Configuration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.qkvBias = true;
  s.rope = std::make_shared<RoPE>(s.headDim, c.ropeTraditional, c.ropeTheta, linearRopeScale(c.ropeScaling));
  return s;
}
}  // namespace

Qwen2Model::Qwen2Model(const Qwen2Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap Qwen2Model::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return withoutRotaryFrequencies(std::move(weights));
}

}  // namespace lm
