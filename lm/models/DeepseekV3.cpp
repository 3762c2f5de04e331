// DeepseekV3: the gate's correction bias and group limit decide which experts run; their
// weights are the plain sigmoid scores of the chosen experts, normalised (with 1e-20) and
// scaled only when more than one expert is chosen and "norm_topk_prob" asks for it.
#include "lm/models/DeepseekV3.h"

#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"

namespace lm {

// Keys read with optional stay empty when absent, and specOf later gives the missing group and
// per-token settings the value 1. No range is checked here: a negative or oversized number is kept
// as read until specOf narrows it to int.
DeepseekV3Configuration DeepseekV3Configuration::decode(const JsonReader& r) {
  DeepseekV3Configuration c;
  c.modelType = r.require<std::string>("model_type");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.moeIntermediateSize = r.require<std::int64_t>("moe_intermediate_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.nSharedExperts = r.optional<std::int64_t>("n_shared_experts");
  c.nRoutedExperts = r.optional<std::int64_t>("n_routed_experts");
  c.routedScalingFactor = r.require<float>("routed_scaling_factor");
  c.kvLoraRank = r.require<std::int64_t>("kv_lora_rank");
  c.qLoraRank = r.require<std::int64_t>("q_lora_rank");
  c.qkRopeHeadDim = r.require<std::int64_t>("qk_rope_head_dim");
  c.vHeadDim = r.require<std::int64_t>("v_head_dim");
  c.qkNopeHeadDim = r.require<std::int64_t>("qk_nope_head_dim");
  c.normTopkProb = r.require<bool>("norm_topk_prob");
  c.nGroup = r.optional<std::int64_t>("n_group");
  c.topkGroup = r.optional<std::int64_t>("topk_group");
  c.numExpertsPerTok = r.optional<std::int64_t>("num_experts_per_tok");
  c.moeLayerFreq = r.require<std::int64_t>("moe_layer_freq");
  c.firstKDenseReplace = r.require<std::int64_t>("first_k_dense_replace");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.ropeTheta = r.require<float>("rope_theta");
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.attentionBias = r.require<bool>("attention_bias");
  return c;
}

nlohmann::json DeepseekV3Configuration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"moe_intermediate_size", moeIntermediateSize},
      {"num_hidden_layers", hiddenLayers},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"routed_scaling_factor", routedScalingFactor},
      {"kv_lora_rank", kvLoraRank},
      {"q_lora_rank", qLoraRank},
      {"qk_rope_head_dim", qkRopeHeadDim},
      {"v_head_dim", vHeadDim},
      {"qk_nope_head_dim", qkNopeHeadDim},
      {"norm_topk_prob", normTopkProb},
      {"moe_layer_freq", moeLayerFreq},
      {"first_k_dense_replace", firstKDenseReplace},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"rms_norm_eps", rmsNormEps},
      {"rope_theta", ropeTheta},
      {"attention_bias", attentionBias},
  };
  // Absent settings are left out instead of being written as null, so decode finds them absent
  // again.
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  if (nGroup) j["n_group"] = *nGroup;
  if (topkGroup) j["topk_group"] = *topkGroup;
  if (numExpertsPerTok) j["num_experts_per_tok"] = *numExpertsPerTok;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

// silu never falls below about -0.28, so for finite input only the upper bound takes effect: z =
// 150 gives 100, while z = -150 gives nearly 0.
mx::Array clippedSilu(const mx::Array& z) { return mx::clip(mx::nn::silu(z), -100.0, 100.0); }

