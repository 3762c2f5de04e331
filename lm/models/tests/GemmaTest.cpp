// The Gemma generations' own rules: the double-precision reference forward of Gemma 2 and
// Gemma 3, configuration defaults and derived layer kinds, the configurations each refuses,
// sanitize of vision-language and tied checkpoints, prompt preparation without prefill,
// float16 residual clipping, soft caps and bounded caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "lm/common/AttentionMask.h"
#include "lm/common/Gemma.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/common/tests/FakeLanguageModel.h"
#include "lm/models/Gemma.h"
#include "lm/models/Gemma2.h"
#include "lm/models/Gemma3.h"
#include "lm/models/Gemma3n.h"
#include "lm/models/Gemma4.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/Registry.h"
#include "lm/models/tests/GemmaReference.h"
#include "lm/models/tests/ModelChecks.h"
#include "lm/common/GemmaNorm.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/nn/Layers.h"
#include "platform/mlx/nn/ValueAndGrad.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using orvek::testing::expectThrowWhat;
using testing::rows;
using testing::tokenArray;

// Fifteen ids, all below the tiny models' vocabulary of 96. The length exceeds the sliding window
// of 4 and the cache bound of 8 used below, and splits into five chunks of three.
const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2, 12, 80, 44, 1};

// Builds through the registry from JSON text, as a configuration file would be, without loading
// weights. Errors of decoding and of construction both reach the caller.
std::shared_ptr<LanguageModel> build(const std::string& type, const nlohmann::json& config) {
  return LLMTypeRegistry::shared().createModel(config.dump(), type);
}

// The tiny configuration of `type` with `extra` laid over it. A null value takes the key out,
// which the tests of defaults and missing keys depend on.
nlohmann::json configFor(const std::string& type, const nlohmann::json& extra = nlohmann::json::object()) {
  TinyModelSpec s = TinyModelSpec::ofType(type);
  s.extraConfig = extra;
  return s.config();
}

// The reference cast throws std::bad_cast if the model is not a DecoderModel, so a wrong kind of
// model fails the test at once.
DecoderModel& decoder(LanguageModel& m) { return dynamic_cast<DecoderModel&>(m); }
const RopeLayer& ropeOf(LanguageModel& m, std::size_t layer) { return decoder(m).model->layers.at(layer)->attention->rope(); }

// The class name of each cache, in cache order. typeid on a reference to a polymorphic object
// gives the dynamic type, so the names tell rotating caches from simple ones.
std::vector<std::string> cacheKinds(const KVCacheList& caches) {
  std::vector<std::string> out;
  for (auto& c : caches) {
    const KVCache& cache = *c;
    out.push_back(unqualifiedTypeName(typeid(cache)));
  }
  return out;
}

TEST(GemmaTest, Gemma2AndGemma3LogitsEqualTheDoublePrecisionReference) {
  struct Row {
    std::string type;
    nlohmann::json extra;
  };
  // Gemma 3: layer 0 slides with a window of 4 under a 15-token prompt, layer 1 is global;
  // two query heads share each key-value head.
  const std::vector<Row> table = {
      {"gemma2", nlohmann::json::object()},
      {"gemma2", {{"num_hidden_layers", 1}, {"num_key_value_heads", 4}}},
      {"gemma3", nlohmann::json::object()},
      {"gemma3", {{"rope_theta", 1000000.0}}},
  };
  // Model and reference read the same folder, so a difference can come only from the forward pass.
  // The last row changes the rotary base of the global layer alone, since the sliding layer has
  // its own key.
  for (const auto& row : table) {
    SCOPED_TRACE(row.type + " " + row.extra.dump());
    orvek::testing::TempDir dir;
    TinyModelSpec spec = TinyModelSpec::ofType(row.type);
    spec.extraConfig = row.extra;
    fixtures::writeModelFolder(dir / "m", spec);
    auto model = fixtures::loadModelFolder(dir / "m");
    testing::GemmaReference reference(spec.textConfig(), fixtures::readWeights(dir / "m"));
    const auto expected = reference.logits(kPrompt);
    const auto actual = rows((*model)(tokenArray(kPrompt), nullptr));
    // The library model works in lower precision than the reference, so agreement is asked within
    // a relative 2e-5, not bit for bit.
    EXPECT_LT(testing::relativeDifference(actual, expected), 2e-5);
  }
}

// The norms keep 1 + w from one call to the next: the values must stay exactly those of the
// sum taken afresh, in each weight type (where 1 + w rounds), after the weight is replaced,
// and the weight's gradient must be the per-call form's.
TEST(GemmaTest, NormsReusingOnePlusWeightEqualThePerCallSumBitForBit) {
  // Widening bfloat16 or float16 to float32 is exact, so equal vectors mean equal values in the
  // original type. A NaN would fail the comparison, since it is unequal even to itself.
  auto bits = [](const mx::Array& a) { return a.astype(mx::float32).toVector<float>(); };
  const auto x = mx::random::normal({3, 16}, mx::float32, std::nullopt, 2.0f, mx::random::key(4));
  // Small weights, whose sum with 1 rounds in the 16-bit types, and large and negative ones.
  const auto w = mx::random::normal({16}, mx::float32, std::nullopt, 1.0f, mx::random::key(5)) *
                 mx::Array({1e-3f, 3e-3f, 0.5f, 40.0f, -1.0f, -0.999f, 2e-4f, 7.0f,
                            1e-3f, 3e-3f, 0.5f, 40.0f, -1.0f, -0.999f, 2e-4f, 7.0f});
  for (mx::Dtype type : {mx::float32, mx::bfloat16, mx::float16}) {
    SCOPED_TRACE(mx::toString(type));
    // The second weight is -3 times the first, so a sum left over from the first would show
    // clearly in the output.
    const auto xs = x.astype(type), first = w.astype(type), second = (w * -3.0f).astype(type);
    // Two norms are checked side by side, the decoder's kit norm and Gemma's own, against the same
    // function that adds the 1 on each call.
    DecoderNorm kit(NormKind::gemma, 16, 1e-6f);
    Gemma::RMSNorm norm(16, 1e-6f);
    for (const auto& weight : {first, second}) {  // a replaced weight gets its own sum
      kit.update({{"weight", weight}});
      norm.update({{"weight", weight}});
      const auto expected = bits(Gemma::rmsNormOnePlus(xs, weight, 1e-6f));
      for (int call = 0; call < 2; ++call) {  // the second call reuses the evaluated sum
        EXPECT_EQ(bits(kit(xs)), expected);
        EXPECT_EQ(bits(norm(xs)), expected);
      }
    }
    // Differentiates through the module's own weight. A kept sum used as a constant here would cut
    // the weight off from the result and lose its gradient.
    auto viaModule = mx::nn::valueAndGrad(kit, [&](const std::vector<mx::Array>& a) {
      // Squares and sum are taken in float32, so the loss itself adds no 16-bit rounding or
      // overflow to the gradients compared.
      return std::vector<mx::Array>{mx::sum(mx::square(kit(a[0]).astype(mx::float32)))};
    });
    // The index 1 asks for the gradient of the weight, the second argument, and not of the input.
    auto perCall = mx::grad(
        [](const std::vector<mx::Array>& a) {
          return std::vector<mx::Array>{mx::sum(mx::square(Gemma::rmsNormOnePlus(a[0], a[1], 1e-6f).astype(mx::float32)))};
        },
        {1});
    auto [values, grads] = viaModule({xs});
    ASSERT_EQ(grads.size(), 1u);
    // The loop above leaves `second` in the module, so the per-call form must be given that same
    // weight.
    EXPECT_EQ(bits(grads[0].second), bits(perCall({xs, second})[0]));
  }
}

