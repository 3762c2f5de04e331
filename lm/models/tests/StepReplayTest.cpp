// A decode step recorded once and replayed over the next tokens against the same steps built
// one by one: the same logits, bit for bit, and so the same greedy tokens, over caches that
// grow (through several buffer growths) and caches that rotate; and the generation loop, which
// replays, against the same loop building every step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "lm/common/KVCache.h"
#include "lm/common/QuantizedKVCache.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/common/TokenIterator.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Replay.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using testing::tokenArray;

const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2};
constexpr int kSteps = 40;

struct Case {
  std::string type;
  std::optional<int> bits;          // weights quantized with this many bits
  std::optional<int> rotateAt;      // every cache a rotating one of this many positions
  std::string name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  return {
      {"qwen3", std::nullopt, std::nullopt, "qwen3_growing"},
      {"qwen3", 4, 12, "qwen3_4bit_rotating"},
      {"gemma3_text", std::nullopt, std::nullopt, "gemma3_sliding_and_growing"},
      {"gemma3_text", 4, std::nullopt, "gemma3_4bit"},
      {"llama", std::nullopt, 16, "llama_rotating"},
      {"olmo2", 4, std::nullopt, "olmo2_4bit_growing"},
  };
}

class StepReplayTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    TinyModelSpec spec = TinyModelSpec::ofType(GetParam().type);
    spec.quantizationBits = GetParam().bits;
    if (spec.quantizationBits) spec.hiddenSize = spec.intermediateSize = 128;
    fixtures::writeModelFolder(dir_.path(), spec);
    model_ = fixtures::loadModelFolder(dir_.path());
  }

  KVCacheList caches() {
    GenerateParameters parameters;
    if (GetParam().rotateAt) parameters.maxKVSize = *GetParam().rotateAt;
    KVCacheList list = model_->newCache(parameters);
    // Small buffer steps, so growing caches grow several times within the steps.
    for (auto& c : list) {
      if (auto* simple = dynamic_cast<KVCacheSimple*>(c.get())) simple->step = 8;
    }
    return list;
  }

  orvek::testing::TempDir dir_;
  std::shared_ptr<LanguageModel> model_;
};

std::vector<char> bytes(const mx::Array& a) {
  const auto* p = static_cast<const char*>(a.rawData());
  return std::vector<char>(p, p + a.nbytes());
}

TEST_P(StepReplayTest, ReplayedStepsEqualBuiltStepsBitForBit) {
  KVCacheList built = caches(), replayed = caches();
  bool rotates = false;
  for (auto& c : built) rotates = rotates || dynamic_cast<RotatingKVCache*>(c.get()) != nullptr;
  EXPECT_EQ(rotates, GetParam().rotateAt.has_value() || GetParam().type == "gemma3_text");
  auto prefill = [&](KVCacheList& list) {
    auto logits = (*model_)(tokenArray(kPrompt), &list);
    mx::eval({mx::argmax(logits, -1)});
    return mx::argmax(mx::take(logits, static_cast<int>(kPrompt.size()) - 1, 1), -1).item<std::int32_t>();
  };
  std::int32_t token = prefill(built);
  ASSERT_EQ(prefill(replayed), token);
  std::shared_ptr<const mx::StepRecording> recording;
  for (int step = 0; step < kSteps; ++step) {
    const mx::Array input(&token, 1, {1, 1}, mx::int32);
    mx::Array expected = mx::astype((*model_)(input, &built), mx::float32);
    mx::Array actual;
    if (!recording) {
      mx::StepCapture capture;
      actual = (*model_)(input, &replayed);
      recording = capture.finish({input}, {actual});
      ASSERT_TRUE(recording) << "the step was not recorded";
      // At least each layer's update and position.
      EXPECT_GE(recording->holeCount(), 2 * built.size());
    } else {
      actual = recording->replay({input})[0];
    }
    actual = mx::astype(actual, mx::float32);
    mx::eval({expected, actual});
    ASSERT_EQ(bytes(actual), bytes(expected)) << "logits differ at step " << step;
    for (std::size_t i = 0; i < built.size(); ++i) ASSERT_EQ(replayed[i]->offset(), built[i]->offset());
    token = mx::argmax(mx::reshape(expected, {-1}), -1).item<std::int32_t>();
  }
}

