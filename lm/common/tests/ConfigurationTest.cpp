#include <gtest/gtest.h>

#include <cmath>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/LenientValues.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

using Q = BaseConfiguration::Quantization;

BaseConfiguration decodeBase(const std::string& text) {
  return JSONDecoder::json5().decode<BaseConfiguration>(text);
}

TEST(Json5Test, AcceptsTheJson5Forms) {
  auto doc = parseJson5(R"(// leading comment
    {
      /* block */ unquoted: 'single',
      "hex": 0x1F, plus: +3, lead: .5, trail: 5., inf: -Infinity,
      nested: {a: [1, 2, 3,],},
      esc: "a\x41\u00e9\
b",
    })");
  EXPECT_EQ(doc["unquoted"], "single");
  EXPECT_EQ(doc["hex"], 31);
  EXPECT_EQ(doc["plus"], 3);
  EXPECT_DOUBLE_EQ(doc["lead"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(doc["trail"].get<double>(), 5.0);
  EXPECT_TRUE(std::isinf(doc["inf"].get<double>()));
  EXPECT_EQ(doc["nested"]["a"].size(), 3u);
  EXPECT_EQ(doc["esc"], "aA\xC3\xA9" "b");
}

TEST(Json5Test, RefusesMalformedTextAsDataCorrupted) {
  for (const char* text : {"", "{", "{a:}", "[1 2]", "{\"a\": 1} x", "'open", "/* open", "01",
                           "{a: 1,, }", "[,]"}) {
    try {
      parseJson5(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << text;
      EXPECT_TRUE(e.codingPath().empty()) << text;
    }
  }
  std::string deep(1000, '[');
  EXPECT_THROW(parseJson5(deep), DecodingError);
}

struct BaseCase {
  const char* name;
  const char* json;
  std::string modelType;
  std::optional<Q> global;
  std::vector<std::int64_t> eos;  // empty: no eos
};

TEST(BaseConfigurationTest, DecodesRealWorldShapedFiles) {
  const BaseCase cases[] = {
      {"only model type", R"({"model_type": "qwen3"})", "qwen3", std::nullopt, {}},
      {"hf llama", R"({
         "architectures": ["LlamaForCausalLM"], "model_type": "llama", "hidden_size": 2048,
         "rope_scaling": {"factor": 32.0, "rope_type": "llama3"}, "eos_token_id": [128001, 128008, 128009],
         "torch_dtype": "bfloat16", "tie_word_embeddings": true})",
       "llama", std::nullopt, {128001, 128008, 128009}},
      {"mlx 4-bit", R"({"model_type": "qwen2", "quantization": {"group_size": 64, "bits": 4},
         "eos_token_id": 151645})",
       "qwen2", Q(64, 4), {151645}},
      {"json5 comments and trailing commas", R"({
         // written by hand
         model_type: 'gemma3_text', /* inline */
         quantization: {group_size: 32, bits: 8, mode: 'mxfp8',},
         eos_token_id: [1, 106,],
       })",
       "gemma3_text", Q(32, 8, QuantizationMode::mxfp8), {1, 106}},
      {"null optionals", R"({"model_type": "phi3", "quantization": null, "eos_token_id": null})", "phi3",
       std::nullopt, {}},
      {"quantization method keys", R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4,
         "quant_method": "mlx", "linear_class": {"a": 1}, "quantization_mode": 3}})",
       "x", Q(64, 4), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = decodeBase(c.json);
    EXPECT_EQ(base.modelType, c.modelType);
    EXPECT_EQ(base.quantization(), c.global);
    if (c.global) {
      ASSERT_TRUE(base.perLayerQuantization());
      EXPECT_TRUE(base.perLayerQuantization()->perLayerQuantization.empty());
      EXPECT_EQ(base.perLayerQuantization()->quantizationFor("any.layer"), c.global);
    } else {
      EXPECT_FALSE(base.perLayerQuantization());
    }
    if (c.eos.empty()) {
      EXPECT_FALSE(base.eosTokenIds);
    } else {
      ASSERT_TRUE(base.eosTokenIds);
      EXPECT_EQ(base.eosTokenIds->values, c.eos);
    }
  }
}

