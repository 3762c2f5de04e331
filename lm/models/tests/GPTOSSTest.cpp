// GPTOSS: attention sinks (the cached path, the all-zero switch, the quantized-cache refusal),
// the clamped SwiGLU, the layer kinds, the YaRN arguments and the checkpoint conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lm/common/Attention.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/KVCache.h"
#include "lm/common/QuantizedKVCache.h"
#include "lm/models/GPTOSS.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/tests/ModelChecks.h"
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

std::vector<double> doubles(const mx::Array& a) {
  auto f = mx::astype(a, mx::float32).toVector<float>();
  return {f.begin(), f.end()};
}

// softmax over [scores of the visible keys, sink] in double precision, then the values:
// q [1, H, L, D], k and v [1, K, T, D]; query i sees keys j <= i + T - L.
std::vector<double> naiveAttention(const mx::Array& q, const mx::Array& k, const mx::Array& v, float scale,
                                   const std::optional<std::vector<float>>& sinks) {
  const int h = q.shape(1), l = q.shape(2), d = q.shape(3), kv = k.shape(1), t = k.shape(2);
  const auto qs = doubles(q), ks = doubles(k), vs = doubles(v);
  std::vector<double> out(static_cast<std::size_t>(h * l * d), 0.0);
  for (int head = 0; head < h; ++head) {
    const int g = head / (h / kv);
    for (int i = 0; i < l; ++i) {
      std::vector<double> s;
      for (int j = 0; j <= i + t - l; ++j) {
        double dot = 0;
        for (int e = 0; e < d; ++e) dot += qs[(head * l + i) * d + e] * ks[(g * t + j) * d + e];
        s.push_back(dot * scale);
      }
      double top = sinks ? (*sinks)[head] : -INFINITY;
      for (double x : s) top = std::max(top, x);
      double total = sinks ? std::exp((*sinks)[head] - top) : 0.0;
      for (double& x : s) total += (x = std::exp(x - top));
      for (std::size_t j = 0; j < s.size(); ++j) {
        for (int e = 0; e < d; ++e) out[(head * l + i) * d + e] += s[j] / total * vs[(g * t + j) * d + e];
      }
    }
  }
  return out;
}

