// Qwen3Next: the configuration and its layer kinds, the refused sizes, the per-key-head
// regrouping of the fused projections against a hand-laid fixture, the checkpoint layouts
// (per-expert tensors decided per layer, norm offsets, conv layout, "mtp." tensors, also
// without experts), caches of the wrong kind, and a stack without attention layers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/Qwen3Next.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using testing::rows;
using testing::tokenArray;

const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2};

TinyModelSpec fourLayers() {
  TinyModelSpec s = TinyModelSpec::ofType("qwen3_next");
  s.hiddenLayers = 4;
  return s;
}

Qwen3NextConfiguration decoded(const nlohmann::json& j) { return JSONDecoder::json5().decode<Qwen3NextConfiguration>(j.dump()); }

std::vector<bool> linearFlags(const Qwen3NextModel& m) {
  std::vector<bool> out;
  for (const auto& layer : m.model->layers) out.push_back(layer->isLinear);
  return out;
}

TEST(Qwen3NextTest, ConfigurationRoundTripsAndTheIntervalPicksTheAttentionLayers) {
  nlohmann::json c = fourLayers().config();
  const auto record = decoded(c);
  EXPECT_EQ(decoded(record.encode()).encode(), record.encode());
  EXPECT_EQ(record.mlpOnlyLayers, std::vector<std::int64_t>{0});
  EXPECT_FALSE(record.headDim == std::nullopt);

  struct Row {
    nlohmann::json interval;
    int layers;
    std::vector<bool> linear;
  };
  for (const Row& r : std::vector<Row>{{nullptr, 8, {true, true, true, false, true, true, true, false}},
                                       {1, 3, {false, false, false}},
                                       {2, 4, {true, false, true, false}}}) {
    SCOPED_TRACE(r.interval.dump());
    nlohmann::json j = c;
    j["num_hidden_layers"] = r.layers;
    if (r.interval.is_null()) {
      j.erase("full_attention_interval");
    } else {
      j["full_attention_interval"] = r.interval;
    }
    Qwen3NextModel model(decoded(j));
    EXPECT_EQ(linearFlags(model), r.linear);
    EXPECT_EQ(model.kvHeads(), std::vector<int>(static_cast<std::size_t>(r.layers), 2));
  }
  // A missing required key is the decoder's error.
  nlohmann::json missing = c;
  missing.erase("linear_conv_kernel_dim");
  EXPECT_THROW(decoded(missing), DecodingError);
}

TEST(Qwen3NextTest, SizesNoModelCanBeBuiltFromAreRefusedNamingTheKey) {
  struct Row {
    const char* key;
    nlohmann::json value;
  };
  for (const Row& r : std::vector<Row>{{"full_attention_interval", 0},
                                       {"full_attention_interval", -2},
                                       {"decoder_sparse_step", 0},
                                       {"vocab_size", 0},
                                       {"linear_num_value_heads", 3},
                                       {"linear_num_key_heads", 0},
                                       {"linear_key_head_dim", 0},
                                       {"linear_conv_kernel_dim", 0},
                                       {"partial_rotary_factor", 0.0},   // a width of 1 is odd
                                       {"partial_rotary_factor", 0.19},  // 3 of 16
                                       {"partial_rotary_factor", 2.0},   // beyond the head
                                       {"num_key_value_heads", 3},
                                       {"num_experts_per_tok", 5},
                                       {"linear_value_head_dim", 3000000000}}) {
    SCOPED_TRACE(std::string(r.key) + " " + r.value.dump());
    nlohmann::json j = fourLayers().config();
    j[r.key] = r.value;
    try {
      Qwen3NextModel model(decoded(j));
      ADD_FAILURE() << "built";
    } catch (const ModelArchitectureError& e) {
      EXPECT_NE(std::string(e.what()).find(r.key), std::string::npos) << e.what();
    }
  }
}

// Two key heads of two value heads each, Dk 2, Dv 1: per key head q, k, the values and then
// the gates of its value heads; b of its value heads, then a.
TEST(Qwen3NextTest, FusedProjectionsRegroupPerKeyHead) {
  nlohmann::json j = fourLayers().config();
  j["linear_num_key_heads"] = 2;
  j["linear_num_value_heads"] = 4;
  j["linear_key_head_dim"] = 2;
  j["linear_value_head_dim"] = 1;
  const Qwen3NextGatedDeltaNet layer(decoded(j));
  const auto split = layer.fixQueryKeyValueOrdering(mx::reshape(mx::arange(0, 16, 1, mx::float32), {1, 1, 16}),
                                                    mx::reshape(mx::arange(0, 8, 1, mx::float32), {1, 1, 8}));
  auto values = [](const mx::Array& a) { return a.toVector<float>(); };
  EXPECT_EQ(split.q.shape(), (mx::Shape{1, 1, 2, 2}));
  EXPECT_EQ(values(split.q), (std::vector<float>{0, 1, 8, 9}));
  EXPECT_EQ(values(split.k), (std::vector<float>{2, 3, 10, 11}));
  EXPECT_EQ(split.v.shape(), (mx::Shape{1, 1, 4, 1}));
  EXPECT_EQ(values(split.v), (std::vector<float>{4, 5, 12, 13}));
  EXPECT_EQ(values(split.z), (std::vector<float>{6, 7, 14, 15}));
  EXPECT_EQ(split.b.shape(), (mx::Shape{1, 1, 4}));
  EXPECT_EQ(values(split.b), (std::vector<float>{0, 1, 4, 5}));
  EXPECT_EQ(values(split.a), (std::vector<float>{2, 3, 6, 7}));
}