TEST(BaseConfigurationTest, PerLayerEntries) {
  auto base = decodeBase(R"({"model_type": "m", "quantization": {
      "group_size": 64, "bits": 4, "mode": "mxfp4",
      "lm_head": false, "model.norm": true,
      "model.embed_tokens": {"group_size": 32, "bits": 8, "extra": "ignored"}}})");
  auto per = *base.perLayerQuantization();
  EXPECT_EQ(base.quantization()->mode(), QuantizationMode::mxfp4);
  EXPECT_EQ(per.quantizationFor("lm_head"), std::nullopt);
  EXPECT_EQ(per.quantizationFor("model.norm"), Q(64, 4, QuantizationMode::mxfp4));
  auto embed = per.quantizationFor("model.embed_tokens");
  ASSERT_TRUE(embed);
  // Per-layer objects inherit nothing: no mode means affine.
  EXPECT_EQ(embed->asTuple(), std::make_tuple(std::int64_t{32}, std::int64_t{8}, QuantizationMode::affine));
  EXPECT_FALSE(embed->storedMode);
  EXPECT_EQ(per.perLayerQuantization.count("model.norm"), 0u);

  // Written back: true entries are gone, mode only where it was stored.
  auto encoded = base.encode();
  EXPECT_EQ(encoded["quantization"]["lm_head"], false);
  EXPECT_FALSE(encoded["quantization"].contains("model.norm"));
  EXPECT_FALSE(encoded["quantization"]["model.embed_tokens"].contains("mode"));
  EXPECT_EQ(encoded["quantization"]["mode"], "mxfp4");
  auto again = JsonReader(encoded).decode<BaseConfiguration>();
  EXPECT_EQ(again.perLayerQuantization()->perLayerQuantization,
            base.perLayerQuantization()->perLayerQuantization);
}

TEST(BaseConfigurationTest, EosTokenIdForms) {
  EXPECT_EQ(decodeBase(R"({"model_type": "m", "eos_token_id": 2})").eosTokenIds->values,
            std::vector<std::int64_t>{2});
  EXPECT_EQ(decodeBase(R"({"model_type": "m", "eos_token_id": [2, 7]})").eosTokenIds->values,
            (std::vector<std::int64_t>{2, 7}));
  EXPECT_EQ(IntOrIntArray(5).encode().dump(), "5");
  EXPECT_EQ(IntOrIntArray(std::vector<std::int64_t>{}).encode().dump(), "[]");
  EXPECT_EQ(IntOrIntArray(std::vector<std::int64_t>{1, 2}).encode().dump(), "[1,2]");
}

struct FailureCase {
  const char* json;
  DecodingError::Kind kind;
  std::vector<std::string> path;
  const char* description;  // nullptr: not checked
};

TEST(BaseConfigurationTest, WrongTypesFailWithTheirPath) {
  using K = DecodingError::Kind;
  const FailureCase cases[] = {
      {R"({})", K::keyNotFound, {}, nullptr},
      {R"({"model_type": 3})", K::typeMismatch, {"model_type"}, nullptr},
      {R"({"model_type": null})", K::valueNotFound, {"model_type"}, nullptr},
      {R"({"model_type": "m", "quantization": {"bits": 4}})", K::keyNotFound, {"quantization"}, nullptr},
      {R"({"model_type": "m", "quantization": {"group_size": "64", "bits": 4}})", K::typeMismatch,
       {"quantization", "group_size"}, nullptr},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "mode": "int4"}})",
       K::dataCorrupted, {"quantization", "mode"}, nullptr},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "lm_head": 8}})",
       K::typeMismatch, {"quantization", "lm_head"}, nullptr},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "lm_head": "x"}})",
       K::typeMismatch, {"quantization", "lm_head"}, nullptr},
      {R"({"model_type": "m", "quantization": {"layer": {"group_size": 64, "bits": 4}}})",
       K::keyNotFound, {"quantization"}, nullptr},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "a": {"bits": 4}}})",
       K::keyNotFound, {"quantization", "a"}, nullptr},
      {R"({"model_type": "m", "eos_token_id": "2"})", K::typeMismatch, {"eos_token_id"},
       "Expected Int or [Int]"},
      {R"({"model_type": "m", "eos_token_id": [1, "2"]})", K::typeMismatch, {"eos_token_id"},
       "Expected Int or [Int]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      decodeBase(c.json);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.codingPath(), c.path);
      if (c.description) {
        EXPECT_EQ(e.debugDescription(), c.description);
      }
    }
  }
}

