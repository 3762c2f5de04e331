// Qwen3: the head size comes from "head_dim"; q_norm and k_norm act on each head's features
// after the reshape; "rope_traditional" in a file is ignored.
#include "lm/models/Qwen3.h"

namespace lm {

Qwen3Configuration Qwen3Configuration::decode(const JsonReader& r) {
  Qwen3Configuration c;
  decodeRequiredSizes(r, c);
  c.ropeTheta = r.value<float>("rope_theta", 1000000.0f);
  c.headDim = r.require<std::int64_t>("head_dim");
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", 32768);
  return c;
}

namespace {
DecoderSpec specOf(const Qwen3Configuration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = checkedExtent("head_dim", c.headDim);
  s.queryKeyNorm = QueryKeyNorm::perHead;
  s.rope = std::make_shared<RoPE>(s.headDim, false, c.ropeTheta, linearRopeScale(c.ropeScaling));
  return s;
}
}  // namespace

Qwen3Model::Qwen3Model(const Qwen3Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap Qwen3Model::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

}  // namespace lm
