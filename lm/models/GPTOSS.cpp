// GPTOSS: attention with learned sinks over sliding and full layers, experts with a clamped
// SwiGLU, and the MXFP4 checkpoint decode.
#include "lm/models/GPTOSS.h"

#include <cmath>
#include <limits>

#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"

namespace lm {

// Builds a decoder with sliding and full attention layers and a mixture-of-experts feed-forward,
// and converts its checkpoints. decode fills the configuration, and specOf checks it and derives
// rope, layer kinds and a factory that makes one expert block per layer. In a forward pass the
// block's router picks the top experts per token, the expert bank computes them, and their outputs
// are summed under softmax weights. Before loading, sanitize unpacks 4-bit tensors if there are
// any, then splits the merged gate and up projection into the names the expert bank registers.
GPTOSSConfiguration GPTOSSConfiguration::decode(const JsonReader& r) {
  GPTOSSConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.localExperts = r.require<std::int64_t>("num_local_experts");
  c.expertsPerToken = r.require<std::int64_t>("num_experts_per_tok");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.headDim = r.require<std::int64_t>("head_dim");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.slidingWindow = r.require<std::int64_t>("sliding_window");
  c.ropeTheta = r.value<float>("rope_theta", 150000.0f);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.layerTypes = r.optional<std::vector<std::string>>("layer_types");
  return c;
}

nlohmann::json GPTOSSConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"num_hidden_layers", hiddenLayers},
      {"num_local_experts", localExperts},
      {"num_experts_per_tok", expertsPerToken},
      {"vocab_size", vocabularySize},
      {"rms_norm_eps", rmsNormEps},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"head_dim", headDim},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"sliding_window", slidingWindow},
      {"rope_theta", ropeTheta},
  };
  // Absent optionals are left out instead of written as null, so decoding the result finds them
  // absent again.
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

// Returns exactly one type per layer, or throws.
std::vector<std::string> GPTOSSConfiguration::resolvedLayerTypes() const {
  const int layers = checkedExtent("num_hidden_layers", hiddenLayers);
  std::vector<std::string> types;
  if (layerTypes) {
    // A list that is too short is an error; a longer one is cut to the layer count below.
    if (static_cast<std::int64_t>(layerTypes->size()) < hiddenLayers) {
      throw ModelArchitectureError::tooFewLayerEntries("layer_types", layerTypes->size(), layers);
    }
    types.assign(layerTypes->begin(), layerTypes->begin() + layers);
    return types;
  }
  // The fallback pattern is built in pairs, so an odd count would leave one layer without a type.
  if (layers % 2 != 0) {
    throw ModelArchitectureError::invalidValue("num_hidden_layers", std::to_string(layers),
                                               "an even count when layer_types is absent");
  }
  // Four layers become sliding, full, sliding, full.
  for (int i = 0; i < layers / 2; ++i) {
    types.emplace_back("sliding_attention");
    types.emplace_back("full_attention");
  }
  return types;
}

GPTOSSYarnArguments gptossYarnArguments(const GPTOSSConfiguration& c) {
  GPTOSSYarnArguments a;
  a.dimensions = checkedExtent("head_dim", c.headDim);
  a.base = c.ropeTheta;
  // Without a scaling map the remaining fields keep the defaults of the struct.
  if (!c.ropeScaling) return a;
  const RopeScalingConfig& s = *c.ropeScaling;
  // Falls back both when the key is missing and when its value cannot be read as a number.
  auto floatOr = [&s](const char* key, float fallback) {
    auto it = s.find(key);
    if (it == s.end()) return fallback;
    return it->second.asFloat().value_or(fallback);
  };
  a.scalingFactor = floatOr("factor", 32.0f);
  a.betaFast = floatOr("beta_fast", 32.0f);
  a.betaSlow = floatOr("beta_slow", 1.0f);
  if (auto it = s.find("original_max_position_embeddings"); it != s.end()) {
    if (auto v = it->second.asInt()) a.originalMaxPositionEmbeddings = checkedExtent("original_max_position_embeddings", *v);
  }
  return a;
}

// The gate is bounded only from above, because a very negative gate already drives g · sigmoid(g ·
// alpha) towards zero. The linear part is bounded on both sides, and the added 1 lets a linear
// value of zero pass the activated gate unchanged. With limit 7 and alpha 1.702, a gate of 10 and
// a linear value of -9 become 7 and -7, giving about 7 · 1 · -6 = -42.
mx::Array swiglu(const mx::Array& linear, const mx::Array& gate, float alpha, float limit) {
  const auto g = mx::clip(gate, std::nullopt, limit);
  const auto u = mx::clip(linear, -limit, limit);
  return g * mx::sigmoid(g * alpha) * (u + 1.0f);
}

