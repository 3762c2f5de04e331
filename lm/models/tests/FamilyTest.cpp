// The generic checks over the table of family fixtures (every type the fixture writer lays
// out, float and quantized, tied and untied where the family allows): strict loading,
// cached against cache-free decoding, causality, quantized against the dequantized twin,
// reproducible folders, registry dispatch and the cache kinds per layer. The kit's own test
// shows that the checks catch a model that does not advance its caches and one whose
// sliding layers ignore their window.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lm/common/CacheList.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/IO.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using testing::rows;
using testing::tokenArray;

const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2, 12, 80, 44, 1};  // 15 tokens

const std::map<std::string, std::string>& classNames() {
  static const std::map<std::string, std::string> names = {
      {"acereason", "Qwen2Model"},  {"cohere", "CohereModel"},         {"ernie4_5", "Ernie45Model"},
      {"gemma", "GemmaModel"},      {"gemma2", "Gemma2Model"},         {"gemma3", "Gemma3TextModel"},
      {"gemma3_text", "Gemma3TextModel"}, {"gemma4", "Gemma4Model"}, {"gemma4_text", "Gemma4TextModel"},
      {"gemma3n", "Gemma3nTextModel"},
      {"glm4", "GLM4Model"},        {"granite", "GraniteModel"},       {"llama", "LlamaModel"},
      {"mimo", "MiMoModel"},        {"minicpm", "MiniCPMModel"},       {"mistral", "LlamaModel"},
      {"olmo2", "Olmo2Model"},      {"olmo3", "Olmo3Model"},           {"phi", "PhiModel"},
      {"qwen2", "Qwen2Model"},      {"qwen3", "Qwen3Model"},           {"smollm3", "SmolLM3Model"},
      {"starcoder2", "Starcoder2Model"},
      {"apertus", "ApertusModel"},  {"baichuan_m1", "BaichuanM1Model"}, {"exaone4", "Exaone4Model"},
      {"internlm2", "InternLM2Model"}, {"lille-130m", "Lille130mModel"}, {"nanochat", "NanoChatModel"},
      {"openelm", "OpenELMModel"},
      {"bitnet", "BitnetModel"},    {"mistral3", "Mistral3TextModel"}, {"phi3", "Phi3Model"},
      {"qwen3_moe", "Qwen3MoEModel"}, {"olmoe", "OlmoEModel"}, {"glm4_moe", "GLM4MoEModel"},
      {"bailing_moe", "BailingMoeModel"}, {"afmoe", "AfMoEModel"}, {"minimax", "MiniMaxModel"},
      {"phimoe", "PhiMoEModel"},
      {"falcon_h1", "FalconH1Model"}, {"nemotron_h", "NemotronHModel"}, {"granitemoehybrid", "GraniteMoeHybridModel"},
      {"jamba_3b", "JambaModel"},
      {"deepseek_v3", "DeepseekV3Model"}, {"glm4_moe_lite", "GLM4MoELiteModel"},
      {"gpt_oss", "GPTOSSModel"}, {"mimo_v2_flash", "MiMoV2FlashModel"},
      {"lfm2", "LFM2Model"}, {"lfm2_moe", "LFM2MoEModel"},
      {"qwen3_next", "Qwen3NextModel"}, {"qwen3_5_text", "Qwen35TextModel"}, {"qwen3_5", "Qwen35Model"},
      {"qwen3_5_moe", "Qwen35MoEModel"},
  };
  return names;
}

// Whether the family has a tie switch (Phi and FalconH1 are never tied, Cohere, Gemma and Gemma
// 2 always).
bool tieSwitch(const std::string& type) {
  return type != "phi" && type != "phimoe" && type != "deepseek_v3" && type != "glm4_moe_lite" && type != "gpt_oss" &&
         type != "mimo_v2_flash" && type != "cohere" &&
         type != "gemma" && type != "gemma2" && type != "gemma3n" && type != "lille-130m" && type != "nanochat" &&
         type != "falcon_h1" && type != "lfm2" && type != "lfm2_moe";
}

