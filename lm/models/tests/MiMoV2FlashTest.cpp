// MiMoV2Flash: the configuration's refusals and per-kind sizes, the sink logits (absent where
// unused, required where used, refused by a quantized cache), the attention against a plain
// softmax with narrower values, and the checkpoint's block-scaled and per-expert tensors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/common/QuantizedKVCache.h"
#include "lm/models/MiMoV2Flash.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using testing::rows;
using testing::tokenArray;

const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2, 12};

// Passes through JSON text and the decoder, as a config file would, so a missing key throws
// DecodingError here, before any model is built.
MiMoV2FlashConfiguration configurationOf(const TinyModelSpec& spec) {
  return JSONDecoder::json5().decode<MiMoV2FlashConfiguration>(spec.config().dump());
}

TEST(MiMoV2FlashConfigurationTest, LayerKindsSizesAndMaskSources) {
  struct Case {
    std::vector<int> pattern;
    // Expected index of the first full and the first sliding layer. When a kind does not occur the
    // index is 0, as gaIdx is for the pattern 1 1 1.
    std::size_t gaIdx, swaIdx;
  };
  // Every value other than 1 is a full layer, and the full mask follows the first of them.
  const std::vector<Case> cases = {{{1, 2, 0}, 1, 0}, {{0, 1, 1}, 0, 1}, {{1, 1, 1}, 0, 0}, {{3, 3, 1}, 0, 2}};
  for (const auto& c : cases) {
    TinyModelSpec spec = TinyModelSpec::ofType("mimo_v2_flash");
    // Matches the length of the patterns above; the refusal test below shows that a pattern of
    // another length is rejected.
    spec.hiddenLayers = 3;
    spec.extraConfig["hybrid_layer_pattern"] = c.pattern;
    MiMoV2FlashModel model(configurationOf(spec));
    EXPECT_EQ(model.model->gaIdx, c.gaIdx);
    EXPECT_EQ(model.model->swaIdx, c.swaIdx);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& attention = *model.model->layers[i]->selfAttn;
      // The value 1 alone marks a sliding layer, and sinks go with that kind only.
      const bool sliding = c.pattern[i] == 1;
      EXPECT_EQ(attention.isSlidingWindow, sliding);
      EXPECT_EQ(attention.hasSinks, sliding);
      // Sliding: 4 heads over 1 of 16 (values 8); full: 4 over 2 of 24 (values 16); half rotated.
      EXPECT_EQ(attention.wq->weight.shape(), (mx::Shape{sliding ? 64 : 96, 64}));
      // Weights are stored as output by input. One key head of 16 makes 16 rows, two of 24 make
      // 48.
      EXPECT_EQ(attention.wk->weight.shape(), (mx::Shape{sliding ? 16 : 48, 64}));
      // Values have a width apart from the keys: 1 head of 8 against 2 heads of 16.
      EXPECT_EQ(attention.wv->weight.shape(), (mx::Shape{sliding ? 8 : 32, 64}));
      // The output projection takes in all 4 heads at the value width, 32 or 64, and returns to
      // the model width of 64.
      EXPECT_EQ(attention.wo->weight.shape(), (mx::Shape{64, sliding ? 32 : 64}));
      // Half of the key width is rotated: 8 of 16, or 12 of 24.
      EXPECT_EQ(dynamic_cast<const RoPE&>(attention.rope()).dims, sliding ? 8 : 12);
      EXPECT_EQ(dynamic_cast<const RoPE&>(attention.rope()).base, sliding ? 1000.0f : 10000.0f);
      // The scale follows the key width; using the value width would give another factor, as the
      // two differ in both kinds.
      EXPECT_FLOAT_EQ(attention.scale, 1.0f / std::sqrt(sliding ? 16.0f : 24.0f));
    }
  }
  // 0.334 of 192 rotates the first 64 features.
  TinyModelSpec wide = TinyModelSpec::ofType("mimo_v2_flash");
  wide.extraConfig = {{"head_dim", 192}, {"swa_head_dim", 192}, {"partial_rotary_factor", 0.334}};
  MiMoV2FlashModel model(configurationOf(wide));
  // The product is 64.128, and the fraction is cut off.
  for (const auto& layer : model.model->layers) EXPECT_EQ(dynamic_cast<const RoPE&>(layer->selfAttn->rope()).dims, 64);
}

