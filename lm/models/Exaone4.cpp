// Exaone4: global layers of a pattern carry no rotary layer. With a window, the local
// layers' windowed mask comes from the first local layer's cache and the global layers' full
// mask from the first global layer's, so neither gets a mask sized for the other's keys.
#include "lm/models/Exaone4.h"

#include "lm/models/ModelArchitectureError.h"

namespace lm {

// Decodes and encodes the configuration, and maps its layer pattern onto a per-layer rope and mask
// kind for the shared decoder. isLocal is the single place where the pattern is read; specOf calls
// it for each layer while building the spec. Windowing needs both a window and a pattern, a
// condition that specOf and newCache each test and that must stay the same in both.
Exaone4Configuration Exaone4Configuration::decode(const JsonReader& r) {
  Exaone4Configuration c;
  decodeRequiredSizes(r, c);
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.ropeTheta = r.require<float>("rope_theta");
  c.headDim = r.require<std::int64_t>("head_dim");
  c.tieWordEmbeddings = r.require<bool>("tie_word_embeddings");
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.slidingWindow = r.optional<std::int64_t>("sliding_window");
  c.slidingWindowPattern = r.optional<std::string>("sliding_window_pattern");
  return c;
}

nlohmann::json Exaone4Configuration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"rope_theta", ropeTheta},
      {"head_dim", headDim},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  if (slidingWindowPattern) j["sliding_window_pattern"] = *slidingWindowPattern;
  return j;
}

// The pattern repeats over the stack: with "LLLG", layer 3 reads 'G' and is global, and layer 4
// wraps to index 0 and is local. Any character but a capital 'L' means global. The empty check
// also keeps the modulo from dividing by zero.
std::optional<bool> Exaone4Configuration::isLocal(int layer) const {
  if (!slidingWindowPattern || slidingWindowPattern->empty()) return std::nullopt;
  const auto& p = *slidingWindowPattern;
  return p[static_cast<std::size_t>(layer) % p.size()] == 'L';
}

namespace {
DecoderSpec specOf(const Exaone4Configuration& c) {
  // isLocal gives no answer for an empty pattern, and the loop below dereferences that answer when
  // windowed, so such a pattern is refused first.
  if (c.slidingWindowPattern && c.slidingWindowPattern->empty()) {
    throw ModelArchitectureError::invalidValue("sliding_window_pattern", "\"\"", "at least one character");
  }
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = checkedExtent("head_dim", c.headDim);
  s.queryKeyNorm = QueryKeyNorm::perHead;
  s.form = BlockForm::postNorms;
  const int maxPositions = checkedExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rope factory sees the head size
  const bool windowed = c.slidingWindow && c.slidingWindowPattern;
  if (windowed) s.slidingWindow = checkedExtent("sliding_window", *c.slidingWindow);
  std::shared_ptr<const RopeLayer> rope, none = std::make_shared<NoPE>();
  for (int i = 0; i < s.hiddenLayers; ++i) {
    const auto local = c.isLocal(i);
    if (windowed) s.layerKinds.push_back(*local ? LayerKind::sliding : LayerKind::full);
    // Without a pattern each layer counts as rotated. The rope is made at the first rotated layer
    // and shared by later ones; a pattern without 'L' never builds it.
    if (local.value_or(true)) {
      if (!rope) rope = initializeRope(s.headDim, c.ropeTheta, false, c.ropeScaling, maxPositions);
      s.layerRopes.push_back(rope);
    } else {
      s.layerRopes.push_back(none);
    }
  }
  // With no layers the loop chose no rope at all, so the spec gets the one without positions.
  if (s.hiddenLayers == 0) s.rope = none;
  return s;
}
}  // namespace

// The base is built before the member, so specOf must read the argument c and not configuration.
Exaone4Model::Exaone4Model(const Exaone4Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap Exaone4Model::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

KVCacheList Exaone4Model::newCache(const std::optional<GenerateParameters>& parameters) {
  if (configuration.slidingWindow && configuration.slidingWindowPattern) return DecoderModel::newCache(parameters);
  KVCacheList out;
  for (int i = 0; i < static_cast<int>(model->layers.size()); ++i) out.push_back(std::make_shared<KVCacheSimple>());
  return out;
}

}  // namespace lm