// Families whose sliding layers keep a rotating cache of their window whatever the
// generation parameters say.
bool hasSlidingLayers(const std::string& type) {
  return type == "olmo3" || type == "gemma3" || type == "gemma3_text" || type == "gemma4" || type == "gemma4_text" ||
         type == "gemma3n" || type == "exaone4" || type == "mistral3" || type == "afmoe" ||
         type == "gpt_oss" || type == "mimo_v2_flash";
}
// Families with shared key-value layers: five layers, the last two shared.
bool hasSharedLayers(const std::string& type) { return type == "gemma4" || type == "gemma4_text" || type == "gemma3n"; }

struct Fixture {
  std::string name;
  TinyModelSpec spec;
  double tolerance = 2e-5;
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

TinyModelSpec family(const std::string& type) {
  TinyModelSpec s = TinyModelSpec::ofType(type);
  s.attentionBias = s.mlpBias = true;  // where the family has the switches
  // Olmo3: a sliding layer with a window of 4 below the prompt length, then a full one.
  if (type == "olmo3" || type == "mistral3") s.extraConfig["layer_types"] = {"sliding_attention", "full_attention"};
  if (type == "mistral3") s.extraConfig["sliding_window"] = 4;
  // Gemma 4 and Gemma 3n: layers sliding, full, sliding, then a full and a sliding layer that
  // share the keys and values of layers 1 and 2 (3n: AltUp over three streams, active 1).
  if (hasSharedLayers(type)) s.hiddenLayers = 5;
  // OpenELM: a model width at which layer 0 has 4 query heads and 1 key-value head, layer 1
  // 8 and 2.
  if (type == "openelm") s.hiddenSize = 128;
  // BaichuanM1 tied: an untied head's rows are normalised when loaded, which the dequantized
  // twin of a 4-bit head would not match.
  if (type == "baichuan_m1") s.tieWordEmbeddings = true;
  // LFM2: attention at layers 1 and 3 of four, short convolutions of width 3 (below the
  // prompt length) at 0 and 2; LFM2MoE the same with layer 0 dense.
  if (type == "lfm2" || type == "lfm2_moe") s.hiddenLayers = 4;
  // The delta-rule hybrids: delta-rule, attention, delta-rule, attention.
  if (type == "qwen3_next" || type == "qwen3_5_text" || type == "qwen3_5" || type == "qwen3_5_moe") s.hiddenLayers = 4;
  return s;
}

std::vector<Fixture> fixturesTable() {
  std::vector<Fixture> out;
  for (const auto& type : fixtures::fixtureModelTypes()) {
    TinyModelSpec base = family(type);
    out.push_back({type + "Float", base});
    if (tieSwitch(type)) {
      TinyModelSpec tied = base;
      tied.tieWordEmbeddings = !tied.tieWordEmbeddings;
      tied.seed = 7;
      out.push_back({type + (tied.tieWordEmbeddings ? "TiedFloat" : "UntiedFloat"), tied});
    }
    TinyModelSpec q4 = base;
    q4.quantizationBits = 4;
    q4.seed = 3;
    out.push_back({type + "Q4", q4});
  }
  TinyModelSpec q8 = family("olmo2");
  q8.quantizationBits = 8;
  out.push_back({"olmo2Q8", q8});
  TinyModelSpec mx = family("phi");
  mx.quantizationBits = 4;
  mx.quantizationGroupSize = 32;
  mx.quantizationMode = mx::QuantizationMode::mxfp4;
  out.push_back({"phiMxfp4", mx});
  // PhiMoE with per-frequency factor lists (one per rotated pair of its 16-wide heads).
  TinyModelSpec factors = family("phimoe");
  factors.ropeScaling = {{"type", "longrope"}, {"long_factor", {1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5}},
                         {"short_factor", {1, 1, 1, 1, 1, 1, 1, 1}}, {"long_mscale", 1.25}};
  out.push_back({"phimoeFactorLists", factors});
  TinyModelSpec bf16 = family("granite");
  bf16.bfloat16 = true;
  out.push_back({"graniteBfloat16", bf16, 2e-2});
  // A Gemma 3 vision-language folder: nested configuration, "language_model." names, vision
  // tensors, and an embedding with rows beyond the vocabulary that the tied head shares.
  for (int bits : {0, 4}) {
    TinyModelSpec vlm = family("gemma3");
    vlm.visionLanguageLayout = true;
    vlm.paddedVocabularyRows = 8;
    vlm.tieWordEmbeddings = true;
    if (bits) vlm.quantizationBits = bits;
    out.push_back({bits ? "gemma3VisionLanguageQ4" : "gemma3VisionLanguageFloat", vlm});
  }
  TinyModelSpec nested4 = family("gemma4");
  nested4.visionLanguageLayout = true;
  out.push_back({"gemma4VisionLanguageFloat", nested4});
  // The layouts Mistral3's and Bitnet's checkpoints have: a combined image-and-text folder
  // with an F8_E4M3 weight, and a tied Bitnet folder that still holds lm_head and rotary
  // frequencies.
  TinyModelSpec combined = family("mistral3");
  combined.checkpointLayout = true;
  out.push_back({"mistral3CheckpointFloat", combined});
  TinyModelSpec bitnet = family("bitnet");
  bitnet.checkpointLayout = true;
  bitnet.tieWordEmbeddings = true;
  out.push_back({"bitnetCheckpointFloat", bitnet});
  TinyModelSpec ternaryBf16 = family("bitnet");
  ternaryBf16.bfloat16 = true;
  out.push_back({"bitnetBfloat16", ternaryBf16, 2e-2});
  // GraniteMoeHybrid with the dense MLP in place of the experts and the shared MLP.
  TinyModelSpec dense = family("granitemoehybrid");
  dense.extraConfig["num_local_experts"] = nullptr;
  out.push_back({"granitemoehybridDenseFloat", dense});
  dense.quantizationBits = 4;
  out.push_back({"granitemoehybridDenseQ4", dense});
  // Jamba with the dense MLP in every layer.
  TinyModelSpec denseJamba = family("jamba_3b");
  denseJamba.extraConfig["num_experts"] = 1;
  out.push_back({"jamba_3bDenseFloat", denseJamba});
  denseJamba.quantizationBits = 4;
  out.push_back({"jamba_3bDenseQ4", denseJamba});
  TinyModelSpec half = family("gemma3");
  half.bfloat16 = true;
  out.push_back({"gemma3Bfloat16", half, 2e-2});
  return out;
}

class FamilyTest : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    spec_ = GetParam().spec;
    fixtures::writeModelFolder(dir_ / "model", spec_);
  }
  std::shared_ptr<LanguageModel> load() { return fixtures::loadModelFolder(dir_ / "model"); }
  orvek::testing::TempDir dir_;
  TinyModelSpec spec_;
};

