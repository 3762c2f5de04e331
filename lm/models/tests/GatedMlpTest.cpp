// The gated MLP of a decode step: plain quantized gate and up layers of 16-bit activations give
// their products and activation as one node, with the bits of the layers' own chain; other
// layers, many rows or float32 activations keep the chain. A step recorded with the node and
// replayed equals the step built again, bit for bit.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lm/common/LoRALinear.h"
#include "lm/models/DecoderKit.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Fused.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Replay.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using testing::tokenArray;

std::vector<char> bytes(const mx::Array& a) {
  const auto* p = static_cast<const char*>(a.rawData());
  return std::vector<char>(p, p + a.nbytes());
}

// The names of the nodes the unevaluated array `a` is computed from.
std::set<std::string> nodeNames(const mx::Array& a) {
  std::set<std::string> names;
  std::set<const mx::detail::Node*> seen;
  std::function<void(const mx::Array&)> visit = [&](const mx::Array& v) {
    const auto& node = v.desc().node;
    if (!node || !seen.insert(node.get()).second) return;
    names.insert(node->primitive->name());
    for (const mx::Array& in : node->inputs) visit(in);
  };
  visit(a);
  return names;
}

// A layer of bfloat16 weights quantized to 4 bits (bfloat16 scales and biases).
std::shared_ptr<mx::nn::Linear> quantizedLayer(int in, int out, std::uint64_t seed) {
  auto w = mx::astype(mx::random::normal({out, in}, mx::float32, std::nullopt, 0.3f, mx::random::key(seed)),
                      mx::bfloat16);
  auto q = mx::quantize(w, 64, 4);
  mx::eval(q);
  return mx::nn::QuantizedLinear::fromArrays(q[0], q[1], q[2], std::nullopt, 64, 4, mx::QuantizationMode::affine);
}

TEST(GatedMlpTest, PlainQuantizedLayersOfAStepGiveTheChainsBitsInOneNode) {
  struct Case {
    const char* what;
    int rows;
    mx::Dtype x;
    bool adapter;  // the gate under a low-rank adapter
    bool fused;
  };
  const Case cases[] = {
      {"one row", 1, mx::bfloat16, false, true},
      {"a few rows", 4, mx::bfloat16, false, true},
      {"a prompt window", 17, mx::bfloat16, false, false},
      {"float32 activations", 1, mx::float32, false, false},
      {"an adapter", 1, mx::bfloat16, true, false},
  };
  for (MlpKind kind : {MlpKind::gated, MlpKind::gatedGeluTanh}) {
    DecoderSpec spec;
    spec.hiddenSize = 256;
    spec.intermediateSize = 512;
    spec.mlp = kind;
    DecoderMLP mlp(spec);
    mlp.gate = quantizedLayer(256, 512, 1);
    mlp.up = quantizedLayer(256, 512, 2);
    mlp.down = quantizedLayer(512, 256, 3);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (kind == MlpKind::gated ? " silu" : " gelu"));
      const auto plainGate = mlp.gate;
      if (c.adapter) mlp.gate = LoRALinear::from(*plainGate, 4, 2.0f);
      auto x = mx::astype(mx::random::normal({1, c.rows, 256}, mx::float32, std::nullopt, 1.0f, mx::random::key(9)), c.x);
      mx::eval(x);
      // The layers' own chain, as the MLP built it before.
      auto gated = kind == MlpKind::gated ? mx::fused::siluMultiply((*mlp.gate)(x), (*mlp.up)(x))
                                          : mx::fused::geluApproxMultiply((*mlp.gate)(x), (*mlp.up)(x));
      auto want = (*mlp.down)(gated);
      mx::eval(want);
      auto got = mlp(x);
      EXPECT_EQ(nodeNames(got).count("GatedQuantizedProducts"), c.fused ? 1u : 0u);
      mx::eval(got);
      EXPECT_TRUE(bytes(got) == bytes(want));
      mlp.gate = plainGate;
    }
  }
}

// Tiny 4-bit models with bfloat16 activations, as the real folders give them: the step's MLPs
// run as the one node, and replaying the recorded step gives the built step's logits.
TEST(GatedMlpTest, ReplayedStepsWithTheNodeEqualBuiltStepsBitForBit) {
  for (const std::string type : {"qwen3", "gemma3_text"}) {
    SCOPED_TRACE(type);
    orvek::testing::TempDir dir;
    fixtures::TinyModelSpec spec = fixtures::TinyModelSpec::ofType(type);
    spec.quantizationBits = 4;
    spec.hiddenSize = 128;
    spec.intermediateSize = 256;
    fixtures::writeModelFolder(dir.path(), spec);
    fixtures::storeFloatTensorsAsBfloat16(dir.path());
    auto model = fixtures::loadModelFolder(dir.path());
    KVCacheList built = model->newCache(std::nullopt), replayed = model->newCache(std::nullopt);
    const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61};
    auto prefill = [&](KVCacheList& caches) {
      auto logits = (*model)(tokenArray(prompt), &caches);
      return mx::argmax(mx::take(logits, static_cast<int>(prompt.size()) - 1, 1), -1).item<std::int32_t>();
    };
    std::int32_t token = prefill(built);
    ASSERT_EQ(prefill(replayed), token);
    std::shared_ptr<const mx::StepRecording> recording;
    for (int step = 0; step < 12; ++step) {
      const mx::Array input(&token, 1, {1, 1}, mx::int32);
      mx::Array expected = (*model)(input, &built);
      mx::Array actual;
      if (!recording) {
        EXPECT_EQ(nodeNames(expected).count("GatedQuantizedProducts"), 1u);
        mx::StepCapture capture;
        actual = (*model)(input, &replayed);
        recording = capture.finish({input}, {actual});
        ASSERT_TRUE(recording) << "the step was not recorded";
      } else {
        actual = recording->replay({input})[0];
      }
      mx::eval({expected, actual});
      ASSERT_EQ(expected.dtype(), mx::bfloat16);
      ASSERT_TRUE(bytes(actual) == bytes(expected)) << "logits differ at step " << step;
      token = mx::argmax(mx::reshape(expected, {-1}), -1).item<std::int32_t>();
    }
  }
}

}  // namespace
}  // namespace lm