TEST(MiMoV2FlashConfigurationTest, RefusalsAndKeysTheDenseModelDoesNotNeed) {
  // Decodes and constructs in one go, so a refusal may come from either step.
  auto build = [](const nlohmann::json& extra) {
    TinyModelSpec spec = TinyModelSpec::ofType("mimo_v2_flash");
    spec.extraConfig = extra;
    return MiMoV2FlashModel(configurationOf(spec));
  };
  // Each entry changes one key of a configuration that is otherwise accepted. The two lists hold
  // one entry for a model of two layers, and 3 key-value heads do not divide the 4 attention
  // heads.
  const std::vector<std::pair<nlohmann::json, std::string>> refused = {
      {{{"n_routed_experts", nullptr}}, "MiMoV2FlashMoE requires nRoutedExperts."},
      {{{"hybrid_layer_pattern", {1}}}, "hybrid_layer_pattern"},
      {{{"moe_layer_freq", {0}}}, "moe_layer_freq"},
      {{{"topk_method", "greedy"}}, "topk_method"},
      {{{"swa_num_key_value_heads", 3}}, "swa_num_key_value_heads"},
  };
  for (const auto& [extra, text] : refused) {
    SCOPED_TRACE(extra.dump());
    try {
      build(extra);
      // Reached when nothing was thrown; without it an accepted configuration would pass
      // unnoticed.
      ADD_FAILURE() << "built";
    } catch (const ModelArchitectureError& e) {
      // A search rather than a comparison, so naming the offending key is enough.
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  // No expert layer: neither the expert count nor the top-k method is consulted.
  auto dense = build({{"moe_layer_freq", {0, 0}}, {"n_routed_experts", nullptr}, {"topk_method", "greedy"}});
  EXPECT_EQ(dense.model->layers.size(), 2u);
  // A required key, and the optional ones written back only when present.
  TinyModelSpec spec = TinyModelSpec::ofType("mimo_v2_flash");
  // Setting the key to null is meant to end in the missing-key error that names it.
  spec.extraConfig = {{"swa_v_head_dim", nullptr}};
  try {
    configurationOf(spec);
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.missingKey(), "swa_v_head_dim");
  }
  spec.extraConfig = {{"routed_scaling_factor", nullptr}, {"n_shared_experts", nullptr}};
  const auto encoded = configurationOf(spec).encode();
  EXPECT_FALSE(encoded.contains("routed_scaling_factor"));
  EXPECT_FALSE(encoded.contains("n_shared_experts"));
  // The fixture's default pattern: layer 0 is sliding and layer 1 is full. The tests below rely on
  // that order.
  EXPECT_EQ(encoded.at("hybrid_layer_pattern"), nlohmann::json({1, 2}));
}

// q [1, H, L, D], k [1, K, L, D], v [1, K, L, Dv]; causal, one sink column per head.
std::vector<double> naiveAttention(const mx::Array& q, const mx::Array& k, const mx::Array& v, float scale,
                                   const std::vector<float>& sinks) {
  // Converts to float32 for the read and then to double, which keeps the reference's own rounding
  // well under the tolerance it is used with.
  auto doubles = [](const mx::Array& a) {
    auto f = mx::astype(a, mx::float32).toVector<float>();
    return std::vector<double>(f.begin(), f.end());
  };
  // The value width is taken from v, so it may differ from the key width d.
  const int h = q.shape(1), l = q.shape(2), d = q.shape(3), kv = k.shape(1), dv = v.shape(3);
  const auto qs = doubles(q), ks = doubles(k), vs = doubles(v);
  std::vector<double> out(static_cast<std::size_t>(h * l * dv), 0.0);
  for (int head = 0; head < h; ++head) {
    // Consecutive heads share a key-value head: with 4 heads over 2, heads 0 and 1 use the first
    // and heads 2 and 3 the second. The number of key-value heads has to divide the number of
    // heads.
    const int g = head / (h / kv);
    for (int i = 0; i < l; ++i) {
      std::vector<double> s;
      // Stopping at i makes the attention causal; later positions never enter the sum.
      for (int j = 0; j <= i; ++j) {
        double dot = 0;
        for (int e = 0; e < d; ++e) dot += qs[(head * l + i) * d + e] * ks[(g * l + j) * d + e];
        s.push_back(dot * scale);
      }
      // The largest score, the sink included, is subtracted before exponentiating, so no
      // exponential exceeds 1 and none can overflow.
      double top = sinks[head];
      for (double x : s) top = std::max(top, x);
      // The sink takes its share of the total but adds no value, so the weights of the real
      // positions sum to less than 1. One position and a sink that both score 0 give that position
      // a weight of one half.
      double total = std::exp(sinks[head] - top);
      // Replaces each score by its exponential while adding it up, so s holds unnormalized weights
      // afterwards.
      for (double& x : s) total += (x = std::exp(x - top));
      for (std::size_t j = 0; j < s.size(); ++j) {
        for (int e = 0; e < dv; ++e) out[(head * l + i) * dv + e] += s[j] / total * vs[(g * l + j) * dv + e];
      }
    }
  }
  return out;
}

TEST(MiMoV2FlashAttentionTest, ASlidingLayerEqualsAPlainSoftmaxWithItsSinkColumnOverNarrowerValues) {
  TinyModelSpec spec = TinyModelSpec::ofType("mimo_v2_flash");
  MiMoV2FlashModel model(configurationOf(spec));
  auto& attention = *model.model->layers[0]->selfAttn;
  // One key per random tensor, so the projections and the input are independent of one another and
  // the same in each run.
  auto keys = mx::random::split(mx::random::key(5), 6);
  auto weight = [&](int i, const mx::Shape& shape) { return mx::random::uniform(-0.3, 0.3, shape, mx::float32, mx::take(keys, i, 0)); };
  attention.wq->weight = weight(0, attention.wq->weight.shape());
  attention.wk->weight = weight(1, attention.wk->weight.shape());
  attention.wv->weight = weight(2, attention.wv->weight.shape());
  // The heads' outputs as they are, then zeros.
  attention.wo->weight = mx::concatenate({mx::eye(32), mx::zeros({32, 32})}, 0);
  // A different sink for each head, negative and zero among them, so a sink applied to the wrong
  // head would change the result.
  const std::vector<float> sinks = {1.5f, -0.5f, 0.0f, 3.0f};
  attention.attentionSinkBias = mx::Array(sinks, {4});
  const int l = 6;
  const auto x = weight(3, {1, l, 64});
  // Turns [1, L, heads * width] into [1, heads, L, width], the layout that both the rotation and
  // naiveAttention expect.
  auto split = [&](const mx::Array& a, int heads) { return mx::transpose(mx::reshape(a, {1, l, heads, -1}), {0, 2, 1, 3}); };
  const auto q = attention.rope()(split((*attention.wq)(x), 4), 0);
  const auto k = attention.rope()(split((*attention.wk)(x), 1), 0);
  // Values are not rotated; position enters through queries and keys alone.
  const auto v = split((*attention.wv)(x), 1);
  const auto expected = naiveAttention(q, k, v, attention.scale, sinks);  // [H, L, 8]
  const auto out = attention(x, AttentionMask::causal(), nullptr);          // [1, L, 64]
  const auto got = mx::slice(out, {0, 0, 0}, {1, l, 32}).toVector<float>();
  double most = 0;
  for (int head = 0; head < 4; ++head) {
    for (int i = 0; i < l; ++i) {
      // The layer's output is ordered by position and then head, the reference by head and then
      // position. For head 2, position 1, feature 3 that is index 51 in one and 107 in the other.
      for (int e = 0; e < 8; ++e) most = std::max(most, std::abs(got[(i * 4 + head) * 8 + e] - expected[(head * l + i) * 8 + e]));
    }
  }
  EXPECT_LT(most, 1e-5);
  // The lower half of the output projection is zero, so these features must be exactly zero.
  EXPECT_EQ(mx::slice(out, {0, 0, 32}, {1, l, 64}).toVector<float>(), std::vector<float>(l * 32, 0.0f));
}

TEST(MiMoV2FlashWeightsTest, SinkBiasesAreNeededOnlyWhereUsedAndRefuseAQuantizedCache) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("mimo_v2_flash");
  spec.extraConfig = {{"swa_head_dim", 32}, {"head_dim", 32}};  // a quantized cache's smallest group
  fixtures::writeModelFolder(dir.path(), spec);
  auto weights = fixtures::readWeights(dir.path());
  // Confirms what the rest of the test stands on: the folder stores sinks for the sliding layer
  // and none for the full one.
  ASSERT_TRUE(weights.count("model.layers.0.self_attn.attention_sink_bias"));
  ASSERT_FALSE(weights.count("model.layers.1.self_attn.attention_sink_bias"));
  // The full layer, which has no sinks, keeps its initial ones.
  auto model = fixtures::loadModelFolder(dir.path());
  auto& loaded = dynamic_cast<MiMoV2FlashModel&>(*model);
  // Nothing was loaded for this parameter, so it still holds the ones it was built with, one per
  // head, and no error was raised.
  EXPECT_EQ(loaded.model->layers[1]->selfAttn->attentionSinkBias.toVector<float>(), std::vector<float>(4, 1.0f));
  EXPECT_EQ(loaded.model->layers[0]->selfAttn->attentionSinkBias.toVector<float>(),
            weights.at("model.layers.0.self_attn.attention_sink_bias").toVector<float>());
  // One cache per layer, with groups of 32 and 8 bits. Layer 0 is sliding and has non-zero sinks,
  // which leads to the refusal.
  KVCacheList quantized = {std::make_shared<QuantizedKVCache>(32, 8), std::make_shared<QuantizedKVCache>(32, 8)};
  orvek::testing::expectThrowWhat<std::invalid_argument>([&] { (*model)(tokenArray(kPrompt), &quantized); },
                                                         "Quantized attention does not support non-zero sinks.");
  // The sliding layer's sinks are needed: the loader's missing-key error.
  std::unordered_map<std::string, mx::Array> missing(weights.begin(), weights.end());
  missing.erase("model.layers.0.self_attn.attention_sink_bias");
  // Replaces the weights in the same folder while its configuration stays, so the absent tensor is
  // the one difference.
  mx::saveSafetensors(dir.path() / "model.safetensors", missing, {{"format", "mlx"}});
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { fixtures::loadModelFolder(dir.path()); },
      "[Module::update] Key \"model.layers.0.self_attn.attention_sink_bias\" was not set: the update holds no value "
      "for this parameter.");
  // Any other absent parameter of the attention is refused as well.
  std::unordered_map<std::string, mx::Array> noKeys(weights.begin(), weights.end());
  // Starts again from the full set, so the sinks erased above are back. The key belongs to the
  // full layer, whose missing sinks were tolerated: the exception covers that one parameter, not
  // the whole layer.
  noKeys.erase("model.layers.1.self_attn.k_proj.weight");
  mx::saveSafetensors(dir.path() / "model.safetensors", noKeys, {{"format", "mlx"}});
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { fixtures::loadModelFolder(dir.path()); },
      "[Module::update] Key \"model.layers.1.self_attn.k_proj.weight\" was not set: the update holds no value for "
      "this parameter.");
}