TEST(StringOrNumberTest, DecodesInOrderAndConverts) {
  auto read = [](const char* text) { return JSONDecoder::json5().decode<StringOrNumber>(text); };
  using C = StringOrNumber::Case;
  EXPECT_EQ(read("8").kind(), C::int_);
  EXPECT_EQ(read("8.5").kind(), C::float_);
  EXPECT_EQ(read("[1, 2]").kind(), C::ints);
  EXPECT_EQ(read("[1.5, 2]").kind(), C::floats);
  EXPECT_EQ(read("true").kind(), C::bool_);
  EXPECT_EQ(read("\"linear\"").kind(), C::string);
  EXPECT_THROW(read("{}"), DecodingError);
  EXPECT_THROW(read("null"), DecodingError);
  EXPECT_THROW(read("[1, \"a\"]"), DecodingError);

  auto seven = StringOrNumber::ints({7});
  EXPECT_EQ(seven.asInt(), 7);
  EXPECT_EQ(seven.asFloat(), 7.0f);
  auto pair = StringOrNumber::ints({7, 8});
  EXPECT_EQ(pair.asInt(), std::nullopt);
  EXPECT_EQ(pair.asFloat(), std::nullopt);
  EXPECT_EQ(pair.asInts(), (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(pair.asFloats(), (std::vector<float>{7, 8}));
  EXPECT_EQ(StringOrNumber::float_(2.0f).asInt(), std::nullopt);
  auto yes = StringOrNumber::bool_(true);
  EXPECT_EQ(yes.asInt(), 1);
  EXPECT_EQ(yes.asFloat(), 1.0f);
  EXPECT_EQ(yes.asFloats(), std::vector<float>{1.0f});
  EXPECT_EQ(yes.asInts(), std::nullopt);
  auto text = StringOrNumber::string("8");
  EXPECT_FALSE(text.asInt() || text.asInts() || text.asFloat() || text.asFloats());
  EXPECT_EQ(StringOrNumber::floats({1.5f}), StringOrNumber::floats({1.5f}));
  EXPECT_NE(StringOrNumber::int_(1), StringOrNumber::float_(1.0f));
  EXPECT_EQ(read("[1.5, 2]").encode().dump(), "[1.5,2.0]");
}

TEST(GenerationConfigFileTest, ReadsEosIds) {
  auto none = JSONDecoder::json5().decode<GenerationConfigFile>(R"({"do_sample": true,})");
  EXPECT_FALSE(none.eosTokenIds);
  auto some = JSONDecoder::json5().decode<GenerationConfigFile>(R"({"eos_token_id": [1, 2]})");
  EXPECT_EQ(some.eosTokenIds->values, (std::vector<std::int64_t>{1, 2}));
}

TEST(ToolResultTest, SnakeCaseKeysAndFallback) {
  auto text = toolResult([] { return nlohmann::json{{"maxTokens", 3}, {"myURLValue", {{"innerKey", 1}}}}; });
  EXPECT_EQ(text, R"({"max_tokens":3,"my_url_value":{"inner_key":1}})");
  EXPECT_EQ(toolResult([]() -> nlohmann::json { throw std::runtime_error("no"); }), "{}");
  EXPECT_EQ(toolResult([] { return nlohmann::json("\xff"); }), "{}");
  nlohmann::json record = {{"toolCallId", "a"}};
  EXPECT_EQ(toolResult(record), R"({"tool_call_id":"a"})");
}

}  // namespace
}  // namespace lm