double largestDifference(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double most = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

// A prompt of 5 positions and then one step over a simple cache, grouped query heads (4 over
// 2): with sinks each head's softmax has one more column that carries no value.
TEST(GPTOSSAttentionTest, SinksInTheCachedPathEqualANaiveSoftmaxWithAnExtraColumn) {
  const float scale = 0.25f;
  const std::vector<float> sinkValues = {1.5f, -0.5f, 0.0f, 3.0f};
  const mx::Array sinks(sinkValues, {4});
  auto key = mx::random::key(11);
  auto parts = mx::random::split(key, 3);
  const auto q = mx::random::normal({1, 4, 6, 8}, mx::float32, std::nullopt, std::nullopt, mx::take(parts, 0, 0));
  const auto k = mx::random::normal({1, 2, 6, 8}, mx::float32, std::nullopt, std::nullopt, mx::take(parts, 1, 0));
  const auto v = mx::random::normal({1, 2, 6, 8}, mx::float32, std::nullopt, std::nullopt, mx::take(parts, 2, 0));
  auto first = [](const mx::Array& a, int from, int to) { return mx::slice(a, {0, 0, from, 0}, {1, a.shape(1), to, a.shape(3)}); };
  for (bool withSinks : {false, true}) {
    SCOPED_TRACE(withSinks);
    const std::optional<mx::Array> given = withSinks ? std::optional<mx::Array>(sinks) : std::nullopt;
    const std::optional<std::vector<float>> naive = withSinks ? std::optional(sinkValues) : std::nullopt;
    KVCacheSimple cache;
    const auto prompt = attentionWithCacheUpdate(first(q, 0, 5), first(k, 0, 5), first(v, 0, 5), &cache, scale,
                                                 AttentionMask::causal(), given);
    EXPECT_LT(largestDifference(doubles(prompt), naiveAttention(first(q, 0, 5), first(k, 0, 5), first(v, 0, 5), scale, naive)), 1e-5);
    const auto step = attentionWithCacheUpdate(first(q, 5, 6), first(k, 5, 6), first(v, 5, 6), &cache, scale,
                                               AttentionMask::noMask(), given);
    EXPECT_LT(largestDifference(doubles(step), naiveAttention(first(q, 5, 6), k, v, scale, naive)), 1e-5);
    // Without a cache the same numbers.
    const auto uncached = attentionWithCacheUpdate(q, k, v, nullptr, scale, AttentionMask::causal(), given);
    EXPECT_LT(largestDifference(doubles(uncached), naiveAttention(q, k, v, scale, naive)), 1e-5);
  }
  QuantizedKVCache quantized(64, 8);
  orvek::testing::expectThrowWhat<std::invalid_argument>(
      [&] { attentionWithCacheUpdate(q, k, v, &quantized, scale, AttentionMask::causal(), sinks); },
      "Quantized attention does not support non-zero sinks.");
}

GPTOSSConfiguration configuration(const nlohmann::json& extra = nlohmann::json::object()) {
  TinyModelSpec spec = TinyModelSpec::ofType("gpt_oss");
  nlohmann::json c = spec.config();
  for (const auto& [key, value] : extra.items()) {
    if (value.is_null()) c.erase(key); else c[key] = value;
  }
  return JSONDecoder::json5().decode<GPTOSSConfiguration>(c.dump());
}


// All-zero sinks run the attention without them (the model then equals one whose softmax has
// no extra column, which also lets quantized caches work); any non-zero sink refuses them.
TEST(GPTOSSAttentionTest, AllZeroSinksEqualNoSinksAndNonZeroSinksRefuseAQuantizedCache) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("gpt_oss");
  spec.headDim = 32;  // a quantized cache's smallest group
  fixtures::writeModelFolder(dir.path(), spec);
  auto weights = fixtures::readWeights(dir.path());
  std::unordered_map<std::string, mx::Array> zeroed(weights.begin(), weights.end());
  for (auto& [name, value] : zeroed) {
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".sinks") == 0) value = mx::zerosLike(value);
  }
  mx::saveSafetensors(dir.path() / "model.safetensors", zeroed, {{"format", "mlx"}});
  const std::vector<int> prompt = {3, 14, 15, 92, 65, 35, 89};
  auto model = fixtures::loadModelFolder(dir.path());
  const auto withZeroSinks = rows((*model)(tokenArray(prompt), nullptr));
  // The same forward with every sink left out: an attention that has no sinks parameter.
  auto plain = fixtures::loadModelFolder(dir.path());
  auto* decoder = dynamic_cast<DecoderModel*>(plain.get());
  ASSERT_NE(decoder, nullptr);
  for (auto& layer : decoder->model->layers) {
    EXPECT_EQ(doubles(*layer->attention->sinks), std::vector<double>(4, 0.0));
    layer->attention->sinks.reset();
  }
  EXPECT_EQ(withZeroSinks, rows((*plain)(tokenArray(prompt), nullptr)));
  // Quantized caches take all-zero sinks: the cached steps follow the cache-free pass.
  KVCacheList quantized;
  for (std::size_t i = 0; i < decoder->model->layers.size(); ++i) quantized.push_back(std::make_shared<QuantizedKVCache>(32, 8));
  auto cachedRows = rows((*model)(tokenArray(prompt), &quantized));
  EXPECT_LT(testing::relativeDifference(cachedRows, withZeroSinks), 5e-2);

  fixtures::writeModelFolder(dir.path(), spec);  // random, non-zero sinks
  auto sinking = fixtures::loadModelFolder(dir.path());
  EXPECT_NE(rows((*sinking)(tokenArray(prompt), nullptr)), withZeroSinks);
  KVCacheList refused = {std::make_shared<QuantizedKVCache>(32, 8), std::make_shared<QuantizedKVCache>(32, 8)};
  orvek::testing::expectThrowWhat<std::invalid_argument>([&] { (*sinking)(tokenArray(prompt), &refused); },
                                                         "Quantized attention does not support non-zero sinks.");
}

TEST(GPTOSSExpertsTest, SwigluClampsTheGateAboveAndTheLinearInputBothWays) {
  struct Case {
    float linear, gate, expected;
  };
  auto sig = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  const std::vector<Case> cases = {
      {0.5f, 1.0f, static_cast<float>(1.0 * sig(1.702) * 1.5)},
      {20.0f, 9.0f, static_cast<float>(7.0 * sig(1.702 * 7.0) * 8.0)},   // both clipped to 7
      {-20.0f, 2.0f, static_cast<float>(2.0 * sig(1.702 * 2.0) * -6.0)}, // linear clipped to -7
      {1.0f, -30.0f, static_cast<float>(-30.0 * sig(1.702 * -30.0) * 2.0)},  // gate not clipped below
  };
  std::vector<float> u, g;
  for (const auto& c : cases) {
    u.push_back(c.linear);
    g.push_back(c.gate);
  }
  const auto out = compiledSwiglu(mx::Array(u, {4}), mx::Array(g, {4})).toVector<float>();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_NEAR(out[i], cases[i].expected, 1e-5 * std::max(1.0f, std::abs(cases[i].expected))) << i;
}