// Writes one model in two layouts and expects the loader to make the same model of both.
TEST(MiMoV2FlashWeightsTest, CheckpointFoldersGiveTheStackedFoldersLogits) {
  orvek::testing::TempDir dir;
  for (std::optional<int> bits : {std::optional<int>(), std::optional<int>(4)}) {
    SCOPED_TRACE(bits ? "4-bit" : "float");
    TinyModelSpec spec = TinyModelSpec::ofType("mimo_v2_flash");
    spec.hiddenLayers = 3;
    spec.quantizationBits = bits;
    fixtures::writeModelFolder(dir / "stacked", spec);
    // The sole change between the two folders; everything else in the specification is shared.
    spec.checkpointLayout = true;
    fixtures::writeModelFolder(dir / "checkpoint", spec);
    const auto stored = fixtures::readWeights(dir / "checkpoint");
    // These checks make sure that the second folder really has the other layout: an extra mtp
    // tensor, separate experts, and scale tensors in the float case. Otherwise two equal folders
    // would be compared.
    EXPECT_TRUE(stored.count("model.mtp.layers.0.enorm.weight"));
    EXPECT_TRUE(stored.count("model.layers.1.mlp.experts.7.down_proj.weight"));
    EXPECT_EQ(stored.count("model.layers.1.self_attn.q_proj.weight_scale_inv"), bits ? 0u : 1u);
    const auto a = rows((*fixtures::loadModelFolder(dir / "stacked"))(tokenArray(kPrompt), nullptr));
    const auto b = rows((*fixtures::loadModelFolder(dir / "checkpoint"))(tokenArray(kPrompt), nullptr));
    // No tolerance: stacking the experts and decoding the scaled blocks must give back the very
    // same weights.
    EXPECT_EQ(a, b);
  }
}