// The checkpoint layout holds the converted folder's numbers as offsets, per-expert tensors
// (layer 0 has none: the stacking is decided per layer), conv weights [C, 1, K] and "mtp."
// tensors; a dense folder with only the conv layout counts as unconverted as well.
TEST(Qwen3NextTest, CheckpointLayoutsGiveTheConvertedLogits) {
  orvek::testing::TempDir dir;
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "experts");
    TinyModelSpec spec = fourLayers();
    if (dense) spec.extraConfig["num_experts"] = 0;
    fixtures::writeModelFolder(dir / "converted", spec);
    spec.checkpointLayout = true;
    fixtures::writeModelFolder(dir / "checkpoint", spec);
    auto weights = fixtures::readWeights(dir / "checkpoint");
    EXPECT_EQ(weights.at("model.layers.0.linear_attn.conv1d.weight").shape(), (mx::Shape{112, 1, 3}));
    EXPECT_EQ(weights.count("model.layers.1.mlp.experts.3.down_proj.weight"), dense ? 0u : 1u);
    if (dense) {  // no "mtp." tensors either: the conv layout alone marks the folder
      for (auto it = weights.begin(); it != weights.end();) it = it->first.find("mtp.") == 0 ? weights.erase(it) : std::next(it);
      mx::saveSafetensors(dir / "checkpoint" / "model.safetensors", std::unordered_map<std::string, mx::Array>(weights.begin(), weights.end()));
    }
    const auto want = rows((*fixtures::loadModelFolder(dir / "converted"))(tokenArray(kPrompt), nullptr));
    const auto got = rows((*fixtures::loadModelFolder(dir / "checkpoint"))(tokenArray(kPrompt), nullptr));
    EXPECT_LT(testing::relativeDifference(got, want), 1e-6);
  }
}

TEST(Qwen3NextTest, AMissingExpertTensorFailsTheLoadNamingIt) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = fourLayers();
  spec.checkpointLayout = true;
  fixtures::writeModelFolder(dir.path(), spec);
  auto weights = fixtures::readWeights(dir.path());
  weights.erase("model.layers.3.mlp.experts.2.gate_proj.weight");
  mx::saveSafetensors(dir / "model.safetensors", std::unordered_map<std::string, mx::Array>(weights.begin(), weights.end()));
  try {
    fixtures::loadModelFolder(dir.path());
    ADD_FAILURE() << "loaded";
  } catch (const ModelArchitectureError& e) {
    EXPECT_NE(std::string(e.what()).find("model.layers.3.mlp.experts.2.gate_proj.weight"), std::string::npos) << e.what();
  }
}

// A delta-rule layer never runs stateless on a cache it cannot keep its state in.
TEST(Qwen3NextTest, CachesOfAnotherKindAreRefusedNamingTheLayer) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir.path(), fourLayers());
  auto model = fixtures::loadModelFolder(dir.path());
  using orvek::testing::expectThrowWhat;
  auto caches = model->newCache(std::nullopt);
  std::swap(caches[0], caches[1]);
  expectThrowWhat<ModelArchitectureError>([&] { (*model)(tokenArray(kPrompt), &caches); },
                                          "The cache of layer 0 must be a MambaCache, got KVCacheSimple");
  caches = model->newCache(std::nullopt);
  caches[3] = std::make_shared<MambaCache>();
  expectThrowWhat<ModelArchitectureError>([&] { (*model)(tokenArray(kPrompt), &caches); },
                                          "The cache of layer 3 must be a key-value cache, got MambaCache");
  caches.pop_back();
  expectThrowWhat<ModelArchitectureError>([&] { (*model)(tokenArray(kPrompt), &caches); }, "The cache list holds 3 caches for 4 layers");
}

// Fewer layers than the interval: no attention layer, so no attention mask is needed.
TEST(Qwen3NextTest, AStackWithoutAttentionLayersRunsWithAndWithoutCaches) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = fourLayers();
  spec.hiddenLayers = 1;
  spec.extraConfig["full_attention_interval"] = 4;
  fixtures::writeModelFolder(dir.path(), spec);
  auto model = fixtures::loadModelFolder(dir.path());
  EXPECT_EQ(testing::checkCachedEqualsCacheFree(*model, kPrompt, 3, 2e-5), "");
  EXPECT_EQ(testing::checkLaterTokensLeaveEarlierLogits(*model, kPrompt, 5, 2e-5), "");
}

}  // namespace
}  // namespace lm