// The compiled function is a static, created on the first call and shared by all expert banks.
// Alpha and limit are fixed inside it, so other values need swiglu itself.
mx::Array compiledSwiglu(const mx::Array& linear, const mx::Array& gate) {
  static const auto compiled = mx::compile(
      [](const mx::Array& u, const mx::Array& g) { return swiglu(u, g, 1.702f, 7.0f); }, true);
  return compiled(linear, gate);
}

// Returns the k largest values and their indices, in no particular order among themselves. The
// slice is cut along the last axis, so axis must name that one; the router passes -1. k must lie
// between 1 and the axis length, which specOf ensures for the router.
std::pair<mx::Array, mx::Array> mlxTopK(const mx::Array& a, int k, int axis) {
  const auto partitioned = mx::argpartition(a, -k, axis);
  const int n = partitioned.shape(-1);
  mx::Shape start(partitioned.ndim(), 0), stop = partitioned.shape();
  // Partitioning at -k leaves the largest entries in the last k places: with 32 experts and k = 4
  // these are places 28 to 31.
  start.back() = n - k;
  const auto indices = mx::slice(partitioned, start, stop);
  return {mx::takeAlongAxis(a, indices, axis), indices};
}

SwiGLUSwitchGLU::SwiGLUSwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias)
    : gateProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      upProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      downProj(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias)),
      inputDims(inputDims),
      hiddenDims(hiddenDims),
      numExperts(numExperts) {
  // These child names have to match the key parts that sanitize writes.
  child("gate_proj", gateProj);
  child("up_proj", upProj);
  child("down_proj", downProj);
}

mx::Array SwiGLUSwitchGLU::operator()(const mx::Array& input, const mx::Array& indices) const {
  // The two unit axes let every token broadcast against its k chosen experts and act as a one-row
  // matrix in the products.
  auto x = mx::expandDims(input, {-2, -3});  // [B, L, 1, 1, inputDims]
  // Sorting by expert has a cost of its own, so small calls skip it. One token with 4 experts
  // gives 4 indices and stays unsorted; 16 such tokens reach 64 and are sorted.
  const bool sort = indices.size() >= 64;
  mx::Array idx = indices;
  std::optional<mx::Array> inverse;
  if (sort) {
    auto [sx, si, inv] = gatherSort(x, indices);
    x = sx;
    idx = si;
    inverse = inv;
  }
  const auto up = (*upProj)(x, idx, sort);
  const auto gate = (*gateProj)(x, idx, sort);
  // The argument order matters: the first is clamped on both sides, the second acts as the gate.
  auto y = (*downProj)(compiledSwiglu(up, gate), idx, sort);
  // Puts the rows back into token order with the shape of the indices; otherwise the outputs would
  // meet the wrong router weights.
  if (sort) y = scatterUnsort(y, *inverse, indices.shape());
  return mx::squeeze(y, -2);
}

// The casts here do no checking of their own. Within the model, specOf has validated the sizes
// before its factory creates a block.
GPTOSSMLPBlock::GPTOSSMLPBlock(const GPTOSSConfiguration& c)
    : experts(std::make_shared<SwiGLUSwitchGLU>(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize),
                                                static_cast<int>(c.localExperts), true)),
      router(std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.localExperts), true)),
      topK_(static_cast<int>(c.expertsPerToken)) {
  child("experts", experts);
  child("router", router);
}

mx::Array GPTOSSMLPBlock::operator()(const mx::Array& x) const {
  const auto logits = (*router)(x);
  auto [values, indices] = mlxTopK(logits, topK_, -1);
  // The choice of experts is discrete, so gradients reach the router only through the selected
  // values.
  indices = mx::stopGradient(indices);
  // The softmax runs over the k selected logits only, so the weights of the chosen experts add up
  // to 1. The order within the top k is irrelevant as long as values and indices stay paired.
  const auto weights = mx::softmax(values, -1, true);
  const auto y = (*experts)(x, indices);  // [B, L, k, hidden]
  return mx::sum(y * mx::expandDims(weights, -1), -2);
}