// One token with 4 chosen experts (4 pairs) runs unsorted, 16 tokens (64 pairs) sorted; the
// shared tokens give the same rows; k = E weights every expert by the softmax of all logits.
TEST(GPTOSSExpertsTest, SortedAndUnsortedExpertPathsAgreeAndKEqualToEUsesEveryExpert) {
  auto c = configuration({{"num_local_experts", 4}, {"num_experts_per_tok", 4}});
  GPTOSSMLPBlock block(c);
  const auto x = mx::random::normal({1, 16, static_cast<int>(c.hiddenSize)}, mx::float32, std::nullopt, std::nullopt, mx::random::key(5));
  const auto all = rows(block(x));
  const auto one = rows(block(mx::slice(x, {0, 0, 0}, {1, 1, static_cast<int>(c.hiddenSize)})));
  EXPECT_LT(testing::relativeDifference(one, {all[0]}), 1e-5);
  // The reference: every expert's SwiGLU weighted by the softmax of the router logits.
  const auto logits = (*block.router)(x);
  const auto weights = mx::softmax(logits, -1, true);
  std::vector<std::int32_t> everyExpert;
  for (int t = 0; t < 16; ++t) for (int e = 0; e < 4; ++e) everyExpert.push_back(e);
  const auto y = (*block.experts)(x, mx::Array(everyExpert.data(), everyExpert.size(), {1, 16, 4}, mx::int32));
  EXPECT_LT(testing::relativeDifference(all, rows(mx::sum(y * mx::expandDims(weights, -1), -2))), 1e-5);
}

TEST(GPTOSSConfigurationTest, LayerKindsMustCoverEveryLayer) {
  auto pairs = configuration({{"num_hidden_layers", 24}, {"layer_types", nullptr}}).resolvedLayerTypes();
  ASSERT_EQ(pairs.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(pairs[i], i % 2 ? "full_attention" : "sliding_attention");
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [] { GPTOSSModel(configuration({{"num_hidden_layers", 3}, {"layer_types", nullptr}})); },
      "Unsupported model configuration: num_hidden_layers is 3, expected an even count when layer_types is absent");
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [] { GPTOSSModel(configuration({{"num_hidden_layers", 3}, {"layer_types", {"full_attention", "sliding_attention"}}})); },
      "layer_types holds 2 entries for 3 layers");
  // Every kind other than "full_attention" slides; with no sliding layer at all the model
  // still builds and runs.
  GPTOSSModel allFull(configuration({{"layer_types", {"full_attention", "full_attention"}}}));
  EXPECT_EQ(allFull(tokenArray({1, 2, 3, 4, 5, 6}), nullptr).shape(), (mx::Shape{1, 6, 96}));
}

TEST(GPTOSSConfigurationTest, YarnArgumentsFollowRopeScaling) {
  struct Case {
    nlohmann::json scaling;  // null: no "rope_scaling"
    float factor;
    int original;
    float betaFast, betaSlow;
  };
  const std::vector<Case> cases = {
      {nullptr, 1.0f, 4096, 32.0f, 1.0f},
      {nlohmann::json::object(), 32.0f, 4096, 32.0f, 1.0f},
      {{{"factor", 32}, {"original_max_position_embeddings", 4096.0}}, 32.0f, 4096, 32.0f, 1.0f},
      {{{"factor", 8.5}, {"original_max_position_embeddings", 2048}, {"beta_fast", 16}, {"beta_slow", 2.0}}, 8.5f, 2048, 16.0f, 2.0f},
      {{{"factor", "big"}, {"original_max_position_embeddings", "2048"}, {"rope_type", "yarn"}}, 32.0f, 4096, 32.0f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling.dump());
    const auto a = gptossYarnArguments(configuration({{"rope_scaling", c.scaling}, {"rope_theta", nullptr}}));
    EXPECT_EQ(a.dimensions, 16);
    EXPECT_EQ(a.maxPositionEmbeddings, 2048);
    EXPECT_EQ(a.base, 150000.0f);
    EXPECT_EQ(a.scalingFactor, c.factor);
    EXPECT_EQ(a.originalMaxPositionEmbeddings, c.original);
    EXPECT_EQ(a.betaFast, c.betaFast);
    EXPECT_EQ(a.betaSlow, c.betaSlow);
  }
}