INSTANTIATE_TEST_SUITE_P(Families, StepReplayTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Generation replays its one-position steps; building each one instead gives the same tokens.
TEST(StepReplayGenerationTest, GenerationWithReplayEqualsGenerationBuildingEveryStep) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir.path(), TinyModelSpec::ofType("gemma3_text"));
  auto model = fixtures::loadModelFolder(dir.path());
  auto generate = [&](const char* replay) {
    ::setenv("ORVEK_STEP_REPLAY", replay, 1);
    GenerateParameters parameters;
    parameters.maxTokens = 30;
    parameters.temperature = 0.0f;
    TokenIterator iterator(mx::Array(kPrompt.data(), kPrompt.size(), {static_cast<int>(kPrompt.size())}, mx::int32),
                           model, std::nullopt, parameters);
    std::vector<std::int64_t> tokens;
    while (auto t = iterator.next()) tokens.push_back(*t);
    ::unsetenv("ORVEK_STEP_REPLAY");
    return tokens;
  };
  const auto replayed = generate("1"), built = generate("0");
  EXPECT_EQ(replayed.size(), 30u);
  EXPECT_EQ(replayed, built);
}

// Every family that replays its steps: a recorded step replayed gives the logits of the same
// steps built one by one, bit for bit; a family whose step reads something a recording would
// keep fixed refuses the recording and is built every step.
TEST(StepReplayFamiliesTest, EveryReplayingFamilysStepsEqualBuiltStepsOrRefuseTheRecording) {
  const char* types[] = {"qwen2",      "qwen3",       "llama",     "mistral",     "olmo2",       "olmo3",   "starcoder2",
                         "glm4",       "phi",         "cohere",    "granite",     "minicpm",     "ernie4_5", "mimo",
                         "smollm3",    "gemma",       "gemma2",    "gemma3",      "gemma3_text", "gemma4",  "gemma4_text",
                         "gemma3n",    "apertus",     "baichuan_m1", "exaone4",   "internlm2",   "lille-130m", "nanochat",
                         "openelm",    "phi3",        "mistral3",  "bitnet",      "qwen3_moe",   "olmoe",   "glm4_moe",
                         "bailing_moe", "afmoe",      "minimax",   "phimoe",      "falcon_h1",   "nemotron_h", "deepseek_v3",
                         "glm4_moe_lite", "gpt_oss",     "granitemoehybrid"};
  int recorded = 0;
  for (const char* type : types) {
    SCOPED_TRACE(type);
    orvek::testing::TempDir dir;
    fixtures::writeModelFolder(dir.path(), TinyModelSpec::ofType(type));
    auto model = fixtures::loadModelFolder(dir.path());
    if (!model->replaysDecodeSteps()) continue;
    KVCacheList built = model->newCache(std::nullopt), replayed = model->newCache(std::nullopt);
    (*model)(tokenArray(kPrompt), &built);
    (*model)(tokenArray(kPrompt), &replayed);
    std::int32_t token = 7;
    std::shared_ptr<const mx::StepRecording> recording;
    for (int step = 0; step < 12; ++step) {
      const mx::Array input(&token, 1, {1, 1}, mx::int32);
      mx::Array expected = mx::astype((*model)(input, &built), mx::float32);
      mx::Array actual;
      if (step == 0) {
        mx::StepCapture capture;
        actual = (*model)(input, &replayed);
        recording = capture.finish({input}, {actual});
      } else {
        actual = recording ? recording->replay({input})[0] : (*model)(input, &replayed);
      }
      actual = mx::astype(actual, mx::float32);
      mx::eval({expected, actual});
      ASSERT_EQ(bytes(actual), bytes(expected)) << "logits differ at step " << step;
      token = mx::argmax(mx::reshape(expected, {-1}), -1).item<std::int32_t>();
    }
    recorded += recording != nullptr;
  }
  EXPECT_GT(recorded, 20);
}