// Expands blocks [..., groups, bytes] with one scale byte per group into bfloat16 values [...,
// groups · bytes · 2]. name serves only the error messages.
mx::Array convertMoePackedTensors(const mx::Array& blocks, const mx::Array& scales, const std::string& name) {
  if (blocks.dtype() != mx::uint8 || scales.dtype() != mx::uint8) {
    throw ModelArchitectureError::invalidValue(name, "a tensor that is not uint8", "uint8 blocks and scales");
  }
  if (blocks.ndim() < 2) {
    throw ModelArchitectureError::outOfRange(name + " axes", blocks.ndim(), "at least 2 (groups, bytes)");
  }
  // Everything but the byte axis has to equal the scales' shape, since the rows are later paired
  // with scales by position.
  mx::Shape grid(blocks.shape().begin(), blocks.shape().end() - 1);
  if (grid != scales.shape()) {
    throw ModelArchitectureError::invalidValue(name, "blocks whose groups differ from the scales' shape",
                                               "one scale per group of bytes");
  }
  // Sizes are computed in 64 bits so that the limit can be tested before they are narrowed to int.
  // 180 groups of 16 bytes decode to 5760 values per row.
  const std::int64_t groups = blocks.shape(-2), bytes = blocks.shape(-1);
  const std::int64_t width = groups * bytes * 2;
  std::int64_t total = width;
  for (int i = 0; i + 2 < blocks.ndim(); ++i) total *= blocks.shape(i);
  // Both the last axis and the whole output are array extents.
  if (width > std::numeric_limits<std::int32_t>::max() || total > std::numeric_limits<std::int32_t>::max()) {
    throw ModelArchitectureError::outOfRange(name + " decoded size", total, "at most 2147483647 values");
  }
  // Indexed by a 4-bit code: the top bit selects the sign, so entries 8 to 15 mirror 0 to 7.
  static const float values[16] = {+0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f,
                                   -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  const mx::Array lut = mx::astype(mx::Array(values, 16, {16}, mx::float32), mx::bfloat16);
  mx::Shape prefix(blocks.shape().begin(), blocks.shape().end() - 2);
  const auto b = mx::reshape(blocks, {-1, static_cast<int>(bytes)});
  // The scale byte is an exponent offset by 127. It is widened to int32 before the subtraction
  // because bytes below 127 would wrap around in uint8.
  const auto s = mx::reshape(mx::astype(scales, mx::int32) - 127, {-1, 1});
  // Each byte holds two codes, the low half first. Byte 0x2B gives codes 11 and 2, so -1.5 and
  // 1.0; with a scale byte of 128 the factor is 2 and the results are -3.0 and 2.0.
  const auto lo = mx::astype(mx::bitwiseAnd(b, 15), mx::int32);
  const auto hi = mx::astype(mx::rightShift(b, 4), mx::int32);
  // Stacking on a new last axis and flattening it interleaves the halves, which keeps each byte's
  // two values adjacent.
  auto out = mx::stack({mx::take(lut, lo, 0), mx::take(lut, hi, 0)}, -1);  // [rows, Bb, 2]
  out = mx::flatten(out, -2, -1);                                               // [rows, 2 Bb]
  out = mx::power(mx::Array(2.0f), mx::astype(s, mx::float32)) * out;
  // Groups and bytes merge into one axis: [32, 5760, 180, 16] decodes to [32, 5760, 5760].
  prefix.push_back(static_cast<int>(width));
  return mx::astype(mx::reshape(out, prefix), mx::bfloat16);
}

namespace {

DecoderSpec specOf(const GPTOSSConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.rmsNormEps, false});
  s.headDim = checkedExtent("head_dim", c.headDim);
  s.qkvBias = s.outputBias = true;
  s.attentionSinks = true;
  // The scale follows the configured head width, which need not equal hidden size divided by
  // heads.
  s.scale = 1.0f / std::sqrt(static_cast<float>(s.headDim));
  const GPTOSSYarnArguments y = gptossYarnArguments(c);
  s.rope = std::make_shared<YarnRoPE>(y.dimensions, false, y.maxPositionEmbeddings, y.base, y.scalingFactor,
                                      y.originalMaxPositionEmbeddings, y.betaFast, y.betaSlow, 1.0f, 0.0f);
  s.slidingWindow = checkedExtent("sliding_window", c.slidingWindow);
  for (const auto& type : c.resolvedLayerTypes()) {
    // Only the exact text "full_attention" gives a full layer.
    s.layerKinds.push_back(type == "full_attention" ? LayerKind::full : LayerKind::sliding);
  }
  checkDecoderSpec(s);
  const int experts = checkedExtent("num_local_experts", c.localExperts);
  if (experts < 1) throw ModelArchitectureError::outOfRange("num_local_experts", c.localExperts, "at least 1");
  // The router cannot select more experts than exist, and mlxTopK needs at least one.
  if (c.expertsPerToken < 1 || c.expertsPerToken > experts) {
    throw ModelArchitectureError::outOfRange("num_experts_per_tok", c.expertsPerToken,
                                             "1 ... num_local_experts (" + std::to_string(experts) + ")");
  }
  checkExpertBank("num_local_experts", c.localExperts, c.intermediateSize, c.hiddenSize);
  // Holds a copy of the configuration, as the factory outlives the reference passed in. The layer
  // index is ignored because every layer has the same kind of block.
  s.layerFeedForward = [c](int) -> std::shared_ptr<FeedForwardLayer> { return std::make_shared<GPTOSSMLPBlock>(c); };
  return s;
}

