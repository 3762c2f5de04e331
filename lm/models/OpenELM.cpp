// OpenELM: the per-layer lists of the kit carry the derived heads and widths; the fused
// projection's heads-then-split reads the consecutive layout.
#include "lm/models/OpenELM.h"

#include <cmath>
#include <limits>

namespace lm {

// Derives per-layer head counts and feed-forward widths from a few sizes and builds the decoder
// spec from them. decode runs two multiplier schedules, rounds their products with makeDivisible
// and keeps the head counts, but of the feed-forward side it keeps only the multipliers. ffnWidths
// repeats that rounding whenever the widths are needed, and specOf passes the lists on to the base
// class. The three derived lists must have equal lengths, which decode ensures.
std::optional<int> makeDivisible(float v, int divisor, std::optional<float> minValue) {
  const float d = static_cast<float>(divisor);
  const float low = minValue.value_or(d);
  // Adding half a divisor before truncating rounds to the nearest multiple, with halves going up:
  // v = 640 and divisor 256 give trunc(768 / 256) = 3, so 768.
  const float q = std::trunc((v + d / 2.0f) / d);
  float r = std::max(q * d, low);
  // Rounding down may lose too much of a small value: v = 11 with divisor 8 first gives 8, which
  // is below 9.9, so one more step makes it 16.
  if (r < 0.9f * v) r += d;
  if (!std::isfinite(r) || r > static_cast<float>(std::numeric_limits<std::int32_t>::max()) ||
      r < static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
    return std::nullopt;
  }
  return static_cast<int>(r);
}

namespace {
// n values from `start` in equal steps to `end`, each rounded to two decimals.
std::vector<float> schedule(float start, float end, std::int64_t n) {
  std::vector<float> out;
  if (n <= 0) return out;
  // A single layer takes the start value; the step below would divide by zero.
  if (n == 1) return {start};
  const float step = (end - start) / static_cast<float>(n - 1);
  for (std::int64_t k = 0; k < n; ++k) {
    // The fused multiply-add rounds once, and each value comes from k rather than from a running
    // sum, so errors do not build up. Four layers from 0.5 to 1.0 give 0.5, 0.67, 0.83 and 1.0.
    const float x = std::fma(static_cast<float>(k), step, start);
    out.push_back(std::round(x * 100.0f) / 100.0f);
  }
  return out;
}
}  // namespace

OpenElmConfiguration OpenElmConfiguration::decode(const JsonReader& r) {
  OpenElmConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.headDim = r.require<std::int64_t>("head_dim");
  c.numTransformerLayers = r.require<std::int64_t>("num_transformer_layers");
  c.modelDim = r.require<std::int64_t>("model_dim");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.ffnDimDivisor = r.require<std::int64_t>("ffn_dim_divisor");
  c.ffnWithGlu = r.value<bool>("ffn_with_glu", true);
  c.normalizeQkProjections = r.value<bool>("normalize_qk_projections", true);
  c.shareInputOutputLayers = r.value<bool>("share_input_output_layers", true);

  // Throws on every call, so the code after a check can rely on the condition it tested.
  auto refuse = [&](const std::string& message) { throw DecodingError::dataCorrupted(r.codingPath(), message); };
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  // The upper limit keeps headDim * 4, the divisor used for the query widths below, within an int.
  if (c.headDim < 1 || c.headDim > kLimit / 4) refuse("head_dim must be from 1 to " + std::to_string(kLimit / 4));
  if (c.ffnDimDivisor < 1 || c.ffnDimDivisor > kLimit) refuse("ffn_dim_divisor must be a positive 32-bit integer");
  // The per-layer lists are made while decoding: a count no model has is refused first.
  constexpr std::int64_t kMaxLayers = 65536;
  if (c.numTransformerLayers > kMaxLayers) refuse("num_transformer_layers must be at most " + std::to_string(kMaxLayers));
  // A count of zero or less gives empty schedules, so both loops below are skipped and the derived
  // lists stay empty.
  const auto qkvMultipliers = schedule(0.5f, 1.0f, c.numTransformerLayers);
  c.ffnMultipliers = schedule(0.5f, 4.0f, c.numTransformerLayers);
  const int headDim = static_cast<int>(c.headDim);
  for (std::size_t i = 0; i < qkvMultipliers.size(); ++i) {
    // Rounding to a multiple of four heads makes the query count divisible by 4. With model_dim
    // 1280, head_dim 64 and multiplier 0.5, the width 640 becomes 768, which is 12 query heads and
    // 3 key-value heads.
    const auto qkvDim = makeDivisible(qkvMultipliers[i] * static_cast<float>(c.modelDim), headDim * 4);
    if (!qkvDim) refuse("the query width of layer " + std::to_string(i) + " is not a 32-bit integer");
    const int queries = *qkvDim / headDim, kv = queries / 4;
    if (kv < 1 || queries % kv != 0) {
      refuse("layer " + std::to_string(i) + " has " + std::to_string(queries) + " query heads and " +
             std::to_string(kv) + " key-value heads; the key-value heads must be at least 1 and divide the query heads");
    }
    c.numQueryHeads.push_back(queries);
    c.kvHeads.push_back(kv);
  }
  // Only checks the widths; ffnWidths computes them again from the same inputs, so this expression
  // and that one have to stay alike.
  for (float m : c.ffnMultipliers) {
    if (!makeDivisible(m * static_cast<float>(c.modelDim), static_cast<int>(c.ffnDimDivisor))) {
      refuse("a feed-forward width is not a 32-bit integer");
    }
  }
  return c;
}

nlohmann::json OpenElmConfiguration::encode() const {
  // The head counts are left out because decode derives them again from the sizes. It does the
  // same with the multipliers and does not read "ffn_multipliers" back.
  return {{"model_type", modelType},
          {"head_dim", headDim},
          {"num_transformer_layers", numTransformerLayers},
          {"model_dim", modelDim},
          {"vocab_size", vocabularySize},
          {"ffn_dim_divisor", ffnDimDivisor},
          {"ffn_with_glu", ffnWithGlu},
          {"normalize_qk_projections", normalizeQkProjections},
          {"share_input_output_layers", shareInputOutputLayers},
          {"ffn_multipliers", ffnMultipliers}};
}

std::vector<int> OpenElmConfiguration::ffnWidths() const {
  std::vector<int> out;
  for (float m : ffnMultipliers) {
    // The fallback of 0 is not reached for a configuration that decode accepted, since the same
    // rounding succeeded there.
    out.push_back(makeDivisible(m * static_cast<float>(modelDim), static_cast<int>(ffnDimDivisor)).value_or(0));
  }
  return out;
}

namespace {
DecoderSpec specOf(const OpenElmConfiguration& c) {
  // Without layers there is no first entry to read, so 1 stands in for the shared sizes. Otherwise
  // layer 0 supplies them and the per-layer lists set below carry the real values.
  const bool any = !c.numQueryHeads.empty();
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.modelDim, c.numTransformerLayers, any ? c.ffnWidths()[0] : 1,
                                              any ? c.numQueryHeads[0] : 1, any ? c.kvHeads[0] : 1, c.vocabularySize,
                                              c.rmsNormEps, c.shareInputOutputLayers});
  s.headDim = checkedExtent("head_dim", c.headDim);
  s.layerAttentionHeads = c.numQueryHeads;
  s.layerKvHeads = c.kvHeads;
  s.layerIntermediateSizes = c.ffnWidths();
  s.fusedQkv = FusedQkv::consecutive;
  if (c.normalizeQkProjections) s.queryKeyNorm = QueryKeyNorm::perHead;
  s.mlp = MlpKind::fusedGateUp;
  s.outputProjectionKey = "out_proj";
  s.keys.inner = "transformer";
  s.keys.embedding = "token_embeddings";
  s.keys.attention = "attn";
  s.keys.mlp = "ffn";
  s.keys.gateUp = "proj_1";
  s.keys.down = "proj_2";
  s.keys.inputNorm = "attn_norm";
  s.keys.postAttentionNorm = "ffn_norm";
  s.rope = std::make_shared<RoPE>(s.headDim, false, c.ropeTheta, 1.0f);
  return s;
}
}  // namespace

OpenELMModel::OpenELMModel(const OpenElmConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

}  // namespace lm
