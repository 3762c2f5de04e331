// Gemma 3n: the masks are made once per call from the first full and the first sliding layer's
// caches, before any layer runs; the non-shared layers, which come first, extend their caches
// before a shared layer reads them.
#include "lm/models/Gemma3n.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/Gemma.h"
#include "lm/common/GemmaNorm.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/models/Gemma2.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"

namespace lm {

namespace {
// Decodes, checks and runs a language model that carries several parallel versions of the hidden
// state, the streams, through its layers. Construction starts with checkedCacheMap, which rejects
// unusable configurations and yields each layer's cache index; the modules then index and cast
// without repeating those checks. A call embeds the ids, derives one extra vector per token and
// layer, and spreads the embedding into streams. Each layer predicts all streams, runs attention
// and feed-forward on the active one and corrects the rest from the result. Finally the streams
// are merged and projected to capped logits.
const char* const kFull = "full_attention";
const char* const kSliding = "sliding_attention";
}  // namespace

// Accepts 2048 as {2048} and [1024, 2048] as it stands. A failed attempt is swallowed and falls
// through to the single throw at the end, so null, a string or a mixed list all report the same
// mismatch at the reader's path. An empty list decodes to no values and is left for the
// construction checks to judge.
IntOrArray IntOrArray::decode(const JsonReader& r) {
  if (r.isArray()) {
    try {
      return {r.decode<std::vector<std::int64_t>>()};
    } catch (const DecodingError&) {
      // not a list of integers
    }
  } else if (!r.isNull()) {
    try {
      return {{r.decode<std::int64_t>()}};
    } catch (const DecodingError&) {
      // not an integer
    }
  }
  throw DecodingError::typeMismatch(r.codingPath(), "IntOrArray", "Expected Int or [Int]");
}

nlohmann::json IntOrArray::encode() const {
  // A list of one is written as a plain number, so [2048] comes back as 2048; both forms decode to
  // the same value.
  if (values.size() == 1) return values[0];
  return values;
}

Gemma3nTextConfiguration Gemma3nTextConfiguration::decode(const JsonReader& top) {
  // All keys are read from one level: once "text_config" exists, the same keys at the top level
  // are ignored.
  const JsonReader r = top.contains("text_config") ? top["text_config"] : top;
  Gemma3nTextConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.numHiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<IntOrArray>("intermediate_size");
  c.numAttentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.headDim = r.require<std::int64_t>("head_dim");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabSize = r.require<std::int64_t>("vocab_size");
  c.numKeyValueHeads = r.require<std::int64_t>("num_key_value_heads");
  c.numKvSharedLayers = r.require<std::int64_t>("num_kv_shared_layers");
  c.queryPreAttnScalar = r.optional<float>("query_pre_attn_scalar");
  c.vocabSizePerLayerInput = r.require<std::int64_t>("vocab_size_per_layer_input");
  c.slidingWindow = r.require<std::int64_t>("sliding_window");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.ropeLocalBaseFreq = r.require<float>("rope_local_base_freq");
  c.ropeTheta = r.require<float>("rope_theta");
  c.finalLogitSoftcapping = r.require<float>("final_logit_softcapping");
  // Unlike the other optional entries, this key has to be present. The encoder matches that by
  // writing it in every case, as null when no types are set.
  if (!r.contains("layer_types")) throw DecodingError::keyNotFound(r.codingPath(), "layer_types");
  c.layerTypes = r.optional<std::vector<std::string>>("layer_types");
  c.activationSparsityPattern = r.optional<std::vector<float>>("activation_sparsity_pattern");
  c.hiddenSizePerLayerInput = r.require<std::int64_t>("hidden_size_per_layer_input");
  c.altupNumInputs = r.require<std::int64_t>("altup_num_inputs");
  c.altupCoefClip = r.optional<float>("altup_coef_clip");
  c.altupCorrectScale = r.require<bool>("altup_correct_scale");
  c.altupActiveIdx = r.require<std::int64_t>("altup_active_idx");
  c.laurelRank = r.require<std::int64_t>("laurel_rank");
  c.ropeScaling = r.optional<std::map<std::string, std::string>>("rope_scaling");
  c.slidingWindowPattern = r.optional<std::int64_t>("sliding_window_pattern");
  return c;
}

nlohmann::json Gemma3nTextConfiguration::encode() const {
  nlohmann::json j = nlohmann::json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["intermediate_size"] = intermediateSize.encode();
  j["num_attention_heads"] = numAttentionHeads;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabSize;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["num_kv_shared_layers"] = numKvSharedLayers;
  if (queryPreAttnScalar) j["query_pre_attn_scalar"] = *queryPreAttnScalar;
  j["vocab_size_per_layer_input"] = vocabSizePerLayerInput;
  j["sliding_window"] = slidingWindow;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_local_base_freq"] = ropeLocalBaseFreq;
  j["rope_theta"] = ropeTheta;
  j["final_logit_softcapping"] = finalLogitSoftcapping;
  j["layer_types"] = layerTypes ? nlohmann::json(*layerTypes) : nlohmann::json(nullptr);
  if (activationSparsityPattern) j["activation_sparsity_pattern"] = *activationSparsityPattern;
  j["hidden_size_per_layer_input"] = hiddenSizePerLayerInput;
  j["altup_num_inputs"] = altupNumInputs;
  if (altupCoefClip) j["altup_coef_clip"] = *altupCoefClip;
  j["altup_correct_scale"] = altupCorrectScale;
  j["altup_active_idx"] = altupActiveIdx;
  j["laurel_rank"] = laurelRank;
  if (ropeScaling) j["rope_scaling"] = *ropeScaling;
  if (slidingWindowPattern) j["sliding_window_pattern"] = *slidingWindowPattern;
  return j;
}

std::vector<std::string> Gemma3nTextConfiguration::resolvedLayerTypes() const {
  if (layerTypes) return *layerTypes;
  // The clamp matters because a negative layer count converted to size_t would ask for an enormous
  // vector; it gives an empty list instead.
  return std::vector<std::string>(static_cast<std::size_t>(std::max<std::int64_t>(0, numHiddenLayers)), "global_attention");
}

namespace {

void atLeast(const char* field, std::int64_t value, std::int64_t low) {
  if (value < low) throw ModelArchitectureError::outOfRange(field, value, "at least " + std::to_string(low));
}

// The construction checks; returns the cache index of every layer.
std::vector<int> checkedCacheMap(const Gemma3nTextConfiguration& c) {
  // The checks run in an order that lets later ones lean on earlier ones: sizes are proven
  // positive before they divide, and list lengths are proven sufficient before the lists are
  // indexed by layer.
  const auto types = c.resolvedLayerTypes();
  // Finds the first entry of a kind or throws. It is called for both kinds, so the list needs at
  // least one sliding and one full entry; when both are absent, the error names the sliding one
  // because that is searched first.
  auto first = [&](const char* kind) -> int {
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i] == kind) return static_cast<int>(i);
    }
    throw ModelArchitectureError::layerTypeNotFound(kind);
  };
  const int firstSliding = first(kSliding), firstFull = first(kFull);
  // These values become array extents and divisors in the modules, so 0 is refused along with
  // negative numbers. The field name travels with its value to let the error say which one was
  // wrong.
  for (auto [field, v] : {std::pair{"hidden_size", c.hiddenSize}, {"vocab_size", c.vocabSize},
                          {"vocab_size_per_layer_input", c.vocabSizePerLayerInput}, {"head_dim", c.headDim},
                          {"num_attention_heads", c.numAttentionHeads}, {"num_key_value_heads", c.numKeyValueHeads},
                          {"hidden_size_per_layer_input", c.hiddenSizePerLayerInput}, {"altup_num_inputs", c.altupNumInputs},
                          {"laurel_rank", c.laurelRank}}) {
    atLeast(field, v, 1);
    checkedExtent(field, v);
  }
  atLeast("num_hidden_layers", c.numHiddenLayers, 0);
  checkedExtent("num_hidden_layers", c.numHiddenLayers);
  const int n = static_cast<int>(c.numHiddenLayers);
  // Extra entries are allowed, since only the first n are used for building layers; too few would
  // make the per-layer lookups run off the end.
  if (types.size() < static_cast<std::size_t>(n)) throw ModelArchitectureError::tooFewLayerEntries("layer_types", types.size(), n);
  if (c.numKvSharedLayers < 0 || c.numKvSharedLayers > c.numHiddenLayers) {
    throw ModelArchitectureError::outOfRange("num_kv_shared_layers", c.numKvSharedLayers,
                                             "from 0 to num_hidden_layers (" + std::to_string(n) + ")");
  }
  // Attention lets several query heads share one key/value head, which works only for a whole
  // ratio: 8 query heads with 2 key/value heads give groups of 4, while 3 is rejected. The divisor
  // is known to be at least 1 from the loop above.
  if (c.numAttentionHeads % c.numKeyValueHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", c.numKeyValueHeads, "a divisor of num_attention_heads");
  }
  if (c.altupActiveIdx < 0 || c.altupActiveIdx >= c.altupNumInputs) {
    throw ModelArchitectureError::outOfRange("altup_active_idx", c.altupActiveIdx,
                                             "from 0 to altup_num_inputs - 1 (" + std::to_string(c.altupNumInputs - 1) + ")");
  }
  // A single number serves for any layer count, so only a list of another length is compared with
  // n. An empty list therefore fails as soon as there is a layer.
  if (c.intermediateSize.values.size() != 1 && c.intermediateSize.values.size() < static_cast<std::size_t>(n)) {
    throw ModelArchitectureError::tooFewLayerEntries("intermediate_size", c.intermediateSize.values.size(), n);
  }
  for (int i = 0; i < n; ++i) {
    atLeast("intermediate_size", c.intermediateSize[static_cast<std::size_t>(i)], 1);
    checkedExtent("intermediate_size", c.intermediateSize[static_cast<std::size_t>(i)]);
  }
  if (c.activationSparsityPattern && c.activationSparsityPattern->size() < static_cast<std::size_t>(n)) {
    throw ModelArchitectureError::tooFewLayerEntries("activation_sparsity_pattern", c.activationSparsityPattern->size(), n);
  }
  // Products are checked apart from their factors, because they are extents of their own: 50000 *
  // 50000 is 2500000000, more than a 32-bit int holds, although each factor fits. They are formed
  // in 64 bits for that reason.
  checkedExtent("num_attention_heads * head_dim", c.numAttentionHeads * c.headDim);
  checkedExtent("num_hidden_layers * hidden_size_per_layer_input", c.numHiddenLayers * c.hiddenSizePerLayerInput);
  checkedExtent("altup_num_inputs * altup_num_inputs", c.altupNumInputs * c.altupNumInputs);
  positiveFinite("final_logit_softcapping", c.finalLogitSoftcapping);
  // Layers from this index on keep no cache of their own. With 6 layers of which 2 are shared it
  // is 4, so layers 0 to 3 store keys and values while 4 and 5 borrow them.
  const int firstShared = n - static_cast<int>(c.numKvSharedLayers);
  for (int i = 0; i < firstShared; ++i) {  // the layers that keep caches need a cache kind
    const auto& type = types[static_cast<std::size_t>(i)];
    if (type != kFull && type != kSliding) throw ModelArchitectureError::unknownLayerType(type, i);
  }
  // A shared layer reads the cache of the last earlier layer of its kind: each kind it uses
  // must have one.
  for (int i = firstShared; i < static_cast<int>(types.size()); ++i) {
    const auto& type = types[static_cast<std::size_t>(i)];
    if (type != kFull && type != kSliding) throw ModelArchitectureError::unknownLayerType(type);
  }
  for (int i = firstShared; i < n; ++i) {
    const int firstOfKind = types[static_cast<std::size_t>(i)] == kFull ? firstFull : firstSliding;
    // Comparing the first layer of the kind is enough: if even that one is not below the shared
    // range, no layer that stores keys has this kind. Sharing all layers of a non-empty model
    // fails here, since firstShared is then 0.
    if (firstOfKind >= firstShared) {
      throw ModelArchitectureError::invalidValue("layer_types",
                                                 "'" + types[static_cast<std::size_t>(i)] + "' at shared layer " + std::to_string(i),
                                                 "a layer of that type below the first shared layer " + std::to_string(firstShared));
    }
  }
  // Only the types of real layers are passed on. For sliding, sliding, sliding, full, sliding,
  // full with firstShared 4, the result is 0, 1, 2, 3, 2, 3: layer 4 borrows from layer 2 and
  // layer 5 from layer 3.
  return kvSourceLayers(std::vector<std::string>(types.begin(), types.begin() + n), firstShared);
}

