// Mistral3: the query factors come from the first cache's offset, the full mask from the
// first full layer's cache and the windowed one from the first sliding layer's.
#include "lm/models/Mistral3.h"

#include <cmath>
#include <limits>

#include "lm/common/RotatingKVCache.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"

namespace lm {

Mistral3TextConfiguration Mistral3TextConfiguration::decode(const JsonReader& top) {
  // The top-level reader is kept next to r because the tie flag may still have to come from it.
  const bool nested = top.contains("text_config");
  const JsonReader r = nested ? top["text_config"] : top;
  Mistral3TextConfiguration c;
  c.modelType = r.value<std::string>("model_type", "ministral3");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.headDimensions = r.optional<std::int64_t>("head_dim");
  c.maxPositionEmbeddings = r.optional<std::int64_t>("max_position_embeddings");
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeParameters = r.optional<RopeScalingConfig>("rope_parameters");
  // A null counts as absent. A nested object that leaves the flag out or null therefore inherits
  // the top level's value, and false is the last resort.
  const bool ownTie = r.contains("tie_word_embeddings") && !r["tie_word_embeddings"].isNull();
  c.tieWordEmbeddings = ownTie ? r.require<bool>("tie_word_embeddings") : top.value<bool>("tie_word_embeddings", false);
  if (auto types = r.optional<std::vector<std::string>>("layer_types")) {
    c.layerTypes = std::move(*types);
  } else {
    // Checked before the vector is filled, so that an absurd layer count ends in a decoding error
    // and not in a huge allocation.
    if (c.hiddenLayers > std::numeric_limits<std::int32_t>::max()) {
      throw DecodingError::dataCorrupted(r.codingPath(), "num_hidden_layers is too large to generate layer_types");
    }
    // A negative count is clamped to 0, since converting it to size_t would ask for an enormous
    // vector.
    c.layerTypes.assign(static_cast<std::size_t>(std::max<std::int64_t>(c.hiddenLayers, 0)), "full_attention");
  }
  c.slidingWindow = r.optional<std::int64_t>("sliding_window");
  return c;
}

// The generated layer_types are written out as well, so a decoded result no longer depends on
// num_hidden_layers to know its layers.
nlohmann::json Mistral3TextConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"rope_theta", ropeTheta},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"layer_types", layerTypes},
  };
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (ropeParameters) j["rope_parameters"] = encodeRopeScaling(*ropeParameters);
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  return j;
}

mx::Array getLlama4AttentionScale(std::int64_t start, std::int64_t stop, float beta, std::int64_t maxPositionEmbeddings) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  if (start < 0 || stop < start || stop > kLimit) {
    throw ModelArchitectureError::outOfRange("query position", stop, "a 32-bit position (at most " + std::to_string(kLimit) + ")");
  }
  // arange takes int bounds, which is why the range was checked above.
  auto positions = mx::astype(mx::arange(static_cast<int>(start), static_cast<int>(stop), 1, mx::int32), mx::float32);
  auto periods = mx::floor(positions / static_cast<float>(maxPositionEmbeddings));
  auto factor = 1.0f + beta * mx::log(1.0f + periods);
  // The added last axis gives one factor per position, which broadcasts over the channels of that
  // position's query.
  return mx::expandDims(factor, -1);
}

