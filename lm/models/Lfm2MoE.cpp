// LFM2MoE: LFM2's layers with the dense MLP and the MoE kit's sparse block (non-precise softmax
// in float32, the expert bias in the choice and the weights) behind one feed-forward
// interface, and the padding mask on the short convolutions.
#include "lm/models/Lfm2MoE.h"

#include <algorithm>
#include <limits>

#include "lm/models/HybridKit.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

// Worked out afresh on each call from givenFullAttnIdxs, layerTypes and hiddenLayers, so nothing
// has to be refreshed after one of those fields changes.
std::vector<std::int64_t> LFM2MoEConfiguration::fullAttnIdxs() const {
  return lfm2::fullAttnIdxs(givenFullAttnIdxs, layerTypes, hiddenLayers, false);
}

LFM2MoEConfiguration LFM2MoEConfiguration::decode(const JsonReader& r) {
  LFM2MoEConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.moeIntermediateSize = r.require<std::int64_t>("moe_intermediate_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.numExperts = r.require<std::int64_t>("num_experts");
  c.numExpertsPerToken = r.require<std::int64_t>("num_experts_per_tok");
  c.normTopkProb = r.require<bool>("norm_topk_prob");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.useExpertBias = r.require<bool>("use_expert_bias");
  c.numDenseLayers = r.require<std::int64_t>("num_dense_layers");
  c.normEps = r.require<float>("norm_eps");
  c.convBias = r.require<bool>("conv_bias");
  c.convLCache = r.require<std::int64_t>("conv_L_cache");
  // An absent key falls back to the field's own initialiser, 1000000, so that default lives in the
  // struct alone. ropeBase() passes this value on together with ropeParameters.
  c.ropeTheta = r.value<float>("rope_theta", c.ropeTheta);
  c.givenFullAttnIdxs = r.optional<std::vector<std::int64_t>>("full_attn_idxs");
  c.layerTypes = r.optional<std::vector<std::string>>("layer_types");
  c.ropeParameters = r.optional<RopeScalingConfig>("rope_parameters");
  return c;
}

nlohmann::json LFM2MoEConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"moe_intermediate_size", moeIntermediateSize},
      {"num_hidden_layers", hiddenLayers},
      {"num_experts", numExperts},
      {"num_experts_per_tok", numExpertsPerToken},
      {"norm_topk_prob", normTopkProb},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"use_expert_bias", useExpertBias},
      {"num_dense_layers", numDenseLayers},
      {"norm_eps", normEps},
      {"conv_bias", convBias},
      {"conv_L_cache", convLCache},
      {"rope_theta", ropeTheta},
  };
  // The three optional settings are written just when they hold a value. Writing an empty list
  // instead would blur the difference between a key that was absent and one that was given, which
  // fullAttnIdxs() depends on.
  if (givenFullAttnIdxs) j["full_attn_idxs"] = *givenFullAttnIdxs;
  if (layerTypes) j["layer_types"] = *layerTypes;
  if (ropeParameters) j["rope_parameters"] = encodeRopeScaling(*ropeParameters);
  return j;
}