// Normalizes the last axis without a learned weight, so it adds no parameter name that a
// checkpoint would have to supply.
mx::Array rmsNoScale(const mx::Array& x, float eps) { return mx::fast::rmsNorm(x, std::nullopt, eps); }

std::shared_ptr<DecoderNorm> rms(int dims, float eps) { return std::make_shared<DecoderNorm>(NormKind::rms, dims, eps); }

// 1 / sqrt(2) as the float32 kernel computes it, once.
float rsqrtOfTwo() {
  // item() forces an evaluation, so the value is kept in a static: the cost is paid on the first
  // call, and later calls do not add the operation to their graph.
  static const float value = mx::rsqrt(mx::Array(2.0f)).item<float>();
  return value;
}

}  // namespace

// Attention that takes its keys and values from one of two places: its own projections, or, in a
// shared layer, the cache that an earlier layer of the same kind has just extended. Shared layers
// create and register the key and value projections as well, so the parameter names are the same
// for all layers.
class Gemma3nAttention : public mx::nn::Module {
 public:
  Gemma3nAttention(const Gemma3nTextConfiguration& c, int layer)
      : heads_(static_cast<int>(c.numAttentionHeads)),
        kvHeads_(static_cast<int>(c.numKeyValueHeads)),
        eps_(c.rmsNormEps),
        shared_(layer >= c.numHiddenLayers - c.numKvSharedLayers) {
    const int d = static_cast<int>(c.hiddenSize), hd = static_cast<int>(c.headDim);
    const bool sliding = c.resolvedLayerTypes()[static_cast<std::size_t>(layer)] == kSliding;
    wq = std::make_shared<mx::nn::Linear>(d, heads_ * hd, false);
    wk = std::make_shared<mx::nn::Linear>(d, kvHeads_ * hd, false);
    wv = std::make_shared<mx::nn::Linear>(d, kvHeads_ * hd, false);
    wo = std::make_shared<mx::nn::Linear>(heads_ * hd, d, false);
    qNorm = rms(hd, eps_);
    kNorm = rms(hd, eps_);
    child("q_proj", wq);
    child("k_proj", wk);
    child("v_proj", wv);
    child("o_proj", wo);
    child("q_norm", qNorm);
    child("k_norm", kNorm);
    // The rope base follows the layer kind, so a shared layer, whose source has the same kind,
    // rotates its queries with the base its borrowed keys were rotated with.
    rope = std::make_shared<RoPE>(hd, false, sliding ? c.ropeLocalBaseFreq : c.ropeTheta, 1.0f);
  }

