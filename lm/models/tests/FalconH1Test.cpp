// FalconH1: the generic family checks (conv width 3 below the prompt length), its checkpoint
// layout against the converted folder, the configuration's defaults and refusals, the muP
// vector, and the refusal of caches of the wrong kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lm/common/CacheList.h"
#include "lm/common/JSONDecoder.h"
#include "lm/models/FalconH1.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

// Builds tiny models that pair a recurrent cache with a key-value cache in each layer, and checks
// them end to end. The logit tests write a model folder to a temporary directory, load it and run
// this shared prompt through it. The tests of settings, refusals and caches decode JSON and build
// the model without loading weights, so they look at values, shapes and errors, not at logits.
const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2, 12};

FalconH1Configuration decoded(const nlohmann::json& j) { return JSONDecoder::json5().decode<FalconH1Configuration>(j.dump()); }

TEST(FalconH1Test, PassesTheFamilyChecksFloatAndQuantized) {
  orvek::testing::TempDir dir;
  // 0 leaves quantizationBits unset, which gives the float run; 4 sets it. Each run writes to its
  // own subfolder, named by the bits.
  for (int bits : {0, 4}) {
    SCOPED_TRACE(bits);
    auto spec = fixtures::TinyModelSpec::ofType("falcon_h1");
    if (bits) spec.quantizationBits = bits;
    const auto folder = dir / std::to_string(bits);
    fixtures::writeModelFolder(folder, spec);
    auto model = fixtures::loadModelFolder(folder);
    // The checks return a text that is empty on success, so comparing with "" prints the reason
    // when one fails.
    EXPECT_EQ(testing::checkCachedEqualsCacheFree(*model, kPrompt, 5, 2e-5), "");
    EXPECT_EQ(testing::checkChunkedEqualsCacheFree(*model, kPrompt, 5, std::nullopt, 2e-5), "");
    EXPECT_EQ(testing::checkLaterTokensLeaveEarlierLogits(*model, kPrompt, 7, 2e-5), "");
  }
}

TEST(FalconH1Test, TheCheckpointLayoutGivesTheConvertedFoldersLogits) {
  orvek::testing::TempDir dir;
  auto converted = fixtures::TinyModelSpec::ofType("falcon_h1");
  // Copied before the flag is set, so the two specs differ in the layout alone.
  auto checkpoint = converted;
  checkpoint.checkpointLayout = true;
  fixtures::writeModelFolder(dir / "converted", converted);
  fixtures::writeModelFolder(dir / "checkpoint", checkpoint);
  const auto stored = fixtures::readWeights(dir / "checkpoint");
  // The last two axes are swapped between the layouts. The 80 channels equal 32 + 24 + 24, the x,
  // B and C widths listed in the muP test below.
  EXPECT_EQ(stored.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{80, 1, 3}));
  EXPECT_EQ(fixtures::readWeights(dir / "converted").at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{80, 3, 1}));
  const auto a = testing::rows((*fixtures::loadModelFolder(dir / "checkpoint"))(testing::tokenArray(kPrompt), nullptr));
  const auto b = testing::rows((*fixtures::loadModelFolder(dir / "converted"))(testing::tokenArray(kPrompt), nullptr));
  EXPECT_LE(testing::relativeDifference(a, b), 1e-5);

  // A converted dictionary is kept as it is whatever the multipliers; one without the first
  // conv weight is refused.
  FalconH1Model model(decoded(converted.config()));
  WeightMap weights;
  for (const auto& [name, value] : fixtures::readWeights(dir / "converted")) weights.emplace(name, value);
  const WeightMap kept = model.sanitize(weights);
  // at() throws for a name that sanitize dropped, so a lost entry fails the test as surely as a
  // changed one.
  for (const auto& [name, value] : weights) EXPECT_TRUE(mx::arrayEqual(kept.at(name), value)) << name;
  weights.erase("model.layers.0.mamba.conv1d.weight");
  EXPECT_THROW(model.sanitize(weights), ModelArchitectureError);
}

