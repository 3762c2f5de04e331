// The type registry's table and dispatch, the architectures' configuration records and
// limits, and the table of known models.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "lm/common/ModelFactoryError.h"
#include "lm/models/KnownModels.h"
#include "lm/models/Llama.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/Qwen2.h"
#include "lm/models/Qwen3.h"
#include "lm/models/Registry.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/ExpectThrow.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;

// typeid on a reference to a polymorphic object yields the type it was built as, so a test holding
// a LanguageModel pointer can still tell which concrete class a creator returned.
std::string typeName(const LanguageModel& model) { return unqualifiedTypeName(typeid(model)); }

// A small valid configuration of each family, with `extra` merged over it.
std::string configFor(const std::string& modelType, const nlohmann::json& extra = nlohmann::json::object()) {
  // The base values agree with each other: 32 / 4 heads gives the same head size of 8 that
  // head_dim states, and 2 key/value heads divide 4. A test that overrides one of them has to keep
  // these relations unless breaking them is its purpose.
  nlohmann::json c = {{"model_type", modelType}, {"hidden_size", 32},      {"num_hidden_layers", 2},
                      {"intermediate_size", 64}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                      {"rms_norm_eps", 1e-6},     {"vocab_size", 50},         {"head_dim", 8}};
  // The merge is shallow: an object in `extra` replaces the whole value under that key.
  for (auto& [k, v] : extra.items()) {
    if (v.is_null()) {
      // A null removes the key instead of writing a JSON null, which is how the tests ask for a
      // configuration with a key missing.
      c.erase(k);
    } else {
      c[k] = v;
    }
  }
  return c.dump();
}

// The type is passed twice, inside the JSON as model_type and as the argument, and both come from
// the same string, so they can't disagree here.
std::shared_ptr<LanguageModel> build(const std::string& modelType, const nlohmann::json& extra = nlohmann::json::object()) {
  return LLMTypeRegistry::shared().createModel(configFor(modelType, extra), modelType);
}

// Keyed by parameter path, so a test can check both a shape and, through count(), that a parameter
// such as a bias doesn't exist at all.
std::map<std::string, mx::Shape> shapes(LanguageModel& model) {
  std::map<std::string, mx::Shape> out;
  for (auto& [path, a] : model.parameters()) out[path] = a.shape();
  return out;
}