  // Takes x as [B, L, D] and returns the same shape. The position offset is settled first, then
  // keys and values are found, and only then are the queries rotated, because the shared path
  // changes the offset on the way.
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
    const int b = x.shape(0), l = x.shape(1);
    auto queries = (*qNorm)(mx::reshape((*wq)(x), {b, l, heads_, -1}));
    std::optional<std::pair<mx::Array, mx::Array>> kv;
    // Read before update() below, which moves the cache forward: with 10 tokens stored, the keys
    // of this call must be rotated from position 10.
    int offset = cache ? static_cast<int>(cache->offset()) : 0;
    if (shared_ && cache) {
      auto state = cache->state();
      // The size test guards the two index accesses; a cache that does not yet hold both keys and
      // values leaves kv empty, and the layer then uses its own projections.
      if (state.size() >= 2) {
        kv = std::pair{state[0], state[1]};
        // With 10 earlier tokens and 5 in this call, the source layer has already moved the offset
        // to 15. Taking off 5 puts the queries back at position 10, in line with the borrowed
        // keys; without it they would be rotated 5 positions too far.
        offset -= l;  // the source layer has stored this call's keys already
      }
    }
    if (!kv) {
      // Borrowed keys skip this step because they were normalized and rotated when their source
      // layer stored them. The transpose puts the head axis before the token axis, so the rope
      // sees the tokens on the second to last axis.
      auto keys = (*rope)(mx::transpose((*kNorm)(mx::reshape((*wk)(x), {b, l, kvHeads_, -1})), {0, 2, 1, 3}), offset);
      auto values = mx::transpose(rmsNoScale(mx::reshape((*wv)(x), {b, l, kvHeads_, -1}), eps_), {0, 2, 1, 3});
      kv = cache ? cache->update(keys, values) : std::pair{keys, values};
    }
    queries = (*rope)(mx::transpose(queries, {0, 2, 1, 3}), offset);
    AttentionMask used = mask;
    if (auto m = mask.explicitMask()) {
      // Attention needs one mask column per key, so a mask wider than the t keys is cut to its
      // first t columns. Boolean masks keep their type; others are cast to the type of the queries
      // they are combined with.
      const int t = kv->first.shape(2);
      mx::Array a = m->shape(-1) > t ? detail::sliceAxis(*m, m->ndim() - 1, 0, t) : *m;
      if (a.dtype() != mx::bool_) a = mx::astype(a, queries.dtype());  // additive
      used = AttentionMask::array(a);
    }
    // The null cache is deliberate: keys and values were stored above or belong to another layer,
    // and passing the cache would store them a second time. The scale is 1 instead of 1 /
    // sqrt(head size), since queries and keys have already been normalized per head.
    auto o = attentionWithCacheUpdate(queries, kv->first, kv->second, nullptr, 1.0f, used);
    return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, l, -1}));
  }

  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<DecoderNorm> qNorm, kNorm;
  std::shared_ptr<RopeLayer> rope;

 private:
  int heads_, kvHeads_;
  float eps_;
  bool shared_;
};

