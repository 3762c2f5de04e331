// The eleven dense families' own rules: defaults and derived values, sanitize rules (with
// the loader's exact error where a family has none), the configurations each refuses, and
// the multipliers of Granite and Cohere against the plain decoder.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/Cohere.h"
#include "lm/models/Ernie45.h"
#include "lm/models/GLM4.h"
#include "lm/models/Granite.h"
#include "lm/models/MiMo.h"
#include "lm/models/MiniCPM.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/Olmo2.h"
#include "lm/models/Olmo3.h"
#include "lm/models/Phi.h"
#include "lm/models/Registry.h"
#include "lm/models/SmolLM3.h"
#include "lm/models/Starcoder2.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/IO.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using orvek::testing::expectThrowWhat;
using testing::rows;
using testing::tokenArray;

// The writer's valid configuration of `type` with `extra` merged over it (null removes).
std::string configFor(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  TinyModelSpec s = TinyModelSpec::ofType(type);
  // Since null removes a key, a literal null cannot be asked for through `extra`; a test that
  // needs one edits the returned text instead.
  s.extraConfig = extra;
  return s.config().dump();
}

// Goes through the registry, so decoding and the checks on the model both run, and either
// DecodingError or ModelArchitectureError can come out. No weights are loaded. The caller must
// hold the returned pointer for as long as it uses references into the model.
std::shared_ptr<LanguageModel> build(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  return LLMTypeRegistry::shared().createModel(configFor(type, extra), type);
}

// Stops at the configuration record, for tests of defaults and derived values that need no model.
// C has to be the record that belongs to `type`, as nothing here ties the two together.
template <class C>
C decode(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  return JSONDecoder::json5().decode<C>(configFor(type, extra));
}

// The cast is to a reference, so a model that is not a DecoderModel throws std::bad_cast and fails
// the test instead of giving a null pointer.
DecoderModel& decoder(LanguageModel& m) { return dynamic_cast<DecoderModel&>(m); }
// The result refers into the model and dies with it. The layer index is checked by at().
const RopeLayer& ropeOf(LanguageModel& m, std::size_t layer) { return decoder(m).model->layers.at(layer)->attention->rope(); }

std::vector<std::string> cacheKinds(LanguageModel& m) {
  std::vector<std::string> out;
  for (auto& c : m.newCache(std::nullopt)) {
    // typeid applied to a reference to a polymorphic class gives the type of the object itself, so
    // the derived cache's name comes out and not KVCache.
    const KVCache& cache = *c;
    out.push_back(unqualifiedTypeName(typeid(cache)));
  }
  return out;
}

// Keyed by parameter path, so a lookup with at() tests two things: that the parameter exists and
// that its shape is right.
std::map<std::string, mx::Shape> shapes(LanguageModel& model) {
  std::map<std::string, mx::Shape> out;
  for (auto& [path, a] : model.parameters()) out[path] = a.shape();
  return out;
}

TEST(FamilyConfigTest, Olmo3GeneratesItsLayerTypesAndCachesForEightLayers) {
  // No layer_types are passed, so the list is derived: every fourth layer is full and the rest are
  // sliding. For eight layers that puts full attention at indexes 3 and 7.
  auto c = decode<Olmo3Configuration>("olmo3", {{"num_hidden_layers", 8}});
  const std::vector<std::string> sliding(3, "sliding_attention");
  std::vector<std::string> expected = sliding;
  expected.push_back("full_attention");
  expected.insert(expected.end(), sliding.begin(), sliding.end());
  expected.push_back("full_attention");
  EXPECT_EQ(c.layerTypes, expected);
  EXPECT_FALSE(c.tieWordEmbeddings);  // the opposite default of Olmo2
  // A linear factor of 4 becomes a position scale of 1/4 = 0.25. Layer 3 is the first full layer
  // and must show it, while layer 0 is sliding and must stay at 1.
  auto model = build("olmo3", {{"num_hidden_layers", 8}, {"rope_scaling", {{"type", "linear"}, {"factor", 4}}}});
  const std::vector<std::string> r(3, "RotatingKVCache");
  std::vector<std::string> caches = r;
  caches.push_back("KVCacheSimple");
  caches.insert(caches.end(), r.begin(), r.end());
  caches.push_back("KVCacheSimple");
  EXPECT_EQ(cacheKinds(*model), caches);
  // Rope scaling reaches the full layers only; any other kind text is a sliding layer.
  EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(ropeOf(*model, 3)).scale, 0.25f);
  EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(ropeOf(*model, 0)).scale, 1.0f);
  // Full attention gets the growing cache and a sliding layer the rotating one, so the cache kinds
  // show how each layer type was read.
  auto odd = build("olmo3", {{"layer_types", {"full_attention", "chunked"}}});
  EXPECT_EQ(cacheKinds(*odd), (std::vector<std::string>{"KVCacheSimple", "RotatingKVCache"}));
  // A longer list is read only up to the layer count.
  auto longer = build("olmo3", {{"layer_types", {"full_attention", "full_attention", "sliding_attention"}}});
  // There are two layers, so the third entry is dropped and no rotating cache appears. A list that
  // is too short is an error instead, as UnbuildableConfigurationsAreErrors shows.
  EXPECT_EQ(cacheKinds(*longer), (std::vector<std::string>{"KVCacheSimple", "KVCacheSimple"}));
}