// The evaluated scalars that stand for astype(Array(v), type) in Gemma 3n's steps round alike,
// where the 16-bit types round to nearest, flush or overflow too.
TEST(GemmaTest, ConstantsRoundAsTheCastOfAFloatScalar) {
  // Chosen at rounding edges. In float16, 65519 rounds down to 65504 while 65520 becomes infinite,
  // and 1e-8 becomes 0. In bfloat16, 1 + 1/256 lies halfway between 1 and 1 + 1/128 and goes to
  // the even one, 1.
  const std::vector<float> values = {0.7071067811865476f, 1.0f / 3.0f, 1.0f / 2048.0f, std::numeric_limits<float>::min(),
                                     1e-8f, 65519.0f, 65520.0f, -3.0e38f, 1.0f + 1.0f / 256.0f};
  for (mx::Dtype type : {mx::float32, mx::bfloat16, mx::float16}) {
    for (float v : values) {
      SCOPED_TRACE(mx::toString(type) + " " + std::to_string(v));
      const auto viaCast = mx::astype(mx::Array(v), type);
      const auto c = Gemma::constant(v, type);
      EXPECT_EQ(c.dtype(), type);
      // The constant must already hold its value; a lazy cast would have the same number but add a
      // node to the graph that uses it.
      EXPECT_TRUE(c.isEvaluated());
      // Compared after widening to float32, where infinities of the same sign are equal, so the
      // overflowing values are checked as well.
      EXPECT_EQ(c.astype(mx::float32).item<float>(), viaCast.astype(mx::float32).item<float>());
    }
  }
}

TEST(GemmaTest, GemmaReadsItsRopeDefaultsAndDropsSystemMessages) {
  // Both nulls remove their keys, so the rotary layer has to fall back on its defaults, a base of
  // 10000 and the non-traditional layout.
  auto config = configFor("gemma", {{"rope_theta", nullptr}, {"rope_traditional", nullptr}});
  auto model = build("gemma", config);
  const auto& rope = dynamic_cast<const RoPE&>(ropeOf(*model, 0));
  EXPECT_FLOAT_EQ(rope.base, 10000.0f);
  EXPECT_FALSE(rope.traditional);
  EXPECT_EQ(rope.dims, 16);
  EXPECT_EQ(decoder(*model).lmHead, nullptr);  // the embedding projects
  auto& gemma = dynamic_cast<GemmaModel&>(*model);
  const auto encoded = gemma.configuration.encode();
  // Encoding leaves absent optional keys absent: the defaults the rotary layer used are not
  // written back. Gemma 2, tested below, does write its default base.
  EXPECT_FALSE(encoded.contains("rope_theta"));
  EXPECT_FALSE(encoded.contains("rope_traditional"));
  EXPECT_EQ(encoded.at("head_dim"), 16);
  const testing::WordTokenizer tokenizer({"a"});
  for (const char* type : {"gemma", "gemma2", "gemma3"}) {
    auto m = build(type, configFor(type));
    // The generator stays owned by this local while the reference below is used to read its
    // dynamic type.
    auto generator = dynamic_cast<LLMModel&>(*m).messageGenerator(tokenizer);
    const MessageGenerator& g = *generator;
    EXPECT_EQ(unqualifiedTypeName(typeid(g)), std::string(type) == "gemma3" ? "DefaultMessageGenerator" : "NoSystemMessageGenerator")
        << type;
  }
  // Logits are the final hidden states times the embedding transposed.
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir / "m", TinyModelSpec::ofType("gemma"));
  auto loaded = fixtures::loadModelFolder(dir / "m");
  auto& d = decoder(*loaded);
  const auto tokens = tokenArray({3, 1, 4, 1, 5});
  // Exact equality is asked for: the full model must add nothing after the inner model but the
  // projection through the embedding.
  EXPECT_EQ((*loaded)(tokens, nullptr).toVector<float>(),
            d.model->embedTokens->asLinear((*d.model)(tokens, nullptr)).toVector<float>());
}

TEST(GemmaTest, Gemma2RequiresItsCapsAndKeepsLogitsWithinTheFinalCap) {
  // These three keys have no default. The error must name the key that is missing, not merely
  // fail.
  for (const char* key : {"attn_logit_softcapping", "final_logit_softcapping", "query_pre_attn_scalar"}) {
    SCOPED_TRACE(key);
    try {
      build("gemma2", configFor("gemma2", {{key, nullptr}}));
      // Without this line a build that succeeds would pass the test, because the checks sit in the
      // handler alone.
      ADD_FAILURE() << "built without " << key;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
      EXPECT_EQ(e.missingKey(), key);
    }
  }
  auto encoded = JSONDecoder::json5().decode<Gemma2Configuration>(configFor("gemma2", {{"rope_theta", nullptr}}).dump()).encode();
  EXPECT_EQ(encoded.size(), 13u);
  // The base was removed from the input, so the 10000 found here is the decoded default, encoded
  // along with the other keys.
  EXPECT_EQ(encoded.at("rope_theta"), 10000.0);
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("gemma2");
  // The cap maps a logit e to tanh(e / 0.5) * 0.5, so a raw value of 1 becomes about 0.48.
  spec.extraConfig = {{"final_logit_softcapping", 0.5}};
  fixtures::writeModelFolder(dir / "m", spec);
  auto logits = (*fixtures::loadModelFolder(dir / "m"))(tokenArray(kPrompt), nullptr);
  // The bound is inclusive because tanh can round to exactly 1 for large logits.
  EXPECT_LE(mx::max(mx::abs(logits)).item<float>(), 0.5f);
  // Passing 0.4 takes a raw logit of about 0.55 or more. Logits that were small anyway would meet
  // the upper bound without proving that a cap was applied.
  EXPECT_GT(mx::max(mx::abs(logits)).item<float>(), 0.4f);  // the cap bites
}