// A gated feed-forward that can silence most of its gate units. Its width and sparsity are looked
// up by layer index, which the construction checks have shown to lie within both lists.
class Gemma3nMLP : public mx::nn::Module {
 public:
  Gemma3nMLP(const Gemma3nTextConfiguration& c, int layer) {
    const int d = static_cast<int>(c.hiddenSize), i = static_cast<int>(c.intermediateSize[static_cast<std::size_t>(layer)]);
    gate = std::make_shared<mx::nn::Linear>(d, i, false);
    up = std::make_shared<mx::nn::Linear>(d, i, false);
    down = std::make_shared<mx::nn::Linear>(i, d, false);
    child("gate_proj", gate);
    child("up_proj", up);
    child("down_proj", down);
    const float sparsity = c.activationSparsityPattern ? (*c.activationSparsityPattern)[static_cast<std::size_t>(layer)] : 0.0f;
    // A sparsity of 0.95 gives sqrt(2) * erfinv(0.9), about 1.645: for normally distributed values
    // 95 percent lie below mean + 1.645 deviations. Zero is kept out because erfinv(-1) is minus
    // infinity; the multiplier then stays empty and the call skips the cutoff.
    if (sparsity > 0.0f) {  // the standard-normal quantile of the sparsity, computed once
      stdMultiplier = (mx::sqrt(mx::Array(2.0f)) * mx::erfinv(mx::Array(2.0f * sparsity - 1.0f))).item<float>();
    }
  }

  mx::Array operator()(const mx::Array& x) const {
    auto g = (*gate)(x);
    if (stdMultiplier) {  // units below mean + multiplier * deviation of their token become 0
      auto mean = mx::mean(g, -1, true);
      auto deviation = mx::sqrt(mx::var(g, -1, true));
      auto cutoff = mean + deviation * Gemma::constant(*stdMultiplier, deviation.dtype());
      // The survivors are shifted down as well as filtered. With mean 0, deviation 2 and
      // multiplier 1.645 the cutoff is 3.29, so a unit at 5 becomes 1.71 and one at 3 becomes 0.
      g = mx::maximum(g - cutoff, mx::ScalarOrArray(0.0f));
    }
    return (*down)(mx::nn::geluApprox(g) * (*up)(x));
  }

  std::shared_ptr<mx::nn::Linear> gate, up, down;
  std::optional<float> stdMultiplier;
};

// Mixes the n streams around a layer's work: predict runs before it and correct after it. Both
// take their mixing coefficients per token from a small router that looks at the active stream, so
// the mix depends on the content and not only on the weights.
class Gemma3nAltUp : public mx::nn::Module {
 public:
  explicit Gemma3nAltUp(const Gemma3nTextConfiguration& c)
      : correctOutputScale(mx::zeros({static_cast<int>(c.hiddenSize)})),
        n_(static_cast<int>(c.altupNumInputs)),
        active_(static_cast<int>(c.altupActiveIdx)),
        clip_(c.altupCoefClip),
        routerInputScale_(1.0f / static_cast<float>(c.hiddenSize)) {
    const int d = static_cast<int>(c.hiddenSize);
    correctionCoefs = std::make_shared<mx::nn::Linear>(n_, n_, false);
    predictionCoefs = std::make_shared<mx::nn::Linear>(n_, n_ * n_, false);
    modalityRouter = std::make_shared<mx::nn::Linear>(d, n_, false);
    routerNorm = rms(d, c.rmsNormEps);
    // The zeros are only a starting value of the right size; registering the array under this name
    // lets a checkpoint fill it.
    parameter("correct_output_scale", correctOutputScale);
    child("correction_coefs", correctionCoefs);
    child("prediction_coefs", predictionCoefs);
    child("modality_router", modalityRouter);
    child("router_norm", routerNorm);
  }

  // x [B, L, D] -> [B, L, n] float32 in (-1, 1).
  mx::Array computeRouterModalities(const mx::Array& x) const {
    // The normalized input is divided by the hidden size, so a size of 2048 multiplies it by about
    // 0.00049 before the router. The constant is made in the norm weight's type to keep the
    // product from being widened.
    auto r = (*routerNorm)(x) * Gemma::constant(routerInputScale_, routerNorm->weight.dtype());
    return mx::tanh(mx::astype((*modalityRouter)(r), mx::float32));
  }

  // x [n, B, L, D] -> [n, B, L, D]: pred_i = x_i + sum_j C_ij x_j.
  mx::Array predict(const mx::Array& x) const {
    // Only the active stream is shown to the router, yet the coefficients it leads to apply to all
    // n streams.
    auto m = computeRouterModalities(mx::take(x, active_, 0));
    auto coefs = mx::matmul(m, mx::transpose(clippedPrediction_(predictionCoefs->weight)));  // [B, L, n*n]
    // The flat n * n coefficients become a matrix per token, [B, L, n, n]. The swap puts the
    // source stream on the row axis, as the product below requires: with n = 4, flat entry 6 is
    // row 1, column 2, the weight of stream 2 in the prediction of stream 1.
    mx::Shape shape = m.shape();
    shape.back() = n_;
    shape.push_back(n_);
    coefs = mx::swapaxes(mx::reshape(coefs, shape), -1, -2);
    auto xf = mx::astype(x, mx::float32);
    // The stream axis is moved last so that one matrix product per token mixes the streams for all
    // D features, and is then moved back to the front.
    auto p = mx::transpose(mx::matmul(mx::transpose(xf, {1, 2, 3, 0}), coefs), {3, 0, 1, 2});
    // Adding the input makes the product a correction to it: zero coefficients leave the streams
    // unchanged. The sum is formed in float32 and narrowed once at the end.
    return mx::astype(p + xf, x.dtype());
  }

  // Every stream corrected by its share of what the step changed in the active one.
  mx::Array correct(const mx::Array& predictions, const mx::Array& activated) const {
    // Here the router sees the layer's result, not the prediction, so these coefficients differ
    // from the ones predict used for the same token.
    auto m = computeRouterModalities(activated);
    // The added 1 makes zero weights mean that a stream takes the whole change. If the active
    // stream was predicted as 2 and came out as 5, the change is 3; a coefficient of 0.5 then
    // moves a stream from 2 to 3.5.
    auto c = mx::matmul(m, mx::transpose(clippedCorrection_(correctionCoefs->weight))) + 1.0f;  // [B, L, n]
    auto innovation = activated - mx::take(predictions, active_, 0);                  // [B, L, D]
    // The coefficients get the stream axis first and a trailing axis of 1, so they broadcast over
    // the features of the one change that all streams share.
    auto perStream = mx::expandDims(mx::moveaxis(c, -1, 0), -1);                      // [n, B, L, 1]
    return mx::astype(predictions + perStream * innovation, activated.dtype());
  }