TEST(RegistryTest, EveryListedTypeDispatchesToItsArchitectureOrIsNotBuiltYet) {
  const auto types = LLMTypeRegistry::modelTypes();
  EXPECT_EQ(types.size(), 54u);
  // is_sorted accepts equal neighbours, so the set size on the next line is what proves that no
  // type is listed twice.
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_EQ(std::set<std::string>(types.begin(), types.end()).size(), types.size());
  EXPECT_EQ(LLMTypeRegistry::shared().creators().size(), 54u);

  // Several types share one class: acereason builds the same model as qwen2, mistral the same as
  // llama. A type added to the registry needs an entry here too, since the loop below expects a
  // refusal for a listed type it can't find in this map.
  const std::map<std::string, std::string> built = {
      {"acereason", "Qwen2Model"}, {"cohere", "CohereModel"},   {"ernie4_5", "Ernie45Model"}, {"glm4", "GLM4Model"},
      {"gemma", "GemmaModel"},     {"gemma2", "Gemma2Model"},   {"gemma3", "Gemma3TextModel"},
      {"gemma3_text", "Gemma3TextModel"}, {"gemma4", "Gemma4Model"}, {"gemma4_text", "Gemma4TextModel"},
      {"gemma3n", "Gemma3nTextModel"},
      {"granite", "GraniteModel"}, {"llama", "LlamaModel"},     {"mimo", "MiMoModel"},        {"minicpm", "MiniCPMModel"},
      {"mistral", "LlamaModel"},   {"olmo2", "Olmo2Model"},     {"olmo3", "Olmo3Model"},      {"phi", "PhiModel"},
      {"qwen2", "Qwen2Model"},     {"qwen3", "Qwen3Model"},     {"smollm3", "SmolLM3Model"},  {"starcoder2", "Starcoder2Model"},
      {"apertus", "ApertusModel"}, {"baichuan_m1", "BaichuanM1Model"}, {"exaone4", "Exaone4Model"},
      {"internlm2", "InternLM2Model"}, {"lille-130m", "Lille130mModel"}, {"nanochat", "NanoChatModel"},
      {"openelm", "OpenELMModel"},
      {"bitnet", "BitnetModel"},   {"mistral3", "Mistral3TextModel"}, {"phi3", "Phi3Model"},
      {"afmoe", "AfMoEModel"},     {"bailing_moe", "BailingMoeModel"}, {"glm4_moe", "GLM4MoEModel"},
      {"olmoe", "OlmoEModel"},     {"qwen3_moe", "Qwen3MoEModel"}, {"minimax", "MiniMaxModel"},
      {"phimoe", "PhiMoEModel"},   {"deepseek_v3", "DeepseekV3Model"}, {"glm4_moe_lite", "GLM4MoELiteModel"},
      {"gpt_oss", "GPTOSSModel"}, {"mimo_v2_flash", "MiMoV2FlashModel"},
      {"falcon_h1", "FalconH1Model"}, {"nemotron_h", "NemotronHModel"},
      {"granitemoehybrid", "GraniteMoeHybridModel"}, {"jamba_3b", "JambaModel"},
      {"lfm2", "LFM2Model"}, {"lfm2_moe", "LFM2MoEModel"}, {"qwen3_next", "Qwen3NextModel"},
      {"qwen3_5_text", "Qwen35TextModel"}, {"qwen3_5", "Qwen35Model"}, {"qwen3_5_moe", "Qwen35MoEModel"}};
  for (const auto& type : types) {
    SCOPED_TRACE(type);
    auto it = built.find(type);
    if (it != built.end()) {
      // The fixture writer's configuration holds every key the family requires.
      auto model = LLMTypeRegistry::shared().createModel(fixtures::TinyModelSpec::ofType(type).config().dump(), type);
      EXPECT_EQ(typeName(*model), it->second);
    } else {
      // The message has to carry the requested type, so the user can see which name was refused.
      expectThrowWhat<ModelFactoryError>([&] { build(type); }, "Unsupported model type: " + type);
    }
  }
  // Lookup is by exact string. Case, a trailing space, and an underscore in place of the hyphen of
  // "lille-130m" each make the name unknown, and the empty name is refused in the same way.
  for (const char* type : {"Llama", "QWEN2", "qwen3 ", "lille_130m", ""}) {
    expectThrowWhat<ModelFactoryError>([&] { build(type); }, std::string("Unsupported model type: ") + type);
  }
  // Both temporaries live until the comparison is done, so the second model can't reuse the first
  // one's address and make the test fail by chance.
  EXPECT_NE(build("qwen3"), build("qwen3"));  // one creator, two calls, two models
}

TEST(RegistryTest, CreatorsReadJson5AndFailWithTheDecodingErrorOfTheMissingKey) {
  // Exercises unquoted keys, single quotes, a comment and a trailing comma. The \n is needed: a
  // line comment runs to the end of its line, and without the break it would swallow the rest of
  // the object. head_dim is left out because qwen2 derives it.
  const std::string json5 = "{model_type: 'qwen2', hidden_size: 32, num_hidden_layers: 1, // comment\n"
                            " intermediate_size: 64, num_attention_heads: 4, num_key_value_heads: 2,"
                            " rms_norm_eps: 1e-6, vocab_size: 50,}";
  EXPECT_EQ(typeName(*LLMTypeRegistry::shared().createModel(json5, "qwen2")), "Qwen2Model");

  // What is required differs by family: qwen3 can't do without head_dim while qwen2 builds without
  // it, and num_key_value_heads is required by both of these but optional for llama, as the
  // projection test shows.
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"qwen2", "num_key_value_heads"}, {"qwen3", "head_dim"}, {"qwen3", "num_key_value_heads"},
      {"llama", "rms_norm_eps"},        {"qwen2", "vocab_size"}};
  for (const auto& [type, key] : missing) {
    SCOPED_TRACE(type + " " + key);
    // The exception is caught by hand because its kind and key are inspected. ADD_FAILURE covers
    // the case where nothing is thrown; an exception of another type leaves the try block and
    // fails the test.
    try {
      build(type, {{key, nullptr}});
      ADD_FAILURE() << "built without " << key;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
      EXPECT_EQ(e.missingKey(), key);
    }
  }
  // The key is present but holds a text where a number belongs, which must also surface as a
  // decoding error and not as a silent default.
  EXPECT_THROW(build("qwen2", {{"rope_theta", "fast"}}), DecodingError);
}