namespace {

// Called once per sparse layer from moeStack(), so its checks run just when the stack has such a
// layer: with num_dense_layers at or above num_hidden_layers, num_experts is not examined here.
SparseBlockSpec expertSpec(const LFM2MoEConfiguration& c) {
  SparseBlockSpec b;
  b.hidden = lfm2::extent("hidden_size", c.hiddenSize);
  b.expertWidth = lfm2::extent("moe_intermediate_size", c.moeIntermediateSize);
  checkExpertBank("num_experts", c.numExperts, c.moeIntermediateSize, c.hiddenSize);
  b.router.experts = static_cast<int>(c.numExperts);
  // Clamping keeps the narrowing cast from wrapping: 4294967298 would become 2, a plausible top-k,
  // but is held at 2147483647 instead. Values below -1 collapse to -1, so they stay negative for
  // checkRouterSpec() to judge.
  b.router.topK = static_cast<int>(std::clamp<std::int64_t>(c.numExpertsPerToken, -1, std::numeric_limits<int>::max()));
  checkRouterSpec(b.router, "num_experts", "num_experts_per_tok");
  b.router.score = RouterScore::softmax;
  b.router.preciseSoftmax = false;
  b.router.float32Logits = true;
  b.router.weights = RouterWeights::biasedScores;
  b.router.normalize = c.normTopkProb;
  b.router.normalizeSingle = true;
  b.router.normalizeEpsilon = 1e-20f;
  if (c.useExpertBias) b.biasKey = "expert_bias";
  return b;
}

std::shared_ptr<LFM2ModelInner> moeStack(const LFM2MoEConfiguration& c) {
  const int d = lfm2::extent("hidden_size", c.hiddenSize);
  // The count is bounded before attentionLayers() and the loop use it. Zero is accepted and gives
  // an empty stack, while -1 throws.
  if (c.hiddenLayers < 0 || c.hiddenLayers > std::numeric_limits<std::int32_t>::max()) {
    throw ModelArchitectureError::outOfRange("num_hidden_layers", c.hiddenLayers, "0 ... 2147483647");
  }
  const auto attentionList = c.fullAttnIdxs();
  const auto attends = lfm2::attentionLayers(attentionList, c.hiddenLayers);
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
    LFM2LayerSpec spec;
    spec.hidden = d;
    spec.normEps = c.normEps;
    if (attends[static_cast<std::size_t>(i)]) {
      spec.attention = lfm2::attentionSpec(c.hiddenSize, c.attentionHeads, c.kvHeads, c.normEps, c.ropeBase());
    } else {
      spec.convKernel = lfm2::extent("conv_L_cache", c.convLCache);
      spec.convBias = c.convBias;
    }
    // The dense layers come first: with num_dense_layers 2 and 4 layers, layers 0 and 1 get a
    // GatedMLP and layers 2 and 3 a sparse block. Zero or a negative value makes every layer
    // sparse. Both branches build a new object per layer.
    if (i < c.numDenseLayers) {
      spec.feedForward = std::make_shared<GatedMLP>(d, lfm2::extent("intermediate_size", c.intermediateSize));
    } else {
      spec.feedForward = std::make_shared<SparseMoEBlock>(expertSpec(c));
    }
    layers.push_back(std::make_shared<LFM2DecoderLayer>(spec));
  }
  return std::make_shared<LFM2ModelInner>(c.vocabularySize, d, c.normEps, std::move(layers), attentionList, true);
}

}  // namespace

// The layers are built from c before configuration is copied, so later edits to configuration do
// not reshape the model; sanitize() does read numExperts from it, so the two have to stay in step.
LFM2MoEModel::LFM2MoEModel(const LFM2MoEConfiguration& c)
    : LFM2FamilyModel(moeStack(c), c.vocabularySize, c.kvHeads), configuration(c) {}

WeightMap LFM2MoEModel::sanitize(WeightMap weights) {
  static const std::pair<std::string, std::string> kRenames[] = {
      {"w1.weight", "gate_proj.weight"}, {"w2.weight", "down_proj.weight"}, {"w3.weight", "up_proj.weight"}};
  WeightMap out;
  for (auto& [key, value] : weights) {
    std::string name = key;
    for (const auto& [from, to] : kRenames) {
      // The search resumes after the inserted text, so a replacement is not scanned again for the
      // same name. For example feed_forward.experts.3.w2.weight becomes
      // feed_forward.experts.3.down_proj.weight.
      for (auto at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size())) name.replace(at, from.size(), to);
    }
    out.insert_or_assign(name, name.find("conv.weight") != std::string::npos ? convertedConvWeight(value) : value);
  }
  const int experts = static_cast<int>(std::clamp<std::int64_t>(configuration.numExperts, 0, std::numeric_limits<std::int32_t>::max()));
  for (std::size_t j = 0; j < model->layers.size(); ++j) {
    const std::string p = "model.layers." + std::to_string(j) + ".feed_forward.";
    // Tests for the renamed key, so renaming has to be complete before this loop. Dense layers,
    // and layers whose experts are already stacked, lack it and pass through unchanged.
    if (!out.count(p + "experts.0.gate_proj.weight")) continue;
    stackLayerExperts(out, p, "experts", "switch_mlp", experts, gatedProjections());
  }
  return out;
}

}  // namespace lm