TEST(GemmaTest, Gemma3DefaultsAndTheLayerKindsOfTwentySixLayersWithPatternSix) {
  // Only model_type is given, so each value checked below is a default of the decoder.
  auto c = JSONDecoder::json5().decode<Gemma3TextConfiguration>(R"({"model_type": "gemma3_text"})");
  EXPECT_EQ(c.hiddenSize, 1152);
  EXPECT_EQ(c.hiddenLayers, 26);
  EXPECT_EQ(c.intermediateSize, 6912);
  EXPECT_EQ(c.attentionHeads, 4);
  EXPECT_EQ(c.headDim, 256);
  EXPECT_FLOAT_EQ(c.rmsNormEps, 1e-6f);
  EXPECT_EQ(c.vocabularySize, 262144);
  EXPECT_EQ(c.kvHeads, 1);
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FLOAT_EQ(c.ropeLocalBaseFreq, 10000.0f);
  EXPECT_FLOAT_EQ(c.queryPreAttnScalar, 256.0f);
  EXPECT_EQ(c.slidingWindow, 512);
  EXPECT_EQ(c.slidingWindowPattern, 6);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(c.ropeScaling.has_value());
  EXPECT_EQ(c.encode().size(), 16u);  // "rope_scaling" left out

  // The sizes of a 26-layer model at a width small enough to build here.
  auto model = build("gemma3", {{"model_type", "gemma3"}, {"hidden_size", 32}, {"intermediate_size", 64},
                                {"head_dim", 8}, {"vocab_size", 16}, {"rope_scaling", {{"type", "linear"}, {"factor", 8}}}});
  auto caches = model->newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 26u);
  for (std::size_t i = 0; i < caches.size(); ++i) {
    SCOPED_TRACE(i);
    // Layers with i % 6 == 5 are global. Since 26 is not a multiple of 6, the model ends with two
    // sliding layers, 24 and 25.
    const bool global = i == 5 || i == 11 || i == 17 || i == 23;
    const RopeLayer& rope = ropeOf(*model, i);
    if (global) {
      EXPECT_EQ(dynamic_cast<KVCacheSimple&>(*caches[i]).step, 1024);
      EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(rope).base, 1000000.0f);
      // The linear factor of 8 becomes a position scale of 1/8, and only on global layers; the
      // sliding ones keep 1.
      EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(rope).scale, 0.125f);
    } else {
      const auto& rotating = dynamic_cast<RotatingKVCache&>(*caches[i]);
      // The cache length equals the default sliding window, and no prompt prefix is held back when
      // it wraps.
      EXPECT_EQ(rotating.maxSize().value_or(-1), 512);
      EXPECT_EQ(rotating.keep(), 0);
      EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(rope).base, 10000.0f);
      EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(rope).scale, 1.0f);
    }
  }
  GenerateParameters limited;
  limited.maxKVSize = 64;  // not consulted
  // A limit that turned a global layer's cache into a rotating one would change the list of kinds.
  // Sizes are not compared here.
  EXPECT_EQ(cacheKinds(model->newCache(limited)), cacheKinds(caches));
  auto everyLayerGlobal = build("gemma3", configFor("gemma3", {{"sliding_window_pattern", 1}}));
  // With a pattern of 1 each layer is the last of its group, so both layers of the tiny model are
  // global.
  EXPECT_EQ(cacheKinds(everyLayerGlobal->newCache(std::nullopt)), std::vector<std::string>(2, "KVCacheSimple"));
}

TEST(GemmaTest, Gemma3ReadsEveryKeyFromTheNestedTextConfiguration) {
  const nlohmann::json text = configFor("gemma3");
  // The outer hidden_size of 4096 is a decoy: reading 64 below shows that the nested object wins.
  nlohmann::json nested = {{"model_type", "gemma3"}, {"hidden_size", 4096}, {"text_config", text}};
  auto c = JSONDecoder::json5().decode<Gemma3TextConfiguration>(nested.dump());
  EXPECT_EQ(c.hiddenSize, 64);
  EXPECT_EQ(c.slidingWindow, 4);
  nlohmann::json withoutType = text;
  // The outer object still has its model_type, so the error shows that it does not stand in for
  // the nested one.
  withoutType.erase("model_type");
  try {
    JSONDecoder::json5().decode<Gemma3TextConfiguration>(nlohmann::json{{"model_type", "gemma3"}, {"text_config", withoutType}}.dump());
    ADD_FAILURE() << "decoded without a nested model_type";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.missingKey(), "model_type");
  }
}

TEST(GemmaTest, UnbuildableConfigurationsAreRefusedWhenTheModelIsBuilt) {
  struct Row {
    std::string type;
    nlohmann::json extra;
    std::string message;
  };
  // These configurations decode but cannot run. A zero pattern would be a modulus by zero, zero
  // key-value heads a division by zero when heads are grouped, and a zero or negative query scalar
  // has no finite inverse root.
  const std::vector<Row> table = {
      {"gemma3", {{"sliding_window_pattern", 0}},
       "Unsupported model configuration: sliding_window_pattern is 0, expected at least 1"},
      {"gemma3", {{"sliding_window_pattern", -3}},
       "Unsupported model configuration: sliding_window_pattern is -3, expected at least 1"},
      {"gemma3", {{"sliding_window", 0}}, "Unsupported model configuration: sliding_window is 0, expected at least 1"},
      {"gemma3", {{"num_key_value_heads", 0}},
       "Unsupported model configuration: num_key_value_heads is 0, expected at least 1"},
      {"gemma2", {{"num_key_value_heads", 0}},
       "Unsupported model configuration: num_key_value_heads is 0, expected at least 1"},
      {"gemma", {{"num_key_value_heads", 0}},
       "Unsupported model configuration: num_key_value_heads is 0, expected at least 1"},
      {"gemma", {{"vocab_size", 0}}, "Unsupported model configuration: vocab_size is 0, expected at least 1"},
      {"gemma2", {{"query_pre_attn_scalar", 0}},
       "Unsupported model configuration: query_pre_attn_scalar is 0, expected a finite number above 0"},
      {"gemma2", {{"attn_logit_softcapping", -1}},
       "Unsupported model configuration: attn_logit_softcapping is -1, expected a finite number above 0"},
      {"gemma3", {{"query_pre_attn_scalar", -4}},
       "Unsupported model configuration: query_pre_attn_scalar is -4, expected a finite number above 0"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.type + " " + row.extra.dump());
    // The whole message is compared, so the key, the value found and the expected range all have
    // to be right.
    expectThrowWhat<ModelArchitectureError>([&] { build(row.type, configFor(row.type, row.extra)); }, row.message);
  }
}