namespace {

// The modulo uses the absolute layer number, not the distance from firstKDenseReplace: with
// firstKDenseReplace 3 and moeLayerFreq 2, layer 3 is dense and 4, 6 and 8 are sparse. specOf has
// refused a frequency below 1 wherever a layer of the model could reach the modulo.
bool sparseLayer(const DeepseekV3Configuration& c, std::int64_t layer) {
  return c.nRoutedExperts && layer >= c.firstKDenseReplace && layer % c.moeLayerFreq == 0;
}

LatentDecoderSpec specOf(const DeepseekV3Configuration& c) {
  if (c.hiddenLayers < 0) throw ModelArchitectureError::outOfRange("num_hidden_layers", c.hiddenLayers, "at least 0");
  // Sizes checked as the dense kit checks them (its head size is not used).
  DecoderSpec dense = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                                  c.kvHeads, c.vocabularySize, c.rmsNormEps, false});
  // Here the head size is a setting of its own, so it replaces the one denseDecoderSpec produced
  // before checkDecoderSpec looks at the spec. A model with zero layers is allowed and skips that
  // check.
  dense.headDim = checkedExtent("v_head_dim", c.vHeadDim);
  if (c.hiddenLayers > 0) checkDecoderSpec(dense);
  LatentDecoderSpec s;
  s.hiddenSize = dense.hiddenSize;
  s.hiddenLayers = dense.hiddenLayers;
  s.vocabularySize = dense.vocabularySize;
  s.rmsNormEps = c.rmsNormEps;
  LatentAttentionSpec& a = s.attention;
  a.hidden = s.hiddenSize;
  a.heads = dense.attentionHeads;
  a.queryRank = checkedExtent("q_lora_rank", c.qLoraRank);
  if (a.queryRank < 1) throw ModelArchitectureError::outOfRange("q_lora_rank", c.qLoraRank, "at least 1");
  a.kvRank = checkedExtent("kv_lora_rank", c.kvLoraRank);
  a.nope = checkedExtent("qk_nope_head_dim", c.qkNopeHeadDim);
  a.rope = checkedExtent("qk_rope_head_dim", c.qkRopeHeadDim);
  a.value = checkedExtent("v_head_dim", c.vHeadDim);
  a.bias = c.attentionBias;
  checkLatentAttentionSpec(a);
  // Queries and keys share a head width made of the unrotated and the rotated part, so 128 + 64
  // gives a scale based on 192, whatever v_head_dim is. The rotary layer below covers the rotated
  // part alone.
  a.scale = latentAttentionScale(a.nope + a.rope, c.ropeScaling);
  a.rotary = initializeRope(a.rope, c.ropeTheta, true, c.ropeScaling,
                            checkedExtent("max_position_embeddings", c.maxPositionEmbeddings));

  std::optional<SparseBlockSpec> sparse;
  // This is an upper bound, not an exact answer: with 4 layers, firstKDenseReplace 3 and
  // moeLayerFreq 2 it is true although layer 3 turns out dense. The expert settings must then
  // still pass the checks below.
  const bool anySparse = c.nRoutedExperts && c.firstKDenseReplace < c.hiddenLayers;
  if (anySparse && c.moeLayerFreq < 1) {
    throw ModelArchitectureError::outOfRange("moe_layer_freq", c.moeLayerFreq, "at least 1 with sparse layers");
  }
  if (anySparse) {
    SparseBlockSpec block;
    block.hidden = s.hiddenSize;
    block.expertWidth = checkedExtent("moe_intermediate_size", c.moeIntermediateSize);
    RouterSpec& router = block.router;
    router.experts = checkedExtent("n_routed_experts", *c.nRoutedExperts);
    router.topK = c.numExpertsPerTok ? checkedExtent("num_experts_per_tok", *c.numExpertsPerTok) : 1;
    router.score = RouterScore::sigmoid;
    router.groups = c.nGroup ? checkedExtent("n_group", *c.nGroup) : 1;
    router.topkGroup = c.topkGroup ? checkedExtent("topk_group", *c.topkGroup) : 1;
    router.weights = RouterWeights::scores;
    router.normalize = c.normTopkProb;
    router.normalizeEpsilon = 1e-20f;
    router.scale = c.routedScalingFactor;
    router.scaleOnlyWhenNormalized = true;
    checkRouterSpec(router, "n_routed_experts", "num_experts_per_tok");
    checkExpertBank("n_routed_experts", *c.nRoutedExperts, c.moeIntermediateSize, c.hiddenSize);
    block.gateForm = GateForm::rawWeight;
    block.biasKey = "gate.e_score_correction_bias";
    block.expertActivation = clippedSilu;
    if (c.nSharedExperts && *c.nSharedExperts >= 1) {
      checkExpertBank("n_shared_experts", *c.nSharedExperts, c.moeIntermediateSize, c.hiddenSize);
      // The shared experts are described by one combined width: 2 experts of width 2048 give 4096.
      // The product is taken in 64 bits and narrowed afterwards, and an error about it is reported
      // under n_shared_experts.
      block.sharedWidth = checkedExtent("n_shared_experts", *c.nSharedExperts * c.moeIntermediateSize);
    }
    sparse = block;
  }
  const int hidden = s.hiddenSize, inner = dense.intermediateSize;
  // Everything is captured by value because the spec, and this callback with it, outlives the
  // locals of specOf. Sparse layers share one set of block settings, but a new block object is
  // made on every call.
  s.layerFeedForward = [c, sparse, hidden, inner](int layer) -> std::shared_ptr<FeedForwardLayer> {
    if (sparse && sparseLayer(c, layer)) return std::make_shared<SparseMoEBlock>(*sparse);
    return std::make_shared<GatedMLP>(hidden, inner);
  };
  return s;
}

}  // namespace

// specOf runs while the base constructor's arguments are evaluated, so bad settings throw before
// any layer exists.
DeepseekV3Model::DeepseekV3Model(const DeepseekV3Configuration& c)
    : LatentDecoderModel(specOf(c), static_cast<int>(c.kvHeads)), configuration(c) {}

WeightMap DeepseekV3Model::sanitizeWithMetadata(WeightMap weights, const WeightMetadata&, const StoredDtypes& storedDtypes) {
  // Decoding has to come before sanitize, which multiplies weights by their scale grids; that
  // product means something only for decoded numbers, not for raw eight-bit codes.
  decodeFp8Weights(weights, storedDtypes);
  return sanitize(std::move(weights));
}

WeightMap DeepseekV3Model::sanitize(WeightMap weights) {
  // Scales go on before stacking, while each expert's weight still has its own key and its own
  // grid beside it.
  WeightMap out = applyBlockScales(std::move(weights), true);
  const int experts = configuration.nRoutedExperts ? static_cast<int>(*configuration.nRoutedExperts) : 1;
  // Dense layers are visited too, since the loop does not ask sparseLayer.
  for (std::int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    stackLayerExperts(out, "model.layers." + std::to_string(l) + ".mlp.", "experts", "switch_mlp", experts,
                      gatedProjections());
  }
  // The checkpoint's extra prediction layer follows the last decoder layer.
  const std::string extra = "model.layers." + std::to_string(configuration.hiddenLayers) + ".";
  for (auto it = out.begin(); it != out.end();) {
    // Decoder layers count from 0, so with 61 of them the last is 60 and the dropped prefix is
    // "model.layers.61.". The closing dot matters: with 6 layers, "model.layers.6." does not match
    // a key of layer 60.
    const bool drop = it->first.compare(0, extra.size(), extra) == 0 || it->first.find("rotary_emb.inv_freq") != std::string::npos;
    // erase returns the following entry, which keeps the iterator valid after a removal.
    it = drop ? out.erase(it) : std::next(it);
  }
  return out;
}

}  // namespace lm
