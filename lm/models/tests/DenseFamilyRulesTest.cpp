// The own rules of Apertus, BaichuanM1, Exaone4, InternLM2, Lille-130m, NanoChat and OpenELM:
// derived sizes, the configurations each refuses (with their texts), sanitize rules, the
// learned activation, the two rotations of lm/common (dynamic NTK, negated table), the
// convolution state of BaichuanM1, and the kit's fused projections against separate ones.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <unordered_map>

#include "lm/common/ArraysCache.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/CacheList.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/MessageGenerator.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/models/Apertus.h"
#include "lm/models/BaichuanM1.h"
#include "lm/models/Exaone4.h"
#include "lm/models/InternLM2.h"
#include "lm/models/Lille130m.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/NanoChat.h"
#include "lm/models/OpenELM.h"
#include "lm/models/Registry.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using orvek::testing::expectThrowWhat;
using testing::rows;
using testing::tokenArray;

// The configuration is returned as JSON text rather than as a record, so the cases built on it
// pass through the real decoder, with its defaults and its refusals.
std::string configFor(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  TinyModelSpec s = TinyModelSpec::ofType(type);
  // Assigning replaces the whole set of extra keys the spec may come with; it does not merge into
  // it.
  s.extraConfig = extra;
  return s.config().dump();
}

// The type serves twice, to pick the tiny spec and to pick the registry's entry. Decoding and
// construction both happen inside this call, so a test may meet a DecodingError (a null "head_dim"
// for exaone4) or a ModelArchitectureError (an empty "sliding_window_pattern") from the same
// helper.
std::shared_ptr<LanguageModel> build(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  return LLMTypeRegistry::shared().createModel(configFor(type, extra), type);
}

// Decodes without building a model, so a failure here belongs to the configuration's own checks
// and not to a constructor.
template <class C>
C decode(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  return JSONDecoder::json5().decode<C>(configFor(type, extra));
}

// The cast is to a reference, so a model that is not a DecoderModel throws std::bad_cast and fails
// the test instead of yielding a null pointer.
DecoderModel& decoder(LanguageModel& m) { return dynamic_cast<DecoderModel&>(m); }
// The result refers to an object inside the model, so the model has to outlive its use. A layer
// index out of range throws through at().
const RopeLayer& ropeOf(LanguageModel& m, std::size_t layer) { return decoder(m).model->layers.at(layer)->attention->rope(); }

// Names the cache classes in layer order, so a whole list can be compared at once and a mismatch
// prints readable names.
std::vector<std::string> kinds(const KVCacheList& caches) {
  std::vector<std::string> out;
  for (auto& c : caches) {
    const KVCache& cache = *c;
    // typeid on a reference to a polymorphic object gives the class of the object itself, here for
    // example RotatingKVCache, not the base KVCache.
    out.push_back(unqualifiedTypeName(typeid(cache)));
  }
  return out;
}

// Drops the arrays and keeps the paths, for tests that ask whether a weight exists and not what it
// holds.
std::set<std::string> parameterNames(LanguageModel& model) {
  std::set<std::string> out;
  for (auto& [path, a] : model.parameters()) out.insert(path);
  return out;
}

// The dataCorrupted text a decoding of `type` with `extra` fails with.
template <class C>
std::string decodingFailure(const std::string& type, const nlohmann::json& extra) {
  // Only DecodingError is caught. Another exception type leaves the helper and fails the test, so
  // a refusal that comes from the wrong stage cannot pass as the expected one.
  try {
    decode<C>(type, extra);
  } catch (const DecodingError& e) {
    // A wrong kind is recorded as a failure but does not stop the helper, so the caller still
    // compares the text.
    EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    return e.debugDescription();
  }
  // This text equals none of the expected messages, so a configuration that is accepted by mistake
  // shows up as a plain mismatch in the caller.
  return "decoded";
}

// Flattens in row order and widens to double. The index arithmetic in the convolution test below
// depends on that order.
std::vector<double> values(const mx::Array& a) { return mx::astype(a, mx::float64).toVector<double>(); }

TEST(DenseFamilyRulesTest, XieluWithItsInitialParametersInDoublePrecision) {
  XIELU act;
  const mx::Array x = mx::Array({1.0, 2.0, -1.0, -3.0, 0.0}, {5});
  const auto y = values(act(mx::astype(x, mx::float64)));
  // The first two values fit a·x² + 0.5·x with a = 1.0054925: 1.0054925 + 0.5 at 1, and 4.02197 +
  // 1 at 2. The negative ones fit 1.5054925·(eˣ − 1 − x) + 0.5·x, which gives 0.5538397 − 0.5 at
  // −1. At 0 the result is a tiny negative number and not 0.
  const std::vector<double> expected = {1.5054925, 5.0219699, 0.0538397, 1.5859390, -1.5054917e-6};
  // The tolerance is relative above 1 and absolute below it. At 0 it is 1e-7, tight enough to tell
  // −1.5e-6 from a plain zero.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-7 * std::max(1.0, std::abs(expected[i]))) << i;
  EXPECT_EQ(act(x).shape(), x.shape());
}