TEST(GemmaTest, Gemma3SanitizeKeepsTheLanguageModelTrimsTheVocabularyAndTiesTheHead) {
  auto model = build("gemma3", configFor("gemma3"));  // vocabulary 96
  auto shape0 = [](const WeightMap& w, const std::string& key) { return w.at(key).shape(0); };
  {
    // A quantized vision-language checkpoint with 8 rows more than the vocabulary. Only names and
    // row counts matter, so zeros serve as values.
    WeightMap w;
    w.emplace("language_model.model.embed_tokens.weight", mx::zeros({104, 8}));
    w.emplace("language_model.model.embed_tokens.scales", mx::zeros({104, 1}));
    w.emplace("language_model.model.embed_tokens.biases", mx::zeros({104, 1}));
    w.emplace("language_model.model.norm.weight", mx::zeros({64}));
    w.emplace("vision_tower.encoder.weight", mx::zeros({2}));
    w.emplace("multi_modal_projector.weight", mx::zeros({2}));
    auto out = model->sanitize(w);
    std::set<std::string> keys;
    for (auto& [k, _] : out) keys.insert(k);
    // The language_model. prefix is gone, the vision and projector weights are dropped, and the
    // head is made from all three parts of the quantized embedding.
    EXPECT_EQ(keys, (std::set<std::string>{"model.embed_tokens.weight", "model.embed_tokens.scales", "model.embed_tokens.biases",
                                           "model.norm.weight", "lm_head.weight", "lm_head.scales", "lm_head.biases"}));
    for (const char* suffix : {"weight", "scales", "biases"}) {
      // The head copied from the embedding must have the trimmed 96 rows too, not the checkpoint's
      // 104.
      EXPECT_EQ(shape0(out, std::string("model.embed_tokens.") + suffix), 96);
      EXPECT_EQ(shape0(out, std::string("lm_head.") + suffix), 96);
    }
  }
  {
    WeightMap w;  // text names and a head of its own: unchanged
    w.emplace("model.embed_tokens.weight", mx::zeros({96, 8}));
    w.emplace("lm_head.weight", mx::ones({96, 8}));
    auto out = model->sanitize(w);
    EXPECT_EQ(out.size(), 2u);
    // The embedding holds zeros and the head ones, so a sum of 768 shows that an existing head is
    // not replaced by the embedding.
    EXPECT_EQ(mx::sum(out.at("lm_head.weight")).item<float>(), 96.0f * 8.0f);
  }
}

TEST(GemmaTest, Gemma3PreparesWithoutPrefillAndWarnsOfAnEmptyPromptOnStandardError) {
  auto model = build("gemma3", configFor("gemma3"));
  auto caches = model->newCache(std::nullopt);
  std::vector<std::int32_t> ids = {4, 5, 6, 7, 8, 9};
  // Six tokens with a window of 2 would leave room for prefill chunks. Here the full prompt comes
  // back and the caches stay at offset 0, so the caller's first step must process all of it.
  auto rest = std::get<LMInput::Text>(model->prepare(LMInput(mx::Array(ids.data(), ids.size(), {6}, mx::int32)), caches, 2));
  EXPECT_EQ(rest.tokens.toVector<std::int32_t>(), ids);
  for (auto& c : caches) EXPECT_EQ(c->offset(), 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The empty prompt is given as float32 on purpose: the result must be int32, a type that can
  // index the embedding.
  auto empty = std::get<LMInput::Text>(model->prepare(LMInput(mx::zeros({0}, mx::float32)), caches, std::nullopt));
  // Reading a capture also ends it, so both streams are taken before the checks that might print.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Warning: Preparing with empty prompt tokens.\n");
  EXPECT_EQ(empty.tokens.size(), 0u);
  EXPECT_EQ(empty.tokens.dtype(), mx::int32);
  EXPECT_FALSE(empty.mask.has_value());
}

TEST(GemmaTest, Float16ResidualSumsOfGemma3NeverBecomeInfinite) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir / "m", TinyModelSpec::ofType("gemma3"));
  auto model = fixtures::loadModelFolder(dir / "m");
  // Every weight in float16; the feed-forward's post-norm scaled far beyond the float16 range
  // of a residual sum.
  std::unordered_map<std::string, mx::Array> half;
  for (auto& [path, a] : model->parameters()) {
    // The norm multiplies by 1 + weight, so a weight of 0.5 turns into a factor of 30001. A
    // normalized entry of 3 would then give about 90000, above the float16 maximum of 65504.
    auto w = path.find("post_feedforward_layernorm") != std::string::npos ? a * 60000.0f : a;
    half.emplace(path, mx::astype(w, mx::float16));
  }
  model->update(half);
  auto& d = decoder(*model);
  // The layer is called directly, so the embedding scale of the inner model has to be applied by
  // hand: sqrt(64) is 8.
  auto h = mx::astype((*d.model->embedTokens)(tokenArray(kPrompt)) * 8.0f, mx::float16);
  auto out = (*d.model->layers[0])(h, AttentionMask::causal(), nullptr);
  EXPECT_EQ(out.dtype(), mx::float16);
  EXPECT_TRUE(mx::all(mx::isfinite(out)).item<bool>());
  // Finite output alone would also pass if the sum stayed small. Reaching exactly the largest
  // float16 value shows that the limit was hit and the clip took effect.
  EXPECT_FLOAT_EQ(mx::max(mx::abs(mx::astype(out, mx::float32))).item<float>(), 65504.0f);  // clipped, not overflowed
  EXPECT_TRUE(mx::all(mx::isfinite((*model)(tokenArray(kPrompt), nullptr))).item<bool>());
}

// A Gemma 3 block as its plain chain of nodes: norm, attention, norm, residual sum, norm, the
// tanh-GELU gated product, norm, residual sum.
mx::Array plainBlock(const DecoderBlock& b, const mx::Array& x, const AttentionMask& mask) {
  // The second norm acts on the attention output before the sum, not on the sum. clipResidual does
  // the adding, so float16 limits apply at the same points as in the real block.
  auto h = Gemma::clipResidual(x, (*b.postAttentionLayerNorm)((*b.attention)((*b.inputLayerNorm)(x), mask, nullptr)));
  const DecoderMLP& m = *b.mlp;
  const auto v = (*b.preFeedforwardLayerNorm)(h);
  // Gate and up projection read the same normalized input. The activation and the product are
  // separate nodes here, which is what the fused product is compared with.
  const auto f = (*m.down)(mx::multiply(mx::nn::geluApprox((*m.gate)(v)), (*m.up)(v)));
  return Gemma::clipResidual(h, (*b.postFeedforwardLayerNorm)(f));
}