// Weights are laid out as {outputs, inputs}. The query projection has heads * head size outputs,
// and this product need not equal hidden_size, so each case picks numbers where the two differ.
TEST(RegistryTest, ProjectionShapesFollowEachFamilysHeadSize) {
  // Qwen2 derives the head size and ignores "head_dim": 1000 / 3 = 333.
  auto qwen2 = shapes(*build("qwen2", {{"hidden_size", 1000}, {"num_attention_heads", 3},
                                       {"num_key_value_heads", 1}, {"head_dim", 64}}));
  // 3 heads * 333 = 999, one short of the hidden size because the division truncates. Had head_dim
  // been honoured, it would be 3 * 64 = 192.
  EXPECT_EQ(qwen2.at("model.layers.0.self_attn.q_proj.weight"), (mx::Shape{999, 1000}));
  EXPECT_EQ(qwen2.at("model.layers.0.self_attn.q_proj.bias"), (mx::Shape{999}));
  // The output projection goes the other way, from the 999 joined head values back to the hidden
  // size of 1000.
  EXPECT_EQ(qwen2.at("model.layers.0.self_attn.o_proj.weight"), (mx::Shape{1000, 999}));
  EXPECT_FALSE(qwen2.count("model.layers.0.self_attn.o_proj.bias"));
  EXPECT_TRUE(qwen2.count("lm_head.weight"));  // untied by default

  // Here head_dim is honoured: 32 * 64 = 2048, where deriving it as 4096 / 32 = 128 would give
  // 4096. The null removes num_key_value_heads, so its fallback is tested as well.
  auto llama = shapes(*build("llama", {{"hidden_size", 4096}, {"num_attention_heads", 32}, {"head_dim", 64},
                                       {"num_key_value_heads", nullptr}, {"attention_bias", true},
                                       {"mlp_bias", true}}));
  EXPECT_EQ(llama.at("model.layers.0.self_attn.q_proj.weight"), (mx::Shape{2048, 4096}));
  EXPECT_EQ(llama.at("model.layers.0.self_attn.k_proj.weight"), (mx::Shape{2048, 4096}));  // kv = heads
  // attention_bias reaches the output projection too, unlike qwen2, whose bias stops at the query
  // side checked above. A bias has one value per output, hence 4096.
  EXPECT_EQ(llama.at("model.layers.0.self_attn.o_proj.bias"), (mx::Shape{4096}));
  EXPECT_EQ(llama.at("model.layers.1.mlp.down_proj.bias"), (mx::Shape{4096}));
  EXPECT_FALSE(llama.count("lm_head.weight"));  // tied by default

  // 16 * 128 = 2048, twice the hidden size, so a head size derived as 1024 / 16 = 64 would show up
  // at once.
  auto qwen3 = shapes(*build("qwen3", {{"hidden_size", 1024}, {"num_attention_heads", 16}, {"head_dim", 128},
                                       {"tie_word_embeddings", true}}));
  EXPECT_EQ(qwen3.at("model.layers.0.self_attn.q_proj.weight"), (mx::Shape{2048, 1024}));
  EXPECT_EQ(qwen3.at("model.layers.0.self_attn.o_proj.weight"), (mx::Shape{1024, 2048}));
  // The norm runs over one head's 128 values and not over the joined 2048, so it has to be applied
  // after the split into heads.
  EXPECT_EQ(qwen3.at("model.layers.0.self_attn.q_norm.weight"), (mx::Shape{128}));
  EXPECT_FALSE(qwen3.count("model.layers.0.self_attn.q_proj.bias"));
  EXPECT_FALSE(qwen3.count("lm_head.weight"));

  // Zero layers is a valid configuration: the model builds and reports no key/value heads and no
  // caches.
  auto empty = build("qwen2", {{"num_hidden_layers", 0}});
  EXPECT_TRUE(dynamic_cast<KVCacheDimensionProvider&>(*empty).kvHeads().empty());
  EXPECT_TRUE(empty->newCache(std::nullopt).empty());
  auto deep = build("qwen2", {{"num_hidden_layers", 24}});
  // One entry per layer, each holding the base configuration's 2 key/value heads. The round
  // brackets matter: they make 24 elements of value 2, while braces would make a list of two
  // numbers.
  EXPECT_EQ(dynamic_cast<KVCacheDimensionProvider&>(*deep).kvHeads(), std::vector<int>(24, 2));
}

