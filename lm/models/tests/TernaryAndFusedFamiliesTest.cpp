// The Bitnet, Phi3 and Mistral3 families' own rules: Phi3's rope choice and magnitude,
// Mistral3's nested configuration, position factors and weight folding (a combined FP8 folder
// gives the plain folder's logits), and the configurations each refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/Bitnet.h"
#include "lm/models/Mistral3.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/Phi3.h"
#include "lm/models/Registry.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using orvek::testing::expectThrowWhat;

// The fixture's small configuration with `extra` laid over it. Callers pass a null value to leave
// a key unset, which shows whether decoding fails or falls back to a default: num_key_value_heads
// set to null makes Phi3 throw, while Bitnet takes a default.
nlohmann::json configOf(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  TinyModelSpec s = TinyModelSpec::ofType(type);
  s.extraConfig = extra;
  return s.config();
}

// Goes through text, not straight from the json object, so the configuration passes through the
// JSON5 parser and a missing or mistyped key surfaces as a DecodingError. That tells it apart from
// the ModelArchitectureError the constructors raise for values that decode but cannot be built.
template <class C>
C decode(const nlohmann::json& config) {
  return JSONDecoder::json5().decode<C>(config.dump());
}

// The reference points into the model, so the model must outlive it. Only the first layer is
// looked at; at() throws if there are no layers.
const RopeLayer& ropeOf(DecoderModel& m) { return m.model->layers.at(0)->attention->rope(); }

TEST(Phi3Test, TheRopeScalingPicksThePositionalLayer) {
  const std::vector<float> factors(8, 1.5f);  // head_dim 16: eight rotated pairs
  struct Row {
    const char* name;
    nlohmann::json scaling;
    bool longContext;
    // Expected to be 1 / factor for linear scaling, so factor 4 gives 0.25, and 1 when nothing
    // scales positions. Rows with longContext set never read it.
    float positionScale;  // the plain layer's
  };
  // An unknown type, or a longrope missing one of its two lists, is not an error: it falls back to
  // the unscaled plain layer. Only "type" selects the scaling.
  const std::vector<Row> table = {
      {"none", nullptr, false, 1.0f},
      {"linear", {{"type", "linear"}, {"factor", 4.0}}, false, 0.25f},
      {"linear without a factor", {{"type", "linear"}}, false, 1.0f},
      {"su", {{"type", "su"}, {"long_factor", factors}, {"short_factor", factors}}, true, 1.0f},
      {"longrope", {{"type", "longrope"}, {"long_factor", factors}, {"short_factor", factors}, {"factor", 8.0}}, true, 1.0f},
      {"longrope without short_factor", {{"type", "longrope"}, {"long_factor", factors}}, false, 1.0f},
      {"another type", {{"type", "yarn"}, {"factor", 4.0}}, false, 1.0f},
      {"rope_type is not read", {{"rope_type", "linear"}, {"factor", 4.0}}, false, 1.0f},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Phi3Model model(decode<Phi3Configuration>(configOf("phi3", {{"rope_scaling", row.scaling}})));
    const RopeLayer& rope = ropeOf(model);
    if (row.longContext) {
      // The cast is itself the check of which layer was picked: on a reference it throws
      // std::bad_cast for another class, which fails the test.
      const auto& su = dynamic_cast<const SuScaledRoPE&>(rope);
      EXPECT_EQ(su.dimensions, 16);
      EXPECT_FLOAT_EQ(su.scale, 1.0f);  // 4096 positions of 4096: no magnitude change
      // Pair i has base^(2i/16) times its factor, here 1.5 · 10000^(1/8) ≈ 4.743. Pair 0 would
      // give 1.5 for every base, so pair 1 is the first that shows the base as well. Both lists
      // hold 1.5, so the value is the same whichever one is used.
      EXPECT_FLOAT_EQ(su.freqs[1], 1.5f * std::pow(10000.0f, 2.0f / 16.0f));
    } else {
      const auto& plain = dynamic_cast<const RoPE&>(rope);
      EXPECT_EQ(plain.dims, 16);
      EXPECT_FLOAT_EQ(plain.scale, row.positionScale);
    }
  }
  // The magnitude from the two lengths: sqrt(1 + ln 32 / ln 4096) for 131072 over 4096, and a
  // partial rotation over trunc(0.75 · 16) = 12 features.
  Phi3Model longer(decode<Phi3Configuration>(configOf(
      "phi3", {{"max_position_embeddings", 131072},
               {"partial_rotary_factor", 0.75},
               {"rope_scaling", {{"type", "longrope"}, {"long_factor", std::vector<float>(6, 1.0f)},
                                 {"short_factor", std::vector<float>(6, 1.0f)}, {"long_mscale", 3.0}}}})));
  // ln 32 / ln 4096 is 5/12, and sqrt(17/12) ≈ 1.190238. The factor lists have six entries because
  // 12 rotated features make six pairs.
  const auto& su = dynamic_cast<const SuScaledRoPE&>(ropeOf(longer));
  EXPECT_NEAR(su.scale, 1.1902380f, 1e-6);  // long_mscale never reaches the layer
  EXPECT_EQ(su.dimensions, 12);
}