  mx::Array correctOutputScale;
  std::shared_ptr<mx::nn::Linear> correctionCoefs, predictionCoefs, modalityRouter;
  std::shared_ptr<DecoderNorm> routerNorm;

 private:
  mx::Array clipped(const mx::Array& w) const {
    // Widened before clipping, so the bounds apply to float32 values whatever type the checkpoint
    // stores. Without a configured bound the weights are only widened.
    auto f = mx::astype(w, mx::float32);
    return clip_ ? mx::clip(f, mx::ScalarOrArray(-*clip_), mx::ScalarOrArray(*clip_)) : f;
  }
  int n_, active_;
  std::optional<float> clip_;
  float routerInputScale_;
  // The coefficient weights in float32 and clipped, once per weight array.
  Gemma::DerivedWeight clippedPrediction_{[this](const mx::Array& w) { return clipped(w); }};
  // Both closures capture this object's address, so the module has to stay where it was built; the
  // decoder layer holds it through a shared pointer.
  Gemma::DerivedWeight clippedCorrection_{[this](const mx::Array& w) { return clipped(w); }};
};

// out = x + post_laurel_norm(linear_right(linear_left(x))): a low-rank residual.
class Gemma3nLaurelBlock : public mx::nn::Module {
 public:
  // The two projections squeeze the hidden size through laurel_rank and back. Their names and the
  // norm's are the parameter paths that checkpoint weights are matched against.
  explicit Gemma3nLaurelBlock(const Gemma3nTextConfiguration& c)
      : linearLeft(std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.laurelRank), false)),
        linearRight(std::make_shared<mx::nn::Linear>(static_cast<int>(c.laurelRank), static_cast<int>(c.hiddenSize), false)),
        postLaurelNorm(rms(static_cast<int>(c.hiddenSize), c.rmsNormEps)) {
    child("linear_left", linearLeft);
    child("linear_right", linearRight);
    child("post_laurel_norm", postLaurelNorm);
  }
  mx::Array operator()(const mx::Array& x) const { return x + (*postLaurelNorm)((*linearRight)((*linearLeft)(x))); }

  std::shared_ptr<mx::nn::Linear> linearLeft, linearRight;
  std::shared_ptr<DecoderNorm> postLaurelNorm;
};

// One step over all streams. Attention, the low-rank block and the feed-forward work on the active
// stream only; the others learn of the result through the correction and through the per-layer
// input added at the end.
class Gemma3nDecoderLayer : public mx::nn::Module {
 public:
  Gemma3nDecoderLayer(const Gemma3nTextConfiguration& c, int layer)
      : attention(std::make_shared<Gemma3nAttention>(c, layer)),
        mlp(std::make_shared<Gemma3nMLP>(c, layer)),
        altup(std::make_shared<Gemma3nAltUp>(c)),
        active_(static_cast<int>(c.altupActiveIdx)),
        n_(static_cast<int>(c.altupNumInputs)),
        sliding_(c.resolvedLayerTypes()[static_cast<std::size_t>(layer)] == kSliding),
        slidingWindow_(static_cast<int>(c.slidingWindow)),
        correctScale_(c.altupCorrectScale) {
    const int d = static_cast<int>(c.hiddenSize), p = static_cast<int>(c.hiddenSizePerLayerInput);
    const float eps = c.rmsNormEps;
    inputLayerNorm = rms(d, eps);
    postAttentionLayerNorm = rms(d, eps);
    preFeedforwardLayerNorm = rms(d, eps);
    postFeedforwardLayerNorm = rms(d, eps);
    laurel = std::make_shared<Gemma3nLaurelBlock>(c);
    perLayerInputGate = std::make_shared<mx::nn::Linear>(d, p, false);
    perLayerProjection = std::make_shared<mx::nn::Linear>(p, d, false);
    postPerLayerInputNorm = rms(d, eps);
    child("self_attn", attention);
    child("mlp", mlp);
    child("input_layernorm", inputLayerNorm);
    child("post_attention_layernorm", postAttentionLayerNorm);
    child("pre_feedforward_layernorm", preFeedforwardLayerNorm);
    child("post_feedforward_layernorm", postFeedforwardLayerNorm);
    child("altup", altup);
    child("laurel", laurel);
    child("per_layer_input_gate", perLayerInputGate);
    child("per_layer_projection", perLayerProjection);
    child("post_per_layer_input_norm", postPerLayerInputNorm);
  }