// The fused norm-sum-norm and gated-product nodes, within a block and across the layers up to
// the final norm, give the bits of the plain chain, in each weight type (float16 keeps the
// clipped sum), for prompt rows and for one position of each of two sequences.
TEST(GemmaTest, Gemma3FusedLayerStepsHaveThePlainChainsBits) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir / "m", TinyModelSpec::ofType("gemma3"));
  auto model = fixtures::loadModelFolder(dir / "m");
  // Each round casts from these first weights. Casting from the previous round instead would carry
  // bfloat16 rounding into the float16 case.
  const auto original = model->parameters();
  auto bits = [](const mx::Array& a) { return a.astype(mx::float32).toVector<float>(); };
  for (mx::Dtype type : {mx::float32, mx::bfloat16, mx::float16}) {
    SCOPED_TRACE(mx::toString(type));
    std::unordered_map<std::string, mx::Array> cast;
    for (auto& [path, a] : original) cast.emplace(path, mx::astype(a, type));
    model->update(cast);
    auto& inner = *decoder(*model).model;
    auto h = (*inner.embedTokens)(tokenArray(kPrompt)) * 8.0f;
    // Each layer gets the same embeddings and h is not advanced, so a mismatch points at one layer
    // and is not passed on to the next.
    for (const auto& layer : inner.layers) {
      EXPECT_EQ(bits((*layer)(h, AttentionMask::causal(), nullptr)), bits(plainBlock(*layer, h, AttentionMask::causal())));
    }
    // Two sequences of one position: no mask, and the whole inner model against the chain.
    const auto tokens = mx::reshape(tokenArray({5, 61}), {2, 1});
    const int hidden = inner.embedTokens->weight.shape(1);
    // Here the inner model runs from the tokens, so the chain must apply the same bfloat16-rounded
    // embedding scale.
    auto x = (*inner.embedTokens)(tokens) * Gemma::bfloat16RoundedSqrt(hidden);
    // In this loop x does advance, so the chain follows the full path, including the places where
    // one layer's closing sum meets the next layer's first norm.
    for (const auto& layer : inner.layers) x = plainBlock(*layer, x, makeAttentionMask(1, nullptr, std::nullopt, false));
    // Comparing after the final norm also covers the step from the last block's sum into that
    // norm. The head is left out.
    EXPECT_EQ(bits(inner(tokens, nullptr)), bits((*inner.norm)(x)));
  }
}

TEST(GemmaTest, Gemma2OnABoundedCacheAttendsOverTheKeysTheCacheHolds) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir / "m", TinyModelSpec::ofType("gemma2"));
  auto model = fixtures::loadModelFolder(dir / "m");
  // Room for the whole prompt: the rotating caches change nothing.
  EXPECT_EQ(testing::checkChunkedEqualsCacheFree(*model, kPrompt, 3, 64, 2e-5), "");
  // Eight positions for fifteen: chunks after the cache fills attend over what it holds (the
  // four kept positions and the latest ones) without a shape failure; before that the logits
  // are the cache-free ones.
  GenerateParameters limited;
  limited.maxKVSize = 8;
  auto caches = model->newCache(limited);
  // The cache-free logits of the full prompt serve as the expected rows for each chunk that still
  // fits.
  const auto full = rows((*model)(tokenArray(kPrompt), nullptr));
  for (std::size_t start = 0; start < kPrompt.size(); start += 3) {
    SCOPED_TRACE(start);
    std::vector<int> chunk(kPrompt.begin() + static_cast<long>(start), kPrompt.begin() + static_cast<long>(start + 3));
    // The same caches are passed on to each chunk, so the state builds up and the chunks must run
    // in prompt order.
    auto logits = (*model)(tokenArray(chunk), &caches);
    EXPECT_TRUE(mx::all(mx::isfinite(logits)).item<bool>());
    // Of the starts 0, 3, 6, 9 and 12 only the first two qualify, ending at 3 and 6. The chunk
    // from 6 ends at 9, past the eight positions, and from there only finite logits are asked for.
    if (start + 3 <= 8) {
      EXPECT_LT(testing::relativeDifference(rows(logits), testing::Rows(full.begin() + static_cast<long>(start),
                                                                        full.begin() + static_cast<long>(start + 3))),
                2e-5);
    }
  }
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

// The default Gemma 4 layer structure (35 layers, pattern 5, 20 shared) at widths small
// enough to build here.
nlohmann::json smallGemma4(const nlohmann::json& extra = nlohmann::json::object()) {
  // Only widths are set here. Layer count, pattern, shared layers and caps are absent, so the
  // decoder's defaults supply them.
  nlohmann::json c = {{"hidden_size", 32},        {"intermediate_size", 16}, {"head_dim", 8},
                      {"global_head_dim", 16},    {"vocab_size", 16},        {"vocab_size_per_layer_input", 16},
                      {"hidden_size_per_layer_input", 4}};
  // A null erases the key, so its default applies; other values replace the entry whole, without
  // merging nested objects.
  for (const auto& [k, v] : extra.items()) {
    if (v.is_null()) {
      c.erase(k);
    } else {
      c[k] = v;
    }
  }
  return c;
}

// Shapes by parameter path. A path that is absent means the model did not create that weight,
// which several tests check.
std::map<std::string, mx::Shape> parameterShapes(LanguageModel& m) {
  std::map<std::string, mx::Shape> out;
  for (auto& [path, a] : m.parameters()) out[path] = a.shape();
  return out;
}

const RopeLayer& gemma4Rope(Gemma4TextModel& m, std::size_t layer) { return m.rope(layer); }

