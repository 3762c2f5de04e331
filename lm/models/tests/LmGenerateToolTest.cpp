// lm-generate run as a program on a tiny folder: the ids it prints and the logits it dumps
// match the model run in process.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/mlx/Ops.h"
#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

std::vector<float> readNpyFloats(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 6), "\x93NUMPY");
  const std::size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  EXPECT_NE(bytes.find("'descr': '<f4'"), std::string::npos);
  EXPECT_EQ((10 + headerLength) % 64, 0u);
  std::vector<float> out((bytes.size() - 10 - headerLength) / 4);
  std::memcpy(out.data(), bytes.data() + 10 + headerLength, out.size() * 4);
  return out;
}

TEST(LmGenerateToolTest, PrintsGreedyIdsAndWritesTheLastPromptLogits) {
  orvek::testing::TempDir dir;
  auto spec = fixtures::TinyModelSpec::llama();
  spec.quantizationBits = 4;
  fixtures::writeModelFolder(dir / "model", spec);

  orvek::testing::Subprocess tool(LM_GENERATE_PATH, {(dir / "model").string(), "--prompt-ids", "3,14,15,92,65",
                                                     "--max-tokens", "4", "--logits", (dir / "logits.npy").string(),
                                                     "--prefill-step", "2"});
  auto line = tool.readLine();
  EXPECT_EQ(tool.wait(), 0);
  ASSERT_TRUE(line.has_value());
  auto printed = nlohmann::json::parse(*line).get<std::vector<int>>();
  ASSERT_EQ(printed.size(), 4u);

  // Greedy decoding in process, cache-free, token by token over the growing sequence.
  auto model = fixtures::loadModelFolder(dir / "model");
  std::vector<std::int32_t> sequence = {3, 14, 15, 92, 65};
  std::vector<float> lastPromptLogits;
  for (int step = 0; step < 4; ++step) {
    auto logits = (*model)(mx::Array(sequence.data(), sequence.size(), {1, static_cast<int>(sequence.size())},
                                     mx::int32), nullptr);
    auto last = mx::take(logits, static_cast<int>(sequence.size()) - 1, 1);
    if (step == 0) lastPromptLogits = last.toVector<float>();
    const auto next = mx::argmax(last, -1).item<std::int32_t>();
    EXPECT_EQ(next, printed[static_cast<std::size_t>(step)]) << "step " << step;
    sequence.push_back(next);
  }
  auto dumped = readNpyFloats(dir / "logits.npy");
  ASSERT_EQ(dumped.size(), lastPromptLogits.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) EXPECT_NEAR(dumped[i], lastPromptLogits[i], 1e-4) << i;
}

// The ids lm-generate prints for a folder, with or without --no-cache.
std::vector<int> generatedIds(const std::filesystem::path& folder, bool noCache) {
  std::vector<std::string> args = {folder.string(), "--prompt-ids", "3,14,15,92,65,35,89,79,32,38", "--max-tokens", "6",
                                   "--prefill-step", "3"};
  if (noCache) args.push_back("--no-cache");
  orvek::testing::Subprocess tool(LM_GENERATE_PATH, args);
  auto line = tool.readLine();
  EXPECT_EQ(tool.wait(), 0) << tool.standardError();
  if (!line) return {};
  return nlohmann::json::parse(*line).get<std::vector<int>>();
}

TEST(LmGenerateToolTest, TheCachedAndCacheFreePathsGenerateTheSameIds) {
  orvek::testing::TempDir dir;
  // Olmo3 with a sliding window of 4 below the sequence length, and Phi, both 4-bit.
  auto olmo3 = fixtures::TinyModelSpec::ofType("olmo3");
  olmo3.extraConfig["layer_types"] = {"sliding_attention", "full_attention"};
  auto phi = fixtures::TinyModelSpec::ofType("phi");
  for (auto spec : {olmo3, phi}) {
    SCOPED_TRACE(spec.modelType);
    spec.quantizationBits = 4;
    fixtures::writeModelFolder(dir / spec.modelType, spec);
    auto cached = generatedIds(dir / spec.modelType, false);
    EXPECT_EQ(cached.size(), 6u);
    EXPECT_EQ(cached, generatedIds(dir / spec.modelType, true));
  }
}