TEST(FamilyConfigTest, SmolLM3DerivesAndReadsItsNoRopeLayers) {
  // Gives 0 for a NoPE layer and 1 for a rotating one, the reverse of what the name suggests, so
  // that the result can be compared directly with a no_rope_layers list.
  auto isNoPE = [](LanguageModel& m) {
    std::vector<int> out;
    for (std::size_t i = 0; i < decoder(m).model->layers.size(); ++i) out.push_back(dynamic_cast<const NoPE*>(&ropeOf(m, i)) ? 0 : 1);
    return out;
  };
  struct Row {
    nlohmann::json extra;
    std::vector<int> rotated;  // per layer, 0 = NoPE
  };
  // Without a list, layer i gets (i + 1) % interval, where a remainder of 0 means no rotation. The
  // missing interval acts as 4, so layers 3 and 7 are NoPE; with 9 none of the three layers is.
  // With {0, 5} over four layers, the 5 counts as rotating, and so do the two layers past the end
  // of the list. In the last row the given list wins, so interval 0 does no harm.
  const std::vector<Row> table = {
      {{{"num_hidden_layers", 8}, {"no_rope_layer_interval", nullptr}}, {1, 1, 1, 0, 1, 1, 1, 0}},
      {{{"num_hidden_layers", 3}, {"no_rope_layer_interval", 1}}, {0, 0, 0}},
      {{{"num_hidden_layers", 3}, {"no_rope_layer_interval", 9}}, {1, 1, 1}},
      {{{"num_hidden_layers", 3}, {"no_rope_layer_interval", -2}}, {1, 0, 1}},  // the remainder's sign is the index's
      {{{"num_hidden_layers", 4}, {"no_rope_layers", {0, 5}}}, {0, 1, 1, 1}},
      {{{"num_hidden_layers", 2}, {"no_rope_layers", {1, 1, 0, 0, 0}}}, {1, 1}},  // past the layers: ignored
      {{{"num_hidden_layers", 2}, {"no_rope_layers", {0, 1}}, {"no_rope_layer_interval", 0}}, {0, 1}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.extra.dump());
    auto model = build("smollm3", row.extra);
    EXPECT_EQ(isNoPE(*model), row.rotated);
  }
  // The derived list is kept in the record too, not just applied to the layers, which is why
  // encoding can write it back.
  EXPECT_EQ(decode<SmolLM3Configuration>("smollm3", {{"num_hidden_layers", 8}, {"no_rope_layer_interval", nullptr}}).noRopeLayers,
            (std::vector<std::int64_t>{1, 1, 1, 0, 1, 1, 1, 0}));
  // With head_dim removed, the head width is 2048 / 16 = 128, and the attention scale is its
  // inverse square root, about 0.0884.
  auto none = build("smollm3", {{"head_dim", nullptr}, {"hidden_size", 2048}, {"num_attention_heads", 16},
                                {"tie_word_embeddings", nullptr}, {"rope_scaling", {{"type", "linear"}, {"factor", 4}}}});
  EXPECT_FLOAT_EQ(decoder(*none).model->layers[0]->attention->scale, 1.0f / std::sqrt(128.0f));
  EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(ropeOf(*none, 0)).scale, 1.0f);  // rope_scaling has no effect
  EXPECT_EQ(decoder(*none).lmHead, nullptr);                                   // tied by default
  // An interval of 0 leaves no remainder to derive the list from, and a negative layer count
  // cannot size one. Both fail while decoding, so the error is a DecodingError and not a
  // ModelArchitectureError.
  for (const nlohmann::json& extra : {nlohmann::json{{"no_rope_layer_interval", 0}}, nlohmann::json{{"num_hidden_layers", -1}}}) {
    SCOPED_TRACE(extra.dump());
    try {
      build("smollm3", extra);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      // The kind is checked as well as the type, since a missing key raises the same exception
      // class with another kind.
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    }
  }
}