// Reads the first layer's rotation. The casts are to references, so a model or rotation of another
// class throws std::bad_cast and the test fails instead of reading a wrong object.
float ropeScaleOf(const std::string& type, const nlohmann::json& scaling) {
  auto model = build(type, {{"rope_scaling", scaling}});
  auto& decoder = dynamic_cast<DecoderModel&>(*model);
  return dynamic_cast<const RoPE&>(decoder.model->layers.at(0)->attention->rope()).scale;
}

TEST(RegistryTest, QwenRopeScaleIsOneOverALinearFactorOnly) {
  // The factor counts when "type" is "linear", giving 1 / 4 = 0.25, whether it is a number or a
  // one-element array. Under the key "rope_type", without a factor, or with another type, the
  // scale stays 1.
  const std::vector<std::pair<nlohmann::json, float>> table = {
      {{{"type", "linear"}, {"factor", 4}}, 0.25f},
      {{{"type", "linear"}, {"factor", nlohmann::json::array({4})}}, 0.25f},
      {{{"rope_type", "linear"}, {"factor", 4}}, 1.0f},
      {{{"type", "linear"}}, 1.0f},
      {{{"type", "dynamic"}, {"factor", 4}}, 1.0f},
  };
  for (const char* type : {"qwen2", "qwen3"}) {
    for (const auto& [scaling, expected] : table) {
      SCOPED_TRACE(std::string(type) + " " + scaling.dump());
      EXPECT_FLOAT_EQ(ropeScaleOf(type, scaling), expected);
    }
    // A factor of the wrong kind is refused while the model is built, with an architecture error.
    // That differs from rope_theta, where a text is already a decoding error.
    expectThrowWhat<ModelArchitectureError>(
        [&] { build(type, {{"rope_scaling", {{"type", "linear"}, {"factor", "four"}}}}); },
        "ropeScaling.factor must be a float");
  }
  // Qwen3 never rotates interleaved, whatever the file says.
  auto qwen3 = build("qwen3", {{"rope_traditional", true}});
  EXPECT_FALSE(dynamic_cast<const RoPE&>(dynamic_cast<DecoderModel&>(*qwen3).model->layers[0]->attention->rope())
                   .traditional);
}