TEST(GemmaTest, Gemma4DefaultsGiveThirtyFiveLayersFifteenCachesAndSharedSources) {
  auto built = build("gemma4_text", smallGemma4());
  auto& model = dynamic_cast<Gemma4TextModel&>(*built);
  const auto& c = model.configuration;
  EXPECT_EQ(c.numHiddenLayers, 35);
  EXPECT_EQ(c.numKvSharedLayers, 20);
  EXPECT_FLOAT_EQ(c.fullRopeTheta, 1000000.0f);
  EXPECT_FLOAT_EQ(c.slidingRopeTheta, 10000.0f);
  EXPECT_FLOAT_EQ(c.fullPartialRotaryFactor, 1.0f);
  EXPECT_FLOAT_EQ(c.finalLogitSoftcapping, 30.0f);
  auto caches = model.newCache(std::nullopt);
  // The 20 layers that share keys and values own no cache, so 35 layers need only 15.
  ASSERT_EQ(caches.size(), 15u);
  const auto shapes = parameterShapes(model);
  for (int i = 0; i < 35; ++i) {
    SCOPED_TRACE(i);
    // Full attention falls on layers 4, 9, 14 and so on, the last of each group of five.
    const bool full = i % 5 == 4;
    EXPECT_EQ(c.layerTypes[static_cast<std::size_t>(i)], full ? "full_attention" : "sliding_attention");
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // Eight heads of 16 on full layers give 128 rows; the sliding layers' heads of 8 give 64.
    EXPECT_EQ(shapes.at(p + "self_attn.q_proj.weight"), (mx::Shape{8 * (full ? 16 : 8), 32}));
    // From the first shared layer, 15, the feed-forward is twice as wide: 32 instead of the
    // configured 16.
    EXPECT_EQ(shapes.at(p + "mlp.gate_proj.weight"), (mx::Shape{i >= 15 ? 32 : 16, 32}));
    EXPECT_EQ(shapes.at(p + "layer_scalar"), (mx::Shape{1}));
    if (full) {
      const auto& rope = dynamic_cast<const ProportionalRoPE&>(gemma4Rope(model, static_cast<std::size_t>(i)));
      EXPECT_EQ(rope.rotatedDims, 16);  // every pair
    } else {
      EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(gemma4Rope(model, static_cast<std::size_t>(i))).base, 10000.0f);
    }
    // A shared layer reads the last layer of its own type below 15: layer 19, a full one, takes
    // 14, and layer 20, a sliding one, takes 13.
    const int expectedSource = i < 15 ? i : (full ? 14 : 13);
    EXPECT_EQ(model.previousKvs()[static_cast<std::size_t>(i)], expectedSource);
    if (i < 15) {
      const KVCache& cache = *caches[static_cast<std::size_t>(i)];
      EXPECT_EQ(unqualifiedTypeName(typeid(cache)), full ? "KVCacheSimple" : "RotatingKVCache");
      if (!full) {
        EXPECT_EQ(cache.maxSize().value_or(-1), 512);
      }
    }
  }
  EXPECT_FALSE(shapes.count("lm_head.weight"));  // tied by default
  // One table serves all layers: each token's row holds 4 values for each of the 35 layers, 140 in
  // all. The projection below has the same 140 outputs.
  EXPECT_EQ(shapes.at("model.embed_tokens_per_layer.weight"), (mx::Shape{16, 35 * 4}));
  EXPECT_EQ(shapes.at("model.per_layer_model_projection.weight"), (mx::Shape{35 * 4, 32}));
}

TEST(GemmaTest, Gemma4RopeParametersKeysEqualValuesAndPerLayerInputs) {
  auto partial = build("gemma4_text", smallGemma4({{"rope_parameters", {{"full_attention", {{"partial_rotary_factor", 0.25}}}}}}));
  auto& p = dynamic_cast<Gemma4TextModel&>(*partial);
  // A quarter of the 16 head dimensions is 4. Layer 4 is the first full-attention layer, the kind
  // this setting applies to.
  EXPECT_EQ(dynamic_cast<const ProportionalRoPE&>(gemma4Rope(p, 4)).rotatedDims, 4);  // 2 of the 8 pairs
  auto sliding = build("gemma4_text", smallGemma4({{"rope_parameters", {{"sliding_attention", {{"rope_theta", 500}}}}}}));
  auto& s = dynamic_cast<Gemma4TextModel&>(*sliding);
  // Setting only the sliding base leaves the full-attention settings at their defaults, as the
  // next two checks confirm.
  EXPECT_FLOAT_EQ(dynamic_cast<const RoPE&>(gemma4Rope(s, 0)).base, 500.0f);
  EXPECT_FLOAT_EQ(s.configuration.fullRopeTheta, 1000000.0f);
  EXPECT_EQ(dynamic_cast<const ProportionalRoPE&>(gemma4Rope(s, 4)).rotatedDims, 16);

  auto keqV = build("gemma4_text", smallGemma4({{"attention_k_eq_v", true}, {"num_global_key_value_heads", 2},
                                                 {"num_attention_heads", 4}, {"tie_word_embeddings", false}}));
  const auto shapes = parameterShapes(*keqV);
  // When keys equal values, a full layer has no value projection. Its key projection has 2 global
  // key-value heads of 16, so 32 rows.
  EXPECT_FALSE(shapes.count("model.layers.4.self_attn.v_proj.weight"));
  EXPECT_EQ(shapes.at("model.layers.4.self_attn.k_proj.weight"), (mx::Shape{2 * 16, 32}));
  // One key-value head of 8 gives 8 rows: the option and the global head count do not reach
  // sliding layers.
  EXPECT_EQ(shapes.at("model.layers.3.self_attn.v_proj.weight"), (mx::Shape{8, 32}));  // sliding: unaffected
  EXPECT_EQ(shapes.at("lm_head.weight"), (mx::Shape{16, 32}));

  // A per-layer size of 0 must remove the feature completely, so no parameter path may mention it.
  auto none = build("gemma4_text", smallGemma4({{"hidden_size_per_layer_input", 0}}));
  for (const auto& [path, shape] : parameterShapes(*none)) {
    EXPECT_EQ(path.find("per_layer"), std::string::npos) << path;
  }
  auto wrapper = build("gemma4", {{"model_type", "gemma4"}, {"text_config", smallGemma4({{"vocab_size", 12}})}});
  // The nested vocab_size of 12 is not what the text model reports here, while the flat form below
  // keeps its own 16.
  EXPECT_EQ(dynamic_cast<Gemma4Model&>(*wrapper).languageModel->configuration.vocabSize, 262144);
  auto flat = build("gemma4", smallGemma4({{"model_type", "gemma4"}, {"num_hidden_layers", 2}, {"num_kv_shared_layers", 0}}));
  EXPECT_EQ(dynamic_cast<Gemma4Model&>(*flat).languageModel->configuration.vocabSize, 16);
  EXPECT_EQ(dynamic_cast<Gemma4Model&>(*flat).languageModel->configuration.modelType, "gemma4");
}