// The families with their own trees, 4-bit; BaichuanM1 and Exaone4 with windows of 4 below
// the sequence, BaichuanM1 with its convolution state in the caches.
TEST(LmGenerateToolTest, TheSmallerDenseFamiliesGenerateTheSameIdsWithAndWithoutCaches) {
  orvek::testing::TempDir dir;
  for (const char* type : {"apertus", "baichuan_m1", "exaone4", "internlm2", "lille-130m", "nanochat", "openelm"}) {
    SCOPED_TRACE(type);
    auto spec = fixtures::TinyModelSpec::ofType(type);
    spec.quantizationBits = 4;
    fixtures::writeModelFolder(dir / type, spec);
    auto cached = generatedIds(dir / type, false);
    EXPECT_EQ(cached.size(), 6u);
    EXPECT_EQ(cached, generatedIds(dir / type, true));
  }
}

// Bitnet, Phi3 and Mistral3 (a sliding window of 4 below the sequence) 4-bit, and Mistral3's
// combined FP8 folder as lm-make-model writes it.
TEST(LmGenerateToolTest, TernaryFusedAndCombinedFoldersGenerateTheSameIdsWithAndWithoutCaches) {
  orvek::testing::TempDir dir;
  auto mistral3 = fixtures::TinyModelSpec::ofType("mistral3");
  mistral3.extraConfig = {{"layer_types", {"sliding_attention", "full_attention"}}, {"sliding_window", 4}};
  for (auto spec : {fixtures::TinyModelSpec::ofType("bitnet"), fixtures::TinyModelSpec::ofType("phi3"), mistral3}) {
    SCOPED_TRACE(spec.modelType);
    spec.quantizationBits = 4;
    fixtures::writeModelFolder(dir / spec.modelType, spec);
    auto cached = generatedIds(dir / spec.modelType, false);
    EXPECT_EQ(cached.size(), 6u);
    EXPECT_EQ(cached, generatedIds(dir / spec.modelType, true));
  }
  const auto combined = dir / "combined";
  orvek::testing::Subprocess make(LM_MAKE_MODEL_PATH, {combined.string(), "--type", "mistral3", "--layout", "checkpoint"});
  ASSERT_EQ(make.wait(), 0) << make.standardError();
  EXPECT_TRUE(nlohmann::json::parse(orvek::testing::readFile(combined / "config.json")).contains("text_config"));
  auto cached = generatedIds(combined, false);
  EXPECT_EQ(cached.size(), 6u);
  EXPECT_EQ(cached, generatedIds(combined, true));
}

// Every routed-expert type through both tools: lm-make-model writes the 4-bit folder stacked
// and (where the family's checkpoints store one tensor per expert) per expert; both generate
// the same ids, with and without caches.
TEST(LmGenerateToolTest, EveryRoutedExpertTypeGeneratesTheSameIdsFromStackedAndPerExpertFolders) {
  orvek::testing::TempDir dir;
  for (const std::string type : {"qwen3_moe", "olmoe", "glm4_moe", "bailing_moe", "afmoe", "minimax", "phimoe",
                                 "deepseek_v3", "glm4_moe_lite", "gpt_oss", "mimo_v2_flash"}) {
    SCOPED_TRACE(type);
    std::vector<std::string> layouts = {"stacked"};
    if (type != "bailing_moe" && type != "gpt_oss") layouts.push_back("checkpoint");
    std::vector<std::vector<int>> ids;
    for (const auto& layout : layouts) {
      const auto folder = dir / (type + "-" + layout);
      orvek::testing::Subprocess make(LM_MAKE_MODEL_PATH, {folder.string(), "--type", type, "--bits", "4", "--layers", "3",
                                                           "--layout", layout});
      ASSERT_EQ(make.wait(), 0) << make.standardError();
      ids.push_back(generatedIds(folder, false));
      EXPECT_EQ(ids.back().size(), 6u);
      EXPECT_EQ(ids.back(), generatedIds(folder, true));
    }
    EXPECT_EQ(ids.front(), ids.back());
  }
  // DeepseekV3's and MiMoV2Flash's float checkpoints: F8_E4M3 codes beside block grids, one
  // tensor per expert.
  for (const std::string type : {"deepseek_v3", "mimo_v2_flash"}) {
    SCOPED_TRACE(type);
    std::vector<std::vector<int>> fp8;
    for (const char* layout : {"stacked", "checkpoint"}) {
      const auto folder = dir / (type + "-float-" + layout);
      orvek::testing::Subprocess make(LM_MAKE_MODEL_PATH, {folder.string(), "--type", type, "--layers", "3", "--layout", layout});
      ASSERT_EQ(make.wait(), 0) << make.standardError();
      fp8.push_back(generatedIds(folder, false));
      EXPECT_EQ(fp8.back(), generatedIds(folder, true));
    }
    EXPECT_EQ(fp8.front(), fp8.back());
  }
  orvek::testing::Subprocess bailing(LM_MAKE_MODEL_PATH, {(dir / "b").string(), "--type", "bailing_moe", "--layout", "checkpoint"});
  EXPECT_EQ(bailing.wait(), 1);
  EXPECT_NE(bailing.standardError().find("bailing_moe checkpoints store their experts stacked"), std::string::npos);
}