TEST_P(FamilyTest, LoadingIsStrictAboutMissingAndExtraTensors) {
  auto weights = fixtures::readWeights(dir_ / "model");
  // Layer 1's query projection, or in a tree of its own the first projection of layer 1.
  std::string text = "model.layers.1.self_attn.q_proj";
  const auto shapes = spec_.tensorShapes();
  if (!shapes.count(spec_.checkpointName(text + ".weight"))) {
    for (const auto& [name, shape] : shapes) {
      if (name.find(".1.") != std::string::npos && name.find("norm") == std::string::npos &&
          name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0) {
        text = name.substr(0, name.size() - 7);
        break;
      }
    }
  }
  const std::string base = spec_.checkpointName(text);
  const std::string loaded = spec_.parameterName(text);
  {
    std::unordered_map<std::string, mx::Array> missing(weights.begin(), weights.end());
    for (const char* suffix : {".weight", ".scales", ".biases"}) missing.erase(base + suffix);
    mx::saveSafetensors(dir_ / "model" / "model.safetensors", missing);
    orvek::testing::expectThrowWhat<mx::Error>(
        [&] { load(); }, "[Module::update] Key \"" + loaded + ".weight\" was not set: the update holds no value for this parameter.");
  }
  {
    std::unordered_map<std::string, mx::Array> extra(weights.begin(), weights.end());
    extra.emplace(spec_.checkpointName("model.layers.0.mlp.extra.weight"), mx::zeros({4}));
    mx::saveSafetensors(dir_ / "model" / "model.safetensors", extra);
    orvek::testing::expectThrowWhat<mx::Error>(
        [&] { load(); },
        "[Module::update] Unhandled key \"" + spec_.parameterName("model.layers.0.mlp.extra.weight") +
            "\": no parameter of the module has this path.");
  }
}