TEST(FamilyConfigTest, DerivedSizesOfGLM4PhiMiniCPMAndStarcoder2) {
  // GLM4: head_dim 0 falls back to hidden / heads; half of each head rotates, interleaved.
  auto glm4 = build("glm4", {{"head_dim", 0}, {"hidden_size", 256}, {"num_attention_heads", 4}, {"num_key_value_heads", 2}});
  EXPECT_EQ(shapes(*glm4).at("model.layers.0.self_attn.q_proj.weight"), (mx::Shape{256, 256}));
  // The gate and up parts share one matrix, so its output width is 2 * intermediate_size.
  EXPECT_EQ(shapes(*glm4).at("model.layers.0.mlp.gate_up_proj.weight"), (mx::Shape{256, 256}));
  const auto& glmRope = dynamic_cast<const RoPE&>(ropeOf(*glm4, 0));
  EXPECT_EQ(glmRope.dims, 32);
  EXPECT_TRUE(glmRope.traditional);
  // The temporary model lives until the end of the full expression, so its rotation can still be
  // read here. Binding the reference to a name would need a model that is held, as glm4 is above.
  EXPECT_FALSE(dynamic_cast<const RoPE&>(ropeOf(*build("glm4", {{"rope_traditional", false}}), 0)).traditional);

  // Phi: 2560 / 32 heads = 80, 0.4 of it rotates, scale sqrt(1/80).
  auto phi = build("phi", {{"hidden_size", 2560}, {"num_attention_heads", 32}, {"num_key_value_heads", nullptr},
                           {"partial_rotary_factor", 0.4}, {"num_hidden_layers", 1}});
  EXPECT_EQ(dynamic_cast<const RoPE&>(ropeOf(*phi, 0)).dims, 32);
  EXPECT_FLOAT_EQ(decoder(*phi).model->layers[0]->attention->scale, 0.1118034f);
  // With no key-value count given, the 32 query heads are used. The list has one entry because the
  // model has one layer.
  EXPECT_EQ(dynamic_cast<KVCacheDimensionProvider&>(*phi).kvHeads(), std::vector<int>{32});
  // The output projection has a bias of its own, one value for each of the 96 vocabulary entries.
  EXPECT_EQ(shapes(*phi).at("lm_head.bias"), (mx::Shape{96}));
  EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(ropeOf(*build("phi", {{"rope_theta", nullptr}}), 0)).base, 10000.0f);

  // MiniCPM: 1.4 / sqrt(40) on both branches of every layer.
  auto minicpm = build("minicpm", {{"scale_depth", 1.4}, {"num_hidden_layers", 40}});
  // The exact value is 1.4 / 6.32456 = 0.22136, so the tolerance covers the rounding of the
  // expected number to four places.
  EXPECT_NEAR(dynamic_cast<MiniCPMModel&>(*minicpm).residualScale, 0.2214, 5e-5);
  // With these keys removed the two scales become 1, and the base width and the key-value head
  // count fall back to the hidden size and the query head count.
  auto plain = decode<MiniCPMConfiguration>("minicpm", {{"scale_emb", nullptr}, {"scale_depth", nullptr},
                                                         {"dim_model_base", nullptr}, {"num_key_value_heads", nullptr}});
  EXPECT_EQ(plain.scaleEmb, 1.0f);
  EXPECT_EQ(plain.scaleDepth, 1.0f);
  EXPECT_EQ(plain.dimModelBase, plain.hiddenSize);
  EXPECT_EQ(plain.kvHeads, plain.attentionHeads);
  EXPECT_FALSE(plain.tieWordEmbeddings);

  // Starcoder2 from its five required keys.
  const std::string five = R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128,
                                "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8})";
  // The text is written by hand so that no key from the writer can hide a default. Its head_dim of
  // 8 is there to be ignored: the rotary width must come out as 64 / 4 = 16.
  auto star = LLMTypeRegistry::shared().createModel(five, "starcoder2");
  const auto& sc = dynamic_cast<Starcoder2Model&>(*star).configuration;
  EXPECT_EQ(sc.vocabularySize, 49152);
  EXPECT_FLOAT_EQ(sc.normEpsilon, 1e-5f);
  EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(ropeOf(*star, 0)).base, 100000.0f);
  EXPECT_EQ(dynamic_cast<const RoPE&>(ropeOf(*star, 0)).dims, 16);  // "head_dim" is not read
  EXPECT_EQ(decoder(*star).lmHead, nullptr);
  EXPECT_EQ(shapes(*star).at("model.embed_tokens.weight"), (mx::Shape{49152, 64}));
  // The final norm has a bias vector, one value per hidden unit, besides its weight.
  EXPECT_EQ(shapes(*star).at("model.norm.bias"), (mx::Shape{64}));
  // Only the building is checked: this norm_type must not be refused.
  EXPECT_NO_THROW(build("starcoder2", {{"norm_type", "rms_norm"}}));
}