// Two rows of one expert, each one group of two bytes: row 0 codes 1, 2, 8, 15 at 2^1, row 1
// codes 3, 7, 12, 9 at 2^-2 (the low nibble of each byte first).
TEST(GPTOSSWeightsTest, HandWrittenMxfp4BlocksDecodeExactlyAndFusedRowsSplitEvenAndOdd) {
  const std::vector<std::uint8_t> bytes = {0x21, 0xF8, 0x73, 0x9C, 0x10, 0x32, 0x54, 0x76};
  const mx::Array blocks(bytes.data(), bytes.size(), {1, 4, 1, 2}, mx::uint8);
  const std::vector<std::uint8_t> exponents = {128, 125, 127, 127};
  const mx::Array scales(exponents.data(), exponents.size(), {1, 4, 1}, mx::uint8);
  const auto decoded = convertMoePackedTensors(blocks, scales);
  EXPECT_EQ(decoded.dtype(), mx::bfloat16);
  EXPECT_EQ(decoded.shape(), (mx::Shape{1, 4, 4}));
  const std::vector<double> rowsExpected = {1, 2, -0.0, -12, 0.375, 1.5, -0.5, -0.125, 0, 0.5, 1, 1.5, 2, 3, 4, 6};
  EXPECT_EQ(doubles(decoded), rowsExpected);

  WeightMap weights;
  const std::string p = "model.layers.0.mlp.experts.";
  weights.insert_or_assign(p + "gate_up_proj_blocks", blocks);
  weights.insert_or_assign(p + "gate_up_proj_scales", scales);
  weights.insert_or_assign(p + "gate_up_proj_bias", mx::Array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4}));
  weights.insert_or_assign(p + "down_proj_blocks", blocks);
  weights.insert_or_assign(p + "down_proj_scales", scales);
  weights.insert_or_assign(p + "down_proj_bias", mx::Array({5.0f, 6.0f}, {1, 2}));
  weights.insert_or_assign("model.layers.0.mlp.orphan_blocks", blocks);  // no scales: dropped
  GPTOSSModel model(configuration());
  const auto out = model.sanitize(weights);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{p + "down_proj.bias", p + "down_proj.weight", p + "gate_proj.bias",
                                            p + "gate_proj.weight", p + "up_proj.bias", p + "up_proj.weight"}));
  EXPECT_EQ(doubles(out.at(p + "gate_proj.weight")), (std::vector<double>{1, 2, -0.0, -12, 0, 0.5, 1, 1.5}));
  EXPECT_EQ(doubles(out.at(p + "up_proj.weight")), (std::vector<double>{0.375, 1.5, -0.5, -0.125, 2, 3, 4, 6}));
  EXPECT_EQ(doubles(out.at(p + "gate_proj.bias")), (std::vector<double>{1, 3}));
  EXPECT_EQ(doubles(out.at(p + "up_proj.bias")), (std::vector<double>{2, 4}));
  EXPECT_EQ(doubles(out.at(p + "down_proj.weight")), rowsExpected);

  // Without any "gate_up_proj_scales" nothing is unpacked (the packed bytes are only renamed
  // by the split); with "gate_proj.weight" nothing changes at all.
  WeightMap unpackedOnly = {{p + "down_proj_blocks", blocks}, {p + "down_proj_scales", scales}};
  const auto kept = model.sanitize(unpackedOnly);
  ASSERT_EQ(kept.count(p + "down_proj.weight_blocks"), 1u);
  EXPECT_EQ(kept.at(p + "down_proj.weight_blocks").dtype(), mx::uint8);
  WeightMap already = {{p + "gate_proj.weight", decoded}, {p + "gate_up_proj_scales", scales}};
  EXPECT_EQ(model.sanitize(already).size(), 2u);

  // Blocks and scales must agree in shape before anything is decoded.
  const mx::Array wrongScales(exponents.data(), 2, {1, 2, 1}, mx::uint8);
  EXPECT_THROW(convertMoePackedTensors(blocks, wrongScales), ModelArchitectureError);
  WeightMap mismatched = {{p + "gate_up_proj_blocks", blocks}, {p + "gate_up_proj_scales", wrongScales}};
  EXPECT_THROW(model.sanitize(mismatched), ModelArchitectureError);
  // A decoded size beyond the addressable extent is refused from the shapes alone.
  const mx::Array wide = mx::zeros({2, 1 << 15, 1 << 10, 16}, mx::uint8);  // never evaluated
  EXPECT_THROW(convertMoePackedTensors(wide, mx::zeros({2, 1 << 15, 1 << 10}, mx::uint8)), ModelArchitectureError);
}

// The checkpoint layout (fused gate and up rows, bare down_proj names) loads to the numbers
// of the plain folder.
TEST(GPTOSSWeightsTest, TheFusedCheckpointGivesThePlainFoldersLogits) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("gpt_oss");
  fixtures::writeModelFolder(dir / "plain", spec);
  spec.checkpointLayout = true;
  fixtures::writeModelFolder(dir / "checkpoint", spec);
  EXPECT_EQ(fixtures::readWeights(dir / "checkpoint").count("model.layers.0.mlp.experts.gate_up_proj"), 1u);
  const std::vector<int> prompt = {5, 9, 2, 77, 31, 4, 60};
  EXPECT_EQ(rows((*fixtures::loadModelFolder(dir / "plain"))(tokenArray(prompt), nullptr)),
            rows((*fixtures::loadModelFolder(dir / "checkpoint"))(tokenArray(prompt), nullptr)));
}

}  // namespace
}  // namespace lm