// FalconH1 4-bit, and its checkpoint layout (conv weights [C, 1, K], multipliers to fold in)
// as lm-make-model writes it, which generates the converted folder's ids.
TEST(LmGenerateToolTest, FalconH1GeneratesTheSameIdsWithAndWithoutCachesInBothLayouts) {
  orvek::testing::TempDir dir;
  auto spec = fixtures::TinyModelSpec::ofType("falcon_h1");
  spec.quantizationBits = 4;
  fixtures::writeModelFolder(dir / "quantized", spec);
  auto cached = generatedIds(dir / "quantized", false);
  EXPECT_EQ(cached.size(), 6u);
  EXPECT_EQ(cached, generatedIds(dir / "quantized", true));
  for (const char* layout : {"plain", "checkpoint"}) {
    orvek::testing::Subprocess make(LM_MAKE_MODEL_PATH, {(dir / layout).string(), "--type", "falcon_h1", "--layout", layout});
    ASSERT_EQ(make.wait(), 0) << make.standardError();
  }
  auto converted = generatedIds(dir / "plain", false);
  EXPECT_EQ(converted.size(), 6u);
  EXPECT_EQ(converted, generatedIds(dir / "checkpoint", false));
  EXPECT_EQ(converted, generatedIds(dir / "checkpoint", true));
}

// NemotronH 4-bit: Mamba, MLP and attention layers, caches for two of them.
TEST(LmGenerateToolTest, NemotronHGeneratesTheSameIdsWithAndWithoutCaches) {
  orvek::testing::TempDir dir;
  auto spec = fixtures::TinyModelSpec::ofType("nemotron_h");
  spec.quantizationBits = 4;
  fixtures::writeModelFolder(dir / "model", spec);
  auto cached = generatedIds(dir / "model", false);
  EXPECT_EQ(cached.size(), 6u);
  EXPECT_EQ(cached, generatedIds(dir / "model", true));
}

// GraniteMoeHybrid with experts, 4-bit and float: its checkpoint layout (conv weights [C, 1, K],
// packed input_linear and output_linear banks) as lm-make-model writes it generates the
// converted folder's ids, with and without caches.
TEST(LmGenerateToolTest, GraniteMoeHybridGeneratesTheSameIdsWithAndWithoutCachesInBothLayouts) {
  orvek::testing::TempDir dir;
  for (const std::vector<std::string>& bits : {std::vector<std::string>{}, std::vector<std::string>{"--bits", "4"}}) {
    SCOPED_TRACE(bits.empty() ? "float" : "4-bit");
    std::vector<std::vector<int>> ids;
    for (const std::string layout : {"plain", "checkpoint"}) {
      const auto folder = dir / (layout + std::to_string(bits.size()));
      std::vector<std::string> args = {folder.string(), "--type", "granitemoehybrid", "--layout", layout};
      args.insert(args.end(), bits.begin(), bits.end());
      orvek::testing::Subprocess make(LM_MAKE_MODEL_PATH, args);
      ASSERT_EQ(make.wait(), 0) << make.standardError();
      ids.push_back(generatedIds(folder, false));
      EXPECT_EQ(ids.back().size(), 6u);
      EXPECT_EQ(ids.back(), generatedIds(folder, true));
    }
    EXPECT_EQ(ids.front(), ids.back());
  }
}