TEST(FamilyConfigTest, NullKeysTakeTheirDefaultsAndUndeclaredKeysAreIgnored) {
  // Olmo2 ties by default and counts as many key-value heads as query heads.
  auto olmo2 = build("olmo2", {{"tie_word_embeddings", nullptr}, {"num_key_value_heads", nullptr}, {"unknown_key", 3}});
  EXPECT_EQ(decoder(*olmo2).lmHead, nullptr);
  // Parentheses matter here: this is two layers of 4 heads each, while braces would make the list
  // {2, 4}.
  EXPECT_EQ(dynamic_cast<KVCacheDimensionProvider&>(*olmo2).kvHeads(), std::vector<int>(2, 4));
  // 12345 is a marker that is easy to find in the text. Swapping it for null puts a real null in
  // the file, which must act like an absent key and give the default base of 10000.
  std::string json = configFor("olmo2", {{"rope_theta", 12345}});
  json.replace(json.find("12345"), 5, "null");
  EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(ropeOf(*LLMTypeRegistry::shared().createModel(json, "olmo2"), 0)).base,
                  10000.0f);
  auto mimo = build("mimo", {{"tie_word_embeddings", nullptr}});  // untied by default
  EXPECT_NE(decoder(*mimo).lmHead, nullptr);
  // JSON5: comments and trailing commas.
  std::string json5 = configFor("glm4");
  // dump() without indentation ends in the closing brace, so size() - 1 is the place just before
  // it. The text then ends in a comma, a comment and the brace, which strict JSON would refuse.
  json5.insert(json5.size() - 1, ", /* trailing */");
  EXPECT_NO_THROW(LLMTypeRegistry::shared().createModel(json5, "glm4"));
}

TEST(FamilyConfigTest, KeysEachFamilyFixesOrRequires) {
  // Cohere: always interleaved, base 8000000, scaling kept but not applied.
  auto cohere = build("cohere", {{"rope_traditional", false}, {"rope_theta", nullptr},
                                 {"rope_scaling", {{"type", "linear"}, {"factor", 4}}}});
  const auto& cr = dynamic_cast<const RoPE&>(ropeOf(*cohere, 0));
  EXPECT_TRUE(cr.traditional);
  EXPECT_FLOAT_EQ(cr.base, 8000000.0f);
  EXPECT_FLOAT_EQ(cr.scale, 1.0f);
  EXPECT_TRUE(dynamic_cast<CohereModel&>(*cohere).configuration.ropeScaling.has_value());
  // Granite: base 10000000, never interleaved.
  auto granite = build("granite", {{"rope_theta", nullptr}, {"rope_traditional", true}});  // held while its RoPE is read
  const auto& gr = dynamic_cast<const RoPE&>(ropeOf(*granite, 0));
  EXPECT_FLOAT_EQ(gr.base, 10000000.0f);
  EXPECT_FALSE(gr.traditional);
  // Ernie: head_dim used as given, interleaved rotation.
  auto ernie = build("ernie4_5", {{"hidden_size", 1024}, {"num_attention_heads", 16}, {"head_dim", 128}});
  // 16 heads of 128 give 2048 outputs, twice the hidden size. Deriving the head width from 1024 /
  // 16 = 64 would give 1024, so the shape shows that the given value is used.
  EXPECT_EQ(shapes(*ernie).at("model.layers.0.self_attn.q_proj.weight"), (mx::Shape{2048, 1024}));
  EXPECT_TRUE(dynamic_cast<const RoPE&>(ropeOf(*ernie, 0)).traditional);

  // Pairs of a family and one key it cannot do without. Each is removed alone from a valid
  // configuration, so the error has to name exactly that key.
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"cohere", "logit_scale"},      {"cohere", "num_key_value_heads"}, {"ernie4_5", "use_bias"},
      {"ernie4_5", "rope_theta"},     {"mimo", "num_key_value_heads"},  {"mimo", "rms_norm_eps"},
      {"granite", "tie_word_embeddings"}, {"granite", "residual_multiplier"}, {"glm4", "partial_rotary_factor"},
      {"glm4", "model_type"},         {"olmo3", "sliding_window"},      {"olmo3", "max_position_embeddings"},
      {"phi", "max_position_embeddings"}, {"starcoder2", "num_key_value_heads"}, {"minicpm", "max_position_embeddings"},
  };
  for (const auto& [type, key] : missing) {
    SCOPED_TRACE(type + " " + key);
    try {
      build(type, {{key, nullptr}});
      ADD_FAILURE() << "built without " << key;
    } catch (const DecodingError& e) {
      // A missing key must be told apart from a bad value, and the key's name must reach the
      // caller so that a user can see what the file lacks.
      EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
      EXPECT_EQ(e.missingKey(), key);
    }
  }
}