TEST(DenseFamilyRulesTest, ApertusChecksItsRopeScalingWhileDecoding) {
  // The rows also fix the order of the checks: the empty object lacks both the factor and the
  // type, and gets the message about the factor.
  const std::vector<std::pair<nlohmann::json, std::string>> refused = {
      {{{"factor", 2}, {"type", "yarn"}}, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
      {{{"type", "linear"}}, "rope_scaling must contain 'factor'"},
      {nlohmann::json::object(), "rope_scaling must contain 'factor'"},
      {{{"factor", 2}}, "rope_scaling must contain either 'type' or 'rope_type'"},
      {{{"factor", 2}, {"type", "yarn"}, {"rope_type", "linear"}},  // "type" decides
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
  };
  for (const auto& [scaling, message] : refused) {
    SCOPED_TRACE(scaling.dump());
    EXPECT_EQ(decodingFailure<ApertusConfiguration>("apertus", {{"rope_scaling", scaling}}), message);
  }
  // The kind is given here under "rope_type" alone, which is accepted when "type" is absent.
  auto llama3 = build("apertus", {{"rope_scaling", {{"factor", 8}, {"rope_type", "llama3"}, {"low_freq_factor", 1},
                                                    {"high_freq_factor", 4}, {"original_max_position_embeddings", 8192}}}});
  EXPECT_NE(dynamic_cast<const Llama3RoPE*>(&ropeOf(*llama3, 0)), nullptr);
  // A "type" that is not a string passes for Apertus, while InternLM2 refuses the same value in
  // its test below.
  EXPECT_NO_THROW(build("apertus", {{"rope_scaling", {{"factor", 2}, {"type", 1}}}}));

  // Defaults: tied, kv heads = heads, base 1e6; the activation's parameters are weights.
  auto c = decode<ApertusConfiguration>("apertus", {{"tie_word_embeddings", nullptr}, {"num_key_value_heads", nullptr},
                                                    {"rope_theta", nullptr}});
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.kvHeads, c.attentionHeads);
  // The model is a temporary that lives until the end of this statement, and ropeOf refers into
  // it, so the base has to be read in the same expression.
  EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(ropeOf(*std::make_shared<ApertusModel>(c), 0)).base, 1000000.0f);
  auto names = parameterNames(*std::make_shared<ApertusModel>(c));
  for (const char* n : {"model.layers.0.mlp.act_fn.alpha_p", "model.layers.0.mlp.act_fn.beta",
                        "model.layers.1.attention_layernorm.weight", "model.layers.1.feedforward_layernorm.weight"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  // With the embeddings tied, the output reuses their matrix and the model has no head weight of
  // its own.
  EXPECT_FALSE(names.count("lm_head.weight"));
}

// Encodes each byte; the template renders "role:content|" and may refuse system messages.
class TemplateTokenizer : public Tokenizer {
 public:
  // The two failing kinds throw different exception types, a TokenizerError for a missing template
  // and a std::runtime_error from a template that refuses, so the model has to cope with both.
  enum class Template { none, plain, refusesSystem };
  explicit TemplateTokenizer(Template t) : template_(t) {}
  // The braces select the iterator constructor, giving one token per byte. The flag is ignored, so
  // no special tokens are added.
  std::vector<TokenId> encode(const std::string& text, bool) const override { return {text.begin(), text.end()}; }
  std::string decode(const std::vector<TokenId>&, bool) const override { return {}; }
  std::optional<TokenId> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const std::vector<Message>& messages, const std::optional<std::vector<ToolSpec>>&,
                                         const std::optional<TemplateContext>&) const override {
    // Thrown before the messages are looked at, so without a template a chat that has no system
    // message fails as well.
    if (template_ == Template::none) throw TokenizerError::missingChatTemplate();
    std::string text;
    for (const auto& m : messages) {
      // The first system message ends the whole rendering; nothing of the other messages is
      // returned.
      if (template_ == Template::refusesSystem && m.at("role") == "system") throw std::runtime_error("no system role");
      text += m.at("role").get<std::string>() + ":" + m.at("content").get<std::string>() + "|";
    }
    return encode(text, false);
  }

 private:
  Template template_;
};

TEST(DenseFamilyRulesTest, ApertusDropsSystemMessagesWhenTheTemplateRefusesThemOrIsMissing) {
  auto model = build("apertus");
  auto& apertus = dynamic_cast<LLMModel&>(*model);
  const std::vector<Chat::Message> chat = {Chat::Message::system("S"), Chat::Message::user("U")};
  using T = TemplateTokenizer::Template;
  // The count is the number of messages left of the two: both with a template that takes system
  // messages, the user's alone in the other two cases.
  for (auto [kind, kept] : {std::pair{T::plain, 2u}, std::pair{T::refusesSystem, 1u}, std::pair{T::none, 1u}}) {
    // The tokenizer is a temporary that is gone after this statement. Whether system messages are
    // kept has to be settled in this call, since a generator that held a reference would read a
    // dead object in generate().
    auto generator = apertus.messageGenerator(TemplateTokenizer(kind));
    const auto messages = generator->generate(chat);
    // ASSERT and not EXPECT, because back() on an empty list below would be undefined.
    ASSERT_EQ(messages.size(), kept);
    // Comparing the dumped text also fixes the order of the keys: role comes before content, which
    // an object that sorts its keys would turn round.
    EXPECT_EQ(messages.back().dump(), R"({"role":"user","content":"U"})");
  }
}

TEST(DenseFamilyRulesTest, OpenElmDerivesHeadsAndWidthsPerLayer) {
  const nlohmann::json example = {{"model_dim", 1280}, {"head_dim", 64}, {"num_transformer_layers", 16},
                                  {"ffn_dim_divisor", 256}};
  auto c = decode<OpenElmConfiguration>("openelm", example);
  // These are a quarter of the query heads in the layers checked below: 12 / 4 = 3 in layer 0, 16
  // / 4 = 4 in layer 5 and 20 / 4 = 5 in layer 15.
  EXPECT_EQ(c.kvHeads, (std::vector<int>{3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5}));
  const auto widths = c.ffnWidths();
  // Layer 0 has the multiplier 0.5: 0.5 · 1280 = 640 lies halfway between the multiples 512 and
  // 768 of the divisor 256 and goes up to 768. The last layer has 4.0, and 4 · 1280 = 5120 is a
  // multiple already. Query heads times the head size of 64 give the query width, 768 in layer 0
  // and the full 1280 in layer 15.
  for (auto [layer, heads, kv, width] : {std::tuple{0, 12, 3, 768}, std::tuple{5, 16, 4, 2048}, std::tuple{15, 20, 5, 5120}}) {
    SCOPED_TRACE(layer);
    EXPECT_EQ(c.numQueryHeads[layer], heads);
    EXPECT_EQ(c.kvHeads[layer], kv);
    EXPECT_EQ(widths[layer], width);
  }
  // The multipliers run evenly from 0.5 in the first layer to 4.0 in the last. One layer is the
  // edge case, where a step of range / (layers − 1) would divide by zero; it takes the start of
  // the range.
  EXPECT_EQ(decode<OpenElmConfiguration>("openelm", {{"num_transformer_layers", 1}}).ffnMultipliers, std::vector<float>{0.5f});
  EXPECT_EQ(decode<OpenElmConfiguration>("openelm", {{"num_transformer_layers", 2}}).ffnMultipliers,
            (std::vector<float>{0.5f, 4.0f}));
  // "ffn_multipliers" in the file has no effect on the widths.
  auto ignored = decode<OpenElmConfiguration>("openelm", {{"ffn_multipliers", {9.0, 9.0}}});
  // Compared with a decoding that has no extra keys, so the test does not depend on the tiny
  // spec's layer count.
  EXPECT_EQ(ignored.ffnMultipliers, decode<OpenElmConfiguration>("openelm").ffnMultipliers);

  // 150 is nearest to 128, yet gives 256: a multiple too far below the value (here about 15%) is
  // passed over for the next one. 10 would round to 0 and is held at one divisor, 64. 100 is
  // nearer to 128 than to 64 and simply goes up.
  for (auto [v, d, expected] : {std::tuple{150.0f, 128, 256}, std::tuple{10.0f, 64, 64}, std::tuple{100.0f, 64, 128}}) {
    EXPECT_EQ(makeDivisible(v, d), expected) << v << " " << d;
  }

  // The built model: per-layer projections, kvHeads per layer, q/k norms by the switch.
  auto model = LLMTypeRegistry::shared().createModel(
      configFor("openelm", {{"model_dim", 128}, {"share_input_output_layers", nullptr}}), "openelm");
  // With a width of 128 and heads of 16, layer 0 has 0.5 · 128 / 16 = 4 query heads and layer 1
  // has 8, which at four to one leaves 1 and 2 key-value heads.
  EXPECT_EQ(dynamic_cast<KVCacheDimensionProvider&>(*model).kvHeads(), (std::vector<int>{1, 2}));
  auto shapes = model->parameters();
  std::map<std::string, mx::Shape> byName;
  for (auto& [n, a] : shapes) byName[n] = a.shape();
  // One projection holds queries, keys and values, so its rows are the three head counts added up:
  // 4 + 1 + 1 = 6 heads of 16 in layer 0, and 8 + 2 + 2 = 12 in layer 1.
  EXPECT_EQ(byName.at("transformer.layers.0.attn.qkv_proj.weight"), (mx::Shape{6 * 16, 128}));
  EXPECT_EQ(byName.at("transformer.layers.1.attn.qkv_proj.weight"), (mx::Shape{12 * 16, 128}));
  // The last layer's width is 4 · 128 = 512, and proj_1 yields two parts of that size in one
  // matrix.
  EXPECT_EQ(byName.at("transformer.layers.1.ffn.proj_1.weight"), (mx::Shape{2 * 512, 128}));
  EXPECT_TRUE(byName.count("transformer.layers.0.attn.q_norm.weight"));
  EXPECT_FALSE(byName.count("lm_head.weight"));  // shared by default
  auto plain = LLMTypeRegistry::shared().createModel(configFor("openelm", {{"normalize_qk_projections", false}}), "openelm");
  for (const auto& n : parameterNames(*plain)) {
    // Looks through the names of the whole model, so a norm left behind in a later layer is found
    // too.
    EXPECT_TRUE(n.find("q_norm") == std::string::npos && n.find("k_norm") == std::string::npos) << n;
  }

  // A width beyond 32 bits is refused while decoding, not built.
  EXPECT_EQ(decodingFailure<OpenElmConfiguration>("openelm", {{"model_dim", 1LL << 40}}),
            "the query width of layer 0 is not a 32-bit integer");
  // Zero has to be refused before the derivation, which divides the query width by the head size.
  // The upper bound is the largest value whose fourfold still fits a signed 32-bit integer.
  EXPECT_EQ(decodingFailure<OpenElmConfiguration>("openelm", {{"head_dim", 0}}), "head_dim must be from 1 to 536870911");
  EXPECT_EQ(decodingFailure<OpenElmConfiguration>("openelm", {{"ffn_dim_divisor", 0}}),
            "ffn_dim_divisor must be a positive 32-bit integer");
  // 1 << 20 is 1048576, well over the cap. Since sizes are derived per layer, the count also
  // decides how long those lists become.
  EXPECT_EQ(decodingFailure<OpenElmConfiguration>("openelm", {{"num_transformer_layers", 1 << 20}}),
            "num_transformer_layers must be at most 65536");
}

TEST(DenseFamilyRulesTest, Exaone4LayerKindsFromThePattern) {
  // In a row, rotates[i] is false where layer i has a NoPE, and caches[i] is the class name of its
  // cache.
  struct Row {
    nlohmann::json extra;
    std::vector<bool> rotates;
    std::vector<std::string> caches;
  };
  const std::string R = "RotatingKVCache", S = "KVCacheSimple";
  // Layer i takes the character at i modulo the pattern's length, so "LG" over five layers gives L
  // G L G L. A capital L makes a layer local, and it gets a rotating cache if there is also a
  // window. Other characters, the lower-case l included, make a global layer without rotation.
  // With no pattern no layer is local, so a window of 2 changes no cache, and here the layers all
  // rotate.
  const std::vector<Row> table = {
      {{{"num_hidden_layers", 8}, {"sliding_window_pattern", "LLLG"}, {"sliding_window", 4096}},
       {true, true, true, false, true, true, true, false},
       {R, R, R, S, R, R, R, S}},
      {{{"num_hidden_layers", 5}, {"sliding_window_pattern", "LG"}, {"sliding_window", nullptr}},
       {true, false, true, false, true},
       {S, S, S, S, S}},
      {{{"num_hidden_layers", 3}, {"sliding_window_pattern", "lll"}}, {false, false, false}, {S, S, S}},
      {{{"num_hidden_layers", 3}, {"sliding_window_pattern", nullptr}, {"sliding_window", 2}}, {true, true, true}, {S, S, S}},
  };
  GenerateParameters limited;
  limited.maxKVSize = 64;
  for (const auto& row : table) {
    SCOPED_TRACE(row.extra.dump());
    auto model = build("exaone4", row.extra);
    for (std::size_t i = 0; i < row.rotates.size(); ++i) {
      // A cast that fails gives null, so null here means that the layer does rotate.
      EXPECT_EQ(dynamic_cast<const NoPE*>(&ropeOf(*model, i)) == nullptr, row.rotates[i]) << i;
    }
    EXPECT_EQ(kinds(model->newCache(std::nullopt)), row.caches);
    EXPECT_EQ(kinds(model->newCache(limited)), row.caches);  // the limit has no effect
  }
  auto caches = build("exaone4", table[0].extra)->newCache(std::nullopt);
  const auto& local = dynamic_cast<const RotatingKVCache&>(*caches[0]);
  // The size comes from "sliding_window". A cache without a limit would show up as −1.
  EXPECT_EQ(local.maxSize().value_or(-1), 4096);
  // Nothing from the start of the text is pinned, so the whole cache slides once it is full.
  EXPECT_EQ(local.keep(), 0);

  expectThrowWhat<ModelArchitectureError>(
      [&] { build("exaone4", {{"sliding_window_pattern", ""}}); },
      "Unsupported model configuration: sliding_window_pattern is \"\", expected at least one character");
  // For these keys null counts as missing and is refused, unlike Apertus above, where a null
  // "tie_word_embeddings" falls back to a default.
  for (const char* key : {"head_dim", "max_position_embeddings", "tie_word_embeddings"}) {
    EXPECT_THROW(build("exaone4", {{key, nullptr}}), DecodingError) << key;
  }
  // Tied: lm_head.weight goes, a rotary-frequency entry stays.
  WeightMap w = {{"lm_head.weight", mx::zeros({1})}, {"model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({1})}};
  // The frequency entry stays in the map, since this family's sanitize removes the tied head and
  // no more. The InternLM2 and Lille tests below expect such an entry to go.
  auto kept = build("exaone4", {{"tie_word_embeddings", true}})->sanitize(w);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.count("model.layers.0.self_attn.rotary_emb.inv_freq"));
}

TEST(DenseFamilyRulesTest, InternLM2ChecksItsRopeScalingAndPicksTheScale) {
  // Both keys must be there, and "rope_type" does not stand in for "type" as it does for Apertus;
  // the third row below shows it.
  const std::string keys = "rope_scaling must contain keys [\"factor\", \"type\"]";
  const std::string types = "rope_scaling 'type' currently only supports 'linear' or 'dynamic'";
  for (const auto& [scaling, message] : std::vector<std::pair<nlohmann::json, std::string>>{
           {{{"type", "linear"}}, keys}, {{{"factor", 2.0}}, keys}, {{{"rope_type", "linear"}, {"factor", 2.0}}, keys},
           {{{"type", "yarn"}, {"factor", 2.0}}, types}, {{{"type", 1}, {"factor", 2.0}}, types}}) {
    SCOPED_TRACE(scaling.dump());
    EXPECT_EQ(decodingFailure<InternLM2Configuration>("internlm2", {{"rope_scaling", scaling}}), message);
  }
  // The cast to a reference also checks the class: any other kind of rotation throws
  // std::bad_cast.
  auto scaleOf = [&](const nlohmann::json& scaling) {
    auto m = build("internlm2", {{"rope_scaling", scaling}});
    return dynamic_cast<const Internlm2DynamicNTKScalingRoPE&>(ropeOf(*m, 0)).scale;
  };
  // A linear factor turns into the scale 1 / 4 = 0.25, applied to the positions. The dynamic kind
  // keeps the scale at 1 and stretches the context through the base instead.
  EXPECT_FLOAT_EQ(scaleOf({{"type", "linear"}, {"factor", 4}}), 0.25f);
  EXPECT_FLOAT_EQ(scaleOf({{"type", "dynamic"}, {"factor", 2.0}}), 1.0f);
  // The decoder's check accepts this factor, since the key is there, so the error comes from
  // building the model and has the other exception type.
  expectThrowWhat<ModelArchitectureError>([&] { scaleOf({{"type", "linear"}, {"factor", "four"}}); },
                                          "ropeScaling.factor must be a float");
  // Head size 2 gives the base formula no finite exponent.
  expectThrowWhat<RopeConfigurationError>([&] { build("internlm2", {{"hidden_size", 8}, {"num_attention_heads", 4},
                                                                     {"num_key_value_heads", 2}}); },
                                          "DynamicNTKScalingRoPE requires more than 2 dimensions, got 2");
  // The growth formula divides the number of positions by this value, so zero has to be refused
  // when the rotation is made.
  expectThrowWhat<RopeConfigurationError>([&] { build("internlm2", {{"max_position_embeddings", 0}}); },
                                          "DynamicNTKScalingRoPE requires max_position_embeddings of at least 1, got 0");
  // Defaults: untied with an "output" head, biased wqkv and wo, kv heads = heads.
  auto names = parameterNames(*build("internlm2", {{"tie_word_embeddings", nullptr}, {"bias", nullptr},
                                                   {"num_key_value_heads", nullptr}}));
  for (const char* n : {"output.weight", "model.layers.0.attention.wqkv.bias", "model.layers.0.attention.wo.bias",
                        "model.tok_embeddings.weight", "model.layers.1.feed_forward.w3.weight", "model.layers.1.ffn_norm.weight"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  WeightMap w = {{"model.layers.0.attention.rope.inv_freq", mx::zeros({1})},
                 {"model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({1})}};
  // One of the two frequency entries is dropped and the other stays.
  EXPECT_EQ(build("internlm2")->sanitize(w).size(), 1u);
}

TEST(DenseFamilyRulesTest, DynamicNtkBaseGrowsOnlyPastTheTrainedContext) {
  // The arguments are 8 dimensions, a trained context of 16 positions, the base 10000 and the
  // scale 1.
  const DynamicNTKScalingRoPE rope(8, 16, false, 10000.0f, 1.0f);
  // A length equal to the trained context still uses the base unchanged; growth starts at 17.
  EXPECT_EQ(rope.baseFor(16), 10000.0f);
  // 17 positions of 16: 10000 * (17/16)^(8/6).
  EXPECT_FLOAT_EQ(rope.baseFor(17), 10000.0f * std::pow(17.0f / 16.0f, 8.0f / 6.0f));
  const DynamicNTKScalingRoPE linear(8, 16, false, 10000.0f, 0.25f);
  // The general factor is scale · length / context − (scale − 1), raised to d / (d − 2). Here it
  // is 0.25 · 2 + 0.75 = 1.25, so the base becomes about 13465. At a length of 16 the factor would
  // be exactly 1, so growth starts without a jump.
  EXPECT_FLOAT_EQ(linear.baseFor(32), 10000.0f * std::pow(0.25f * 32.0f / 16.0f + 0.75f, 8.0f / 6.0f));

  // Four positions, so an offset of 12 ends exactly at the trained 16 and an offset of 13 ends at
  // 17.
  auto x = mx::random::normal({1, 2, 4, 8}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
  auto same = [](const mx::Array& a, const mx::Array& b) { return mx::allclose(a, b, 1e-6, 1e-6); };
  // Within the context it is the plain rotation; one position further, the grown base.
  EXPECT_TRUE(same(rope(x, 12), RoPE(8, false, 10000.0f, 1.0f)(x, 12)));
  EXPECT_TRUE(same(rope(x, 13), RoPE(8, false, rope.baseFor(17), 1.0f)(x, 13)));
  // Shows that the grown base differs from the plain one by more than the tolerance; without this
  // the check before it could pass for either base.
  EXPECT_FALSE(same(rope(x, 13), RoPE(8, false, 10000.0f, 1.0f)(x, 13)));
  // An offset array takes its largest entry; a later short call is back to the base.
  const std::int32_t offsets[] = {2, 13};
  const mx::Array perSequence(offsets, 2, {2}, mx::int32);
  auto two = mx::concatenate({x, x}, 0);
  // The sequence at offset 2 ends at position 6, but the one at 13 reaches 17, and both are
  // rotated with the base for 17.
  EXPECT_TRUE(same(rope(two, perSequence), RoPE(8, false, rope.baseFor(17), 1.0f)(two, perSequence)));
  // The grown base is worked out per call and not kept in the object, so a new, short text is not
  // affected by an earlier long one.
  EXPECT_TRUE(same(rope(x, 0), RoPE(8, false, 10000.0f, 1.0f)(x, 0)));
}

TEST(DenseFamilyRulesTest, NanoChatRotatesByTheNegatedAngleAndCapsItsLogits) {
  const NanoChatRoPE table(128, 10000.0f);
  ASSERT_EQ(table.freqs.size(), 64u);
  // The entries are negated periods, −10000^(2i / 128), by which a position is divided. Entry 0 is
  // −1, and entry 32 is −10000^0.5 = −100.
  EXPECT_EQ(table.freqs[0], -1.0f);
  EXPECT_NEAR(table.freqs[32], -100.0f, 1e-3f);
  // At position 1 the angles are the plain rope's with the opposite sign.
  auto x = mx::random::normal({1, 1, 1, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
  const RoPE plain(128, false, 10000.0f, 1.0f);
  auto negated = table(x, 1);
  // The rotation pairs entry i with entry i + 64, so negating the second half conjugates the
  // pairs, and doing so before and after a rotation turns it the other way.
  auto halves = mx::split(x, 2, -1);
  auto turned = plain(mx::concatenate({halves[0], -halves[1]}, -1), 1);  // conjugate, rotate, conjugate back
  auto back = mx::split(turned, 2, -1);
  EXPECT_TRUE(mx::allclose(negated, mx::concatenate({back[0], -back[1]}, -1), 1e-5, 1e-5));
  // Makes sure the sign matters for this input; otherwise a table with positive entries could
  // pass.
  EXPECT_FALSE(mx::allclose(negated, plain(x, 1), 1e-3, 1e-3));

  orvek::testing::TempDir dir;
  // A null cap falls back to the default of 15, while an explicit 0 switches the cap off and
  // leaves the logits without a bound.
  for (auto [cap, bound] : {std::pair{nlohmann::json(nullptr), 15.0}, std::pair{nlohmann::json(0.0), double(INFINITY)}}) {
    TinyModelSpec s = TinyModelSpec::ofType("nanochat");
    s.extraConfig = nlohmann::json::object();
    s.extraConfig["logits_softcap"] = cap;
    fixtures::writeModelFolder(dir / "m", s);
    auto model = fixtures::loadModelFolder(dir / "m");
    auto logits = (*model)(tokenArray({1, 2, 3, 4}), nullptr);
    EXPECT_EQ(logits.dtype(), mx::float32);
    const double largest = mx::max(mx::abs(logits)).item<float>();
    if (std::isfinite(bound)) {
      EXPECT_LE(largest, bound);
      // The capped logits are 15·tanh(raw / 15) of the uncapped model's.
      s.extraConfig["logits_softcap"] = 0.0;
      fixtures::writeModelFolder(dir / "raw", s);
      // The second folder differs from the first in the cap alone. The comparison relies on the
      // writer giving the same weights for the same spec.
      auto raw = (*fixtures::loadModelFolder(dir / "raw"))(tokenArray({1, 2, 3, 4}), nullptr);
      EXPECT_TRUE(mx::allclose(logits, mx::tanh(raw / 15.0f) * 15.0f, 1e-5, 1e-5));
    }
  }
  // 96 over 64 heads gives no even head size, and a rotation needs its entries in pairs.
  EXPECT_THROW(build("nanochat", {{"hidden_size", 96}, {"num_attention_heads", 64}, {"num_key_value_heads", 64}}),
               RopeConfigurationError);
  EXPECT_TRUE(parameterNames(*build("nanochat")).count("lm_head.weight"));  // never tied
  // The family's norms have no weights, so no parameter path may contain "norm".
  for (const auto& n : parameterNames(*build("nanochat"))) EXPECT_EQ(n.find("norm"), std::string::npos) << n;
}

// NanoChat's forward composed here from plain ops and the rotation formula: weightless norms
// on the embeddings, before each sub-layer (the rotated q and k too) and at the end, squared
// ReLU, an untied head and the cap of 15.
TEST(DenseFamilyRulesTest, NanoChatMatchesItsForwardWrittenOut) {
  orvek::testing::TempDir dir;
  TinyModelSpec s = TinyModelSpec::ofType("nanochat");
  // With as many key-value heads as query heads, the forward below needs no step that repeats
  // them.
  s.kvHeads = s.attentionHeads;
  fixtures::writeModelFolder(dir / "m", s);
  // The reference reads the same file the model is loaded from, so both sides start from identical
  // weights.
  auto w = fixtures::readWeights(dir / "m");
  const std::vector<int> tokens = {3, 1, 4, 1, 5, 9, 2};
  const int l = static_cast<int>(tokens.size()), heads = s.attentionHeads, hd = s.hiddenSize / heads, half = hd / 2;
  // RMS norm without a weight: x / √(mean(x²) + eps) over the last axis. The epsilon sits inside
  // the root and must match the model's.
  auto norm = [&](const mx::Array& x) { return x * mx::rsqrt(mx::mean(mx::square(x), -1, true) + s.rmsNormEps); };
  // Weights are stored as [output, input], so the product takes the transpose. No bias is added.
  auto linear = [&](const mx::Array& x, const std::string& name) { return mx::matmul(x, mx::transpose(w.at(name + ".weight"), {1, 0})); };
  std::vector<float> cosines, sines;
  for (int p = 0; p < l; ++p) {
    for (int i = 0; i < half; ++i) {
      // The minus sign is the negated rotation checked in the test above. Angles are worked out in
      // double and narrowed after the cosine and sine, so the reference adds little rounding of
      // its own.
      const double angle = -p * std::pow(static_cast<double>(s.ropeTheta), -2.0 * i / hd);
      cosines.push_back(static_cast<float>(std::cos(angle)));
      sines.push_back(static_cast<float>(std::sin(angle)));
    }
  }
  // The two leading ones let the table broadcast over batch and heads; the rows are positions.
  const mx::Array cosine(cosines.data(), cosines.size(), {1, 1, l, half}, mx::float32);
  const mx::Array sine(sines.data(), sines.size(), {1, 1, l, half}, mx::float32);
  auto rotate = [&](const mx::Array& x) {  // [1, H, L, hd], halves (x1, x2)
    auto parts = mx::split(x, 2, -1);
    return mx::concatenate({parts[0] * cosine - parts[1] * sine, parts[0] * sine + parts[1] * cosine}, -1);
  };
  std::vector<float> causal;
  for (int i = 0; i < l; ++i) {
    // A large finite negative number gives a weight of zero after the softmax and, unlike
    // infinity, cannot turn into NaN when added.
    for (int j = 0; j < l; ++j) causal.push_back(j <= i ? 0.0f : -1e30f);
  }
  const mx::Array maskAdd(causal.data(), causal.size(), {l, l}, mx::float32);
  auto h = norm(mx::take(w.at("transformer.wte.weight"), tokenArray(tokens), 0));
  for (int layer = 0; layer < s.hiddenLayers; ++layer) {
    const std::string p = "transformer.h." + std::to_string(layer) + ".";
    auto x = norm(h);
    auto split = [&](const mx::Array& a) { return mx::transpose(mx::reshape(a, {1, l, heads, hd}), {0, 2, 1, 3}); };
    // A rotation keeps the length of a head's vector, so the norm taken after it matches one taken
    // before, up to rounding. Values are neither rotated nor normed.
    auto q = norm(rotate(split(linear(x, p + "attn.c_q"))));
    auto k = norm(rotate(split(linear(x, p + "attn.c_k"))));
    auto v = split(linear(x, p + "attn.c_v"));
    auto scores = mx::matmul(q, mx::swapaxes(k, -1, -2)) * std::pow(static_cast<float>(hd), -0.5f) + maskAdd;
    auto attended = mx::matmul(mx::softmax(scores, std::vector<int>{-1}), v);
    h = h + linear(mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {1, l, heads * hd}), p + "attn.c_proj");
    // The feed-forward part reads h after the attention sum was added, so these two statements
    // cannot be swapped or merged.
    h = h + linear(mx::square(mx::maximum(linear(norm(h), p + "mlp.c_fc"), 0.0f)), p + "mlp.c_proj");
  }
  auto expected = mx::tanh(linear(norm(h), "lm_head") / 15.0f) * 15.0f;
  auto got = (*fixtures::loadModelFolder(dir / "m"))(tokenArray(tokens), nullptr);
  EXPECT_LT(testing::relativeDifference(rows(got), rows(expected)), 1e-4);
}

TEST(DenseFamilyRulesTest, LilleDerivesItsMlpWidthAndAlwaysTies) {
  // The widths fit 8/3 of the embedding size brought up to a multiple of 256: 640 gives 1706.7 and
  // so 1792, 576 gives exactly 1536, and 64 gives 170.7 and so 256.
  for (auto [embd, width] : {std::pair{640, 1792}, std::pair{576, 1536}, std::pair{64, 256}}) {
    EXPECT_EQ(decode<Lille130mConfiguration>("lille-130m", {{"n_embd", embd}}).mlpWidth(), width) << embd;
  }
  // The file asks for an untied head, and the model still has none: the key has no effect on this
  // family.
  auto names = parameterNames(*build("lille-130m", {{"tie_word_embeddings", false}}));
  EXPECT_FALSE(names.count("lm_head.weight"));
  for (const char* n : {"transformer.layers.0.attention.norm.weight", "transformer.layers.0.feed_forward.norm.weight",
                        "transformer.layers.0.attention.qkv_proj.weight"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  WeightMap w = {{"x.rotary_emb.y", mx::zeros({1})}, {"transformer.norm.weight", mx::zeros({1})}};
  EXPECT_EQ(build("lille-130m")->sanitize(w).size(), 1u);
  // A width no integer arithmetic of the derivation can hold is refused, not derived.
  expectThrowWhat<ModelArchitectureError>([&] { build("lille-130m", {{"n_embd", 1LL << 62}}); },
                                          "Unsupported model configuration: n_embd is 4611686018427387904, expected at most 2147483647");
}

TEST(DenseFamilyRulesTest, BaichuanM1NormalisesItsHeadRows) {
  auto untied = build("baichuan_m1", {{"tie_word_embeddings", false}});
  // The rows have the lengths 5 and 2, so dividing by them gives (0.6, 0.8) and (0, 1).
  WeightMap w = {{"lm_head.weight", mx::Array({3.0f, 4.0f, 0.0f, 2.0f}, {2, 2})}};
  auto rows = values(untied->sanitize(w).at("lm_head.weight"));
  const std::vector<double> expected = {0.6, 0.8, 0.0, 1.0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(rows[i], expected[i], 1e-6);
  // The "scales" entry marks a quantized head. Its weight is then left alone, which the exact
  // comparison below shows.
  WeightMap quantized = {{"lm_head.weight", mx::Array({3.0f, 4.0f}, {1, 2})}, {"lm_head.scales", mx::ones({1, 1})}};
  EXPECT_EQ(values(untied->sanitize(quantized).at("lm_head.weight")), (std::vector<double>{3.0, 4.0}));
  EXPECT_FALSE(build("baichuan_m1", {{"tie_word_embeddings", true}})->sanitize(w).count("lm_head.weight"));
}

TEST(DenseFamilyRulesTest, BaichuanM1KeepsTheLastRawKeyAndValueInItsState) {
  // One position on a fresh state: the convolution sees zeros before it.
  auto u = mx::random::normal({1, 2, 1, 4}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
  // The last axis holds three taps for each of two heads: 0.5, 2.0, 0.7 and −1, 3, 9. The third
  // ones, 0.7 and 9, must not show in the results.
  auto taps = mx::reshape(mx::Array({0.5f, 2.0f, 0.7f, -1.0f, 3.0f, 9.0f}, {6}), {1, 1, 2, 1, 3});
  auto tap1 = mx::reshape(mx::Array({2.0f, 3.0f}, {2}), {1, 2, 1, 1});
  // Without a state the earlier position counts as zero, so tap 0 adds nothing and u times tap 1
  // remains.
  EXPECT_TRUE(mx::allclose(BaichuanM1Attention::customConvolution(u, taps, std::nullopt), u * tap1));
  // Three positions after a state: position t is tap0·u[t − 1] + tap1·u[t], u[−1] the state.
  auto seq = mx::random::normal({1, 2, 3, 4}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
  auto state = mx::random::normal({1, 2, 1, 4}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
  const auto got = values(BaichuanM1Attention::customConvolution(seq, taps, state));
  const auto in = values(seq), before = values(state);
  const double tap[2][2] = {{0.5, 2.0}, {-1.0, 3.0}};  // [head][tap]: taps 0 and 1 of each head
  for (int h = 0; h < 2; ++h) {
    for (int t = 0; t < 3; ++t) {
      for (int i = 0; i < 4; ++i) {
        // The flat index of head h, position t, entry i is (h · 3 + t) · 4 + i. Position 0 has no
        // predecessor in the sequence and takes it from the state, which holds one position per
        // head.
        const double previous = t == 0 ? before[h * 4 + i] : in[(h * 3 + t - 1) * 4 + i];
        EXPECT_NEAR(got[(h * 3 + t) * 4 + i], tap[h][0] * previous + tap[h][1] * in[(h * 3 + t) * 4 + i], 1e-5);
      }
    }
  }

  orvek::testing::TempDir dir;
  TinyModelSpec s = TinyModelSpec::ofType("baichuan_m1");
  fixtures::writeModelFolder(dir / "m", s);
  auto model = fixtures::loadModelFolder(dir / "m");
  auto& baichuan = dynamic_cast<BaichuanM1Model&>(*model);
  auto caches = model->newCache(std::nullopt);
  const std::vector<int> prompt = {4, 8, 15, 16, 23, 42};
  (void)(*model)(tokenArray(prompt), &caches);
  // Layer 0's keys before convolution and rotation: the key part of W_pack on the normed
  // embeddings; the state holds their last position.
  auto& layer = *baichuan.model->layers[0];
  // Layer 0 receives the embeddings unchanged, so its normed input can be rebuilt here without
  // running the model.
  auto x = (*layer.inputLayerNorm)((*baichuan.model->embedTokens)(tokenArray(prompt)));
  const int hidden = s.hiddenSize, kvWidth = layer.attention->numKVHeads * layer.attention->headDim;
  // W_pack puts out queries, keys and values side by side. Cutting at the hidden width and again
  // after the key width leaves the keys as piece 1.
  auto keyPart = mx::split((*layer.attention->wPack)(x), mx::Shape{hidden, hidden + kvWidth}, -1)[1];
  // The prompt has six positions, so a cut at 5 leaves the last one. It is then laid out as [1,
  // heads, 1, head size], the shape of the state.
  auto lastKey = mx::reshape(mx::split(keyPart, mx::Shape{5}, 1)[1], {1, 1, layer.attention->numKVHeads, -1});
  // In a layer's CacheList the first child holds the convolution's state and the second the keys
  // and values. Slot 0 of the first child is the keys' state.
  const auto& states = dynamic_cast<const MambaCache&>(*dynamic_cast<const CacheList&>(*caches[0])[0]);
  ASSERT_TRUE(states[0].has_value());
  EXPECT_TRUE(mx::allclose(*states[0], mx::transpose(lastKey, {0, 2, 1, 3}), 1e-5, 1e-5));
  EXPECT_EQ(layer.attention->numKVHeads, 1);  // "num_swa_key_value_heads" on the sliding layer 0
  EXPECT_EQ(baichuan.model->layers[1]->attention->numKVHeads, 2);
  // The model reports the general count for both layers, although the attention of the sliding
  // layer 0 has one key-value head.
  EXPECT_EQ(baichuan.kvHeads(), (std::vector<int>{2, 2}));
}

// BaichuanM1's forward composed here from plain ops: W_pack split at hidden and
// hidden + kv width, the two-tap convolution of keys and values, the plain rotation by its
// formula, grouped heads, the window of 4 on the sliding layer 0, the gated MLP, the tie.
TEST(DenseFamilyRulesTest, BaichuanM1MatchesItsForwardWrittenOut) {
  orvek::testing::TempDir dir;
  TinyModelSpec s = TinyModelSpec::ofType("baichuan_m1");
  // Tied, so the reference can use the embedding matrix for the output and needs no normalised
  // head rows.
  s.tieWordEmbeddings = true;
  fixtures::writeModelFolder(dir / "m", s);
  auto w = fixtures::readWeights(dir / "m");
  const auto config = s.config();
  // Nine tokens are more than the window of 4, so a sliding layer that ignored its window would
  // give different logits.
  const std::vector<int> tokens = {3, 1, 4, 1, 5, 9, 2, 6, 5};
  const int l = static_cast<int>(tokens.size()), hidden = s.hiddenSize, heads = s.attentionHeads;
  const int window = config.at("sliding_window").get<int>(), d = hidden / heads, half = d / 2;
  auto norm = [&](const mx::Array& x, const std::string& name) {
    return x * mx::rsqrt(mx::mean(mx::square(x), -1, true) + s.rmsNormEps) * w.at(name + ".weight");
  };
  auto linear = [&](const mx::Array& x, const std::string& name) { return mx::matmul(x, mx::transpose(w.at(name + ".weight"), {1, 0})); };
  std::vector<float> cosines, sines;
  for (int p = 0; p < l; ++p) {
    for (int i = 0; i < half; ++i) {
      const double angle = p * std::pow(static_cast<double>(s.ropeTheta), -2.0 * i / d);
      cosines.push_back(static_cast<float>(std::cos(angle)));
      sines.push_back(static_cast<float>(std::sin(angle)));
    }
  }
  const mx::Array cosine(cosines.data(), cosines.size(), {1, 1, l, half}, mx::float32);
  const mx::Array sine(sines.data(), sines.size(), {1, 1, l, half}, mx::float32);
  auto rotate = [&](const mx::Array& x) {
    auto parts = mx::split(x, 2, -1);
    return mx::concatenate({parts[0] * cosine - parts[1] * sine, parts[0] * sine + parts[1] * cosine}, -1);
  };
  // [1, H, L, d] -> tap0·x[t − 1] + tap1·x[t] per head, zeros before position 0.
  auto convolve = [&](const mx::Array& x, const std::string& name) {
    const int h = x.shape(1);
    auto taps = mx::reshape(w.at(name), {h, -1});
    // Cutting at j and j + 1 makes column j piece 1, also for j = 0, where piece 0 is empty.
    auto tap = [&](int j) { return mx::reshape(mx::split(taps, mx::Shape{j, j + 1}, 1)[1], {1, h, 1, 1}); };
    // Moves the sequence one position later: a zero position in front and the last one cut off, so
    // the length stays l.
    auto shifted = mx::concatenate({mx::zeros({1, h, 1, d}), mx::split(x, mx::Shape{l - 1}, 2)[0]}, 2);
    return shifted * tap(0) + x * tap(1);
  };
  auto mask = [&](int span) {
    std::vector<float> m;
    for (int i = 0; i < l; ++i) {
      // A position sees itself and the span − 1 before it. With a span of 4, position 8 sees 5 to
      // 8; with a span of l the mask is plainly causal.
      for (int j = 0; j < l; ++j) m.push_back(j <= i && i - j < span ? 0.0f : -1e30f);
    }
    return mx::Array(m.data(), m.size(), {l, l}, mx::float32);
  };
  auto h = mx::take(w.at("model.embed_tokens.weight"), tokenArray(tokens), 0);
  for (int layer = 0; layer < s.hiddenLayers; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    const bool sliding = layer == 0;  // "sliding_window_layers" [0]
    const int kv = sliding ? config.at("num_swa_key_value_heads").get<int>() : s.kvHeads;
    auto x = norm(h, p + "input_layernorm");
    auto parts = mx::split(linear(x, p + "self_attn.W_pack"), mx::Shape{hidden, hidden + kv * d}, -1);
    auto split = [&](const mx::Array& a, int n) { return mx::transpose(mx::reshape(a, {1, l, n, d}), {0, 2, 1, 3}); };
    auto q = rotate(split(parts[0], heads));
    // The convolution works on the raw keys and comes before the rotation, which is why the cached
    // state holds unrotated ones. The repeat then gives neighbouring query heads the same key
    // head.
    auto k = mx::repeat(rotate(convolve(split(parts[1], kv), p + "self_attn.conv_k")), heads / kv, 1);
    // Values go through a convolution with taps of their own, but are not rotated.
    auto v = mx::repeat(convolve(split(parts[2], kv), p + "self_attn.conv_v"), heads / kv, 1);
    auto scores = mx::matmul(q, mx::swapaxes(k, -1, -2)) * std::pow(static_cast<float>(d), -0.5f) + mask(sliding ? window : l);
    auto attended = mx::matmul(mx::softmax(scores, std::vector<int>{-1}), v);
    h = h + linear(mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {1, l, hidden}), p + "self_attn.o_proj");
    auto n = norm(h, p + "post_attention_layernorm");
    auto gate = linear(n, p + "mlp.gate_proj");
    // gate · sigmoid(gate) is the SiLU activation written out.
    h = h + linear(gate * mx::sigmoid(gate) * linear(n, p + "mlp.up_proj"), p + "mlp.down_proj");
  }
  auto expected = mx::matmul(norm(h, "model.norm"), mx::transpose(w.at("model.embed_tokens.weight"), {1, 0}));
  auto model = fixtures::loadModelFolder(dir / "m");
  EXPECT_LT(testing::relativeDifference(rows((*model)(tokenArray(tokens), nullptr)), rows(expected)), 1e-4);
  auto caches = model->newCache(std::nullopt);
  testing::Rows stepped;
  // One token at a time, so from the second step on the convolution depends on its stored state,
  // and the sliding layer's cache runs past its window. Each call returns a single row.
  for (int t : tokens) stepped.push_back(rows((*model)(tokenArray({t}), &caches))[0]);
  EXPECT_LT(testing::relativeDifference(stepped, rows(expected)), 1e-4);
}

TEST(DenseFamilyRulesTest, BaichuanM1RefusesOtherCachesAndUnbuildableSizes) {
  auto model = build("baichuan_m1");
  KVCacheList plain = {std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  expectThrowWhat<ModelArchitectureError>(
      [&] { (*model)(tokenArray({1, 2}), &plain); },
      "The cache of layer 0 must be a CacheList of a MambaCache and a key-value cache, got KVCacheSimple");
  auto caches = model->newCache(std::nullopt);
  // Layer 1 gets a list of the right length but with a plain cache where the MambaCache belongs.
  // The kinds of the children are checked too, and the message names the outer class.
  caches[1] = std::make_shared<CacheList>(KVCacheList{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()});
  expectThrowWhat<ModelArchitectureError>(
      [&] { (*model)(tokenArray({1, 2}), &caches); },
      "The cache of layer 1 must be a CacheList of a MambaCache and a key-value cache, got CacheList");
  expectThrowWhat<ModelArchitectureError>(
      [&] { build("baichuan_m1", {{"num_swa_attention_heads", 3}}); },
      "Unsupported model configuration: num_swa_attention_heads is 3, expected a divisor of hidden_size");
  // The convolution uses the current position and the one before it, so fewer than two taps cannot
  // work.
  expectThrowWhat<ModelArchitectureError>([&] { build("baichuan_m1", {{"conv_window", 1}}); },
                                          "Unsupported model configuration: conv_window is 1, expected at least 2");
  // Indices outside the layers name no layer.
  EXPECT_EQ(kinds(dynamic_cast<const CacheList&>(*build("baichuan_m1", {{"sliding_window_layers", {-1, 7, 1}}})
                                                    ->newCache(std::nullopt)[1])
                      .children()),
            (std::vector<std::string>{"MambaCache", "RotatingKVCache"}));
  // conv_window 3: the third tap is loaded and has no effect.
  orvek::testing::TempDir dir;
  TinyModelSpec s = TinyModelSpec::ofType("baichuan_m1");
  s.extraConfig = {{"conv_window", 3}};
  fixtures::writeModelFolder(dir / "three", s);
  auto three = fixtures::loadModelFolder(dir / "three");
  // Taken before the weights file is rewritten below; these are the values the changed folder has
  // to reproduce.
  auto logits = rows((*three)(tokenArray({1, 2, 3}), nullptr));
  auto weights = fixtures::readWeights(dir / "three");
  std::unordered_map<std::string, mx::Array> changed(weights.begin(), weights.end());
  for (auto& [name, a] : changed) {
    // Keeps the first two taps of the key and value convolutions and puts ones in place of the
    // third. The shape stays the same, so the file still loads under a conv_window of 3.
    if (name.find("conv_") != std::string::npos) a = mx::concatenate({mx::split(a, mx::Shape{2}, -1)[0], mx::ones({1, 1, a.shape(2), 1, 1})}, -1);
  }
  mx::saveSafetensors(dir / "three" / "model.safetensors", changed);
  // Exact equality and no tolerance: a tap that is not used cannot change even the rounding.
  EXPECT_EQ(rows((*fixtures::loadModelFolder(dir / "three"))(tokenArray({1, 2, 3}), nullptr)), logits);
}

template <class C>
nlohmann::json roundTrip(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  const nlohmann::json first = decode<C>(type, extra).encode();
  // Writing the record, reading it back and writing it again must give the same object. The first
  // writing is not compared with the input here, so the callers look at the keys that matter to
  // them.
  EXPECT_EQ(JSONDecoder::json5().decode<C>(first.dump()).encode(), first) << type;
  return first;
}

TEST(DenseFamilyRulesTest, RecordsAreWrittenBackUnderTheirKeys) {
  EXPECT_EQ(roundTrip<ApertusConfiguration>("apertus", {{"rope_scaling", {{"type", "linear"}, {"factor", 2}}}})
                .at("rope_scaling"),
            (nlohmann::json{{"type", "linear"}, {"factor", 2}}));
  // A value that is absent is left out on writing and does not appear as null.
  EXPECT_FALSE(roundTrip<ApertusConfiguration>("apertus", {{"max_position_embeddings", nullptr}}).contains("max_position_embeddings"));
  EXPECT_EQ(roundTrip<BaichuanM1Configuration>("baichuan_m1").at("num_swa_key_value_heads"), 1);
  auto exaone = roundTrip<Exaone4Configuration>("exaone4", {{"sliding_window", nullptr}});
  EXPECT_FALSE(exaone.contains("sliding_window"));
  EXPECT_EQ(exaone.at("sliding_window_pattern"), "LG");
  roundTrip<InternLM2Configuration>("internlm2", {{"rope_scaling", {{"type", "dynamic"}, {"factor", 2.0}}}});
  // The family always ties its head, so the record has no such key to write.
  EXPECT_FALSE(roundTrip<Lille130mConfiguration>("lille-130m").contains("tie_word_embeddings"));
  EXPECT_EQ(roundTrip<NanoChatConfiguration>("nanochat").at("logits_softcap"), 15.0);
  // OpenELM writes its derived feed-forward multipliers.
  EXPECT_EQ(roundTrip<OpenElmConfiguration>("openelm").at("ffn_multipliers"), (nlohmann::json{0.5, 4.0}));
}

// The kit's fused projections are the separate ones with their rows laid out in order.
TEST(DenseFamilyRulesTest, FusedProjectionsEqualSeparateOnesInTheirLayout) {
  DecoderSpec spec;
  spec.hiddenSize = 32;
  spec.hiddenLayers = 1;
  spec.intermediateSize = 8;
  spec.attentionHeads = 4;
  spec.kvHeads = 2;
  spec.headDim = 8;
  spec.vocabularySize = 8;
  spec.qkvBias = true;
  spec.rope = std::make_shared<RoPE>(8, false, 10000.0f, 1.0f);
  // Built before the layout is set, so it has three projections. Its random initial weights are
  // the reference that both fused versions are filled from.
  DecoderAttention separate(spec, 0);
  auto x = mx::random::normal({1, 5, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(9));
  const auto expected = separate(x, AttentionMask::causal(), nullptr);
  // The rows of a weight are its outputs, so cutting along axis 0 separates the heads, 8 rows for
  // each.
  auto heads = [](const mx::Array& a, int n) { return mx::split(a, n, 0); };  // rows of each head
  for (FusedQkv layout : {FusedQkv::consecutive, FusedQkv::perKvGroup}) {
    spec.fusedQkv = layout;
    DecoderAttention fused(spec, 0);
    std::vector<mx::Array> weightRows, biasRows;
    if (layout == FusedQkv::consecutive) {
      weightRows = {separate.wq->weight, separate.wk->weight, separate.wv->weight};
      biasRows = {*separate.wq->bias, *separate.wk->bias, *separate.wv->bias};
    } else {  // per key-value head k: query heads 2k and 2k + 1, key head k, value head k
      auto q = heads(separate.wq->weight, 4), k = heads(separate.wk->weight, 2), v = heads(separate.wv->weight, 2);
      auto qb = heads(*separate.wq->bias, 4), kb = heads(*separate.wk->bias, 2), vb = heads(*separate.wv->bias, 2);
      for (int g = 0; g < 2; ++g) {
        // Each group takes 32 of the 64 rows. For group 0 these are query heads 0 and 1 in rows 0
        // to 15, key head 0 in 16 to 23 and value head 0 in 24 to 31.
        weightRows.insert(weightRows.end(), {q[2 * g], q[2 * g + 1], k[g], v[g]});
        biasRows.insert(biasRows.end(), {qb[2 * g], qb[2 * g + 1], kb[g], vb[g]});
      }
    }
    // The fused attention starts from random weights of its own, so the output projection has to
    // be copied as well, or the results would differ for a reason that has nothing to do with the
    // layout.
    fused.update({{"qkv_proj.weight", mx::concatenate(weightRows, 0)}, {"qkv_proj.bias", mx::concatenate(biasRows, 0)},
                  {"o_proj.weight", separate.wo->weight}});
    EXPECT_TRUE(mx::allclose(fused(x, AttentionMask::causal(), nullptr), expected, 1e-5, 1e-5))
        << static_cast<int>(layout);
  }
}

// A pre-norm model hands each residual sum to the norm after it in one node (the next block's
// input norm, the final norm last); across the layers, over a prompt and then one position
// through the caches, in each weight type, its hidden states have the bits of the blocks' plain
// chains (norm, attention, sum, norm, feed-forward, sum) and the final norm.
TEST(DenseFamilyRulesTest, PreNormSumsFusedWithTheNextNormHaveThePlainChainsBits) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir / "m", TinyModelSpec::ofType("qwen3"));
  auto model = fixtures::loadModelFolder(dir / "m");
  // Kept so that each type is cast from the loaded weights. Casting from one 16-bit type to the
  // next would carry over the first one's rounding.
  const auto original = model->parameters();
  // float32 holds each value of the two 16-bit types exactly, so the widening hides no difference.
  auto bits = [](const mx::Array& a) { return mx::astype(a, mx::float32).toVector<float>(); };
  for (mx::Dtype type : {mx::float32, mx::bfloat16, mx::float16}) {
    SCOPED_TRACE(mx::toString(type));
    std::unordered_map<std::string, mx::Array> cast;
    for (auto& [path, a] : original) cast.emplace(path, mx::astype(a, type));
    model->update(cast);
    auto& inner = *decoder(*model).model;
    auto plain = [&](const mx::Array& tokens, KVCacheList* caches) {
      auto x = (*inner.embedTokens)(tokens);
      // The mask is made once, before a layer has added to its cache, and shared by the layers, so
      // it reflects the length before this step.
      const auto mask = createAttentionMask(x, caches ? (*caches)[0].get() : nullptr, std::nullopt, false);
      for (std::size_t i = 0; i < inner.layers.size(); ++i) {
        x = (*inner.layers[i])(x, mask, caches ? (*caches)[i].get() : nullptr);
      }
      return (*inner.norm)(x);
    };
    const auto prompt = tokenArray({3, 17, 5, 42, 9});
    EXPECT_EQ(bits(inner(prompt, nullptr)), bits(plain(prompt, nullptr)));
    // Two lists, because a run appends to the caches it is given; with a shared one the second run
    // would start at the wrong position.
    auto fusedCaches = model->newCache(std::nullopt), plainCaches = model->newCache(std::nullopt);
    EXPECT_EQ(bits(inner(prompt, &fusedCaches)), bits(plain(prompt, &plainCaches)));
    const auto next = tokenArray({7});
    // The single position continues from the prompt held in the caches, so a difference in what
    // the two runs stored would show up here as well.
    EXPECT_EQ(bits(inner(next, &fusedCaches)), bits(plain(next, &plainCaches)));
  }
}

}  // namespace
}  // namespace lm