// F8_E4M3 codes decoded to their grid's type, scaled per 128 x 128 block and returned in that
// decoded type, never as the stored bytes.
TEST(MiMoV2FlashWeightsTest, BlockScaledCodesAreDecodedAndKeepTheDecodedType) {
  // The model serves only to reach its sanitizing step; its own weights play no part.
  TinyModelSpec spec = TinyModelSpec::ofType("mimo_v2_flash");
  MiMoV2FlashModel model(configurationOf(spec));
  // Tiled as two rows, so even rows hold 1 and -2 and odd rows 0.5 and 3. The 8-bit format
  // represents all four exactly, which permits exact comparison below.
  const std::vector<float> values = {1.0f, -2.0f, 0.5f, 3.0f};
  for (mx::Dtype gridType : {mx::float32, mx::bfloat16}) {
    SCOPED_TRACE(mx::toString(gridType));
    // A 130 x 2 weight: rows 0-127 in the first block (x 2), rows 128-129 in the second (x 0.25).
    auto codes = mx::toFp8(mx::tile(mx::Array(values, {2, 2}), {65, 1}));
    WeightMap weights = {{"w.weight", codes},
                         {"w.weight_scale_inv", mx::astype(mx::Array({2.0f, 0.25f}, {2, 1}), gridType)},
                         {"model.mtp.norm.weight", mx::ones({2})}};
    // The last argument names the stored type of the tensor, since the array itself holds plain
    // bytes.
    auto out = model.sanitizeWithMetadata(weights, {}, {{"w.weight", "F8_E4M3"}});
    // The scale tensor is used up by the decoding and the mtp tensor is dropped, so one entry
    // remains.
    ASSERT_EQ(out.size(), 1u);
    const auto& w = out.at("w.weight");
    // The type comes from the scale grid, in both rounds of the loop.
    EXPECT_EQ(w.dtype(), gridType);
    const auto got = mx::astype(w, mx::float32).toVector<float>();
    EXPECT_EQ(got[0], 2.0f);
    // Element 3 is row 1, column 1: 3 times the first block's 2.
    EXPECT_EQ(got[3], 6.0f);
    // Row 128 is the first of the second block, which is only two rows high: 1 times 0.25. A block
    // boundary off by one row would give 2 here.
    EXPECT_EQ(got[128 * 2], 0.25f);
    // Row 129 is odd, so its second value is 3, and 3 times 0.25 is 0.75.
    EXPECT_EQ(got[129 * 2 + 1], 0.75f);
  }
}

}  // namespace
}  // namespace lm