TEST(FamilyConfigTest, UnbuildableConfigurationsAreErrors) {
  struct Row {
    std::string type;
    nlohmann::json extra;
    std::string message;
  };
  // The writer's head is 16 wide, so the factors in the table give widths of 0, 3 (0.1875 * 16,
  // odd), 32 (wider than the head) and -8. Each breaks a different part of the rule.
  const std::string rotary = ", expected a rotary width (factor * head_dim 16) that is even and from 2 to head_dim";
  // Some rows use values that fit an int while their product does not: 65536 * 65536 is 2^32, and
  // twice 1500000000 is 3000000000. The message prints the full product, so it has to be worked
  // out in a wider type before the check. In the 2500 row, 2500 / 32 leaves a remainder, so no
  // whole head width exists.
  const std::vector<Row> table = {
      {"glm4", {{"partial_rotary_factor", 0}}, "Unsupported model configuration: partial_rotary_factor is 0" + rotary},
      {"glm4", {{"partial_rotary_factor", 0.1875}}, "Unsupported model configuration: partial_rotary_factor is 0.1875" + rotary},
      {"glm4", {{"partial_rotary_factor", 2}}, "Unsupported model configuration: partial_rotary_factor is 2" + rotary},
      {"phi", {{"partial_rotary_factor", -0.5}}, "Unsupported model configuration: partial_rotary_factor is -0.5" + rotary},
      {"phi", {{"hidden_size", 2500}, {"num_attention_heads", 32}, {"num_key_value_heads", 32}},
       "hidden_size must be divisible by num_heads"},
      {"phi", {{"num_attention_heads", 0}}, "Unsupported model configuration: num_attention_heads is 0, expected at least 1"},
      {"olmo2", {{"num_attention_heads", 0}, {"head_dim", nullptr}},
       "Unsupported model configuration: num_attention_heads is 0, expected at least 1"},
      {"cohere", {{"vocab_size", 0}}, "Unsupported model configuration: vocab_size is 0, expected at least 1"},
      {"mimo", {{"num_hidden_layers", -1}}, "Unsupported model configuration: num_hidden_layers is -1, expected at least 0"},
      {"ernie4_5", {{"num_attention_heads", 65536}, {"num_key_value_heads", 1}, {"head_dim", 65536}},
       "Unsupported model configuration: num_attention_heads * head_dim is 4294967296, expected at most 2147483647"},
      {"glm4", {{"intermediate_size", 1500000000}},
       "Unsupported model configuration: 2 * intermediate_size is 3000000000, expected at most 2147483647"},
      {"granite", {{"logits_scaling", 0}},
       "Unsupported model configuration: logits_scaling is 0, expected a finite number other than 0"},
      {"olmo3", {{"layer_types", {"full_attention"}}}, "layer_types holds 1 entries for 2 layers"},
      {"minicpm", {{"dim_model_base", 0}}, "Unsupported model configuration: dim_model_base is 0, expected at least 1"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.type + " " + row.extra.dump());
    // The whole message is compared as well as the type, so changing the wording of a refusal
    // means changing this table too.
    expectThrowWhat<ModelArchitectureError>([&] { build(row.type, row.extra); }, row.message);
  }
  // JSON5 lets a file say Infinity.
  std::string infinite = configFor("granite", {{"logits_scaling", 12345}});
  infinite.replace(infinite.find("12345"), 5, "Infinity");
  expectThrowWhat<ModelArchitectureError>(
      [&] { LLMTypeRegistry::shared().createModel(infinite, "granite"); },
      "Unsupported model configuration: logits_scaling is inf, expected a finite number other than 0");
}