  // x [n, B, L, D]; `positions` the L absolute positions of this call.
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache, const mx::Array& perLayerInput,
                       std::int64_t firstPosition, bool maskFromCache) const {
    AttentionMask used = mask;
    // Only an explicit mask array is narrowed to the window. A symbolic or absent mask has no
    // columns to cut and is passed on unchanged, as is every mask of a full layer.
    if (sliding_ && mask.kind == AttentionMask::Kind::array && !mask.masks.empty()) {
      used = AttentionMask::array(windowed(mask.masks[0], x.shape(2), firstPosition, maskFromCache));
    }
    // The predictions are kept beside the active stream taken from them, because the correction
    // later measures the layer's change against exactly these values.
    auto predictions = altup->predict(x);
    auto active = mx::take(predictions, active_, 0);
    auto normed = (*inputLayerNorm)(active);
    // Attention and the low-rank block run side by side on the same normalized input; neither sees
    // the other's output.
    auto laurelOut = (*laurel)(normed);
    auto attn = (*postAttentionLayerNorm)((*attention)(normed, used, cache));
    // Multiplying by 1 / sqrt(2) offsets the growth from summing the two branches, since adding
    // two independent parts of equal size raises the magnitude by sqrt(2). The feed-forward
    // residual below is added without such a factor.
    auto h = (active + attn + laurelOut) * Gemma::constant(rsqrtOfTwo(), active.dtype());
    h = h + (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h)));
    auto corrected = altup->correct(predictions, h);
    // From here on, a copy of the active stream is turned into an addition for the other streams.
    // The learned output scale changes only this copy; the corrected streams themselves keep their
    // values.
    auto first = mx::take(corrected, active_, 0);
    if (correctScale_) first = first * altup->correctOutputScale;
    // The per-layer input has hidden_size_per_layer_input features, so the stream is projected
    // down to that width, gated by it and projected back up before it can be added.
    first = mx::nn::geluApprox((*perLayerInputGate)(first)) * perLayerInput;
    first = (*postPerLayerInputNorm)((*perLayerProjection)(first));
    // With a single stream there is nothing to add to, and the slice from 1 to n would be empty.
    // The values computed above are then unused, and lazy evaluation means they are not worked
    // out.
    if (n_ == 1) return corrected;
    auto rest = detail::sliceAxis(corrected, 0, 1, n_) + first;  // stream 0 never gets it
    return mx::concatenate({detail::sliceAxis(corrected, 0, 0, 1), rest}, 0);
  }

  std::shared_ptr<Gemma3nAttention> attention;
  std::shared_ptr<Gemma3nMLP> mlp;
  std::shared_ptr<Gemma3nAltUp> altup;
  std::shared_ptr<DecoderNorm> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm, postFeedforwardLayerNorm,
      postPerLayerInputNorm;
  std::shared_ptr<Gemma3nLaurelBlock> laurel;
  std::shared_ptr<mx::nn::Linear> perLayerInputGate, perLayerProjection;

 private:
  // Entries at least `slidingWindow` columns left of their row's diagonal are blocked; then
  // the columns of the window's positions are kept, the start clamped so that the selection
  // stays inside the mask. A mask a cache made already covers exactly the keys that cache
  // returns, so its columns are all kept.
  mx::Array windowed(const mx::Array& m, int tokens, std::int64_t firstPosition, bool maskFromCache) const {
    const int rows = m.shape(-2), cols = m.shape(-1);
    // tril with offset -w marks the columns up to row - w. For 6 rows and a window of 4, row 5
    // marks columns 0 and 1 and leaves 2 to 5, which is four positions including its own.
    auto blocked = mx::tril(mx::ones({rows, cols}, mx::bool_), -slidingWindow_);
    // The two kinds of mask block differently: a boolean one needs false at the marked entries, an
    // additive one minus infinity, which the softmax turns into a weight of 0.
    auto out = m.dtype() == mx::bool_ ? mx::logicalAnd(m, mx::logicalNot(blocked))
                                      : mx::where(blocked, mx::ScalarOrArray(-std::numeric_limits<float>::infinity()), m);
    if (maskFromCache) return out;
    // The selection covers at least this call's tokens. With window 4, one token at position 9 and
    // 10 columns, effective is 4, last is 9 and start is 6, so columns 6 to 9 remain.
    const std::int64_t effective = std::max<std::int64_t>(tokens, slidingWindow_);
    const std::int64_t last = firstPosition + tokens - 1;
    const std::int64_t count = std::min<std::int64_t>(cols, effective);
    // A mask that has just 4 columns in that example gives count 4 and an upper bound of 0, so
    // start becomes 0. Since count is at most cols, the upper bound is never below the lower one,
    // which clamp requires.
    const std::int64_t start = std::clamp<std::int64_t>(last - effective + 1, 0, cols - count);
    return detail::sliceAxis(out, out.ndim() - 1, start, start + count);
  }

  int active_, n_;
  bool sliding_;
  int slidingWindow_;
  bool correctScale_;
};

