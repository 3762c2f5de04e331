// GLM4MoELite: the gate's logits are x · weightᵀ in float32; the correction bias and, with
// more than one group, the group limit decide the choice; the chosen plain scores are
// normalised (no epsilon) when more than one is chosen and always scaled.
#include "lm/models/GLM4MoELite.h"

#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"

namespace lm {

// Turns a JSON configuration into the specification of a latent-attention decoder and rewrites a
// loaded weight map into the layout that decoder uses. The constructor runs specOf, which rejects
// sizes that cannot work and sets up attention, rope, router and a factory that picks a sparse or
// a dense feed-forward per layer. It then keeps a copy of the configuration, and sanitize later
// reads head counts, ranks and quantization settings from that copy. So the weights are reshaped
// by the same numbers that sized the model, and both uses have to change together.
GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(const JsonReader& r) {
  GLM4MoELiteConfiguration c;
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
  c.qLoraRank = r.optional<std::int64_t>("q_lora_rank");
  c.qkRopeHeadDim = r.require<std::int64_t>("qk_rope_head_dim");
  c.qkNopeHeadDim = r.require<std::int64_t>("qk_nope_head_dim");
  c.vHeadDim = r.require<std::int64_t>("v_head_dim");
  // This default is also the one method specOf accepts once the model has a sparse layer range.
  c.topkMethod = r.value<std::string>("topk_method", "noaux_tc");
  c.scoringFunc = r.value<std::string>("scoring_func", "sigmoid");
  c.normTopkProb = r.require<bool>("norm_topk_prob");
  c.nGroup = r.require<std::int64_t>("n_group");
  c.topkGroup = r.require<std::int64_t>("topk_group");
  c.numExpertsPerTok = r.require<std::int64_t>("num_experts_per_tok");
  c.moeLayerFreq = r.value<std::int64_t>("moe_layer_freq", 1);
  c.firstKDenseReplace = r.require<std::int64_t>("first_k_dense_replace");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.ropeTheta = r.require<float>("rope_theta");
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.ropeTraditional = r.value<bool>("rope_traditional", true);
  c.attentionBias = r.require<bool>("attention_bias");
  c.attentionDropout = r.value<float>("attention_dropout", 0.0f);
  c.partialRotaryFactor = r.require<float>("partial_rotary_factor");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  c.numNextnPredictLayers = r.value<std::int64_t>("num_nextn_predict_layers", 1);
  c.quantization = r.optional<BaseConfiguration::QuantizationContainer>("quantization");
  return c;
}

// Writes the keys that decode reads. Fields that decode filled with a default are written out, so
// a configuration without "moe_layer_freq" encodes it as 1.
nlohmann::json GLM4MoELiteConfiguration::encode() const {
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
      {"qk_rope_head_dim", qkRopeHeadDim},
      {"qk_nope_head_dim", qkNopeHeadDim},
      {"v_head_dim", vHeadDim},
      {"topk_method", topkMethod},
      {"scoring_func", scoringFunc},
      {"norm_topk_prob", normTopkProb},
      {"n_group", nGroup},
      {"topk_group", topkGroup},
      {"num_experts_per_tok", numExpertsPerTok},
      {"moe_layer_freq", moeLayerFreq},
      {"first_k_dense_replace", firstKDenseReplace},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"rms_norm_eps", rmsNormEps},
      {"rope_theta", ropeTheta},
      {"rope_traditional", ropeTraditional},
      {"attention_bias", attentionBias},
      {"attention_dropout", attentionDropout},
      {"partial_rotary_factor", partialRotaryFactor},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"num_nextn_predict_layers", numNextnPredictLayers},
  };
  // Optional fields are written only when set, so that an absent key stays absent after a round
  // trip. For "n_routed_experts" absence has a meaning of its own, namely that every layer is
  // dense.
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  if (qLoraRank) j["q_lora_rank"] = *qLoraRank;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  if (quantization) j["quantization"] = quantization->encode();
  return j;
}

