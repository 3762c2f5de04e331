// Jamba: the configuration's derived step-size rank and layer pattern and its refusals, the
// Mamba mixer's cache slots, the checkpoint layout with one tensor per expert, and the caches
// and adapter layers per layer kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/JSONDecoder.h"
#include "lm/models/Jamba.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

nlohmann::json tinyConfig() { return fixtures::TinyModelSpec::ofType("jamba_3b").config(); }

JambaConfiguration decoded(const nlohmann::json& j) { return JSONDecoder::json5().decode<JambaConfiguration>(j.dump()); }

TEST(JambaTest, ConfigurationDerivesTheRankAndThePattern) {
  struct Rank {
    nlohmann::json hidden, given;
    std::int64_t rank;
  };
  for (const Rank& r : std::vector<Rank>{{2560, nullptr, 160}, {4096, nullptr, 256}, {4100, nullptr, 257}, {64, 7, 7}}) {
    nlohmann::json j = tinyConfig();
    j["hidden_size"] = r.hidden;
    if (!r.given.is_null()) j["mamba_dt_rank"] = r.given;
    EXPECT_EQ(decoded(j).mambaDtRank, r.rank) << r.hidden;
  }
  struct Pattern {
    int layers, period, offset;
    std::vector<std::string> types;
  };
  const std::string m = "mamba", a = "attention";
  for (const Pattern& p : std::vector<Pattern>{{4, 2, 1, {m, a, m, a}},
                                               {3, 2, 2, {m, m, m}},  // an offset beyond the period
                                               {2, 1, 0, {a, a}},
                                               {0, 0, 0, {}},  // no layers: the period is not read
                                               {5, -2, 1, {m, a, m, a, m}}}) {
    nlohmann::json j = tinyConfig();
    j["num_hidden_layers"] = p.layers;
    j["attn_layer_period"] = p.period;
    j["attn_layer_offset"] = p.offset;
    EXPECT_EQ(decoded(j).layersBlockType, p.types) << p.layers << " " << p.period << " " << p.offset;
  }
  // A given list is used unchanged; the key-value head list follows num_hidden_layers.
  nlohmann::json given = tinyConfig();
  given["layers_block_type"] = {"mamba", "attention", "ssm"};
  const auto c = decoded(given);
  EXPECT_EQ(c.layersBlockType.size(), 3u);
  JambaModel model(c);
  EXPECT_EQ(model.model->layers.size(), 3u);
  EXPECT_FALSE(model.model->layers[2]->isAttention);
  EXPECT_EQ(model.kvHeads(), std::vector<int>(4, 2));
  EXPECT_EQ(model.loraLayers(), (std::vector<mx::nn::Module*>{model.model->layers[1].get()}));
  // The record encodes back with the derived values written.
  nlohmann::json plain = tinyConfig();
  const auto round = decoded(decoded(plain).encode());
  EXPECT_EQ(round.layersBlockType, (std::vector<std::string>{m, a, m, a}));
  EXPECT_EQ(round.mambaDtRank, 4);
  // Absent switches: tied embeddings (no head), a convolution bias, no projection bias;
  // num_experts 1 gives dense MLPs.
  nlohmann::json defaults = tinyConfig();
  for (const char* key : {"tie_word_embeddings", "mamba_conv_bias", "mamba_proj_bias"}) defaults.erase(key);
  defaults["num_experts"] = 1;
  JambaModel tied(decoded(defaults));
  EXPECT_EQ(tied.lmHead, nullptr);
  EXPECT_NE(tied.model->layers[0]->mamba->conv1d->bias, std::nullopt);
  EXPECT_EQ(tied.model->layers[0]->mamba->inProj->bias, std::nullopt);
  EXPECT_NE(tied.model->layers[0]->mlp, nullptr);
  EXPECT_EQ(tied.model->layers[0]->sparseMoe, nullptr);
}

TEST(JambaTest, RefusesPatternsAndSizesItCannotBuild) {
  struct Bad {
    nlohmann::json keys;
    bool atDecoding;
  };
  const std::vector<Bad> bad = {
      {{{"attn_layer_period", 0}}, true},
      {{{"num_hidden_layers", -1}}, true},
      {{{"num_hidden_layers", 5000}}, true},
      {{{"model_type", nullptr}}, true},
      {{{"attn_layer_offset", 2}}, false},                               // no attention layer
      {{{"attn_layer_period", 1}, {"attn_layer_offset", 0}}, false},     // no Mamba layer
      {{{"layers_block_type", {"ssm", "attention"}}}, false},            // no entry spelled "mamba"
      {{{"vocab_size", 0}}, false},
      {{{"num_attention_heads", 0}}, false},
      {{{"mamba_d_state", 0}}, false},
      {{{"mamba_expand", 1LL << 40}}, false},
      {{{"hidden_size", 1 << 20}, {"mamba_expand", 1 << 12}}, false},
      {{{"num_experts_per_tok", 5}}, false},
      {{{"mamba_dt_rank", 0}}, false},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.keys.dump());
    nlohmann::json j = tinyConfig();
    for (const auto& [key, value] : b.keys.items()) {
      if (value.is_null()) {
        j.erase(key);
      } else {
        j[key] = value;
      }
    }
    if (b.atDecoding) {
      EXPECT_THROW(decoded(j), DecodingError);
    } else {
      EXPECT_THROW(JambaModel{decoded(j)}, ModelArchitectureError);
    }
  }
}