TEST(Phi3Test, RequiredKeysTypesAndRefusedSizes) {
  // These keys have no default in Phi3, so a null is refused while decoding, before any model is
  // built.
  for (const char* key : {"max_position_embeddings", "original_max_position_embeddings", "num_key_value_heads"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(decode<Phi3Configuration>(configOf("phi3", {{key, nullptr}})), DecodingError);
  }
  EXPECT_THROW(decode<Phi3Configuration>(configOf("phi3", {{"rope_scaling", {{"long_factor", "x"}}}})), DecodingError);
  // A null tie falls back to false here; Bitnet's falls back to true.
  const auto c = decode<Phi3Configuration>(configOf("phi3", {{"tie_word_embeddings", nullptr}}));
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.encode().at("original_max_position_embeddings"), 4096);
  expectThrowWhat<ModelArchitectureError>(
      [] { Phi3Model(decode<Phi3Configuration>(configOf("phi3", {{"num_attention_heads", 0}}))); },
      "Unsupported model configuration: num_attention_heads is 0, expected at least 1");
  // 0.2 · 16 = 3.2 truncates to 3, and a rotation works on pairs of features.
  EXPECT_THROW(Phi3Model(decode<Phi3Configuration>(configOf("phi3", {{"partial_rotary_factor", 0.2}}))),
               ModelArchitectureError);  // 3.2 features: an odd rotation
}

TEST(Mistral3Test, Llama4FactorsGrowWithTheLogOfThePositionPeriod) {
  struct Row {
    // Half open: stop is the position after the last one, so the result has stop - start rows.
    std::int64_t start, stop;
    std::vector<float> factors;
  };
  // The factor is 1 + 0.1 · ln(1 + floor(position / 8192)). Positions 0 to 8191 give exactly 1,
  // 8192 gives about 1.0693 and 16384 about 1.1099. Without the floor, 8191 would already be close
  // to 1.0693; the last row crosses that boundary within one call.
  const float ln2 = 1.0f + 0.1f * std::log(2.0f), ln3 = 1.0f + 0.1f * std::log(3.0f);
  for (const auto& row : std::vector<Row>{{0, 3, {1, 1, 1}}, {8192, 8193, {ln2}}, {16384, 16385, {ln3}}, {8191, 8193, {1, ln2}}}) {
    auto scale = getLlama4AttentionScale(row.start, row.stop, 0.1f, 8192);
    EXPECT_EQ(scale.shape(), (mx::Shape{static_cast<int>(row.stop - row.start), 1}));
    auto got = scale.toVector<float>();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], row.factors[i], 1e-6) << row.start + i;
  }
  // Held in 64 bits so that kMax + 1 below does not overflow. The limit applies to the exclusive
  // stop: a stop of 2147483647 passes, one more is refused, and the message reports that stop.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  EXPECT_NO_THROW(getLlama4AttentionScale(kMax - 1, kMax, 0.1f, 8192));
  expectThrowWhat<ModelArchitectureError>([] { getLlama4AttentionScale(kMax, kMax + 1, 0.1f, 8192); },
                                          "Unsupported model configuration: query position is 2147483648, expected a "
                                          "32-bit position (at most 2147483647)");
}