TEST_P(FamilyTest, PrepareInWindowsOfThreeThenSingleStepsEqualsTheCacheFreePass) {
  auto model = load();
  EXPECT_EQ(testing::checkCachedEqualsCacheFree(*model, kPrompt, 3, GetParam().tolerance), "");
}

TEST_P(FamilyTest, CallsOfThreeTokensOnTheCachesEqualTheCacheFreePass) {
  auto model = load();
  EXPECT_EQ(testing::checkChunkedEqualsCacheFree(*model, kPrompt, 3, std::nullopt, GetParam().tolerance), "");
}

TEST_P(FamilyTest, ALaterTokenNeverChangesEarlierLogits) {
  auto model = load();
  EXPECT_EQ(testing::checkLaterTokensLeaveEarlierLogits(*model, kPrompt, 9, GetParam().tolerance), "");
}

// The quantized fixtures of the table only.
class QuantizedFamilyTest : public FamilyTest {};

TEST_P(QuantizedFamilyTest, QuantizedLogitsEqualTheDequantizedTwins) {
  fixtures::writeDequantizedFolder(dir_ / "model", dir_ / "twin");
  auto a = rows((*load())(tokenArray(kPrompt), nullptr));
  auto b = rows((*fixtures::loadModelFolder(dir_ / "twin"))(tokenArray(kPrompt), nullptr));
  EXPECT_LT(testing::relativeDifference(a, b), 2e-5);
}

TEST_P(FamilyTest, OneSeedGivesByteIdenticalFoldersAndLogits) {
  fixtures::writeModelFolder(dir_ / "again", spec_);
  for (const char* file : {"config.json", "model.safetensors"}) {
    EXPECT_EQ(orvek::testing::readFile(dir_ / "again" / file), orvek::testing::readFile(dir_ / "model" / file)) << file;
  }
  auto a = mx::astype((*load())(tokenArray(kPrompt), nullptr), mx::float32);
  auto b = mx::astype((*fixtures::loadModelFolder(dir_ / "again"))(tokenArray(kPrompt), nullptr), mx::float32);
  EXPECT_EQ(a.toVector<float>(), b.toVector<float>());
  EXPECT_TRUE(mx::all(mx::isfinite(a)).item<bool>());
  EXPECT_EQ(a.shape(), (mx::Shape{1, static_cast<int>(kPrompt.size()), spec_.vocabularySize}));
}