// After every call on a cache, slot 0 holds the last K − 1 convolution inputs (zeros in front
// of a short first call; none for K = 1) and slot 1 the state [b, I, N]; the steps after a
// prompt give the outputs of one call.
TEST(JambaTest, TheMixerKeepsItsConvolutionTailAndStateInTheCache) {
  for (const int k : {1, 3, 5}) {
    for (const int length : {1, 2, 6}) {
      SCOPED_TRACE("K=" + std::to_string(k) + " L=" + std::to_string(length));
      nlohmann::json j = tinyConfig();
      j["mamba_d_conv"] = k;
      JambaMambaMixer mixer(decoded(j));
      mixer.aLog = mx::random::uniform(-1.0, 1.0, {128, 12}, mx::float32, mx::random::key(3));
      const mx::Array x = mx::random::normal({2, length + 2, 64}, mx::float32, std::nullopt, 1.0f, mx::random::key(k * 10 + length));
      const mx::Array whole = mixer(x, nullptr);
      MambaCache cache;
      const mx::Array head = mixer(mx::slice(x, {0, 0, 0}, {2, length, 64}), &cache);
      ASSERT_TRUE(cache[0] && cache[1]);
      EXPECT_EQ(cache[0]->shape(), (mx::Shape{2, k - 1, 128}));
      EXPECT_EQ(cache[1]->shape(), (mx::Shape{2, 128, 12}));
      std::vector<mx::Array> parts{head};
      for (int t = length; t < length + 2; ++t) parts.push_back(mixer(mx::slice(x, {0, t, 0}, {2, t + 1, 64}), &cache));
      EXPECT_EQ(cache[0]->shape(), (mx::Shape{2, k - 1, 128}));
      EXPECT_TRUE(mx::allclose(mx::concatenate(parts, 1), whole, 1e-4, 1e-5));
    }
  }
}

TEST(JambaTest, CheckpointLayoutWithOneTensorPerExpertGivesTheConvertedLogits) {
  orvek::testing::TempDir dir;
  const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9};
  for (const std::optional<int> bits : {std::optional<int>(), std::optional<int>(4)}) {
    SCOPED_TRACE(bits ? "4-bit" : "float");
    const auto folder = dir / (bits ? "q4" : "float");
    auto converted = fixtures::TinyModelSpec::ofType("jamba_3b");
    converted.quantizationBits = bits;
    auto checkpoint = converted;
    checkpoint.checkpointLayout = true;
    fixtures::writeModelFolder(folder / "converted", converted);
    fixtures::writeModelFolder(folder / "checkpoint", checkpoint);
    const auto stored = fixtures::readWeights(folder / "checkpoint");
    EXPECT_EQ(stored.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{128, 1, 3}));
    EXPECT_EQ(stored.count("model.layers.1.feed_forward.experts.3.gate_proj.weight"), 1u);
    EXPECT_EQ(stored.count("model.layers.1.feed_forward.experts.3.gate_proj.scales"), bits ? 1u : 0u);
    EXPECT_EQ(stored.count("model.layers.1.feed_forward.switch_mlp.gate_proj.weight"), 0u);
    EXPECT_EQ(testing::rows((*fixtures::loadModelFolder(folder / "checkpoint"))(testing::tokenArray(prompt), nullptr)),
              testing::rows((*fixtures::loadModelFolder(folder / "converted"))(testing::tokenArray(prompt), nullptr)));
  }
  JambaModel built(decoded(tinyConfig()));
  const std::string layer = "model.layers.2.feed_forward.";
  for (const auto& [missing, stack] : std::vector<std::pair<std::string, std::string>>{
           {"experts.3.down_proj.weight", "switch_mlp.down_proj.weight"}, {"experts.1.up_proj.biases", "switch_mlp.up_proj.biases"}}) {
    WeightMap weights;
    for (const auto& [name, a] : fixtures::readWeights(dir / "q4" / "checkpoint")) {
      if (name != layer + missing) weights.insert_or_assign(name, a);
    }
    orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { built.sanitize(weights); },
                                                            "Missing expert weight " + layer + missing + " for the stacked " + layer + stack);
  }
  // A tied model drops a stray head; conv weights in either layout end as [I, K, 1].
  nlohmann::json tiedConfig = tinyConfig();
  tiedConfig["tie_word_embeddings"] = true;
  JambaModel tied(decoded(tiedConfig));
  WeightMap w;
  w.insert_or_assign("lm_head.weight", mx::zeros({96, 64}));
  w.insert_or_assign("model.layers.0.mamba.conv1d.weight", mx::zeros({128, 1, 3}));
  w.insert_or_assign("model.layers.2.mamba.conv1d.weight", mx::zeros({128, 3, 1}));
  w = tied.sanitize(w);
  EXPECT_EQ(w.count("lm_head.weight"), 0u);
  EXPECT_EQ(w.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{128, 3, 1}));
  EXPECT_EQ(w.at("model.layers.2.mamba.conv1d.weight").shape(), (mx::Shape{128, 3, 1}));
}

TEST(JambaTest, RefusesCachesOfTheWrongKindNamingTheLayer) {
  JambaModel model(decoded(tinyConfig()));
  const auto prompt = testing::tokenArray({5, 17, 3});
  KVCacheList caches = model.newCache(std::nullopt);
  caches[2] = std::make_shared<KVCacheSimple>();
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { model(prompt, &caches); },
                                                          "The cache of layer 2 must be a MambaCache, got KVCacheSimple");
  caches = model.newCache(std::nullopt);
  caches[1] = std::make_shared<MambaCache>();
  EXPECT_THROW(model(prompt, &caches), ModelArchitectureError);
  caches.pop_back();
  EXPECT_THROW(model(prompt, &caches), ModelArchitectureError);
}

}  // namespace
}  // namespace lm