TEST(Mistral3Test, TheTextConfigurationIsReadFromTextConfigWithTheTopLevelTie) {
  nlohmann::json text = configOf("mistral3", {{"model_type", nullptr}, {"tie_word_embeddings", nullptr}});
  const nlohmann::json combined = {{"model_type", "mistral3"}, {"tie_word_embeddings", true}, {"text_config", text}};
  auto c = decode<Mistral3TextConfiguration>(combined);
  // The nested model_type is null, so the default applies; the top level's "mistral3" is not taken
  // in its place.
  EXPECT_EQ(c.modelType, "ministral3");
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.hiddenSize, 64);
  // Without layer_types, each of the two layers is filled in as full attention.
  EXPECT_EQ(c.layerTypes, std::vector<std::string>(2, "full_attention"));
  EXPECT_FALSE(c.encode().contains("text_config"));  // written back flat
  // The same text configuration alone gives false, so the true above came from the top level.
  EXPECT_FALSE(decode<Mistral3TextConfiguration>(text).tieWordEmbeddings);
  // A required key missing under text_config fails even when the top level has it.
  nlohmann::json partial = combined;
  partial["text_config"].erase("hidden_size");
  partial["hidden_size"] = 64;
  EXPECT_THROW(decode<Mistral3TextConfiguration>(partial), DecodingError);
  // rope_parameters' theta replaces rope_theta.
  Mistral3TextModel model(decode<Mistral3TextConfiguration>(
      configOf("mistral3", {{"rope_theta", 10000.0}, {"rope_parameters", {{"rope_theta", 1000000.0}}}})));
  EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(ropeOf(model)).base, 1000000.0f);
}

TEST(Mistral3Test, SanitizeKeepsTheTextModelAndFoldsScaledWeightsDecodingFp8) {
  Mistral3TextModel model(decode<Mistral3TextConfiguration>(configOf("mistral3")));
  // These four values are exact in FP8, so the comparisons below need no tolerance.
  const mx::Array codes = mx::toFp8(mx::Array({1.0f, -2.0f, 0.5f, 4.0f}, {2, 2}));
  const WeightMap weights = {
      {"language_model.model.layers.0.mlp.down_proj.weight", codes},
      {"language_model.model.layers.0.mlp.down_proj.weight_scale_inv", mx::Array({0.25f})},
      {"language_model.model.layers.0.mlp.down_proj.activation_scale", mx::Array({3.0f})},
      {"language_model.model.layers.0.mlp.up_proj.weight", mx::ones({2, 2})},
      {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({2})},
      {"vision_tower.patch_embedding.weight", mx::ones({2})},
  };
  // The codes are held as plain bytes, so only this map says that they are FP8.
  const StoredDtypes stored = {{"language_model.model.layers.0.mlp.down_proj.weight", "F8_E4M3"}};
  auto out = model.sanitizeWithMetadata(weights, {}, stored);
  ASSERT_EQ(out.size(), 2u);
  // The decoded values times the scale 0.25, for example -2 · 0.25 = -0.5. The scale is used up by
  // the folding, and the "language_model." prefix is removed.
  EXPECT_EQ(out.at("model.layers.0.mlp.down_proj.weight").toVector<float>(), (std::vector<float>{0.25f, -0.5f, 0.125f, 1.0f}));
  EXPECT_EQ(out.at("model.layers.0.mlp.up_proj.weight").toVector<float>(), std::vector<float>(4, 1.0f));
  // Without the stored dtype the codes would be multiplied as bytes.
  auto raw = model.sanitizeWithMetadata(weights, {}, {});
  // The code for 1.0 is 0x38, or 56, so the result is 14 instead of 0.25.
  EXPECT_EQ(raw.at("model.layers.0.mlp.down_proj.weight").toVector<float>()[0], 0.25f * codes.toVector<float>()[0]);
}