TEST_P(FamilyTest, TheRegistryBuildsTheFamilyAndItsCachesPerLayer) {
  auto model = load();
  const LanguageModel& built = *model;
  EXPECT_EQ(unqualifiedTypeName(typeid(built)), classNames().at(spec_.modelType));
  auto kinds = [](const KVCacheList& caches) {
    std::vector<std::string> out;
    for (auto& c : caches) {
      const KVCache& cache = *c;
      out.push_back(unqualifiedTypeName(typeid(cache)));
    }
    return out;
  };
  GenerateParameters limited;
  limited.maxKVSize = 64;
  if (spec_.modelType == "falcon_h1") {
    // A list per layer of the recurrent states and a plain key-value cache, whatever the limit.
    for (const auto& parameters : {std::optional<GenerateParameters>(), std::optional<GenerateParameters>(limited)}) {
      auto caches = model->newCache(parameters);
      EXPECT_EQ(kinds(caches), std::vector<std::string>(2, "CacheList"));
      for (const auto& c : caches) {
        EXPECT_EQ(kinds(dynamic_cast<const CacheList&>(*c).children()), (std::vector<std::string>{"MambaCache", "KVCacheSimple"}));
      }
    }
  } else if (spec_.modelType == "nemotron_h") {
    // Caches of the Mamba and attention layers only, in pattern order, whatever the limit.
    const std::vector<std::string> expected = {"MambaCache", "MambaCache", "KVCacheSimple", "MambaCache"};
    EXPECT_EQ(kinds(model->newCache(std::nullopt)), expected);
    EXPECT_EQ(kinds(model->newCache(limited)), expected);
  } else if (spec_.modelType == "granitemoehybrid" || spec_.modelType == "jamba_3b") {
    // One cache per layer: recurrent state for the Mamba layers, whatever the limit.
    std::vector<std::string> expected = {"MambaCache", "KVCacheSimple", "MambaCache"};
    if (spec_.modelType == "jamba_3b") expected.push_back("KVCacheSimple");
    EXPECT_EQ(kinds(model->newCache(std::nullopt)), expected);
    EXPECT_EQ(kinds(model->newCache(limited)), expected);
  } else if (spec_.modelType == "lfm2" || spec_.modelType == "lfm2_moe") {
    // The convolution tail of each short-convolution layer, whatever the limit.
    const std::vector<std::string> expected = {"MambaCache", "KVCacheSimple", "MambaCache", "KVCacheSimple"};
    EXPECT_EQ(kinds(model->newCache(std::nullopt)), expected);
    EXPECT_EQ(kinds(model->newCache(limited)), expected);
  } else if (spec_.modelType == "qwen3_next" || spec_.modelType.compare(0, 7, "qwen3_5") == 0) {
    // Recurrent state for the delta-rule layers, a growing key-value cache for the attention
    // layers, whatever the limit.
    const std::vector<std::string> expected = {"MambaCache", "KVCacheSimple", "MambaCache", "KVCacheSimple"};
    EXPECT_EQ(kinds(model->newCache(std::nullopt)), expected);
    EXPECT_EQ(kinds(model->newCache(limited)), expected);
  } else if (spec_.modelType == "baichuan_m1") {
    // A list per layer of the convolution state and the key-value cache (layer 0 slides).
    EXPECT_EQ(kinds(model->newCache(limited)), std::vector<std::string>(2, "CacheList"));
    auto caches = model->newCache(std::nullopt);
    for (std::size_t i = 0; i < caches.size(); ++i) {
      EXPECT_EQ(kinds(dynamic_cast<const CacheList&>(*caches[i]).children()),
                (std::vector<std::string>{"MambaCache", i == 0 ? "RotatingKVCache" : "KVCacheSimple"}));
    }
    EXPECT_EQ(dynamic_cast<const CacheList&>(*caches[0])[1]->maxSize().value_or(-1), 4);
  } else if (hasSlidingLayers(spec_.modelType)) {
    std::vector<std::string> expected = {"RotatingKVCache", "KVCacheSimple"};
    if (hasSharedLayers(spec_.modelType)) expected.push_back("RotatingKVCache");  // the shared layers have none
    EXPECT_EQ(kinds(model->newCache(std::nullopt)), expected);
    EXPECT_EQ(kinds(model->newCache(limited)), expected);  // the limit has no effect
    auto caches = model->newCache(std::nullopt);
    const auto& sliding = dynamic_cast<RotatingKVCache&>(*caches[0]);
    EXPECT_EQ(sliding.maxSize().value_or(-1), 4);
    EXPECT_EQ(sliding.keep(), 0);
  } else {
    EXPECT_EQ(kinds(model->newCache(std::nullopt)), std::vector<std::string>(2, "KVCacheSimple"));
    auto limitedCaches = model->newCache(limited);
    EXPECT_EQ(kinds(limitedCaches), std::vector<std::string>(2, "RotatingKVCache"));
    const auto& rotating = dynamic_cast<RotatingKVCache&>(*limitedCaches[1]);
    EXPECT_EQ(rotating.maxSize().value_or(-1), 64);
    EXPECT_EQ(rotating.keep(), 4);
  }
}