TEST(RegistryTest, LlamaChecksItsRopeScalingWhileDecoding) {
  // The rows also fix the order of the checks: an empty object lacks both keys, yet the message
  // names 'factor', so the factor is looked for before the type.
  const std::vector<std::pair<nlohmann::json, std::string>> refused = {
      {nlohmann::json::object(), "rope_scaling must contain 'factor'"},
      {{{"factor", 2}}, "rope_scaling must contain either 'type' or 'rope_type'"},
      {{{"type", "yarn"}, {"factor", 2}}, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
  };
  for (const auto& [scaling, message] : refused) {
    SCOPED_TRACE(scaling.dump());
    try {
      build("llama", {{"rope_scaling", scaling}});
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(e.debugDescription(), message);
      // The path names the key in the configuration where decoding stopped, so the reader can find
      // the faulty entry.
      EXPECT_EQ(e.codingPath(), std::vector<std::string>{"rope_scaling"});
    }
  }
  auto llama3 = build("llama", {{"rope_scaling", {{"type", "llama3"}, {"factor", 8}, {"low_freq_factor", 1},
                                                  {"high_freq_factor", 4},
                                                  {"original_max_position_embeddings", 8192}}}});
  auto& rope = dynamic_cast<DecoderModel&>(*llama3).model->layers[0]->attention->rope();
  // The pointer form of dynamic_cast gives null on a mismatch, so a wrong class becomes a failed
  // expectation instead of an exception.
  EXPECT_NE(dynamic_cast<const Llama3RoPE*>(&rope), nullptr);
  auto linear = build("llama", {{"rope_scaling", {{"type", "linear"}, {"factor", 2}}}});
  EXPECT_FLOAT_EQ(
      dynamic_cast<const RoPE&>(dynamic_cast<DecoderModel&>(*linear).model->layers[0]->attention->rope()).scale,
      0.5f);
  // 'dynamic' is among the types the decoding check accepts, so the refusal comes later, when the
  // rotation is built, and has another exception type.
  EXPECT_THROW(build("llama", {{"rope_scaling", {{"type", "dynamic"}, {"factor", 2}}}}), RopeConfigurationError);
  // A type that is not a text passes the check and builds the plain rotation.
  auto numeric = build("llama", {{"rope_scaling", {{"type", 1}, {"factor", 2}}}});
  const auto& plain =
      dynamic_cast<const RoPE&>(dynamic_cast<DecoderModel&>(*numeric).model->layers[0]->attention->rope());
  // The factor of 2 has no effect here: a linear type would have given 0.5.
  EXPECT_FLOAT_EQ(plain.scale, 1.0f);
}

TEST(RegistryTest, ConfigurationsOutsideTheLayersLimitsAreRefused) {
  // Each row breaks one limit. 3 is refused because 4 heads can't be split evenly into 3 groups.
  // 4294967296 is 2^32, which would become 0 in a 32-bit int, so the range has to be checked on
  // the wider value before narrowing.
  const std::vector<std::pair<nlohmann::json, std::string>> table = {
      {{{"num_attention_heads", 0}}, "Unsupported model configuration: num_attention_heads is 0, expected at least 1"},
      {{{"vocab_size", 0}}, "Unsupported model configuration: vocab_size is 0, expected at least 1"},
      {{{"num_hidden_layers", -1}}, "Unsupported model configuration: num_hidden_layers is -1, expected at least 0"},
      {{{"num_key_value_heads", 3}},
       "Unsupported model configuration: num_key_value_heads is 3, expected a divisor of num_attention_heads"},
      {{{"hidden_size", 4294967296LL}},
       "Unsupported model configuration: hidden_size is 4294967296, expected at most 2147483647"},
  };
  // All three families must give the same wording for the same fault.
  for (const char* type : {"qwen2", "llama", "qwen3"}) {
    for (const auto& row : table) {
      SCOPED_TRACE(std::string(type) + " " + row.first.dump());
      expectThrowWhat<ModelArchitectureError>([&] { build(type, row.first); }, row.second);
    }
  }
}

TEST(RegistryTest, SanitizeDropsWhatEachFamilyDrops) {
  // Returns a new map on each call, so what one family removes can't affect the next check. The
  // keys name layer 3 although the base configuration has two layers: sanitize goes by the key
  // names here, not by the layer count.
  auto weights = [] {
    WeightMap w;
    w.emplace("lm_head.weight", mx::zeros({1}));
    w.emplace("model.layers.3.self_attn.rotary_emb.inv_freq", mx::zeros({1}));
    w.emplace("model.layers.3.self_attn.q_proj.weight", mx::zeros({1}));
    return w;
  };
  auto keys = [](const WeightMap& w) {
    std::set<std::string> k;
    for (auto& [key, _] : w) k.insert(key);
    return k;
  };
  const std::string head = "lm_head.weight", inv = "model.layers.3.self_attn.rotary_emb.inv_freq",
                    q = "model.layers.3.self_attn.q_proj.weight";
  // Tied embeddings make the separate head redundant, so qwen2 drops it together with the stored
  // rotary frequencies.
  EXPECT_EQ(keys(build("qwen2", {{"tie_word_embeddings", true}})->sanitize(weights())), (std::set{q}));
  // The brackets around the set keep the preprocessor from reading the comma inside the braces as
  // another macro argument.
  EXPECT_EQ(keys(build("qwen2")->sanitize(weights())), (std::set{head, q}));
  EXPECT_EQ(keys(build("llama")->sanitize(weights())), (std::set{head, q}));  // tied, head kept
  // qwen3 removes the head when tied but leaves the rotary frequencies in place, unlike the two
  // families above.
  EXPECT_EQ(keys(build("qwen3", {{"tie_word_embeddings", true}})->sanitize(weights())), (std::set{inv, q}));
  EXPECT_EQ(keys(build("qwen3")->sanitize(weights())), (std::set{head, inv, q}));
}

TEST(KnownModelsTest, TheSharedRegistryHoldsTheFiftyOneKnownModels) {
  auto& shared = LLMRegistry::shared();
  EXPECT_EQ(shared.models().size(), 51u);
  EXPECT_TRUE(shared.contains("mlx-community/Qwen3-4B-4bit"));
  // Names are matched with their case.
  EXPECT_FALSE(shared.contains("mlx-community/qwen3-4b-4bit"));

  auto phi = shared.configuration("mlx-community/Phi-3.5-mini-instruct-4bit");
  EXPECT_EQ(phi.extraEOSTokens, std::set<std::string>{"<|end|>"});
  // std::get throws if the id holds another alternative, so this also checks that the model is
  // identified by a hub repository.
  EXPECT_EQ(std::get<HubRepository>(phi.id).revision, "main");
  EXPECT_EQ(phi.defaultPrompt, "What is the gravity on Mars and the moon?");
  EXPECT_FALSE(phi.tokenizerSource.has_value());

  EXPECT_EQ(shared.configuration("mlx-community/GLM-4-9B-0414-4bit").toolCallFormat, ToolCallFormat::glm4);
  auto lfm = shared.configuration("mlx-community/LFM2-8B-A1B-3bit-MLX");
  EXPECT_EQ(lfm.toolCallFormat, ToolCallFormat::lfm2);
  EXPECT_EQ(lfm.defaultPrompt, "");
  EXPECT_EQ(LLMRegistry::gemma4_e2b_it_4bit().extraEOSTokens, std::set<std::string>{"<turn|>"});
  EXPECT_EQ(LLMRegistry::gemma3_1B_qat_4bit().extraEOSTokens, std::set<std::string>{"<end_of_turn>"});
  EXPECT_EQ(LLMRegistry::qwen205b4bit().defaultPrompt, "why is the sky blue?");
  EXPECT_EQ(LLMRegistry::qwen3_0_6b_4bit().name(), "mlx-community/Qwen3-0.6B-4bit");

  std::set<std::string> names;
  for (const auto& m : shared.models()) names.insert(m.name());
  // Collecting the names in a set would merge duplicates, so a size of 51 shows that each entry
  // has its own name.
  EXPECT_EQ(names.size(), 51u);

  // A registry made directly starts empty and doesn't alter the shared one, whose size is checked
  // again afterwards.
  LLMRegistry fresh;
  EXPECT_TRUE(fresh.models().empty());
  EXPECT_EQ(shared.models().size(), 51u);
}

}  // namespace
}  // namespace lm