namespace {

// Gives nothing when there is no map, no such key, or an entry that asFloat cannot turn into a
// number. Callers treat the three cases alike.
std::optional<float> floatEntry(const std::optional<RopeScalingConfig>& map, const char* key) {
  if (!map) return std::nullopt;
  auto it = map->find(key);
  return it == map->end() ? std::nullopt : it->second.asFloat();
}

std::optional<std::int64_t> intEntry(const std::optional<RopeScalingConfig>& map, const char* key) {
  if (!map) return std::nullopt;
  auto it = map->find(key);
  return it == map->end() ? std::nullopt : it->second.asInt();
}

DecoderSpec specOf(const Mistral3TextConfiguration& c) {
  // The layer count is the length of layer_types, not num_hidden_layers. A file with 32 layers but
  // 30 types builds 30, which matches the number of caches newCache returns.
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, static_cast<std::int64_t>(c.layerTypes.size()),
                                              c.intermediateSize, c.attentionHeads, c.kvHeads, c.vocabularySize,
                                              c.rmsNormEps, c.tieWordEmbeddings});
  s.headDim = headDimOr(c.headDimensions, s.hiddenSize, s.attentionHeads);
  if (c.slidingWindow) {
    s.slidingWindow = checkedExtent("sliding_window", *c.slidingWindow);
    for (const auto& type : c.layerTypes) {
      // newCache makes the same string comparison. The two must agree, or a layer would get a mask
      // of one kind and a cache of the other.
      s.layerKinds.push_back(type == "sliding_attention" ? LayerKind::sliding : LayerKind::full);
    }
  }
  checkDecoderSpec(s);  // before the rope factory sees the head size
  // A rope_theta inside rope_parameters takes precedence over the top-level one.
  const float base = floatEntry(c.ropeParameters, "rope_theta").value_or(c.ropeTheta);
  s.rope = initializeRope(s.headDim, base, false, c.ropeParameters, optionalExtent("max_position_embeddings", c.maxPositionEmbeddings));
  const auto beta = floatEntry(c.ropeParameters, "llama_4_scaling_beta");
  const auto original = intEntry(c.ropeParameters, "original_max_position_embeddings");
  // Both entries are needed; with either one missing the queries stay unscaled.
  if (beta && original) {
    if (*original < 1) throw ModelArchitectureError::outOfRange("original_max_position_embeddings", *original, "at least 1");
    // The values are captured by copy because the closure outlives this function. offset is
    // 64-bit, so offset + length is computed without 32-bit wrap and the range check sees the true
    // stop.
    s.queryScale = [beta = *beta, original = *original](std::int64_t offset, int length) {
      return getLlama4AttentionScale(offset, offset + length, beta, original);
    };
  }
  return s;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string withoutScaleInv(std::string name) {
  // 10 is the length of "_scale_inv". "a.weight_scale_inv" becomes "a.weight"; the loop removes
  // repeated occurrences too.
  for (auto at = name.find("_scale_inv"); at != std::string::npos; at = name.find("_scale_inv")) name.erase(at, 10);
  return name;
}

}  // namespace

Mistral3TextModel::Mistral3TextModel(const Mistral3TextConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

KVCacheList Mistral3TextModel::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  for (const auto& type : configuration.layerTypes) {
    // Without a window a sliding layer gets a simple cache, just as specOf then leaves layerKinds
    // empty.
    if (type == "sliding_attention" && configuration.slidingWindow) {
      out.push_back(std::make_shared<RotatingKVCache>(static_cast<int>(*configuration.slidingWindow), 0, 256));
    } else {
      out.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return out;
}

// With no stored types given, no weight is taken for FP8 codes; scales are still multiplied in.
WeightMap Mistral3TextModel::sanitize(WeightMap weights) { return sanitizeWithMetadata(std::move(weights), {}, {}); }

WeightMap Mistral3TextModel::sanitizeWithMetadata(WeightMap weights, const WeightMetadata&, const StoredDtypes& storedDtypes) {
  // A combined folder: the text model's subtree alone, under its own names.
  static const std::string kText = "language_model.";
  // Remembered beyond the renaming, because storedDtypes is keyed by the names in the file.
  std::string prefix;
  for (const auto& [name, array] : weights) {
    if (name.compare(0, kText.size(), kText) == 0) {
      prefix = kText;
      break;
    }
  }
  if (!prefix.empty()) {
    WeightMap text;
    for (auto& [name, array] : weights) {
      // Names without the prefix, such as those of an image tower, are left behind here.
      if (name.compare(0, prefix.size(), prefix) == 0) text.insert_or_assign(name.substr(prefix.size()), array);
    }
    weights = std::move(text);
  }
  weights = withoutRotaryFrequencies(std::move(weights));
  // Comes after the prefix is stripped, so it also matches a combined folder's
  // "language_model.lm_head.weight".
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");

  auto storedAs = [&](const std::string& name) {
    auto it = storedDtypes.find(prefix + name);
    return it == storedDtypes.end() ? std::string() : it->second;
  };
  WeightMap folded;
  for (const auto& [name, array] : weights) {
    if (contains(name, "weight_scale_inv")) {
      const std::string base = withoutScaleInv(name);
      auto weight = weights.find(base);
      // A scale without its weight is dropped.
      if (weight == weights.end()) continue;
      mx::Array w = weight->second;
      if (storedAs(base) == "F8_E4M3") {  // codes that loaded as bytes
        w = mx::fromFp8(w, mx::isFloating(array.dtype()) ? array.dtype() : mx::bfloat16);
      }
      // Assigns over a raw weight that was copied earlier, while the emplace below never replaces
      // a product. The result is therefore the same whichever of the two names comes first.
      folded.insert_or_assign(base, w * array);
    } else if (contains(name, "activation_scale")) {
      continue;
    } else {
      folded.emplace(name, array);  // a product stored first stays
    }
  }
  return folded.empty() ? weights : folded;
}

}  // namespace lm