bool contains(const std::string& key, const char* part) { return key.find(part) != std::string::npos; }

bool endsWith(const std::string& key, const std::string& suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a key shorter
  // than the suffix.
  return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string replaced(std::string key, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. Replacing "down_proj" by "down_proj.weight" would
  // otherwise find its own output again and never end.
  for (auto at = key.find(from); at != std::string::npos; at = key.find(from, at + to.size())) {
    key.replace(at, from.size(), to);
  }
  return key;
}

// Every second entry of `axis` from `first` on.
mx::Array everySecond(const mx::Array& a, int axis, int first) {
  const int at = axis < 0 ? axis + a.ndim() : axis;
  mx::Shape start(a.ndim(), 0), stop = a.shape(), strides(a.ndim(), 1);
  start[at] = first;
  strides[at] = 2;
  // From entries 0 to 5, first = 1 picks 1, 3 and 5. The strided slice is then made contiguous.
  return mx::contiguous(mx::slice(a, start, stop, strides));
}

}  // namespace

GPTOSSModel::GPTOSSModel(const GPTOSSConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap GPTOSSModel::sanitize(WeightMap weights) {
  for (const auto& entry : weights) {
    // Separate gate weights mean the map is already converted. Going on would append ".weight" a
    // second time to keys such as "down_proj.weight".
    if (contains(entry.first, "gate_proj.weight")) return weights;
  }
  bool packed = false;
  for (const auto& entry : weights) packed = packed || contains(entry.first, "gate_up_proj_scales");
  if (packed) {
    WeightMap unpacked;
    // Fills a second map because each blocks entry still has to find its scales in the first,
    // whatever order the entries come in.
    for (const auto& [key, value] : weights) {
      if (endsWith(key, "_scales")) continue;
      if (endsWith(key, "_blocks")) {
        auto scales = weights.find(replaced(key, "_blocks", "_scales"));
        // Dropping the suffix yields the key an unpacked checkpoint would use, so the renaming
        // below handles both kinds alike.
        if (scales != weights.end()) unpacked.insert_or_assign(replaced(key, "_blocks", ""), convertMoePackedTensors(value, scales->second, key));
        continue;
      }
      unpacked.insert_or_assign(key, value);
    }
    weights = std::move(unpacked);
  }
  WeightMap out;
  for (const auto& [key, value] : weights) {
    // The bias key also contains "gate_up_proj", so it is excluded here and handled by its own
    // branch.
    if (contains(key, "gate_up_proj") && !contains(key, "bias")) {
      // Gate and up rows alternate along the output axis: even rows belong to the gate, odd rows
      // to the up projection.
      out.insert_or_assign(replaced(key, "gate_up_proj", "gate_proj.weight"), everySecond(value, -2, 0));
      out.insert_or_assign(replaced(key, "gate_up_proj", "up_proj.weight"), everySecond(value, -2, 1));
    } else if (contains(key, "down_proj") && !contains(key, "bias")) {
      out.insert_or_assign(replaced(key, "down_proj", "down_proj.weight"), mx::contiguous(value));
    } else if (contains(key, "gate_up_proj_bias")) {
      // A bias has no input axis, so its alternating entries lie along the last axis instead.
      out.insert_or_assign(replaced(key, "gate_up_proj_bias", "gate_proj.bias"), everySecond(value, -1, 0));
      out.insert_or_assign(replaced(key, "gate_up_proj_bias", "up_proj.bias"), everySecond(value, -1, 1));
    } else if (contains(key, "down_proj_bias")) {
      out.insert_or_assign(replaced(key, "down_proj_bias", "down_proj.bias"), mx::contiguous(value));
    } else {
      out.insert_or_assign(key, value);
    }
  }
  return out;
}

}  // namespace lm