TEST(FamilyConfigTest, SanitizeRulesOfEachFamily) {
  const std::string head = "lm_head.weight", inv = "model.layers.1.self_attn.rotary_emb.inv_freq",
                    q = "model.layers.1.self_attn.q_proj.weight", mtp = "model.mtp_layers.0.proj.weight",
                    innerMtp = "model.x.mtp_layers.0.proj.weight", headBias = "lm_head.bias";
  // Makes a new map for each call, so one family's sanitize cannot affect the next. Only the names
  // matter, hence the one-element arrays.
  auto weights = [&] {
    WeightMap w;
    for (const auto& k : {head, inv, q, mtp, innerMtp, headBias}) w.emplace(k, mx::zeros({1}));
    return w;
  };
  // Collects the surviving names in a set, so the order in which sanitize returns them plays no
  // part.
  auto keptBy = [&](const std::string& type, bool tied) {
    std::set<std::string> k;
    for (auto& [key, _] : build(type, {{"tie_word_embeddings", tied}})->sanitize(weights())) k.insert(key);
    return k;
  };
  const std::set<std::string> all = {head, inv, q, mtp, innerMtp, headBias};
  struct Row {
    std::string type;
    bool tied;
    std::set<std::string> kept;
  };
  // The near misses fix how names are matched. lm_head.bias stays even where the tied
  // lm_head.weight is dropped, so the head rule must not match on the prefix "lm_head". For mimo,
  // model.mtp_layers goes but model.x.mtp_layers stays, so that rule looks at the start of the
  // name and not anywhere inside it.
  const std::vector<Row> table = {
      {"olmo2", true, {head, q, mtp, innerMtp, headBias}},  {"olmo3", true, {head, q, mtp, innerMtp, headBias}},
      {"starcoder2", true, all},                             {"glm4", true, {inv, q, mtp, innerMtp, headBias}},
      {"glm4", false, all},                                  {"phi", false, all},
      {"cohere", true, all},                                 {"granite", true, all},
      {"minicpm", true, {inv, q, mtp, innerMtp, headBias}},  {"minicpm", false, all},
      {"ernie4_5", true, all},                               {"mimo", true, {q, innerMtp, headBias}},
      {"mimo", false, {head, q, innerMtp, headBias}},        {"smollm3", true, {q, mtp, innerMtp, headBias}},
      {"smollm3", false, {head, q, mtp, innerMtp, headBias}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.type + (row.tied ? " tied" : " untied"));
    EXPECT_EQ(keptBy(row.type, row.tied), row.kept);
  }
}

// Where a family has no rule for an entry, the loader refuses it with its own text.
TEST(FamilyConfigTest, EntriesNoRuleDropsFailTheLoad) {
  const std::string inv = "model.layers.1.self_attn.rotary_emb.inv_freq";
  struct Row {
    std::string type;
    bool tied;
    std::string extra;
  };
  // The rows match the table above: each names an entry that the family's sanitize lets through
  // and that its module tree has no parameter for. A tied model has no lm_head to receive a
  // weight.
  const std::vector<Row> table = {
      {"starcoder2", true, inv},       {"phi", false, inv},          {"cohere", true, inv},
      {"granite", false, inv},         {"ernie4_5", false, inv},     {"glm4", false, inv},
      {"minicpm", false, inv},         {"olmo2", true, "lm_head.weight"}, {"olmo3", true, "lm_head.weight"},
      {"starcoder2", true, "lm_head.weight"}, {"granite", true, "lm_head.weight"}, {"ernie4_5", true, "lm_head.weight"},
      {"cohere", true, "lm_head.weight"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.type + " " + row.extra);
    // Made anew for each row, so no file from an earlier family can be loaded by mistake.
    orvek::testing::TempDir dir;
    TinyModelSpec s = TinyModelSpec::ofType(row.type);
    s.tieWordEmbeddings = row.tied;
    fixtures::writeModelFolder(dir / "m", s);
    auto weights = fixtures::readWeights(dir / "m");
    std::unordered_map<std::string, mx::Array> more(weights.begin(), weights.end());
    // emplace leaves a name that is already present alone, so the writer's own tensors go back
    // unchanged and the extra entry is the one difference.
    more.emplace(row.extra, mx::ones({8}));
    mx::saveSafetensors(dir / "m" / "model.safetensors", more);
    // The entry passes through sanitize and is stopped when the weights are put into the module,
    // so the exception is the tensor library's mx::Error and not a ModelArchitectureError.
    expectThrowWhat<mx::Error>([&] { fixtures::loadModelFolder(dir / "m"); },
                               "[Module::update] Unhandled key \"" + row.extra + "\": no parameter of the module has this path.");
  }
}

