// Lille-130m: the kit's decoder with the innerNorms form and a consecutive fused projection.
#include "lm/models/Lille130m.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lm {

// Each key goes through require, so no field here is given a fallback value; tieWordEmbeddings
// keeps its initialiser.
Lille130mConfiguration Lille130mConfiguration::decode(const JsonReader& r) {
  Lille130mConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.blockSize = r.require<std::int64_t>("block_size");
  c.layerNormEps = r.require<float>("layer_norm_eps");
  c.hiddenSize = r.require<std::int64_t>("n_embd");
  c.attentionHeads = r.require<std::int64_t>("n_head");
  c.kvHeads = r.require<std::int64_t>("n_kv_heads");
  c.hiddenLayers = r.require<std::int64_t>("n_layer");
  c.ropeTheta = r.require<float>("rope_theta");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  return c;
}

nlohmann::json Lille130mConfiguration::encode() const {
  return {{"model_type", modelType}, {"block_size", blockSize},     {"layer_norm_eps", layerNormEps},
          {"n_embd", hiddenSize},    {"n_head", attentionHeads},    {"n_kv_heads", kvHeads},
          {"n_layer", hiddenLayers}, {"rope_theta", ropeTheta},     {"vocab_size", vocabularySize}};
}

std::int64_t Lille130mConfiguration::mlpWidth() const {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  // The bound also keeps 8 * hiddenSize from overflowing 64 bits for a huge n_embd.
  if (hiddenSize > kLimit || hiddenSize < -kLimit) return 0;  // refused as a width anyway
  const std::int64_t q = 8 * hiddenSize / 3;
  // With n_embd 640, q is 1706, 1706 / 256 is about 6.66, k is 7 and the width 1792. With 48, q is
  // 128 and the half rounds up to k = 1, giving 256; with 47, q is 125, k is 0 and the final max
  // returns 1.
  const auto k = static_cast<std::int64_t>(std::round(static_cast<float>(q) / 256.0f));
  return std::max<std::int64_t>(1, 256 * k);
}

namespace {
DecoderSpec specOf(const Lille130mConfiguration& c) {
  (void)checkedExtent("n_embd", c.hiddenSize);  // before the MLP width is derived from it
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.mlpWidth(), c.attentionHeads, c.kvHeads,
                                              c.vocabularySize, c.layerNormEps, true});
  // Reads the sizes already in s, so it has to follow denseDecoderSpec(); the RoPE built at the
  // end needs the resulting head size.
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.form = BlockForm::innerNorms;
  s.fusedQkv = FusedQkv::consecutive;
  s.outputProjectionKey = "out_proj";
  s.keys.inner = "transformer";
  s.keys.embedding = "tok_embeddings";
  s.keys.attention = "attention";
  s.keys.mlp = "feed_forward";
  s.rope = std::make_shared<RoPE>(s.headDim, true, c.ropeTheta, 1.0f);
  return s;
}
}  // namespace

Lille130mModel::Lille130mModel(const Lille130mConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap Lille130mModel::sanitize(WeightMap weights) {
  // The match may sit anywhere in the key, so per-layer entries go as well as top-level ones.
  // Other keys stay as they are.
  std::erase_if(weights, [](const auto& entry) { return entry.first.find("rotary_emb") != std::string::npos; });
  return weights;
}

}  // namespace lm