std::vector<Fixture> quantizedFixtures() {
  std::vector<Fixture> out;
  for (auto& f : fixturesTable()) {
    if (f.spec.quantizationBits) out.push_back(f);
  }
  return out;
}

// Test names allow letters, digits and underscores only ("lille-130m" becomes "lille_130m").
std::string fixtureName(const ::testing::TestParamInfo<Fixture>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyTest, ::testing::ValuesIn(fixturesTable()), fixtureName);
INSTANTIATE_TEST_SUITE_P(Families, QuantizedFamilyTest, ::testing::ValuesIn(quantizedFixtures()), fixtureName);

// A model that forwards to `forward` but hands out the caches of `caches`; with no cache
// use it runs every call cache-free.
class Misassembled : public LanguageModel {
 public:
  Misassembled(std::shared_ptr<LanguageModel> forward, std::shared_ptr<LanguageModel> caches, bool useCaches)
      : forward_(std::move(forward)), caches_(std::move(caches)), useCaches_(useCaches) {}
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override {
    const int n = static_cast<int>(input.text.tokens.size());
    const int step = windowSize.value_or(512);
    int start = 0;
    for (; n - start > step; start += step) {
      (void)(*this)(mx::reshape(input.text.textSlice(start, start + step).tokens, {1, -1}), &cache);
    }
    return input.text.textSlice(start, n);
  }
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override {
    return (*forward_)(tokens, useCaches_ ? cache : nullptr);
  }
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override {
    return caches_->newCache(parameters);
  }

 private:
  std::shared_ptr<LanguageModel> forward_, caches_;
  bool useCaches_;
};

TEST(FamilyChecksTest, AModelThatDoesNotAdvanceItsCachesIsCaught) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir / "model", family("olmo2"));
  auto model = fixtures::loadModelFolder(dir / "model");
  EXPECT_EQ(testing::checkCachedEqualsCacheFree(*model, kPrompt, 3, 2e-5), "");
  Misassembled stale(model, model, false);
  EXPECT_EQ(testing::checkCachedEqualsCacheFree(stale, kPrompt, 3, 2e-5),
            "cache 0 holds offset 0 after prepare, expected 12");
}

TEST(FamilyChecksTest, ASlidingMaskThatIgnoresTheWindowIsCaught) {
  orvek::testing::TempDir dir;
  TinyModelSpec windowed = family("olmo3");
  fixtures::writeModelFolder(dir / "windowed", windowed);
  TinyModelSpec wide = windowed;  // the same weights, a window wider than any prompt
  wide.extraConfig["sliding_window"] = 1000;
  fixtures::writeModelFolder(dir / "wide", wide);
  auto model = fixtures::loadModelFolder(dir / "windowed");
  EXPECT_EQ(testing::checkCachedEqualsCacheFree(*model, kPrompt, 3, 2e-5), "");
  // Its sliding layers mask as if there were no window, while its caches keep 4 positions.
  Misassembled ignoresWindow(fixtures::loadModelFolder(dir / "wide"), model, true);
  EXPECT_NE(testing::checkCachedEqualsCacheFree(ignoresWindow, kPrompt, 3, 2e-5), "");
}

}  // namespace
}  // namespace lm