TEST(FamilyConfigTest, GraniteWithNeutralMultipliersIsThePlainDecoder) {
  orvek::testing::TempDir dir;
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    TinyModelSpec granite = TinyModelSpec::ofType("granite");
    granite.tieWordEmbeddings = tied;
    // With these values each multiplier drops out: three are 1, and the attention multiplier
    // equals the usual inverse square root of the 16-wide head.
    granite.extraConfig = {{"logits_scaling", 1}, {"attention_multiplier", 0.25}, {"embedding_multiplier", 1},
                           {"residual_multiplier", 1}};  // 0.25 = 16^-0.5
    TinyModelSpec llama = TinyModelSpec::ofType("llama");  // the same tree and tensor names
    llama.tieWordEmbeddings = tied;
    fixtures::writeModelFolder(dir / "granite", granite);
    fixtures::writeModelFolder(dir / "llama", llama);
    const std::vector<int> prompt = {4, 8, 15, 16, 23, 42};
    auto a = (*fixtures::loadModelFolder(dir / "granite"))(tokenArray(prompt), nullptr).toVector<float>();
    auto b = (*fixtures::loadModelFolder(dir / "llama"))(tokenArray(prompt), nullptr).toVector<float>();
    // Compared without a tolerance: with neutral multipliers both families must compute the same
    // numbers from the same weights, so any difference means an extra or reordered step.
    EXPECT_EQ(a, b);
    // logits_scaling 16 gives a sixteenth of those logits.
    granite.extraConfig["logits_scaling"] = 16;
    fixtures::writeModelFolder(dir / "granite", granite);
    auto c = (*fixtures::loadModelFolder(dir / "granite"))(tokenArray(prompt), nullptr).toVector<float>();
    // ASSERT stops the test here if the sizes differ, before the loop can index past the end of b.
    ASSERT_EQ(c.size(), b.size());
    for (std::size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c[i], b[i] / 16.0f) << i;
  }
}

TEST(FamilyConfigTest, CohereLogitsAreTheTiedProductTimesTheLogitScale) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir / "m", TinyModelSpec::ofType("cohere"));
  auto model = fixtures::loadModelFolder(dir / "m");
  auto& d = decoder(*model);
  const auto tokens = tokenArray({3, 1, 4, 1, 5, 9, 2, 6});
  // Repeats the forward call by hand: the body gives hidden states, and the embedding matrix
  // serves as the output projection. The model's logits must equal this product times 0.0625, with
  // no tolerance.
  auto product = d.model->embedTokens->asLinear((*d.model)(tokens, nullptr));
  EXPECT_EQ(((*model)(tokens, nullptr)).toVector<float>(), (product * 0.0625f).toVector<float>());
  EXPECT_FLOAT_EQ(dynamic_cast<CohereModel&>(*model).logitScale, 0.0625f);
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

TEST(FamilyKitTest, ACacheListShorterThanTheLayersFailsTheForwardCall) {
  auto model = build("olmo3", {{"num_hidden_layers", 3}});
  auto caches = model->newCache(std::nullopt);
  // Leaves two caches for three layers. The forward call must compare the counts and refuse,
  // rather than read past the end of the list.
  caches.pop_back();
  expectThrowWhat<ModelArchitectureError>([&] { (*model)(tokenArray({1, 2, 3}), &caches); },
                                          "The cache list holds 2 caches for 3 layers");
  KVCacheList none;  // an empty list is no caches at all
  EXPECT_EQ((*model)(tokenArray({1, 2, 3}), &none).shape(), (mx::Shape{1, 3, 96}));
}

