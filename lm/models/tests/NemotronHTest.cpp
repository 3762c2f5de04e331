// NemotronH without expert layers: the configuration's two forms of the pattern and of the
// step-size limits, the pattern's kinds, caches and masks, its checkpoint layout and the
// refusal of caches of the wrong kind.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/JSONDecoder.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/NemotronH.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

nlohmann::json tinyConfig() { return fixtures::TinyModelSpec::ofType("nemotron_h").config(); }

NemotronHConfiguration decoded(const nlohmann::json& j) { return JSONDecoder::json5().decode<NemotronHConfiguration>(j.dump()); }

TEST(NemotronHTest, PatternAndStepLimitFormsDecodeAlike) {
  nlohmann::json c = tinyConfig();
  c["hybrid_override_pattern"] = {"M-M-*", "-M-E"};
  EXPECT_EQ(decoded(c).hybridOverridePattern, "M-M-*-M-E");
  const auto kinds = nemotronHBlockTypes("M-M-*-M-E");
  using K = HybridLayerKind;
  EXPECT_EQ(kinds, (std::vector<K>{K::mamba, K::mlp, K::mamba, K::mlp, K::attention, K::mlp, K::mamba, K::mlp, K::moe}));

  const float inf = std::numeric_limits<float>::infinity();
  struct Limits {
    nlohmann::json min, max;
    float lower, upper;
  };
  for (const Limits& l : std::vector<Limits>{{{0.0, 8.0}, nullptr, 0.0f, 8.0f},
                                              {{0.5}, 3.0, 0.5f, 0.5f},  // the list wins over the second key
                                              {0.25, nullptr, 0.25f, inf},
                                              {nullptr, nullptr, 0.0f, inf},
                                              {0.1, 2.0, 0.1f, 2.0f}}) {
    SCOPED_TRACE(l.min.dump());
    nlohmann::json j = tinyConfig();
    j.erase("time_step_limit_min");
    if (!l.min.is_null()) j["time_step_limit_min"] = l.min;
    if (!l.max.is_null()) j["time_step_limit_max"] = l.max;
    const auto r = decoded(j);
    EXPECT_EQ(r.timeStepLimitMin, l.lower);
    EXPECT_EQ(r.timeStepLimitMax, l.upper);
  }
  const auto round = decoded(decoded(c).encode());
  EXPECT_EQ(round.hybridOverridePattern, "M-M-*-M-E");
  EXPECT_EQ(round.timeStepLimitMax, 0.5f);

  nlohmann::json empty = tinyConfig();
  empty["time_step_limit_min"] = nlohmann::json::array();
  EXPECT_THROW(decoded(empty), DecodingError);
  for (const nlohmann::json& bad : {nlohmann::json(nullptr), nlohmann::json(3), nlohmann::json({1, 2})}) {
    nlohmann::json j = tinyConfig();
    if (bad.is_null()) {
      j.erase("hybrid_override_pattern");
    } else {
      j["hybrid_override_pattern"] = bad;
    }
    try {
      decoded(j);
      ADD_FAILURE() << "decoded pattern " << bad.dump();
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find("hybrid_override_pattern must be string or array of strings"), std::string::npos) << e.what();
    }
  }
}

TEST(NemotronHTest, ThePatternGivesLayersCachesHeadsAndFirstIndices) {
  struct Row {
    std::string pattern;
    std::vector<int> kvHeads;
    std::optional<int> firstAttention, firstMamba;
  };
  for (const Row& row : std::vector<Row>{{"M-M-*-M-", {0, 0, 2, 0}, 2, 0},
                                         {"*M", {2, 0}, 0, 1},
                                         {"M-M", {0, 0}, std::nullopt, 0},
                                         {"--", {}, std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(row.pattern);
    nlohmann::json c = tinyConfig();
    c["hybrid_override_pattern"] = row.pattern;
    NemotronHModel model(decoded(c));
    EXPECT_EQ(model.backbone->layers.size(), row.pattern.size());
    EXPECT_EQ(model.kvHeads(), row.kvHeads);
    EXPECT_EQ(model.newCache(std::nullopt).size(), row.kvHeads.size());
    EXPECT_EQ(model.backbone->firstAttentionCacheIndex, row.firstAttention);
    EXPECT_EQ(model.backbone->firstMambaCacheIndex, row.firstMamba);
    EXPECT_EQ(model(testing::tokenArray({1, 2, 3}), nullptr).shape(), (mx::Shape{1, 3, 96}));
  }
  nlohmann::json c = tinyConfig();
  c["hybrid_override_pattern"] = "M-X";
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { NemotronHModel{decoded(c)}; }, "Unknown NemotronH block type: X");
  c["hybrid_override_pattern"] = "M-E";
  EXPECT_THROW(NemotronHModel{decoded(c)}, ModelArchitectureError);
  for (const auto& [key, value] : std::vector<std::pair<const char*, int>>{{"n_groups", 0}, {"n_groups", 3}, {"vocab_size", 0}}) {
    nlohmann::json j = tinyConfig();
    j[key] = value;
    EXPECT_THROW(NemotronHModel{decoded(j)}, ModelArchitectureError) << key << " " << value;
  }
}

TEST(NemotronHTest, CheckpointConvLayoutAndCachesOfTheWrongKind) {
  orvek::testing::TempDir dir;
  auto converted = fixtures::TinyModelSpec::ofType("nemotron_h");
  auto checkpoint = converted;
  checkpoint.checkpointLayout = true;
  fixtures::writeModelFolder(dir / "converted", converted);
  fixtures::writeModelFolder(dir / "checkpoint", checkpoint);
  EXPECT_EQ(fixtures::readWeights(dir / "checkpoint").at("backbone.layers.0.mixer.conv1d.weight").shape(), (mx::Shape{80, 1, 3}));
  const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9};
  auto model = fixtures::loadModelFolder(dir / "converted");
  EXPECT_EQ(testing::rows((*fixtures::loadModelFolder(dir / "checkpoint"))(testing::tokenArray(prompt), nullptr)),
            testing::rows((*model)(testing::tokenArray(prompt), nullptr)));

  KVCacheList caches = model->newCache(std::nullopt);
  caches[2] = std::make_shared<KVCacheSimple>();
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { (*model)(testing::tokenArray(prompt), &caches); },
                                                          "The cache of layer 3 must be a MambaCache, got KVCacheSimple");
  caches = model->newCache(std::nullopt);
  caches[1] = std::make_shared<MambaCache>();
  EXPECT_THROW((*model)(testing::tokenArray(prompt), &caches), ModelArchitectureError);
  caches.pop_back();
  EXPECT_THROW((*model)(testing::tokenArray(prompt), &caches), ModelArchitectureError);
}

}  // namespace
}  // namespace lm