// A rope whose base follows the sequence length reads the cache's offset on the host: that
// evaluation refuses the recording, so steps past the length where the base starts to grow
// are still those of the built model.
TEST(StepReplayRefusalTest, AHostReadOfTheOffsetRefusesTheRecording) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("internlm2");
  spec.extraConfig = {{"max_position_embeddings", 14}, {"rope_scaling", {{"type", "dynamic"}, {"factor", 2.0}}}};
  fixtures::writeModelFolder(dir.path(), spec);
  auto model = fixtures::loadModelFolder(dir.path());
  KVCacheList built = model->newCache(std::nullopt), replayed = model->newCache(std::nullopt);
  (*model)(tokenArray(kPrompt), &built);
  (*model)(tokenArray(kPrompt), &replayed);
  std::int32_t token = 7;
  std::shared_ptr<const mx::StepRecording> recording;
  for (int step = 0; step < 8; ++step) {  // positions 11 to 18, past 14
    const mx::Array input(&token, 1, {1, 1}, mx::int32);
    mx::Array expected = mx::astype((*model)(input, &built), mx::float32);
    mx::Array actual;
    if (step == 0) {
      mx::StepCapture capture;
      actual = (*model)(input, &replayed);
      recording = capture.finish({input}, {actual});
      EXPECT_FALSE(recording);
    } else {
      actual = recording ? recording->replay({input})[0] : (*model)(input, &replayed);
    }
    actual = mx::astype(actual, mx::float32);
    mx::eval({expected, actual});
    ASSERT_EQ(bytes(actual), bytes(expected)) << "logits differ at step " << step;
    token = mx::argmax(mx::reshape(expected, {-1}), -1).item<std::int32_t>();
  }
}

// The nodes named `name` the unevaluated array `a` is computed from.
std::size_t countNodes(const mx::Array& a, const std::string& name) {
  std::size_t count = 0;
  std::set<const mx::detail::Node*> seen;
  std::vector<const mx::Array*> pending{&a};
  while (!pending.empty()) {
    const mx::Array* v = pending.back();
    pending.pop_back();
    const auto& node = v->desc().node;
    if (!node || !seen.insert(node.get()).second) continue;
    count += node->primitive->name() == name;
    for (const mx::Array& in : node->inputs) pending.push_back(&in);
  }
  return count;
}

// A decode step of a family with per-head RMS norms of its queries and keys (a weight, or
// gemma's 1 + weight) and the plain rope norms and rotates both in one node per layer, in
// float32 and in bfloat16; a prompt window, and a family without those norms, keep the chain.
TEST(StepReplayNodesTest, ADecodeStepNormsAndRotatesQueriesAndKeysInOneNodePerLayer) {
  struct NodeCase {
    const char* type;
    bool bfloat16;
    int positions;
    bool paired;
  };
  const NodeCase cases[] = {
      {"qwen3", false, 1, true},
      {"qwen3", true, 1, true},
      {"qwen3", true, 3, false},
      {"gemma3_text", true, 1, true},
      {"llama", true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.bfloat16 ? " bfloat16 " : " float32 ") + std::to_string(c.positions));
    orvek::testing::TempDir dir;
    fixtures::writeModelFolder(dir.path(), TinyModelSpec::ofType(c.type));
    if (c.bfloat16) fixtures::storeFloatTensorsAsBfloat16(dir.path());
    auto model = fixtures::loadModelFolder(dir.path());
    KVCacheList list = model->newCache(std::nullopt);
    mx::eval({(*model)(tokenArray(kPrompt), &list)});
    const std::vector<int> tokens(static_cast<std::size_t>(c.positions), 7);
    mx::Array logits = (*model)(tokenArray(tokens), &list);
    EXPECT_EQ(countNodes(logits, "RmsNormRopePair"), c.paired ? list.size() : 0u);
    if (c.paired) {
      EXPECT_EQ(countNodes(logits, "RmsNormRope"), 0u);
      EXPECT_EQ(countNodes(logits, "Rope"), 0u);
    }
    mx::eval({logits});
  }
}

// What a recording cannot repeat refuses it: a quantized cache, whose attention is shaped by
// the cache's length, and a cache updated outside the helpers that replay it.
TEST(StepReplayRefusalTest, QuantizedCachesAndUpdatesOutsideTheHelpersAreNotRecorded) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("qwen3");
  spec.headDim = 64;  // a whole quantization group per head
  fixtures::writeModelFolder(dir.path(), spec);
  auto model = fixtures::loadModelFolder(dir.path());
  const std::int32_t token = 3;
  const mx::Array input(&token, 1, {1, 1}, mx::int32);
  {
    KVCacheList list = model->newCache(std::nullopt);
    (*model)(tokenArray(kPrompt), &list);
    for (auto& c : list) c = dynamic_cast<KVCacheSimple&>(*c).toQuantized(64, 8);
    mx::StepCapture capture;
    auto logits = (*model)(input, &list);
    EXPECT_FALSE(capture.finish({input}, {logits}));
  }
  {
    KVCacheSimple cache;
    auto keys = mx::zeros({1, 2, 1, 16}, mx::float32);
    mx::StepCapture capture;
    auto [k, v] = cache.update(keys, keys);
    EXPECT_FALSE(capture.finish({keys}, {k + v}));
  }
}

}  // namespace
}  // namespace lm