namespace {

// The map handed to the rope: a "deepseek_yarn" kind becomes "yarn".
std::optional<RopeScalingConfig> ropeMap(const std::optional<RopeScalingConfig>& scaling) {
  // No scaling and an empty map both pass through unchanged.
  if (!scaling || scaling->empty()) return scaling;
  // "type" takes precedence; "rope_type" is consulted only when "type" is missing.
  auto kind = scaling->find("type");
  if (kind == scaling->end()) kind = scaling->find("rope_type");
  if (kind == scaling->end() || !kind->second.stringValue() || *kind->second.stringValue() != "deepseek_yarn") return scaling;
  // The rename is made on a copy. specOf still passes the configuration's own map to
  // latentAttentionScale, and encode writes that one back.
  RopeScalingConfig out = *scaling;
  out.insert_or_assign("type", StringOrNumber::string("yarn"));
  return out;
}

// Runs while the base class is being initialised, so a throw here means no model is constructed.
// Sizes are narrowed from 64-bit to int through checkedExtent before they enter the spec.
LatentDecoderSpec specOf(const GLM4MoELiteConfiguration& c) {
  if (c.vocabularySize < 1) throw ModelArchitectureError::outOfRange("vocab_size", c.vocabularySize, "at least 1");
  if (c.hiddenLayers < 0) throw ModelArchitectureError::outOfRange("num_hidden_layers", c.hiddenLayers, "at least 0");
  DecoderSpec dense = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                                  c.kvHeads, c.vocabularySize, c.rmsNormEps, false});
  // The head width comes from the configuration instead of being derived from hidden size and head
  // count.
  dense.headDim = checkedExtent("v_head_dim", c.vHeadDim);
  // A model with zero layers is allowed and skips this check of the dense sizes.
  if (c.hiddenLayers > 0) checkDecoderSpec(dense);
  LatentDecoderSpec s;
  s.hiddenSize = dense.hiddenSize;
  s.hiddenLayers = dense.hiddenLayers;
  s.vocabularySize = dense.vocabularySize;
  s.rmsNormEps = c.rmsNormEps;
  LatentAttentionSpec& a = s.attention;
  a.hidden = s.hiddenSize;
  a.heads = dense.attentionHeads;
  // Rank 0 in the spec stands for "no query latent". An explicit 0 in the configuration would look
  // the same as an absent key, so the next line rejects it.
  a.queryRank = c.qLoraRank ? checkedExtent("q_lora_rank", *c.qLoraRank) : 0;
  if (c.qLoraRank && a.queryRank < 1) throw ModelArchitectureError::outOfRange("q_lora_rank", *c.qLoraRank, "at least 1");
  a.kvRank = checkedExtent("kv_lora_rank", c.kvLoraRank);
  a.nope = checkedExtent("qk_nope_head_dim", c.qkNopeHeadDim);
  a.rope = checkedExtent("qk_rope_head_dim", c.qkRopeHeadDim);
  a.value = checkedExtent("v_head_dim", c.vHeadDim);
  a.bias = c.attentionBias;
  a.latentNormEps = c.rmsNormEps;
  a.absorbed = true;
  checkLatentAttentionSpec(a);
  // "embed_q" has this width as one of its sides, so zero would leave the matrix empty.
  if (a.nope < 1) throw ModelArchitectureError::outOfRange("qk_nope_head_dim", c.qkNopeHeadDim, "at least 1");
  // The scale is taken from the full query head, the unrotated plus the rotated part: 192 and 64
  // give 256. The rope below covers only the rotated part.
  a.scale = latentAttentionScale(a.nope + a.rope, c.ropeScaling);
  a.rotary = initializeRope(a.rope, c.ropeTheta, c.ropeTraditional, ropeMap(c.ropeScaling),
                            checkedExtent("max_position_embeddings", c.maxPositionEmbeddings));

  std::optional<SparseBlockSpec> sparse;
  // True when the sparse range is not empty, which does not promise a sparse layer. With 3 layers,
  // a first sparse layer of 1 and a frequency of 4 it holds, yet layers 1 and 2 are both dense;
  // the router settings are still checked.
  const bool anySparse = c.nRoutedExperts && c.firstKDenseReplace < c.hiddenLayers;
  // The layer factory takes a remainder by this frequency, so zero must be refused. Without sparse
  // layers the remainder is never evaluated and the value does not matter.
  if (anySparse && c.moeLayerFreq < 1) {
    throw ModelArchitectureError::outOfRange("moe_layer_freq", c.moeLayerFreq, "at least 1 with sparse layers");
  }
  if (anySparse) {
    if (c.topkMethod != "noaux_tc") throw ModelArchitectureError::invalidValue("topk_method", c.topkMethod, "\"noaux_tc\"");
    SparseBlockSpec block;
    block.hidden = s.hiddenSize;
    block.expertWidth = checkedExtent("moe_intermediate_size", c.moeIntermediateSize);
    RouterSpec& router = block.router;
    router.experts = checkedExtent("n_routed_experts", *c.nRoutedExperts);
    router.topK = checkedExtent("num_experts_per_tok", c.numExpertsPerTok);
    router.score = RouterScore::sigmoid;
    router.float32Logits = true;
    router.groups = checkedExtent("n_group", c.nGroup);
    router.topkGroup = checkedExtent("topk_group", c.topkGroup);
    router.weights = RouterWeights::scores;
    router.normalize = c.normTopkProb;
    router.scale = c.routedScalingFactor;
    checkRouterSpec(router, "n_routed_experts", "num_experts_per_tok");
    checkExpertBank("n_routed_experts", *c.nRoutedExperts, c.moeIntermediateSize, c.hiddenSize);
    // The gate is a bare weight matrix, found under the "mlp.gate.weight" key that sanitize also
    // handles, with its correction bias stored beside it.
    block.gateForm = GateForm::rawWeight;
    block.biasKey = "gate.e_score_correction_bias";
    // Shared experts are built as one block with their widths added up: 2 experts of 1536 give
    // 3072. An absent or zero count leaves sharedWidth at its default.
    if (c.nSharedExperts && *c.nSharedExperts >= 1) {
      checkExpertBank("n_shared_experts", *c.nSharedExperts, c.moeIntermediateSize, c.hiddenSize);
      block.sharedWidth = checkedExtent("n_shared_experts", *c.nSharedExperts * c.moeIntermediateSize);
    }
    sparse = block;
  }
  const int hidden = s.hiddenSize, inner = dense.intermediateSize;
  const std::int64_t firstSparse = c.firstKDenseReplace, frequency = c.moeLayerFreq;
  // Captures by value because the function is stored in the spec and outlives these locals. An
  // empty sparse makes every layer dense. The remainder uses the absolute layer index, not the
  // distance from the first sparse layer: with a first sparse layer of 1 and a frequency of 2,
  // layers 2 and 4 are sparse while 0, 1 and 3 are dense.
  s.layerFeedForward = [sparse, hidden, inner, firstSparse, frequency](int layer) -> std::shared_ptr<FeedForwardLayer> {
    if (sparse && layer >= firstSparse && layer % frequency == 0) return std::make_shared<SparseMoEBlock>(*sparse);
    return std::make_shared<GatedMLP>(hidden, inner);
  };
  return s;
}