// The combined folder (text_config, "language_model." names, vision tensors, an F8_E4M3
// weight with weight_scale_inv, an activation_scale) against the plain text folder.
TEST(Mistral3Test, ACombinedFp8FolderGivesThePlainFoldersLogits) {
  orvek::testing::TempDir dir;
  TinyModelSpec plain = TinyModelSpec::ofType("mistral3");
  // A window of 4 under a prompt of 12 tokens makes the sliding mask matter in the first layer.
  plain.extraConfig = {{"layer_types", {"sliding_attention", "full_attention"}}, {"sliding_window", 4}};
  TinyModelSpec combined = plain;
  combined.checkpointLayout = true;
  fixtures::writeModelFolder(dir / "plain", plain);
  fixtures::writeModelFolder(dir / "combined", combined);
  // Checks that the fixture really wrote FP8 and vision tensors; otherwise equal logits would
  // prove nothing about folding or filtering.
  auto stored = mx::readSafetensors(dir / "combined" / "model.safetensors").storedDtypes;
  EXPECT_EQ(stored.at("language_model.model.layers.0.mlp.down_proj.weight"), "F8_E4M3");
  EXPECT_TRUE(stored.count("vision_tower.patch_embedding.weight"));
  const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2, 12};
  auto a = testing::rows((*fixtures::loadModelFolder(dir / "combined"))(testing::tokenArray(prompt), nullptr));
  auto b = testing::rows((*fixtures::loadModelFolder(dir / "plain"))(testing::tokenArray(prompt), nullptr));
  EXPECT_EQ(a, b);
}

TEST(Mistral3Test, LayerTypesChooseMasksAndCachesWhateverTheParametersSay) {
  GenerateParameters limited;
  // A size limit that the expected kinds show being ignored: full attention layers keep a
  // KVCacheSimple.
  limited.maxKVSize = 64;
  struct Row {
    nlohmann::json extra;
    std::vector<std::string> kinds;
  };
  // The second row has three layer types and expects three caches, so the list's length sets the
  // number of layers. A sliding layer gets a rotating cache only when sliding_window is given.
  const std::vector<Row> table = {
      {nlohmann::json::object(), {"KVCacheSimple", "KVCacheSimple"}},
      {{{"layer_types", {"sliding_attention", "full_attention", "sliding_attention"}}, {"sliding_window", 4096}},
       {"RotatingKVCache", "KVCacheSimple", "RotatingKVCache"}},
      {{{"layer_types", {"sliding_attention", "full_attention"}}}, {"KVCacheSimple", "KVCacheSimple"}},  // no window
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.extra.dump());
    Mistral3TextModel model(decode<Mistral3TextConfiguration>(configOf("mistral3", row.extra)));
    auto caches = model.newCache(limited);
    std::vector<std::string> kinds;
    for (auto& c : caches) {
      // typeid needs a reference to the object to report its dynamic class; applied to `c` it
      // would name the smart pointer.
      const KVCache& cache = *c;
      kinds.push_back(unqualifiedTypeName(typeid(cache)));
    }
    EXPECT_EQ(kinds, row.kinds);
    EXPECT_EQ(model.kvHeads().size(), row.kinds.size());
  }
}

TEST(BitnetTest, DefaultsSanitizeAndTheSubNormWidthRule) {
  auto c = decode<BitnetConfiguration>(configOf("bitnet", {{"num_key_value_heads", nullptr}, {"tie_word_embeddings", nullptr}}));
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.modelType, "bitnet");
  BitnetModel model(c);
  // With num_key_value_heads unset, each of the two layers takes the attention head count, 4. The
  // width rule below uses the same count: 4 · 8 = 32 against a hidden width of 64.
  EXPECT_EQ(model.kvHeads(), std::vector<int>(2, 4));
  EXPECT_FALSE(model.lmHead);
  WeightMap weights = {{"lm_head.weight", mx::ones({1})},
                       {"model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({1})},
                       {"model.norm.weight", mx::ones({1})}};
  // Tied embeddings leave the model without an lmHead, so lm_head.weight would have nowhere to
  // load; the rotary inv_freq is dropped too.
  auto kept = model.sanitize(weights);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.count("model.norm.weight"));
  // heads · head_dim must be the hidden width: the attention sub-norm has that width.
  expectThrowWhat<ModelArchitectureError>(
      [] { BitnetModel(decode<BitnetConfiguration>(configOf("bitnet", {{"head_dim", 8}}))); },
      "Unsupported model configuration: num_attention_heads * head_dim is 32, expected hidden_size 64");
  // Projection widths the packing cannot hold.
  EXPECT_THROW(BitnetModel(decode<BitnetConfiguration>(configOf("bitnet", {{"intermediate_size", 130}}))),
               ModelArchitectureError);
}

}  // namespace
}  // namespace lm