TEST(GemmaTest, Gemma4RefusesWhatItCannotBuild) {
  struct Row {
    nlohmann::json extra;
    std::string message;
  };
  // In the shared-layer row, two layers with a pattern of 2 are sliding then full, and layer 1 is
  // the first shared one. It needs a full layer below it to read from, and there is none.
  const std::vector<Row> table = {
      {{{"layer_types", {"full_attention"}}}, "layer_types holds 1 entries for 35 layers"},
      {{{"num_kv_shared_layers", 36}},
       "Unsupported model configuration: num_kv_shared_layers is 36, expected at most num_hidden_layers (35)"},
      {{{"num_kv_shared_layers", -1}}, "Unsupported model configuration: num_kv_shared_layers is -1, expected at least 0"},
      {{{"num_key_value_heads", 0}}, "Unsupported model configuration: num_key_value_heads is 0, expected at least 1"},
      {{{"num_key_value_heads", 3}},
       "Unsupported model configuration: num_key_value_heads is 3, expected a divisor of num_attention_heads"},
      {{{"attention_k_eq_v", true}, {"num_global_key_value_heads", 0}},
       "Unsupported model configuration: num_global_key_value_heads is 0, expected at least 1"},
      {{{"num_hidden_layers", 2}, {"num_kv_shared_layers", 1}, {"sliding_window_pattern", 2}},
       "Unsupported model configuration: layer_types is 'full_attention' at shared layer 1, expected a layer of that type "
       "below the first shared layer 1"},
      {{{"final_logit_softcapping", 0}},
       "Unsupported model configuration: final_logit_softcapping is 0, expected a finite number above 0"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.extra.dump());
    expectThrowWhat<ModelArchitectureError>([&] { build("gemma4_text", smallGemma4(row.extra)); }, row.message);
  }
  // A bad pattern is refused during decoding, so the error type differs from the table's: the
  // layer types are worked out from the pattern when none are listed.
  for (int pattern : {0, -2}) {
    try {
      build("gemma4_text", smallGemma4({{"sliding_window_pattern", pattern}}));
      ADD_FAILURE() << "decoded with a pattern of " << pattern;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    }
  }
  // A given list needs no pattern.
  EXPECT_NO_THROW(build("gemma4_text", smallGemma4({{"sliding_window_pattern", 0}, {"num_hidden_layers", 2},
                                                    {"num_kv_shared_layers", 0},
                                                    {"layer_types", {"sliding_attention", "full_attention"}}})));
}

TEST(GemmaTest, Gemma4SanitizeKeepsTheTextWeightsUnderTheLanguageModel) {
  // The wrapper has two layers, yet a weight of layer 3 is passed below: sanitize goes by name and
  // does not check layer numbers.
  auto wrapper = build("gemma4", smallGemma4({{"model_type", "gemma4"}, {"num_hidden_layers", 2}, {"num_kv_shared_layers", 0}}));
  WeightMap w;
  for (const char* name : {"model.language_model.layers.3.mlp.up_proj.weight", "model.vision_tower.encoder.weight",
                           "model.audio_tower.x.weight", "model.embed_audio.weight", "model.embed_vision.weight",
                           "model.multi_modal_projector.weight", "language_model.model.norm.weight",
                           "model.language_model.layers.0.self_attn.rotary_emb.inv_freq",
                           "model.language_model.layers.0.mlp.down_proj.input_max"}) {
    w.emplace(name, mx::zeros({1}));
  }
  std::set<std::string> kept;
  for (auto& [k, _] : wrapper->sanitize(w)) kept.insert(k);
  // Two of the nine names survive. The first has its prefix reordered to language_model.model.,
  // the other already had that form. Besides the vision and audio weights, the stored rotary
  // frequencies and the input_max value are dropped.
  EXPECT_EQ(kept, (std::set<std::string>{"language_model.model.layers.3.mlp.up_proj.weight", "language_model.model.norm.weight"}));
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

// Five layers, so per-layer lists in the tests below must hold five entries.
nlohmann::json gemma3nConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  TinyModelSpec s = TinyModelSpec::ofType("gemma3n");
  s.hiddenLayers = 5;
  s.extraConfig = extra;
  return s.config();
}

// Decodes without building, so errors of the decoder can be told from those of the model.
Gemma3nTextConfiguration decode3n(const nlohmann::json& j) { return JSONDecoder::json5().decode<Gemma3nTextConfiguration>(j.dump()); }

TEST(GemmaTest, Gemma3nIntOrArrayLayerTypesAndNestedConfigurations) {
  EXPECT_EQ(decode3n(gemma3nConfig({{"intermediate_size", 16384}})).intermediateSize,
            decode3n(gemma3nConfig({{"intermediate_size", {16384}}})).intermediateSize);
  // A list of one entry is encoded as a bare number, whichever form was read; longer lists stay
  // lists.
  EXPECT_EQ(decode3n(gemma3nConfig({{"intermediate_size", {16384}}})).encode().at("intermediate_size"), 16384);
  EXPECT_EQ(decode3n(gemma3nConfig({{"intermediate_size", {1, 2}}})).encode().at("intermediate_size"), nlohmann::json({1, 2}));
  try {
    decode3n(gemma3nConfig({{"intermediate_size", "16384"}}));
    ADD_FAILURE() << "decoded a text";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(e.debugDescription(), "Expected Int or [Int]");
  }
  auto nullTypes = gemma3nConfig();
  // Assigning here keeps the key with a null value, unlike a null in `extra`. Decoding accepts
  // that as no list, and the failure comes only when the model looks for a sliding layer.
  nullTypes["layer_types"] = nullptr;
  EXPECT_FALSE(decode3n(nullTypes).layerTypes.has_value());
  expectThrowWhat<ModelArchitectureError>([&] { build("gemma3n", nullTypes); },
                                          "Layer type 'sliding_attention' not found in layer_types");
  auto noTypes = gemma3nConfig({{"layer_types", nullptr}});  // removes the key
  try {
    decode3n(noTypes);
    ADD_FAILURE() << "decoded without layer_types";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.missingKey(), "layer_types");
  }
  const auto flat = decode3n(gemma3nConfig());
  // The outer model_type is ignored when a text_config is present: the nested object decodes to
  // the same value as the flat one.
  EXPECT_EQ(decode3n({{"model_type", "other"}, {"text_config", gemma3nConfig()}}), flat);
  // Encoding and decoding again must lose nothing, defaults and optional fields included.
  EXPECT_EQ(decode3n(flat.encode()), flat);
  EXPECT_TRUE(decode3n(gemma3nConfig({{"rope_scaling", {{"rope_type", "default"}}}})).ropeScaling.has_value());
  // A rope_scaling object without rope_type is refused, even though it holds a factor.
  EXPECT_THROW(decode3n(gemma3nConfig({{"rope_scaling", {{"factor", 8}}}})), DecodingError);
}

TEST(GemmaTest, Gemma3nThirtyLayerCacheMap) {
  nlohmann::json types = nlohmann::json::array();
  for (int i = 0; i < 30; ++i) types.push_back(i % 5 == 4 ? "full_attention" : "sliding_attention");
  // Per-layer lists must match the layer count, so with 30 layers the width is given as one number
  // and the sparsity pattern is removed.
  auto config = gemma3nConfig({{"num_hidden_layers", 30}, {"num_kv_shared_layers", 10}, {"layer_types", types},
                               {"intermediate_size", 32}, {"activation_sparsity_pattern", nullptr}});
  auto model = build("gemma3n", config);
  auto& m = dynamic_cast<Gemma3nTextModel&>(*model);
  auto caches = m.newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 20u);
  std::vector<std::string> kinds = cacheKinds(caches);
  // Of the first 20 layers, 4, 9, 14 and 19 use full attention, which leaves 16 with a rotating
  // cache.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "RotatingKVCache"), 16);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "KVCacheSimple"), 4);
  for (int i = 0; i < 30; ++i) {
    // The ten shared layers point at the last cache of their type: 24 and 29 at 19, the sliding
    // ones at 18.
    const int expected = i < 20 ? i : (i == 24 || i == 29 ? 19 : 18);
    EXPECT_EQ(m.layerIdxToCacheIdx()[static_cast<std::size_t>(i)], expected) << i;
  }
  EXPECT_EQ(m.kvHeads, std::vector<int>(30, 2));
  auto wide = build("gemma3n", gemma3nConfig({{"sliding_window", 0}}));
  // A window of 0 is not refused as it is for Gemma 3; the sliding layer's cache gets a size of
  // 4096 instead.
  EXPECT_EQ(wide->newCache(std::nullopt)[0]->maxSize().value_or(-1), 4096);
}