// Formats a shape for error messages: extents 3 and 4 give "[3, 4]", no axes give "[]".
std::string shapeText(const mx::Shape& shape) {
  std::string out;
  for (int d : shape) out += (out.empty() ? "" : ", ") + std::to_string(d);
  return "[" + out + "]";
}

// The settings a quantized matrix at `path` was stored with: its per-layer entry, else the
// configuration's default.
std::optional<BaseConfiguration::Quantization> quantizationOf(const GLM4MoELiteConfiguration& c, const std::string& path) {
  if (!c.quantization) return std::nullopt;
  const auto& perLayer = c.quantization->perLayerQuantization.perLayerQuantization;
  // A per-layer entry is final: its settings are returned as they stand, with no fallback to the
  // default.
  if (auto entry = perLayer.find(path); entry != perLayer.end()) return entry->second.settings;
  return c.quantization->quantization;
}

}  // namespace

// specOf gets the parameter because the configuration member is initialised only after the base
// class.
GLM4MoELiteModel::GLM4MoELiteModel(const GLM4MoELiteConfiguration& c)
    : LatentDecoderModel(specOf(c), static_cast<int>(c.kvHeads)), configuration(c) {}

// Works on its own copy of the map, layer by layer: experts are stacked first, then the gate is
// laid out, then the merged projection is split. Entries it does not recognise are passed on
// unchanged.
WeightMap GLM4MoELiteModel::sanitize(WeightMap weights) {
  const auto& c = configuration;
  const int heads = static_cast<int>(c.attentionHeads), nope = static_cast<int>(c.qkNopeHeadDim);
  const int value = static_cast<int>(c.vHeadDim), rank = static_cast<int>(c.kvLoraRank);
  for (std::int64_t l = 0; l < c.hiddenLayers; ++l) {
    const std::string layer = "model.layers." + std::to_string(l) + ".";
    if (c.nRoutedExperts) {
      stackLayerExperts(weights, layer + "mlp.", "experts", "switch_mlp", static_cast<int>(*c.nRoutedExperts),
                        gatedProjections());
    }
    // The router's logits are x · weightᵀ: the weight is kept as a view of its transpose,
    // stored densely, so that every token's product reads it in place instead of gathering
    // and converting a strided matrix. Values and shape stay as loaded.
    if (auto gate = weights.find(layer + "mlp.gate.weight"); gate != weights.end() && gate->second.ndim() == 2) {
      gate->second = mx::transpose(mx::contiguous(mx::transpose(gate->second)));
    }
    const std::string p = layer + "self_attn.";
    auto found = weights.find(p + "kv_b_proj.weight");
    // A layer whose projection is already split has no such key and is left alone. The expert and
    // gate steps stand above this line so that they still run for it.
    if (found == weights.end()) continue;
    const std::string name = p + "kv_b_proj";
    // Each head owns a run of key rows followed by value rows: 20 heads with 192 and 256 make 20 ·
    // 448 = 8960 rows.
    const int rows = heads * (nope + value);
    // The array is copied out first, because erasing the entry invalidates the iterator.
    mx::Array w = found->second;
    weights.erase(found);
    std::optional<BaseConfiguration::Quantization> settings;
    auto scales = weights.find(name + ".scales");
    // The presence of scales is what marks the matrix as quantized; otherwise settings stays empty
    // and the parts are stored plain.
    if (scales != weights.end()) {
      settings = quantizationOf(c, name);
      if (!settings) throw ModelArchitectureError(name + " is quantized but the configuration gives no quantization for it");
      const auto [groupSize, bits, mode] = settings->asTuple();
      const mx::Array s = scales->second;
      weights.erase(scales);
      std::optional<mx::Array> biases;
      if (auto b = weights.find(name + ".biases"); b != weights.end()) {
        biases = b->second;
        weights.erase(b);
      }
      // A packed row holds rank · bits bits in 32-bit words and one scale per group. Rank 512 at 4
      // bits in groups of 64 needs 64 words and 8 scales. The order matters: the group size is
      // tested before anything is divided by it, and the axis count before the extents are read.
      const bool fits = groupSize >= 1 && bits >= 1 && rank % groupSize == 0 && (rank * bits) % 32 == 0 && w.ndim() == 2 &&
                        w.shape(0) == rows && static_cast<std::int64_t>(w.shape(1)) * 32 == rank * bits &&
                        s.shape() == mx::Shape{rows, static_cast<int>(rank / groupSize)};
      if (!fits) {
        throw ModelArchitectureError(name + ": packed weight " + shapeText(w.shape()) + " with scales " + shapeText(s.shape()) +
                                     " does not fit " + std::to_string(bits) + "-bit groups of " + std::to_string(groupSize) +
                                     " for [" + std::to_string(rows) + ", " + std::to_string(rank) + "]");
      }
      // Affine mode needs an offset for each group; other modes may come without biases.
      if (mode == mx::QuantizationMode::affine && (!biases || biases->shape() != s.shape())) {
        throw ModelArchitectureError(name + ": affine quantization needs biases of the scales' shape");
      }
      // The last axis of "embed_q" becomes the key width, and it is quantized again in groups
      // along that axis. A width of 192 fits groups of 64, while 200 would leave 8 over.
      // "unembed_out" keeps the rank as its last axis, which was tested above.
      if (nope % groupSize != 0) {
        throw ModelArchitectureError(name + ": qk_nope_head_dim " + std::to_string(nope) + " is not a multiple of the group size " +
                                     std::to_string(groupSize));
      }
      w = mx::dequantize(w, s, biases, static_cast<int>(groupSize), static_cast<int>(bits), mode);
    } else if (w.ndim() != 2 || w.shape(0) != rows || w.shape(1) != rank) {
      throw ModelArchitectureError(name + ".weight " + shapeText(w.shape()) + ", expected [" + std::to_string(rows) + ", " +
                                   std::to_string(rank) + "]");
    }
    // The rows of one head are adjacent, so a plain reshape separates the heads without moving
    // values.
    w = mx::reshape(w, {heads, nope + value, rank});
    // Cuts each head's rows at the key width: the first part holds the keys, the rest the values.
    auto parts = mx::split(w, mx::Shape{nope}, 1);
    // The key part is turned around because queries are carried into the latent, while the value
    // part already maps from the latent outward.
    auto wk = mx::contiguous(mx::swapaxes(parts[0], -1, -2));  // [H, C, N]
    auto wv = mx::contiguous(parts[1]);                       // [H, V, C]
    auto put = [&](const std::string& key, const mx::Array& matrix) {
      if (!settings) {
        weights.insert_or_assign(p + key + ".weight", matrix);
        return;
      }
      const auto [groupSize, bits, mode] = settings->asTuple();
      // Quantized again with the settings the merged matrix was read with. The result holds
      // weight, scales and, depending on the mode, biases.
      auto packed = mx::quantize(matrix, static_cast<int>(groupSize), static_cast<int>(bits), mode);
      weights.insert_or_assign(p + key + ".weight", packed[0]);
      weights.insert_or_assign(p + key + ".scales", packed[1]);
      if (packed.size() > 2) {
        weights.insert_or_assign(p + key + ".biases", packed[2]);
      } else {
        // Clears a biases entry under this key, which would otherwise sit beside a weight
        // quantized without any.
        weights.erase(p + key + ".biases");
      }
    };
    put("embed_q", wk);
    put("unembed_out", wv);
  }
  // The checkpoint's extra prediction layers follow the last decoder layer.
  for (std::int64_t j = 0; j < c.numNextnPredictLayers; ++j) {
    // The closing dot keeps the match to one layer number: "model.layers.4." does not match
    // "model.layers.47.".
    const std::string extra = "model.layers." + std::to_string(c.hiddenLayers + j) + ".";
    for (auto it = weights.begin(); it != weights.end();) {
      // erase returns the following iterator, which keeps the walk valid while entries are
      // removed.
      it = it->first.compare(0, extra.size(), extra) == 0 ? weights.erase(it) : std::next(it);
    }
  }
  return weights;
}

}  // namespace lm
