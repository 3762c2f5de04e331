// MiniMax: the router scores gate(x in float32) with the sigmoid; the chosen unbiased scores
// are normalised with 1e-20 (a single one too) and return in x's type.
#include "lm/models/MiniMax.h"

#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"
#include "platform/mlx/Quantized.h"

namespace lm {

MiniMaxConfiguration MiniMaxConfiguration::decode(const JsonReader& r) {
  MiniMaxConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.numExpertsPerTok = r.require<std::int64_t>("num_experts_per_tok");
  c.numLocalExperts = r.require<std::int64_t>("num_local_experts");
  c.sharedIntermediateSize = r.require<std::int64_t>("shared_intermediate_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.ropeTheta = r.require<float>("rope_theta");
  c.rotaryDim = r.require<std::int64_t>("rotary_dim");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.tieWordEmbeddings = r.require<bool>("tie_word_embeddings");
  c.scoringFunc = r.require<std::string>("scoring_func");
  // The one optional key here. Its absence is kept as an empty optional, so that specOf can derive
  // the size and encode can leave the key out.
  c.headDim = r.optional<std::int64_t>("head_dim");
  c.useQkNorm = r.require<bool>("use_qk_norm");
  return c;
}

nlohmann::json MiniMaxConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"num_experts_per_tok", numExpertsPerTok},
      {"num_local_experts", numLocalExperts},
      {"shared_intermediate_size", sharedIntermediateSize},
      {"num_hidden_layers", hiddenLayers},
      {"rms_norm_eps", rmsNormEps},
      {"rope_theta", ropeTheta},
      {"rotary_dim", rotaryDim},
      {"vocab_size", vocabularySize},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"scoring_func", scoringFunc},
      {"use_qk_norm", useQkNorm},
  };
  if (headDim) j["head_dim"] = *headDim;
  return j;
}

namespace {
DecoderSpec specOf(const MiniMaxConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.rmsNormEps, c.tieWordEmbeddings});
  // An explicit head_dim wins over hidden / heads, so heads times head size need not equal the
  // hidden size.
  s.headDim = headDimOr(c.headDim, s.hiddenSize, s.attentionHeads);
  if (c.useQkNorm) s.queryKeyNorm = QueryKeyNorm::wholeProjection;
  // Runs before the rotary width is compared with s.headDim, so that the comparison uses a checked
  // head size.
  checkDecoderSpec(s);
  const int rotary = checkedExtent("rotary_dim", c.rotaryDim);
  // Rotation works on pairs of channels, hence the even width, and it cannot cover more channels
  // than a head has. With a head size of 128, a rotary_dim of 64 rotates half of the channels; 63
  // and 130 both throw.
  if (rotary < 2 || rotary % 2 != 0 || rotary > s.headDim) {
    throw ModelArchitectureError::outOfRange("rotary_dim", c.rotaryDim, "an even width of 2 ... " + std::to_string(s.headDim));
  }
  s.rope = std::make_shared<RoPE>(rotary, false, c.ropeTheta, 1.0f);
  SparseBlockSpec block;
  block.hidden = s.hiddenSize;
  block.expertWidth = s.intermediateSize;
  RouterSpec& router = block.router;
  router.experts = checkedExtent("num_local_experts", c.numLocalExperts);
  router.topK = checkedExtent("num_experts_per_tok", c.numExpertsPerTok);
  router.score = RouterScore::sigmoid;
  // normalizeSingle matters when one expert is chosen: its score s becomes s / (s + 1e-20),
  // practically 1, instead of staying the raw sigmoid value.
  router.normalize = router.normalizeSingle = true;
  router.normalizeEpsilon = 1e-20f;
  checkRouterSpec(router, "num_local_experts", "num_experts_per_tok");
  // Takes the 64-bit configuration values, so the products are checked before any bank is
  // allocated.
  checkExpertBank("num_local_experts", c.numLocalExperts, c.intermediateSize, c.hiddenSize);
  // The name has no dot, so it cannot lie under the gate key, and SparseMoEBlock registers the
  // bias on the block itself.
  block.biasKey = "e_score_correction_bias";
  block.float32Router = true;
  s.keys.mlp = "block_sparse_moe";
  // block is captured by value because the local is gone when the decoder builds its layers. The
  // layer index is ignored: each call returns a new sparse block with the same settings.
  s.layerFeedForward = [block](int) -> std::shared_ptr<FeedForwardLayer> { return std::make_shared<SparseMoEBlock>(block); };
  return s;
}

// Pairs each checkpoint name with the bank it fills; w2 is the projection back to the hidden size,
// so it is not the up projection. The static keeps the returned reference valid.
const std::vector<ExpertProjection>& miniMaxProjections() {
  static const std::vector<ExpertProjection> p = {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}};
  return p;
}
}  // namespace

MiniMaxModel::MiniMaxModel(const MiniMaxConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap MiniMaxModel::sanitizeWithMetadata(WeightMap weights, const WeightMetadata&, const StoredDtypes& storedDtypes) {
  // Must come before sanitize: dequantizeBlocks throws for a weight that is not floating, and
  // codes loaded as bytes are not.
  decodeFp8Weights(weights, storedDtypes);
  return sanitize(std::move(weights));
}

WeightMap MiniMaxModel::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  // Block-scaled weights: each weight times its grid, in the weight's own type.
  weights = applyBlockScales(std::move(weights), false);
  // The narrowing loses nothing, as checkExpertBank bounded the count to 32 bits when the model
  // was built.
  const int experts = static_cast<int>(configuration.numLocalExperts);
  for (std::int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    // Runs after the scales are applied. Stacking moves just the weight, scales and biases
    // tensors, so a grid still under its expert's name would lose its partner.
    stackLayerExperts(weights, "model.layers." + std::to_string(l) + ".block_sparse_moe.", "experts", "switch_mlp", experts,
                      miniMaxProjections());
  }
  return weights;
}

}  // namespace lm