TEST(FalconH1Test, ConfigurationDefaultsMupVectorAndRefusals) {
  const FalconH1Configuration defaults = decoded(nlohmann::json::object());
  EXPECT_EQ(defaults.hiddenSize, 4096);
  // With no intermediate_size the width is four times the hidden size, here 16384; a given value
  // replaces that rule, as the 96 below shows.
  EXPECT_EQ(defaults.mlpWidth(), 4 * 4096);
  EXPECT_EQ(defaults.ssmMultipliers.size(), 5u);
  EXPECT_FALSE(defaults.ropeScaling.has_value());
  EXPECT_EQ(decoded({{"rope_scaling", 2.0}}).ropeScaling, 2.0f);
  EXPECT_EQ(decoded({{"rope_scaling", nullptr}, {"intermediate_size", 96}}).mlpWidth(), 96);
  // This family takes rope_scaling as a bare number, so the object form is refused while decoding,
  // before a model exists.
  EXPECT_THROW(decoded({{"rope_scaling", {{"type", "linear"}, {"factor", 2.0}}}}), DecodingError);
  // ropeScaling is unset by default, so finding 2.0 after the second decode proves that encode
  // wrote it under the key that decode reads.
  const FalconH1Configuration round = decoded(decoded({{"rope_scaling", 2.0}, {"mamba_d_state", 12}}).encode());
  EXPECT_EQ(round.ropeScaling, 2.0f);
  EXPECT_EQ(round.mambaDState, 12);

  // z, x, B, C and dt widths with their multipliers; extra multipliers are ignored.
  nlohmann::json small = fixtures::TinyModelSpec::ofType("falcon_h1").config();
  small["ssm_multipliers"] = {2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
  const auto mup = computeMupVector(decoded(small)).toVector<float>();
  std::vector<float> want;
  // Gives 32 twos, 32 threes, 24 fours, 24 fives and 4 sixes, 116 values in all. Small whole
  // numbers are exact in float, so the vectors are compared without a tolerance.
  for (auto [width, m] : std::vector<std::pair<int, float>>{{32, 2}, {32, 3}, {24, 4}, {24, 5}, {4, 6}}) want.insert(want.end(), width, m);
  EXPECT_EQ(mup, want);

  // Each row spoils one key of a valid configuration, so the refusal can be put down to that key.
  // 4294967296 is 2^32, whose low 32 bits are zero: it has to be refused, not cut down to an int.
  const std::vector<std::pair<const char*, nlohmann::json>> refused = {
      {"mamba_d_ssm", 40},
      {"mlp_multipliers", {1.0}},
      {"ssm_multipliers", {1.0, 1.0, 1.0, 1.0}},
      {"mamba_n_groups", 3},
      {"num_key_value_heads", 3},
      {"mamba_d_state", 0},
      {"hidden_size", 4294967296LL},
  };
  for (const auto& [key, value] : refused) {
    SCOPED_TRACE(key);
    nlohmann::json c = fixtures::TinyModelSpec::ofType("falcon_h1").config();
    c[key] = value;
    EXPECT_THROW(FalconH1Model{decoded(c)}, ModelArchitectureError);
  }
}

TEST(FalconH1Test, CachesOfTheWrongKindAreRefusedNamingTheLayer) {
  auto spec = fixtures::TinyModelSpec::ofType("falcon_h1");
  FalconH1Model model(decoded(spec.config()));
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{2, 2}));
  const mx::Array tokens = testing::tokenArray({1, 2, 3});
  KVCacheList plain = model.newCache(std::nullopt);
  // Layer 0 keeps its valid cache, so the message must name the layer that is wrong and not simply
  // the first one.
  plain[1] = std::make_shared<KVCacheSimple>();
  try {
    model(tokens, &plain);
    ADD_FAILURE() << "a plain cache was accepted";
  } catch (const ModelArchitectureError& e) {
    EXPECT_EQ(std::string(e.what()), "The cache of layer 1 must be a CacheList of a MambaCache and a key-value cache, got KVCacheSimple");
  }
  KVCacheList swapped = model.newCache(std::nullopt);
  // The outer type and the length are right here, but the first member is no MambaCache; the check
  // has to look inside the list.
  swapped[0] = std::make_shared<CacheList>(KVCacheList{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()});
  EXPECT_THROW(model(tokens, &swapped), ModelArchitectureError);
  // An empty list counts as running without caches, so it is not refused for being shorter than
  // the layers.
  KVCacheList none;
  EXPECT_EQ(model(tokens, &none).shape(), (mx::Shape{1, 3, spec.vocabularySize}));
}

}  // namespace
}  // namespace lm