// LFM2 and LFM2MoE (four layers: convolutions of width 3 below the prompt length, attention,
// experts) generate the same ids with and without caches, and their checkpoint layouts (conv
// weights [C, 1, K]; the MoE's w1/w2/w3 names and per-expert tensors) the converted folder's.
TEST(LmGenerateToolTest, Lfm2FamiliesGenerateTheSameIdsWithAndWithoutCachesInBothLayouts) {
  orvek::testing::TempDir dir;
  for (const std::string type : {"lfm2", "lfm2_moe"}) {
    for (const std::vector<std::string>& bits : {std::vector<std::string>{}, std::vector<std::string>{"--bits", "4"}}) {
      SCOPED_TRACE(type + (bits.empty() ? " float" : " 4-bit"));
      std::vector<std::vector<int>> ids;
      for (const std::string layout : {"plain", "checkpoint"}) {
        if (layout == "checkpoint" && type == "lfm2_moe" && !bits.empty()) continue;  // float checkpoints only
        const auto folder = dir / (type + layout + std::to_string(bits.size()));
        std::vector<std::string> args = {folder.string(), "--type", type, "--layers", "4", "--layout", layout};
        args.insert(args.end(), bits.begin(), bits.end());
        orvek::testing::Subprocess make(LM_MAKE_MODEL_PATH, args);
        ASSERT_EQ(make.wait(), 0) << make.standardError();
        ids.push_back(generatedIds(folder, false));
        EXPECT_EQ(ids.back().size(), 6u);
        EXPECT_EQ(ids.back(), generatedIds(folder, true));
      }
      EXPECT_EQ(ids.front(), ids.back());
    }
  }
}

// Jamba with experts, float and 4-bit, in both layouts as lm-make-model writes them (conv
// weights [I, 1, K], one tensor per expert), and with dense MLPs: the same ids with and without
// caches, and the checkpoint layout the converted folder's.
TEST(LmGenerateToolTest, JambaGeneratesTheSameIdsWithAndWithoutCachesInBothLayouts) {
  orvek::testing::TempDir dir;
  for (const std::vector<std::string>& bits : {std::vector<std::string>{}, std::vector<std::string>{"--bits", "4"}}) {
    SCOPED_TRACE(bits.empty() ? "float" : "4-bit");
    std::vector<std::vector<int>> ids;
    for (const std::string layout : {"plain", "checkpoint"}) {
      const auto folder = dir / (layout + std::to_string(bits.size()));
      std::vector<std::string> args = {folder.string(), "--type", "jamba_3b", "--layout", layout};
      args.insert(args.end(), bits.begin(), bits.end());
      orvek::testing::Subprocess make(LM_MAKE_MODEL_PATH, args);
      ASSERT_EQ(make.wait(), 0) << make.standardError();
      ids.push_back(generatedIds(folder, false));
      EXPECT_EQ(ids.back().size(), 6u);
      EXPECT_EQ(ids.back(), generatedIds(folder, true));
    }
    EXPECT_EQ(ids.front(), ids.back());
  }
  auto dense = fixtures::TinyModelSpec::ofType("jamba_3b");
  dense.extraConfig["num_experts"] = 1;
  dense.quantizationBits = 4;
  fixtures::writeModelFolder(dir / "dense", dense);
  auto cached = generatedIds(dir / "dense", false);
  EXPECT_EQ(cached.size(), 6u);
  EXPECT_EQ(cached, generatedIds(dir / "dense", true));
}

// The delta-rule hybrids, float and 4-bit, four layers (delta-rule and attention in turn, a
// conv width below the prompt length): their checkpoint layouts (norm offsets, conv weights
// [C, 1, K], multi-token-prediction tensors, per-expert or fused expert tensors, the
// wrappers' vision tensors) as lm-make-model writes them generate the converted folder's ids,
// with and without caches. Qwen35MoE's fused experts stay float, so only its float layouts
// are compared.
TEST(LmGenerateToolTest, DeltaRuleHybridsGenerateTheSameIdsWithAndWithoutCachesInBothLayouts) {
  orvek::testing::TempDir dir;
  for (const std::string type : {"qwen3_next", "qwen3_5_text", "qwen3_5", "qwen3_5_moe"}) {
    for (const std::vector<std::string>& bits : {std::vector<std::string>{}, std::vector<std::string>{"--bits", "4"}}) {
      SCOPED_TRACE(type + (bits.empty() ? " float" : " 4-bit"));
      std::vector<std::vector<int>> ids;
      for (const std::string layout : {"plain", "checkpoint"}) {
        const auto folder = dir / (type + layout + std::to_string(bits.size()));
        std::vector<std::string> args = {folder.string(), "--type", type, "--layout", layout, "--layers", "4"};
        args.insert(args.end(), bits.begin(), bits.end());
        orvek::testing::Subprocess make(LM_MAKE_MODEL_PATH, args);
        ASSERT_EQ(make.wait(), 0) << make.standardError();
        ids.push_back(generatedIds(folder, false));
        EXPECT_EQ(ids.back().size(), 6u);
        EXPECT_EQ(ids.back(), generatedIds(folder, true));
      }
      if (type != "qwen3_5_moe" || bits.empty()) {
        EXPECT_EQ(ids.front(), ids.back());
      }
    }
  }
}