// Holds the embeddings, the layers and the projections that open and close the streams. The cache
// map is a member initializer, so its checks have finished before the constructor body creates the
// first layer.
class Gemma3nLanguageModel : public mx::nn::Module {
 public:
  explicit Gemma3nLanguageModel(const Gemma3nTextConfiguration& c)
      : config(c), layerIdxToCacheIdx(checkedCacheMap(c)), types_(c.resolvedLayerTypes()) {
    const int d = static_cast<int>(c.hiddenSize), n = static_cast<int>(c.numHiddenLayers);
    const int p = static_cast<int>(c.hiddenSizePerLayerInput), streams = static_cast<int>(c.altupNumInputs);
    firstKvSharedLayerIdx = n - static_cast<int>(c.numKvSharedLayers);
    // Records where each kind first occurs; the masks for a whole call are made from the caches at
    // these two places. The checks guarantee that both are found, so neither index stays at -1.
    for (std::size_t i = 0; i < types_.size(); ++i) {
      if (types_[i] == kSliding && firstSlidingIdx < 0) firstSlidingIdx = static_cast<int>(i);
      if (types_[i] == kFull && firstFullIdx < 0) firstFullIdx = static_cast<int>(i);
    }
    embedTokens = std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabSize), d);
    for (int i = 0; i < n; ++i) layers.push_back(std::make_shared<Gemma3nDecoderLayer>(c, i));
    // One table row holds the vectors of all layers for a token: with 4 layers of 256 features it
    // is 1024 wide, and the lookup splits it per layer afterwards.
    embedTokensPerLayer = std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabSizePerLayerInput), n * p);
    perLayerModelProjection = std::make_shared<mx::nn::Linear>(d, n * p, false);
    perLayerProjectionNorm = rms(p, c.rmsNormEps);
    // One projection pair fewer than there are streams, because stream 0 is the embedding itself.
    // A single stream therefore creates none.
    for (int i = 0; i + 1 < streams; ++i) {
      altupProjections.push_back(std::make_shared<mx::nn::Linear>(d, d, false));
      altupUnembedProjections.push_back(std::make_shared<mx::nn::Linear>(d, d, false));
    }
    norm = rms(d, c.rmsNormEps);
    child("embed_tokens", embedTokens);
    children("layers", layers);
    child("embed_tokens_per_layer", embedTokensPerLayer);
    child("per_layer_model_projection", perLayerModelProjection);
    child("per_layer_projection_norm", perLayerProjectionNorm);
    children("altup_projections", altupProjections);
    children("altup_unembed_projections", altupUnembedProjections);
    child("norm", norm);
  }

  // ids [B, L] -> [B, L, N, P]; ids the per-layer table lacks read its row 0.
  mx::Array getPerLayerInputs(const mx::Array& ids) const {
    const int vp = static_cast<int>(config.vocabSizePerLayerInput);
    // The main vocabulary may be larger than this table, so ids are filtered before the lookup; an
    // id past the end would otherwise index outside it.
    auto valid = mx::where(mx::logicalAnd(mx::greaterEqual(ids, 0), mx::less(ids, vp)), ids, mx::ScalarOrArray(0));
    auto e = (*embedTokensPerLayer)(valid);
    // With 256 features the factor is 16. The cast back keeps the table's own type, so the scaling
    // cannot widen what follows.
    e = mx::astype(e * std::sqrt(static_cast<float>(config.hiddenSizePerLayerInput)), e.dtype());
    mx::Shape shape = ids.shape();
    shape.push_back(static_cast<int>(config.numHiddenLayers));
    shape.push_back(static_cast<int>(config.hiddenSizePerLayerInput));
    return mx::reshape(e, shape);
  }

  // Combines two sources for the per-layer vectors: a projection of the token's hidden state and
  // the optional table lookup. Both are laid out as [B, L, layers, features] before they are
  // added.
  mx::Array projectPerLayerInputs(const mx::Array& h, const std::optional<mx::Array>& perLayerInputs) const {
    auto p = (*perLayerModelProjection)(h) *
             Gemma::constant(std::pow(static_cast<float>(config.hiddenSize), -0.5f), h.dtype());
    mx::Shape shape(h.shape().begin(), h.shape().end() - 1);
    shape.push_back(static_cast<int>(config.numHiddenLayers));
    shape.push_back(static_cast<int>(config.hiddenSizePerLayerInput));
    p = (*perLayerProjectionNorm)(mx::reshape(p, shape));
    if (!perLayerInputs) return p;
    auto inputs = *perLayerInputs;
    // Inputs that carry more layers than this model are cut to its count, taking the first ones;
    // the addition below then relies on the remaining axes matching or broadcasting.
    if (inputs.shape() != p.shape()) {
      const int keep = std::min(inputs.shape(-2), static_cast<int>(config.numHiddenLayers));
      inputs = detail::sliceAxis(inputs, inputs.ndim() - 2, 0, keep);
    }
    // Scaled by 1 / sqrt(2) so that joining two parts of similar size does not raise the level.
    // When no table input is given, the early return leaves the projection unscaled.
    return (p + inputs) * Gemma::constant(0.7071067811865476f, h.dtype());
  }

  // Given embeddings replace the token lookup and are used as they come, without the sqrt(hidden)
  // factor. The ids are needed even then, as the per-layer vectors are still looked up by id.
  mx::Array operator()(const mx::Array& ids, const std::optional<mx::Array>& inputsEmbeds,
                       const std::optional<AttentionMask>& givenMask, KVCacheList* cache) const {
    mx::Array h = inputsEmbeds ? *inputsEmbeds : mx::Array(ids);
    if (!inputsEmbeds) {
      auto e = (*embedTokens)(ids);
      h = mx::astype(e * std::sqrt(static_cast<float>(config.hiddenSize)), e.dtype());
    }
    auto perLayer = projectPerLayerInputs(h, getPerLayerInputs(ids));
    // Without caches the shared layers still attend over their source layers' keys and values
    // of this call (computing their own would give other logits than a cached run): the call
    // gets fresh growing caches of its own.
    KVCacheList local;
    if (!cache || cache->empty()) {
      // Only the layers below the first shared one get a cache, which is the same count and order
      // that newCache uses, so the cache map fits both lists.
      for (int i = 0; i < firstKvSharedLayerIdx; ++i) local.push_back(std::make_shared<KVCacheSimple>());
      cache = &local;
    }
    auto at = [&](int i) -> KVCache* {
      // Gives null for an index outside the list instead of reading past it, so a caller may pass
      // fewer caches than the map names.
      return cache && i >= 0 && static_cast<std::size_t>(i) < cache->size() ? (*cache)[static_cast<std::size_t>(i)].get()
                                                                             : nullptr;
    };
    // Read before the layer loop, while the caches still stand at the end of the previous call.
    // The sliding layers use it as the position of this call's first token when they narrow a
    // given mask.
    const std::int64_t pastSeen = at(0) ? at(0)->offset() : 0;
    AttentionMask globalMask, slidingMask;
    if (!givenMask) {
      // Made only when the caller brings no mask; a given one is used for both kinds of layer, and
      // the sliding layers then cut it to their window themselves.
      globalMask = createAttentionMask(h, at(firstFullIdx), std::nullopt, false);
      slidingMask = createAttentionMask(h, at(firstSlidingIdx), config.effectiveSlidingWindow(), false);
    }
    // Streams [n, B, L, D]: stream 0 is h, the others projections of it at h's magnitude.
    const float eps = std::numeric_limits<float>::min();
    // The root mean square over the features, one value per token, with the last axis kept so that
    // it broadcasts.
    auto magnitude = [](const mx::Array& a) { return mx::sqrt(mx::mean(mx::square(a), -1, true)); };
    auto target = magnitude(h);
    std::vector<mx::Array> streams = {h};
    for (const auto& projection : altupProjections) {
      auto s = mx::astype((*projection)(h), h.dtype());
      // Each projection is rescaled token by token to the magnitude of h: if h has 2 and the
      // projection 0.5, the factor is 4. The streams thus enter the first layer at the same level.
      streams.push_back(s * (target / mx::maximum(magnitude(s), Gemma::constant(eps, h.dtype()))));
    }
    auto x = mx::stack(streams, 0);
    for (std::size_t j = 0; j < layers.size(); ++j) {
      const bool full = types_[j] == kFull;
      const AttentionMask& mask = givenMask ? *givenMask : (full ? globalMask : slidingMask);
      // Takes layer j's own slice out of the [B, L, layers, features] block and drops the layer
      // axis, giving [B, L, features].
      auto input = mx::squeeze(detail::sliceAxis(perLayer, 2, static_cast<int>(j), static_cast<int>(j) + 1), 2);
      // The map leads a shared layer to its source's cache. The layers must run in order, because
      // a shared layer takes the keys stored earlier in this same loop. The last argument tells
      // the sliding layers whether the mask was made from a cache, in which case its columns
      // already match the keys.
      x = (*layers[j])(x, mask, at(layerIdxToCacheIdx[j]), input, pastSeen, !givenMask);
    }
    // Unstack: streams back through their unembedding, at stream 0's magnitude, averaged.
    auto first = mx::take(x, 0, 0);
    auto target0 = magnitude(first);
    std::vector<mx::Array> out = {first};
    for (std::size_t i = 0; i < altupUnembedProjections.size(); ++i) {
      auto s = mx::astype((*altupUnembedProjections[i])(mx::take(x, static_cast<int>(i) + 1, 0)), h.dtype());
      // The same rescaling as on the way in, now measured against stream 0 as the layers left it,
      // so no stream dominates the average by its size alone.
      out.push_back(s * (target0 / mx::maximum(magnitude(s), Gemma::constant(eps, h.dtype()))));
    }
    auto mean = (*norm)(mx::mean(mx::stack(out, 0), 0));
    // The embedding table doubles as the output projection, so there are no separate head weights
    // in this module tree.
    auto logits = embedTokens->asLinear(mean);
    const float cap = config.finalLogitSoftcapping;
    // Limits logits to the range from -cap to cap while keeping their order. With a cap of 30, a
    // logit of 3 stays near 2.99, 30 becomes about 22.8 and 300 ends up at 30. The division relies
    // on the cap having been checked as finite and above 0.
    return mx::tanh(logits / cap) * cap;
  }

  Gemma3nTextConfiguration config;
  std::vector<int> layerIdxToCacheIdx;
  int firstKvSharedLayerIdx = 0, firstSlidingIdx = -1, firstFullIdx = -1;
  std::shared_ptr<mx::nn::Embedding> embedTokens, embedTokensPerLayer;
  std::vector<std::shared_ptr<Gemma3nDecoderLayer>> layers;
  std::shared_ptr<mx::nn::Linear> perLayerModelProjection;
  std::shared_ptr<DecoderNorm> perLayerProjectionNorm, norm;
  std::vector<std::shared_ptr<mx::nn::Linear>> altupProjections, altupUnembedProjections;

 private:
  std::vector<std::string> types_;
};