TEST(GemmaTest, Gemma3nRefusesWhatItCannotBuild) {
  struct Row {
    nlohmann::json extra;
    std::string message;
  };
  // Layer 3 is the first shared one of these five. An unknown type at layer 0 is reported with its
  // layer number, at layer 3 without it. Full attention only at 3 and 4 leaves the shared layers
  // no full layer to read from.
  const std::vector<Row> table = {
      {{{"layer_types", {"sliding_attention", "sliding_attention", "sliding_attention", "sliding_attention", "sliding_attention"}}},
       "Layer type 'full_attention' not found in layer_types"},
      {{{"layer_types", {"sliding_attention", "full_attention", "sliding_attention", "chunked", "sliding_attention"}}},
       "Unknown layer type: chunked"},
      {{{"layer_types", {"chunked", "full_attention", "sliding_attention", "sliding_attention", "full_attention"}}},
       "Unknown layer type: chunked for layer 0"},
      {{{"layer_types", {"sliding_attention", "sliding_attention", "sliding_attention", "full_attention", "full_attention"}}},
       "Unsupported model configuration: layer_types is 'full_attention' at shared layer 3, expected a layer of that type "
       "below the first shared layer 3"},
      {{{"layer_types", {"sliding_attention", "full_attention"}}}, "layer_types holds 2 entries for 5 layers"},
      {{{"num_kv_shared_layers", 6}}, "Unsupported model configuration: num_kv_shared_layers is 6, expected from 0 to num_hidden_layers (5)"},
      {{{"num_key_value_heads", 0}}, "Unsupported model configuration: num_key_value_heads is 0, expected at least 1"},
      {{{"altup_active_idx", 3}}, "Unsupported model configuration: altup_active_idx is 3, expected from 0 to altup_num_inputs - 1 (2)"},
      {{{"altup_active_idx", -1}}, "Unsupported model configuration: altup_active_idx is -1, expected from 0 to altup_num_inputs - 1 (2)"},
      {{{"altup_num_inputs", 0}}, "Unsupported model configuration: altup_num_inputs is 0, expected at least 1"},
      {{{"intermediate_size", {128, 64}}}, "intermediate_size holds 2 entries for 5 layers"},
      {{{"activation_sparsity_pattern", {0.5}}}, "activation_sparsity_pattern holds 1 entries for 5 layers"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.extra.dump());
    expectThrowWhat<ModelArchitectureError>([&] { build("gemma3n", gemma3nConfig(row.extra)); }, row.message);
  }
}

TEST(GemmaTest, Gemma3nGivenMasksReachEveryLayer) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("gemma3n");
  spec.hiddenLayers = 5;
  fixtures::writeModelFolder(dir / "m", spec);
  auto model = fixtures::loadModelFolder(dir / "m");
  auto& m = dynamic_cast<Gemma3nTextModel&>(*model);
  // A causal array mask given for a cache-free call of six tokens equals the model's own masks
  // (the sliding layers block what lies at least a window to the left).
  const auto six = tokenArray({5, 17, 3, 88, 42, 0});
  // Neither call has a cache, so an offset of 0 gives a mask over just the six tokens.
  auto given = m(six, std::nullopt, AttentionMask::array(createCausalMask(6, 0)), nullptr);
  EXPECT_LT(testing::relativeDifference(rows(given), rows(m(six, nullptr))), 2e-5);
}

TEST(GemmaTest, Gemma3nSanitizeRenamesTheLanguageModelAndTrimsTheVocabulary) {
  auto model = build("gemma3n", gemma3nConfig());  // vocabulary 96
  WeightMap w;
  w.emplace("model.language_model.layers.0.mlp.gate_proj.weight", mx::zeros({1}));
  w.emplace("model.vision_tower.encoder.weight", mx::zeros({1}));
  // The embedding appears under both prefixes with 64 rows too many, so trimming is checked for
  // each name.
  w.emplace("language_model.model.embed_tokens.weight", mx::zeros({96 + 64, 4}));
  w.emplace("model.language_model.embed_tokens.weight", mx::zeros({96 + 64, 4}));
  w.emplace("model.language_model.embed_tokens.scales", mx::zeros({96 + 64, 1}));
  auto out = model->sanitize(w);
  std::set<std::string> keys;
  for (auto& [k, _] : out) keys.insert(k);
  // The leading model. is removed only before language_model. The vision weight stays as it is,
  // unlike in the Gemma 3 and Gemma 4 wrappers.
  EXPECT_EQ(keys, (std::set<std::string>{"language_model.layers.0.mlp.gate_proj.weight", "model.vision_tower.encoder.weight",
                                         "language_model.model.embed_tokens.weight", "language_model.embed_tokens.weight",
                                         "language_model.embed_tokens.scales"}));
  EXPECT_EQ(out.at("language_model.model.embed_tokens.weight").shape(0), 96);
  EXPECT_EQ(out.at("language_model.embed_tokens.weight").shape(0), 96);
  // The quantization scales are cut along with the weight; otherwise their rows would no longer
  // match.
  EXPECT_EQ(out.at("language_model.embed_tokens.scales").shape(0), 96);
  auto caches = model->newCache(std::nullopt);
  std::vector<std::int32_t> ids = {4, 5, 6};
  auto rest = std::get<LMInput::Text>(model->prepare(LMInput(mx::Array(ids.data(), ids.size(), {3}, mx::int32)), caches, 1));
  // A window of 1 would allow prefill of a three-token prompt, yet all three ids come back.
  EXPECT_EQ(rest.tokens.toVector<std::int32_t>(), ids);  // no prefill
  // A token id past the per-layer vocabulary reads its row 0 there, not past the table.
  auto narrow = build("gemma3n", gemma3nConfig({{"vocab_size_per_layer_input", 8}}));
  // Ids 50 and 95 are valid in the main vocabulary of 96 but not in the per-layer one of 8, while
  // 3 is valid in both.
  EXPECT_TRUE(mx::all(mx::isfinite((*narrow)(tokenArray({3, 50, 95}), nullptr))).item<bool>());
}

}  // namespace
}  // namespace lm