// Every Gemma type through the tool: sliding windows below the sequence, shared key-value
// layers (five layers for Gemma 4 and 3n), a vision-language Gemma 3 folder.
TEST(LmGenerateToolTest, EveryGemmaTypeGeneratesTheSameIdsWithAndWithoutCaches) {
  orvek::testing::TempDir dir;
  std::vector<fixtures::TinyModelSpec> specs;
  for (const char* type : {"gemma", "gemma2", "gemma3", "gemma3_text", "gemma4", "gemma4_text", "gemma3n"}) {
    auto spec = fixtures::TinyModelSpec::ofType(type);
    if (spec.modelType == "gemma4" || spec.modelType == "gemma4_text" || spec.modelType == "gemma3n") spec.hiddenLayers = 5;
    spec.quantizationBits = 4;
    specs.push_back(spec);
  }
  auto vlm = fixtures::TinyModelSpec::ofType("gemma3");
  vlm.visionLanguageLayout = true;
  specs.push_back(vlm);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    SCOPED_TRACE(spec.modelType + (spec.visionLanguageLayout ? " vision-language" : ""));
    const auto folder = dir / std::to_string(i);
    fixtures::writeModelFolder(folder, spec);
    auto cached = generatedIds(folder, false);
    EXPECT_EQ(cached.size(), 6u);
    EXPECT_EQ(cached, generatedIds(folder, true));
  }
}

TEST(LmGenerateToolTest, MakeModelWritesEveryFamilyThatLoads) {
  orvek::testing::TempDir dir;
  for (const auto& type : fixtures::fixtureModelTypes()) {
    SCOPED_TRACE(type);
    const auto folder = dir / type;
    orvek::testing::Subprocess make(LM_MAKE_MODEL_PATH, {folder.string(), "--type", type, "--bits", "8", "--layers", "3",
                                                         "--seed", "5"});
    ASSERT_EQ(make.wait(), 0) << make.standardError();
    auto spec = fixtures::TinyModelSpec::ofType(type);
    spec.quantizationBits = 8;
    spec.hiddenLayers = 3;
    spec.seed = 5;
    EXPECT_EQ(nlohmann::json::parse(orvek::testing::readFile(folder / "config.json")), spec.config());
    auto model = fixtures::loadModelFolder(folder);
    // One cache per layer that keeps its own keys and values; NemotronH's and Jamba's
    // patterns keep their four cached layers whatever the layer count.
    const auto text = spec.textConfig();
    const bool ownPattern = type == "nemotron_h" || type == "jamba_3b";
    EXPECT_EQ(model->newCache(std::nullopt).size(), ownPattern ? 4u : 3u - text.value("num_kv_shared_layers", 0u));
  }
  orvek::testing::Subprocess unknown(LM_MAKE_MODEL_PATH, {(dir / "x").string(), "--type", "mamba"});
  EXPECT_EQ(unknown.wait(), 1);
  EXPECT_NE(unknown.standardError().find("lm-make-model: no fixture layout for model type 'mamba'"), std::string::npos);
  orvek::testing::Subprocess mxfp4(LM_MAKE_MODEL_PATH, {(dir / "mx").string(), "--type", "glm4", "--bits", "4", "--group",
                                                        "32", "--mode", "mxfp4"});
  ASSERT_EQ(mxfp4.wait(), 0) << mxfp4.standardError();
  EXPECT_NO_THROW(fixtures::loadModelFolder(dir / "mx"));
}

TEST(LmGenerateToolTest, BadArgumentsFailWithAMessageOnStandardError) {
  orvek::testing::Subprocess tool(LM_GENERATE_PATH, {"/nonexistent", "--prompt-ids", "1,x", "--max-tokens", "2"});
  EXPECT_FALSE(tool.readLine().has_value());
  EXPECT_EQ(tool.wait(), 1);
  EXPECT_NE(tool.standardError().find("lm-generate: bad token id 'x'"), std::string::npos);
}

}  // namespace
}  // namespace lm