TEST(FamilyKitTest, TwoLayerMlpsUseExactOrTanhGelu) {
  // The exact form of GELU at 1 is 0.8413447 and the tanh form 0.8411920. They differ by about
  // 1.5e-4, far more than the 2e-7 tolerance, so using the wrong form cannot pass.
  for (auto [kind, expected] : {std::pair{MlpKind::geluExact, 0.8413447f}, std::pair{MlpKind::geluTanh, 0.8411920f}}) {
    DecoderSpec spec;
    spec.hiddenSize = spec.intermediateSize = 1;
    spec.mlp = kind;
    spec.mlpBias = true;
    // These two names become the paths of the layers' parameters, so the keys given to update()
    // below must begin with them.
    spec.mlpInputKey = "c_fc";
    spec.mlpOutputKey = "c_proj";
    DecoderMLP mlp(spec);
    // Weights of 1 and biases of 0 turn both linear layers into the identity, so an input of 1
    // comes out as the activation's value at 1.
    mlp.update({{"c_fc.weight", mx::ones({1, 1})}, {"c_fc.bias", mx::zeros({1})}, {"c_proj.weight", mx::ones({1, 1})},
                {"c_proj.bias", mx::zeros({1})}});
    EXPECT_NEAR(mlp(mx::ones({1, 1, 1})).item<float>(), expected, 2e-7f);
  }
}

TEST(FamilyKitTest, PhiAttendsWithFloatQueriesAndReturnsToTheWeightsHalfType) {
  orvek::testing::TempDir dir;
  TinyModelSpec phi = TinyModelSpec::ofType("phi");
  // Mixing bfloat16 with float32 promotes the result to float32, so the type of the logits shows
  // whether any step on the way forgot to convert back.
  phi.bfloat16 = true;
  fixtures::writeModelFolder(dir / "m", phi);
  auto model = fixtures::loadModelFolder(dir / "m");
  // Were the attention output left in float32, "dense" and everything after it would be too.
  EXPECT_EQ((*model)(tokenArray({1, 2, 3, 4}), nullptr).dtype(), mx::bfloat16);
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

// decode, encode, decode again: the second encoding equals the first.
template <class C>
nlohmann::json roundTrip(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  // Encodings are compared with each other and not with the input, because decoding fills in
  // defaults and resolved values that the input may lack. The first one is returned so that
  // callers can look at single keys.
  const nlohmann::json first = decode<C>(type, extra).encode();
  EXPECT_EQ(JSONDecoder::json5().decode<C>(first.dump()).encode(), first) << type;
  return first;
}

TEST(FamilyConfigTest, RecordsAreWrittenBackUnderTheirKeys) {
  roundTrip<Olmo2Configuration>("olmo2");
  roundTrip<Olmo3Configuration>("olmo3");
  roundTrip<Starcoder2Configuration>("starcoder2");
  roundTrip<GLM4Configuration>("glm4");
  // The scaling block is passed so that an optional nested object also goes through both
  // directions.
  roundTrip<GraniteConfiguration>("granite", {{"rope_scaling", {{"type", "linear"}, {"factor", 2}}}});
  roundTrip<MiniCPMConfiguration>("minicpm");
  roundTrip<Ernie45Configuration>("ernie4_5");
  roundTrip<MiMoConfiguration>("mimo");
  // Phi writes the resolved key-value head count.
  EXPECT_EQ(roundTrip<PhiConfiguration>("phi", {{"num_key_value_heads", nullptr}}).at("num_key_value_heads"), 4);
  // Cohere writes rope_traditional true whatever the file said, and the scaling block it keeps.
  auto cohere = roundTrip<CohereConfiguration>("cohere", {{"rope_traditional", false},
                                                           {"rope_scaling", {{"type", "linear"}, {"factor", 2}}}});
  EXPECT_EQ(cohere.at("rope_traditional"), true);
  EXPECT_EQ(cohere.at("rope_scaling"), (nlohmann::json{{"type", "linear"}, {"factor", 2}}));
  // With no scaling in the file the key is left out altogether, not written as null.
  EXPECT_FALSE(roundTrip<CohereConfiguration>("cohere").contains("rope_scaling"));
  // SmolLM3 always writes its derived no_rope_layers; unset optionals are left out.
  auto smol = roundTrip<SmolLM3Configuration>("smollm3", {{"head_dim", nullptr}, {"num_hidden_layers", 4}});
  // The writer's configuration gives every second layer no rotation, so four layers yield 1, 0, 1,
  // 0.
  EXPECT_EQ(smol.at("no_rope_layers"), (nlohmann::json{1, 0, 1, 0}));
  EXPECT_FALSE(smol.contains("head_dim"));
  EXPECT_FALSE(smol.contains("max_position_embeddings"));
  // Zero layers must give an empty array under the key, which differs from leaving the key out and
  // from null.
  EXPECT_EQ(roundTrip<SmolLM3Configuration>("smollm3", {{"num_hidden_layers", 0}}).at("no_rope_layers"),
            nlohmann::json::array());
}

}  // namespace
}  // namespace lm