// The layer count is clamped where kvHeads is sized, because a negative count converted to size_t
// would be huge. The clamp does not hide the bad value: building the language model rejects it
// with an error that names the field.
Gemma3nTextModel::Gemma3nTextModel(const Gemma3nTextConfiguration& c)
    : configuration(c),
      modelType(c.modelType),
      textVocabSize(c.vocabSizePerLayerInput),
      kvHeads(static_cast<std::size_t>(std::max<std::int64_t>(0, c.numHiddenLayers)), static_cast<int>(c.numKeyValueHeads)),
      languageModel(std::make_shared<Gemma3nLanguageModel>(c)) {
  child("language_model", languageModel);
}

mx::Array Gemma3nTextModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  return (*languageModel)(tokens, std::nullopt, std::nullopt, cache);
}

mx::Array Gemma3nTextModel::operator()(const mx::Array& tokens, const std::optional<mx::Array>& inputsEmbeds,
                                       const std::optional<AttentionMask>& mask, KVCacheList* cache) {
  return (*languageModel)(tokens, inputsEmbeds, mask, cache);
}

// Returns one cache per layer below the first shared one, in layer order, since the cache map
// indexes this list directly. Full layers get a growing cache and the others a rotating one
// bounded by the window; the else branch can only mean sliding, because other type names were
// refused at construction. The generation parameters have no influence.
KVCacheList Gemma3nTextModel::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  const auto types = configuration.resolvedLayerTypes();
  for (int i = 0; i < languageModel->firstKvSharedLayerIdx; ++i) {
    if (types[static_cast<std::size_t>(i)] == kFull) {
      out.push_back(std::make_shared<KVCacheSimple>());
    } else {
      out.push_back(std::make_shared<RotatingKVCache>(configuration.effectiveSlidingWindow(), 0, 256));
    }
  }
  return out;
}

// Renames checkpoint paths to this model's tree: "model.language_model.norm.weight" becomes
// "language_model.norm.weight", which is where the child modules are registered. Names without the
// leading prefix are carried over unchanged.
WeightMap Gemma3nTextModel::sanitize(WeightMap weights) {
  const std::string from = "model.language_model.", to = "language_model.";
  WeightMap out;
  for (auto& [name, array] : weights) {
    std::string key = name;
    if (key.compare(0, from.size(), from) == 0) {
      // Once a name starts with the prefix, any further occurrence inside it is replaced too. The
      // search resumes behind the inserted text, so the loop always moves forward and ends.
      for (std::size_t at = key.find(from); at != std::string::npos; at = key.find(from, at + to.size())) {
        key.replace(at, from.size(), to);
      }
    }
    // If two source names end up as the same key, the one visited later replaces the earlier one
    // instead of causing an error.
    out.insert_or_assign(key, array);
  }
  const int rows = static_cast<int>(configuration.vocabSize);
  // The listed names, and the embedding's own path in this model's tree.
  for (const char* prefix : {"language_model.model.embed_tokens.", "language_model.lm_head.", "language_model.embed_tokens."}) {
    // Has to follow the renaming, because the prefixes are written in the new form.
    Gemma::trimQuantizedRows(out, prefix, rows);
  }
  return out;
}

// The cache and the window size are left unnamed because they play no part: the input is passed on
// whole, without being fed in chunks first.
PrepareResult Gemma3nTextModel::prepare(const LMInput& input, KVCacheList&, std::optional<int>) {
  return Gemma::prepareWithoutPrefill(input);
}

// Hands out plain pointers, one per decoder layer in layer order. The language model keeps
// ownership, so they are valid only as long as its layers exist.
std::vector<mx::nn::Module*> Gemma3nTextModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : languageModel->layers) out.push_back(layer.get());
  return out;
}

// Returns a reference into the language model, not a copy, so it must not outlive this model.
const std::vector<int>& Gemma3nTextModel::layerIdxToCacheIdx() const { return languageModel->layerIdxToCacheIdx; }

}  // namespace lm
