// The mixture-of-experts kit and its families: the router against hand-built scores, its
// guards, per-layer expert stacking (and the load failing on a missing expert), the block
// dequantisation, Qwen3MoE's sparse-layer rule, the families against a plain double-precision
// forward pass, and SwitchGLU's sorted path against the unsorted one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lm/common/RoPE.h"
#include "lm/common/SwitchLayers.h"
#include "lm/models/GLM4MoE.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"
#include "lm/models/Qwen3MoE.h"
#include "lm/models/tests/ModelChecks.h"
#include "lm/models/tests/ReferenceDecoder.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/Fused.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Transforms.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using testing::rows;
using testing::tokenArray;

// Expected values are worked out in double and compared to the router's output within 1e-6. For
// the logits below it gives 0.881 for expert 0, 0.269 for expert 2 and 0.953 for expert 7.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The chosen experts of one token with their weights, by expert.
std::map<int, double> chosen(const Routing& r) {
  // The indices are cast to a fixed integer type before being read out. The map is keyed by expert
  // alone, so this suits the routing of a single token: with more tokens, a later one would
  // overwrite an earlier one's weight for the same expert.
  auto idx = mx::astype(r.indices, mx::int32).toVector<int>();
  auto w = mx::astype(r.weights, mx::float32).toVector<float>();
  std::map<int, double> out;
  for (std::size_t i = 0; i < idx.size(); ++i) out[idx[i]] = w[i];
  return out;
}

// Equal sizes plus every wanted expert being present make the two sets identical, so a repeated or
// extra expert also fails. The fatal checks leave only this helper, and the calling test goes on
// with its next case. They also guard the at() below, which would throw for an absent expert.
void expectRouting(const std::map<int, double>& got, const std::map<int, double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [e, w] : want) {
    ASSERT_TRUE(got.count(e)) << "expert " << e << " not chosen";
    EXPECT_NEAR(got.at(e), w, 1e-6) << "expert " << e;
  }
}

TEST(RouterTest, HandBuiltScoresGiveTheFamiliesChoicesAndWeights) {
  // Eight experts in four groups of two; logits of one token.
  const std::vector<float> logits = {2.0f, 1.0f, -1.0f, -2.0f, 0.5f, 0.4f, -0.5f, 3.0f};
  // In order, the scores are about 0.881, 0.731, 0.269, 0.119, 0.622, 0.599, 0.378 and 0.953, so
  // without a bias the ranking starts 7, 0, 1, 4, 5.
  std::vector<double> s(8);
  for (int i = 0; i < 8; ++i) s[i] = sigmoid(logits[i]);
  auto x = mx::Array(logits, {1, 1, 8});
  // The sigmoid cases below copy this spec and change a few fields, so an edit here shifts their
  // expected weights too. With normalize and a scale of 2, the weights of one token add up to 2.
  RouterSpec sigmoidRouter;  // AfMoE, GLM4MoE, MiniMax: the bias steers, the scores weigh
  sigmoidRouter.experts = 8;
  sigmoidRouter.topK = 2;
  sigmoidRouter.score = RouterScore::sigmoid;
  sigmoidRouter.float32Logits = true;
  sigmoidRouter.normalize = true;
  sigmoidRouter.scale = 2.0f;
  // Expert 2's bias lifts it above expert 0; its weight stays its unbiased score.
  auto bias = mx::Array(std::vector<float>{0, 0, 5, 0, 0, 0, 0, 0});
  // With the bias expert 2 ranks at 5.269, ahead of expert 7 at 0.953 and expert 0 at 0.881. The
  // weights still come from 0.269 and 0.953, which gives about 0.44 and 1.56.
  expectRouting(chosen(route(sigmoidRouter, x, bias)),
                {{2, 2 * s[2] / (s[2] + s[7])}, {7, 2 * s[7] / (s[2] + s[7])}});
  // BailingMoe: the biased scores are the weights too, normalised with 1e-20.
  RouterSpec bailing = sigmoidRouter;
  bailing.weights = RouterWeights::biasedScores;
  bailing.normalizeEpsilon = 1e-20f;
  // Expert 7 has a bias of 0, so only expert 2's term changes. The weights become 2 * 5.269 /
  // 6.222 = 1.69 and 0.31, nearly the reverse of the unbiased weighting above.
  const double b2 = s[2] + 5;
  expectRouting(chosen(route(bailing, x, bias)), {{2, 2 * b2 / (b2 + s[7])}, {7, 2 * s[7] / (b2 + s[7])}});
  // Groups: {0,1} 2.08, {2,3} 0.39, {4,5} 1.22, {6,7} 1.33 with two kept: {0,1} and {6,7}.
  RouterSpec grouped = sigmoidRouter;
  // This copies the first sigmoid spec and not the bailing one, so the weights are unbiased scores
  // again. Of the four experts in the two kept groups, expert 6 at 0.378 is the one that a K of 3
  // leaves out. The weights are about 0.69, 0.57 and 0.74.
  grouped.groups = 4;
  grouped.topkGroup = 2;
  grouped.topK = 3;
  expectRouting(chosen(route(grouped, x, std::nullopt)),
                {{0, 2 * s[0] / (s[0] + s[1] + s[7])}, {1, 2 * s[1] / (s[0] + s[1] + s[7])}, {7, 2 * s[7] / (s[0] + s[1] + s[7])}});
  // Every group kept: a plain top 3 (experts 7, 0 and 1 again, 4 next).
  grouped.topkGroup = 4;
  // Expert 4 at 0.622 takes the fourth place just ahead of expert 5 at 0.599. With only two groups
  // kept its group would be out, and expert 6 would come fourth instead.
  grouped.topK = 4;
  expectRouting(chosen(route(grouped, x, std::nullopt)),
                {{0, 2 * s[0] / (s[0] + s[1] + s[4] + s[7])},
                 {1, 2 * s[1] / (s[0] + s[1] + s[4] + s[7])},
                 {4, 2 * s[4] / (s[0] + s[1] + s[4] + s[7])},
                 {7, 2 * s[7] / (s[0] + s[1] + s[4] + s[7])}});
  // A dropped group's 0 outranks a kept expert whose bias pushes it below 0: one group kept,
  // {0,1} (3.88 - 0.77), whose expert 1 scores below the zeros of the dropped groups.
  grouped.topkGroup = 1;
  // Expert 0 ranks at 3.881 and expert 1 at -0.769, so the second place goes to one of six experts
  // tied at 0. Which of them wins is left open, so the checks cover only the count, expert 0 and
  // expert 1.
  grouped.topK = 2;
  auto steer = mx::Array(std::vector<float>{3.0f, -1.5f, 0, 0, 0, 0, 0, 0});
  auto got = chosen(route(grouped, x, steer));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.count(0));
  EXPECT_FALSE(got.count(1)) << "the kept expert 1 scores " << s[1] - 1.5 << ", below a dropped group's 0";
  // K = 1: not normalised, only scaled.
  RouterSpec single = sigmoidRouter;
  single.topK = 1;
  // The spec still has normalize set, yet the weight is 2 * 0.953 = 1.905. Dividing the one score
  // by itself would give 2 whatever the logit was.
  expectRouting(chosen(route(single, x, std::nullopt)), {{7, 2 * s[7]}});

  // Softmax over all experts: raw probabilities (OlmoE, Qwen3MoE without norm_topk_prob),
  // renormalised, or a softmax over the chosen logits (PhiMoE).
  std::vector<double> p(8);
  double total = 0;
  // The assignment inside the sum stores each exponential and adds it to the total in one step;
  // the next loop divides by that total. The total is about 34.44, so p[0] is 0.215 and p[7] is
  // 0.583.
  for (int i = 0; i < 8; ++i) total += (p[i] = std::exp(logits[i]));
  for (auto& v : p) v /= total;
  RouterSpec softmax;
  softmax.experts = 8;
  softmax.topK = 2;
  softmax.preciseSoftmax = true;
  softmax.chooseByLogits = true;
  // With normalize left unset the two weights are shares of all eight experts, so they add up to
  // about 0.80 and not to 1.
  expectRouting(chosen(route(softmax, x, std::nullopt)), {{0, p[0]}, {7, p[7]}});
  // Both flags are set because normalize alone leaves K = 1 untouched, as the sigmoid case above
  // shows. With normalizeSingle the single expert 7 gets 1.0 below, where its raw probability is
  // 0.583.
  softmax.normalize = softmax.normalizeSingle = true;
  expectRouting(chosen(route(softmax, x, std::nullopt)), {{0, p[0] / (p[0] + p[7])}, {7, p[7] / (p[0] + p[7])}});
  softmax.topK = 1;
  expectRouting(chosen(route(softmax, x, std::nullopt)), {{7, 1.0}});
  RouterSpec phi;
  phi.experts = 8;
  phi.topK = 2;
  phi.weights = RouterWeights::chosenLogitsSoftmax;
  // The softmax runs over the logits 2 and 3 only, giving 0.269 and 0.731. These equal the
  // renormalised probabilities above, since the total over all eight experts cancels out of the
  // ratio.
  const double e0 = std::exp(2.0), e7 = std::exp(3.0);
  expectRouting(chosen(route(phi, x, std::nullopt)), {{0, e0 / (e0 + e7)}, {7, e7 / (e0 + e7)}});
}

TEST(RouterTest, SettingsTheChoiceCannotRunOnAreRefusedWithAMessage) {
  struct Row {
    // The fields stand in the order the rows below use: 6, 2, 4, 1 means six experts, two chosen,
    // four groups, one kept. Six does not divide by four, hence that row's message.
    int experts, topK, groups, topkGroup;
    std::string message;
  };
  // Each row breaks one setting and leaves the others usable, except the last. With no experts the
  // valid range for K is empty as well, so its message shows that the expert count is reported
  // ahead of K.
  const std::vector<Row> table = {
      {8, 0, 1, 1, "Unsupported model configuration: num_experts_per_tok is 0, expected 1 ... 8"},
      {8, 9, 1, 1, "Unsupported model configuration: num_experts_per_tok is 9, expected 1 ... 8"},
      {6, 2, 4, 1, "Unsupported model configuration: n_group is 4, expected a divisor of 6 experts"},
      {8, 2, 8, 1, "Unsupported model configuration: n_group is 8, expected groups of at least 2 of the 8 experts"},
      {8, 2, 4, 0, "Unsupported model configuration: topk_group is 0, expected 1 ... 4"},
      {8, 2, 4, 5, "Unsupported model configuration: topk_group is 5, expected 1 ... 4"},
      {0, 1, 1, 1, "Unsupported model configuration: num_experts is 0, expected at least 1"},
  };
  for (const auto& row : table) {
    RouterSpec s;
    s.experts = row.experts;
    s.topK = row.topK;
    s.groups = row.groups;
    s.topkGroup = row.topkGroup;
    // The two key names are passed in because families spell these settings differently in their
    // configuration, and the message has to quote the key a user can find there.
    orvek::testing::expectThrowWhat<ModelArchitectureError>(
        [&] { checkRouterSpec(s, "num_experts", "num_experts_per_tok"); }, row.message);
  }
  // All limits are inclusive: K may equal the expert count, every group may be kept, and 8 experts
  // in 4 groups leave exactly the smallest allowed group of two.
  RouterSpec fine;
  fine.experts = 8;
  fine.topK = 8;
  fine.groups = 4;
  fine.topkGroup = 4;
  EXPECT_NO_THROW(checkRouterSpec(fine, "num_experts", "num_experts_per_tok"));
}

TEST(ExpertStackingTest, EachLayerStacksItsOwnExpertsAndAMissingOneFailsNamingIt) {
  // Each expert's tensors are filled with its own number, so a slice of the stacked bank tells
  // which expert it came from. Only up_proj is present; the other gated projections have no
  // tensors at all, and stacking must pass over them without an error.
  WeightMap w;
  for (int e = 0; e < 3; ++e) {
    for (const char* suffix : {"weight", "scales", "biases"}) {
      w.emplace("model.layers.1.mlp.experts." + std::to_string(e) + ".up_proj." + suffix, mx::full({2, 4}, float(e)));
    }
  }
  w.emplace("model.layers.0.mlp.up_proj.weight", mx::zeros({2, 4}));  // a dense layer 0
  WeightMap stacked = w;
  stackLayerExperts(stacked, "model.layers.0.mlp.", "experts", "switch_mlp", 3, gatedProjections());
  stackLayerExperts(stacked, "model.layers.1.mlp.", "experts", "switch_mlp", 3, gatedProjections());
  // Nine per-expert tensors become three banks, and the dense layer's weight is the fourth entry.
  // The count therefore also shows that the per-expert keys are removed and that the call on layer
  // 0 changed nothing.
  ASSERT_EQ(stacked.size(), 4u);
  for (const char* suffix : {"weight", "scales", "biases"}) {
    const auto& bank = stacked.at(std::string("model.layers.1.mlp.switch_mlp.up_proj.") + suffix);
    EXPECT_EQ(bank.shape(), (mx::Shape{3, 2, 4}));
    // The first take picks expert 2 and drops the expert axis, leaving [2, 4]; the second picks
    // its first row. Four values of 2 mean that the experts were stacked in numeric order.
    EXPECT_EQ(mx::take(mx::take(bank, 2, 0), 0, 0).toVector<float>(), std::vector<float>(4, 2.0f));
  }
  // The stacking above worked on a copy, so w still holds the per-expert tensors. Experts 0 and 1
  // keep their scales, which makes this a gap in a tensor family that exists, unlike a projection
  // that is absent for every expert.
  w.erase("model.layers.1.mlp.experts.2.up_proj.scales");
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { stackLayerExperts(w, "model.layers.1.mlp.", "experts", "switch_mlp", 3, gatedProjections()); },
      "Missing expert weight model.layers.1.mlp.experts.2.up_proj.scales for the stacked "
      "model.layers.1.mlp.switch_mlp.up_proj.scales");
}

TEST(BlockDequantisationTest, EachBlockTakesItsScaleAndAGridOfAnotherShapeIsRefused) {
  // [130, 260] spans 2 x 3 blocks; the last ones are partial.
  auto w = mx::random::uniform(-1.0, 1.0, {130, 260});
  auto grid = mx::Array(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  auto out = dequantizeBlocks(w, grid, mx::float32, "w");
  ASSERT_EQ(out.shape(), w.shape());
  auto a = w.toVector<float>(), b = out.toVector<float>();
  // The sampled rows and columns lie at the ends of the weight and on both sides of each block
  // edge, where an index off by one would pick a neighbouring scale.
  for (int r : {0, 127, 128, 129}) {
    for (int c : {0, 127, 128, 255, 256, 259}) {
      // The grid is stored row by row with three columns. For r = 128 and c = 256 the block is row
      // 1, column 2, so the scale is 1 + 3 + 2 = 6, the last grid value.
      const float scale = 1.0f + static_cast<float>((r / 128) * 3 + c / 128);
      EXPECT_FLOAT_EQ(b[r * 260 + c], a[r * 260 + c] * scale) << r << ", " << c;
    }
  }
  // The input is float32, so a bfloat16 result shows that the output type comes from the argument
  // and not from the weight.
  EXPECT_EQ(dequantizeBlocks(w, grid, mx::bfloat16, "w").dtype(), mx::bfloat16);
  // The expected grid rounds partial blocks up: 130 / 128 gives 2 and 260 / 128 gives 3. The last
  // argument serves to name the tensor in the message.
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { dequantizeBlocks(w, mx::ones({2, 2}), mx::float32, "model.layers.0.mlp.w1.weight"); },
      "model.layers.0.mlp.w1.weight: weight_scale_inv of shape [2, 2] for a weight of [130, 260], expected [2, 3]");
}

TEST(Qwen3MoETest, TheSparseLayerRuleFollowsTheStepAndTheDenseList) {
  struct Row {
    std::int64_t experts, step;
    std::vector<std::int64_t> mlpOnly;
    std::vector<bool> sparse;  // layers 0 ... 3
  };
  // Layers count from 1 for the step, so a layer i is sparse when (i + 1) is a multiple of it: a
  // step of 2 selects layers 1 and 3. The dense list overrides the step, which is why listing
  // layer 1 leaves only layer 3. The final row has a step of 0 that does no harm, as each layer is
  // listed and decided before the step is read.
  const std::vector<Row> table = {
      {8, 1, {}, {true, true, true, true}},
      {8, 2, {}, {false, true, false, true}},
      {8, 2, {1}, {false, false, false, true}},
      {8, 1, {0, 2}, {false, true, false, true}},
      {0, 0, {}, {false, false, false, false}},  // no experts: a step of 0 is never read
      {8, 0, {0, 1, 2, 3}, {false, false, false, false}},
  };
  for (const auto& row : table) {
    Qwen3MoEConfiguration c;
    c.numExperts = row.experts;
    c.decoderSparseStep = row.step;
    c.mlpOnlyLayers = row.mlpOnly;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(qwen3MoESparseLayer(c, i), row.sparse[i]) << "step " << row.step << " layer " << i;
  }
  // Here there are experts and no dense list, so the step has to be read. It must be refused with
  // a message, since taking a remainder by 0 is undefined.
  Qwen3MoEConfiguration zero;
  zero.numExperts = 8;
  zero.decoderSparseStep = 0;
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { qwen3MoESparseLayer(zero, 0); }, "Unsupported model configuration: decoder_sparse_step is 0, expected at least 1");
}

TEST(MoEFamilyTest, LogitsMatchAPlainDoublePrecisionForwardPass) {
  std::vector<TinyModelSpec> table;
  // Each family runs twice: in float with separate output weights, and in 4-bit with tied
  // embeddings and another seed. The second spec copies the first, so three layers and attention
  // bias apply to both.
  for (const char* type : {"qwen3_moe", "glm4_moe"}) {
    TinyModelSpec s = TinyModelSpec::ofType(type);
    s.hiddenLayers = 3;
    s.attentionBias = true;
    table.push_back(s);
    TinyModelSpec q4 = s;
    q4.quantizationBits = 4;
    q4.tieWordEmbeddings = true;
    q4.seed = 11;
    if (q4.modelType == "glm4_moe") q4.extraConfig["n_group"] = 1;  // no group limiting
    table.push_back(q4);
  }
  const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2, 12};
  for (const auto& spec : table) {
    SCOPED_TRACE(spec.modelType + (spec.quantizationBits ? " 4-bit" : " float"));
    orvek::testing::TempDir dir;
    fixtures::writeModelFolder(dir / "model", spec);
    std::filesystem::path floats = dir / "model";
    // The reference works on plain float weights. For a quantized folder it reads the dequantized
    // values, so both sides compute with the same effective weights and the rounding done by
    // quantization does not count as a difference.
    if (spec.quantizationBits) {
      fixtures::writeDequantizedFolder(dir / "model", dir / "float");
      floats = dir / "float";
    }
    auto model = fixtures::loadModelFolder(dir / "model");
    testing::ReferenceDecoder reference(spec, fixtures::readWeights(floats));
    EXPECT_LT(testing::relativeDifference(rows((*model)(tokenArray(prompt), nullptr)), reference.logits(prompt)), 2e-5);
  }
}

// The checkpoints' own layout: one tensor per expert (with its scales and biases when
// quantized; MiniMax's w1, w2, w3, its float projections block-scaled by a weight_scale_inv
// grid) loads to the stacked folder's logits, and a missing expert fails naming its tensor.
TEST(MoEFamilyTest, PerExpertCheckpointsGiveTheStackedFoldersLogits) {
  struct Row {
    // The fields up and down hold the names used per expert in the checkpoint, while the stacked
    // side uses up_proj and down_proj throughout. For minimax, w3 therefore ends up in up_proj and
    // w2 in down_proj. The last field is the configuration key that holds the expert count.
    std::string type, block, bank, up, down, experts;
  };
  const std::vector<Row> table = {
      {"qwen3_moe", "mlp", "switch_mlp", "up_proj", "down_proj", "num_experts"},
      {"olmoe", "mlp", "switch_mlp", "up_proj", "down_proj", "num_experts"},
      {"glm4_moe", "mlp", "switch_mlp", "up_proj", "down_proj", "n_routed_experts"},
      {"afmoe", "mlp", "experts", "up_proj", "down_proj", "num_experts"},
      {"minimax", "block_sparse_moe", "switch_mlp", "w3", "w2", "num_local_experts"},
      {"phimoe", "block_sparse_moe", "switch_mlp", "w3", "w2", "num_local_experts"},
  };
  const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9};
  for (const auto& row : table) {
    const std::string layer = "model.layers.1." + row.block + ".";
    for (int bits : {0, 4}) {
      SCOPED_TRACE(row.type + (bits ? " 4-bit" : " float"));
      orvek::testing::TempDir dir;
      TinyModelSpec spec = TinyModelSpec::ofType(row.type);
      if (bits) spec.quantizationBits = bits;
      // The same spec is written twice with only the layout flag changed in between, so both
      // folders describe the same model. That is what allows the exact comparison of logits
      // further down.
      fixtures::writeModelFolder(dir / "stacked", spec);
      spec.checkpointLayout = true;
      fixtures::writeModelFolder(dir / "experts", spec);
      auto perExpert = fixtures::readWeights(dir / "experts");
      EXPECT_EQ(perExpert.count(layer + row.bank + ".up_proj.weight"), 0u);
      EXPECT_EQ(perExpert.count(layer + "experts.1." + row.up + ".weight"), 1u);
      EXPECT_EQ(perExpert.count(layer + "experts.1." + row.up + ".scales"), bits ? 1u : 0u);
      // Only the float minimax folder carries scale grids. They appear on attention projections
      // too, not just on the experts, so layer 0 is checked as well.
      const bool blockScaled = row.type == "minimax" && !bits;
      EXPECT_EQ(perExpert.count(layer + "experts.1." + row.up + ".weight_scale_inv"), blockScaled ? 1u : 0u);
      EXPECT_EQ(perExpert.count("model.layers.0.self_attn.q_proj.weight_scale_inv"), blockScaled ? 1u : 0u);
      auto a = (*fixtures::loadModelFolder(dir / "stacked"))(tokenArray(prompt), nullptr);
      auto b = (*fixtures::loadModelFolder(dir / "experts"))(tokenArray(prompt), nullptr);
      // The logits must match to the last bit, with no tolerance: stacking, and block scaling
      // where it applies, has to restore exactly the weights of the stacked folder.
      EXPECT_EQ(mx::astype(a, mx::float32).toVector<float>(), mx::astype(b, mx::float32).toVector<float>());
      std::unordered_map<std::string, mx::Array> missing(perExpert.begin(), perExpert.end());
      const int experts = spec.config().at(row.experts).get<int>();
      // Dropping the highest-numbered expert leaves an unbroken run from 0, so the gap shows only
      // against the expert count in the configuration.
      const std::string last = layer + "experts." + std::to_string(experts - 1) + "." + row.down + ".weight";
      ASSERT_EQ(missing.erase(last), 1u);
      // The grid goes together with its weight, so that the missing weight is the only thing
      // wrong. Folders without block scaling have no such key and the erase does nothing, hence no
      // check on its result.
      missing.erase(last + "_scale_inv");
      // This overwrites the weights in the folder and keeps its configuration, so the reload below
      // expects the same model as before.
      mx::saveSafetensors(dir / "experts" / "model.safetensors", missing);
      orvek::testing::expectThrowWhat<ModelArchitectureError>(
          [&] { fixtures::loadModelFolder(dir / "experts"); },
          "Missing expert weight " + last + " for the stacked " + layer + row.bank + ".down_proj.weight");
    }
  }
}

TEST(MiniMaxTest, AScaleGridOfTheWrongShapeOrUndecodedCodesFailTheLoad) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("minimax");
  spec.checkpointLayout = true;
  fixtures::writeModelFolder(dir / "model", spec);
  auto weights = fixtures::readWeights(dir / "model");
  std::unordered_map<std::string, mx::Array> wrong(weights.begin(), weights.end());
  const std::string key = "model.layers.0.self_attn.q_proj.weight";
  // A 64 by 64 weight fits into a single 128 by 128 block, so its grid is [1, 1]; a grid of two
  // rows cannot belong to it.
  wrong.insert_or_assign(key + "_scale_inv", mx::ones({2, 1}));
  mx::saveSafetensors(dir / "model" / "model.safetensors", wrong);
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { fixtures::loadModelFolder(dir / "model"); },
      key + ": weight_scale_inv of shape [2, 1] for a weight of [64, 64], expected [1, 1]");
  // Starting again from the weights as first read puts the valid grid back, so the second failure
  // can only come from the type of the weight.
  wrong = {weights.begin(), weights.end()};
  wrong.insert_or_assign(key, mx::zeros({64, 64}, mx::uint8));  // codes the reader did not decode
  mx::saveSafetensors(dir / "model" / "model.safetensors", wrong);
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { fixtures::loadModelFolder(dir / "model"); }, key + ": block-scaled weight of type uint8 must be decoded to floats first");
}

// A block-scaled weight stored as F8_E4M3 codes is decoded before its grid multiplies it: the
// folder gives the logits of the same folder holding the decoded values as floats.
TEST(MiniMaxTest, Fp8CodesAreDecodedBeforeTheirGrid) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("minimax");
  spec.checkpointLayout = true;
  fixtures::writeModelFolder(dir / "model", spec);
  auto weights = fixtures::readWeights(dir / "model");
  const std::string key = "model.layers.0.self_attn.q_proj.weight";
  // Encoding to 8 bits rounds the values. The float folder must therefore hold the decoded codes
  // and not the weights first written, or the two models would differ by that rounding.
  const mx::Array codes = mx::toFp8(weights.at(key));
  // The second map copies the first before either is changed, so the two differ in this one tensor
  // only.
  std::unordered_map<std::string, mx::Array> decoded(weights.begin(), weights.end()), fp8 = decoded;
  decoded.insert_or_assign(key, mx::fromFp8(codes, mx::float32));
  fp8.insert_or_assign(key, codes);
  // The folder is copied before its weights are replaced, which gives both sides the same
  // configuration. Only the weight file is then written anew on each side.
  std::filesystem::copy(dir / "model", dir / "fp8", std::filesystem::copy_options::recursive);
  mx::saveSafetensors(dir / "model" / "model.safetensors", decoded);
  // The last argument records the tensor's stored type under its key. The reader needs it to tell
  // these codes from ordinary bytes, which the test above shows being refused for a block-scaled
  // weight.
  mx::saveSafetensors(dir / "fp8" / "model.safetensors", fp8, {{"format", "mlx"}}, {{key, "F8_E4M3"}});
  const std::vector<int> prompt = {1, 5, 9, 2};
  auto a = (*fixtures::loadModelFolder(dir / "model"))(tokenArray(prompt), nullptr);
  auto b = (*fixtures::loadModelFolder(dir / "fp8"))(tokenArray(prompt), nullptr);
  EXPECT_EQ(mx::astype(a, mx::float32).toVector<float>(), mx::astype(b, mx::float32).toVector<float>());
}

TEST(MoEFamilyTest, ConfigurationsNoRouterCanRunOnFailAtConstruction) {
  TinyModelSpec glm = TinyModelSpec::ofType("glm4_moe");
  // Writing the folder does not check the setting, so the refusal comes from loading it.
  glm.extraConfig["topk_group"] = 3;  // of 2 groups
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir / "glm", glm);
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { fixtures::loadModelFolder(dir / "glm"); }, "Unsupported model configuration: topk_group is 3, expected 1 ... 2");
  // Assigning the whole map also drops the topk_group of 3 set above; otherwise that setting could
  // cause the throw and hide whether the method is checked.
  glm.extraConfig = {{"topk_method", "greedy"}};
  fixtures::writeModelFolder(dir / "method", glm);
  EXPECT_THROW(fixtures::loadModelFolder(dir / "method"), ModelArchitectureError);
  TinyModelSpec af = TinyModelSpec::ofType("afmoe");
  af.extraConfig["layer_types"] = {"sliding_attention"};  // for 2 layers
  fixtures::writeModelFolder(dir / "af", af);
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { fixtures::loadModelFolder(dir / "af"); },
                                                          "layer_types holds 1 entries for 2 layers");
  TinyModelSpec qwen = TinyModelSpec::ofType("qwen3_moe");
  qwen.extraConfig["num_experts_per_tok"] = 5;  // of 4
  fixtures::writeModelFolder(dir / "qwen", qwen);
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { fixtures::loadModelFolder(dir / "qwen"); },
      "Unsupported model configuration: num_experts_per_tok is 5, expected 1 ... 4");
}

TEST(BailingMoeTest, TakesItsExpertsStackedOnlyAndWithoutExpertsEveryLayerIsDense) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("bailing_moe");
  fixtures::writeModelFolder(dir / "stacked", spec);
  EXPECT_NO_THROW(fixtures::loadModelFolder(dir / "stacked"));
  // The same banks as one tensor per expert are keys the tree lacks.
  auto weights = fixtures::readWeights(dir / "stacked");
  std::unordered_map<std::string, mx::Array> perExpert;
  for (const auto& [name, a] : weights) {
    const auto at = name.find(".switch_mlp.");
    if (at == std::string::npos) {
      perExpert.emplace(name, a);
      continue;
    }
    for (int e = 0; e < a.shape(0); ++e) {
      // The 12 is the length of ".switch_mlp." with both dots. For expert 0,
      // "model.layers.1.mlp.switch_mlp.up_proj.weight" becomes
      // "model.layers.1.mlp.experts.0.up_proj.weight", and take drops the expert axis to leave
      // that expert's own matrix.
      perExpert.emplace(name.substr(0, at) + ".experts." + std::to_string(e) + "." + name.substr(at + 12), mx::take(a, e, 0));
    }
  }
  mx::saveSafetensors(dir / "stacked" / "model.safetensors", perExpert);
  // The error type differs from the missing-expert failures elsewhere: here no expert is missing,
  // and the load fails on names that the module tree does not know.
  EXPECT_THROW(fixtures::loadModelFolder(dir / "stacked"), mx::Error);
  spec.extraConfig["num_experts"] = 0;
  fixtures::writeModelFolder(dir / "dense", spec);
  // With no experts, layer 1 holds an ordinary gate_proj directly under mlp. The forward pass
  // below then shows that the loaded model runs and gives finite logits.
  EXPECT_EQ(fixtures::readWeights(dir / "dense").count("model.layers.1.mlp.gate_proj.weight"), 1u);
  auto model = fixtures::loadModelFolder(dir / "dense");
  EXPECT_TRUE(mx::all(mx::isfinite((*model)(tokenArray({1, 2, 3}), nullptr))).item<bool>());
}

TEST(PhiMoETest, OneLongFactorStandsForEveryPairAndTheListsChangeTheRotation) {
  orvek::testing::TempDir dir;
  const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71};
  // Each call writes its own subfolder, so every case needs a different name. Apart from the
  // scaling the spec is the same each time, so any change in the logits comes from the scaling.
  auto logits = [&](const std::optional<nlohmann::json>& scaling, const std::string& name) {
    TinyModelSpec spec = TinyModelSpec::ofType("phimoe");
    spec.ropeScaling = scaling;
    fixtures::writeModelFolder(dir / name, spec);
    return mx::astype((*fixtures::loadModelFolder(dir / name))(tokenArray(prompt), nullptr), mx::float32).toVector<float>();
  };
  const auto none = logits(std::nullopt, "none");
  EXPECT_EQ(none, logits(nlohmann::json{{"long_factor", {1.0}}}, "one"));  // absent lists are [1.0]
  // Both sides of the next comparison set the same long_mscale, so they differ only in whether the
  // factor is given once or eight times.
  const auto single = logits(nlohmann::json{{"long_factor", {2.0}}, {"long_mscale", 1.0}}, "single");
  EXPECT_EQ(single, logits(nlohmann::json{{"long_factor", std::vector<double>(8, 2.0)}, {"long_mscale", 1.0}}, "eight"));
  // Without this check the comparison above would also pass if the factors were ignored
  // altogether.
  EXPECT_NE(single, none);
  TinyModelSpec wrong = TinyModelSpec::ofType("phimoe");
  // Two values are neither the single shared factor nor one for each of the eight pairs, so the
  // list cannot be applied.
  wrong.ropeScaling = nlohmann::json{{"long_factor", {1.0, 2.0}}};
  fixtures::writeModelFolder(dir / "wrong", wrong);
  orvek::testing::expectThrowWhat<RopeConfigurationError>([&] { fixtures::loadModelFolder(dir / "wrong"); },
                                                          "long_factor must hold 8 values or one, got 2");
}

// Per token, the same K experts with the same weights (up to the order of their sum).
void expectSameChoice(const mx::Array& indices, const mx::Array& weights, const mx::Array& wantIndices,
                      const mx::Array& wantWeights, int tokens) {
  const auto gi = indices.toVector<std::uint32_t>(), wi = wantIndices.toVector<std::uint32_t>();
  const auto gw = mx::astype(weights, mx::float32).toVector<float>(), ww = mx::astype(wantWeights, mx::float32).toVector<float>();
  ASSERT_EQ(gi.size(), wi.size());
  // The arrays are read out flat, so K follows from the length. With 28 indices for 7 tokens K is
  // 4, and token 2 owns entries 8 to 11.
  const std::size_t k = gi.size() / static_cast<std::size_t>(tokens);
  for (int t = 0; t < tokens; ++t) {
    std::map<std::uint32_t, float> got, want;
    // Collecting each token into maps makes the comparison independent of the order in which the
    // experts were returned. An expert returned twice shrinks its map and fails the size check
    // below.
    for (std::size_t j = t * k; j < (t + 1) * k; ++j) got[gi[j]] = gw[j], want[wi[j]] = ww[j];
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [e, v] : want) {
      ASSERT_TRUE(got.count(e)) << "token " << t << ": expert " << e << " not chosen";
      EXPECT_NEAR(got.at(e), v, 1e-6) << "token " << t << ": expert " << e;
    }
  }
}

TEST(SparseMoEBlockTest, ARawGateWeightGivesThePlainProductsChoiceAndWeights) {
  // The router's product over a loaded weight, 16-bit (dense, or the view of a dense
  // transpose as GLM4MoELite keeps it) or float32, for one token, a few, and more than the
  // one-node product takes, against route() over matmul on the weight itself; then a new
  // weight of the same shape, which the router must follow.
  SparseBlockSpec spec;
  spec.hidden = 64;
  spec.expertWidth = 16;
  spec.router.experts = 16;
  spec.router.topK = 4;
  spec.router.score = RouterScore::sigmoid;
  spec.router.float32Logits = true;
  spec.router.normalize = true;
  spec.router.scale = 2.5f;
  spec.gateForm = GateForm::rawWeight;
  spec.biasKey = "gate.e_score_correction_bias";
  const auto bias = mx::random::uniform(-0.5, 0.5, {16}, mx::float32, mx::random::key(9));
  // This must repeat the router settings above (K of 4, sigmoid, normalised, scale 2.5), because
  // the reference chain is compared with route() on the same logits.
  const mx::fused::TopKRoute chain{.k = 4, .sigmoid = true, .normalize = true, .scale = 2.5f};
  struct Case {
    mx::Dtype weight, input;
    bool transposedView;
    int tokens;
  };
  const Case cases[] = {{mx::bfloat16, mx::bfloat16, true, 1},  {mx::bfloat16, mx::bfloat16, false, 1},
                        {mx::bfloat16, mx::bfloat16, true, 7},  {mx::float16, mx::bfloat16, true, 1},
                        {mx::bfloat16, mx::float32, false, 3},  {mx::float16, mx::float16, false, 1},
                        {mx::float32, mx::bfloat16, false, 1},  {mx::bfloat16, mx::bfloat16, true, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(mx::toString(c.weight) + " weight, " + mx::toString(c.input) + " input, " +
                 (c.transposedView ? "transposed view, " : "dense, ") + std::to_string(c.tokens) + " tokens");
    SparseMoEBlock block(spec);
    auto x = mx::astype(mx::random::normal({1, c.tokens, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(5)), c.input);
    // The block is kept across both seeds on purpose. If it held on to anything derived from the
    // first weight, the second round would return the old choice.
    for (int seed : {1, 2}) {
      auto w = mx::astype(mx::random::normal({16, 64}, mx::float32, 0.0f, 0.5f, mx::random::key(seed)), c.weight);
      // The inner transpose is copied to contiguous memory and then transposed back. The values
      // and the [16, 64] shape stay the same, but the weight is now a view with swapped strides.
      if (c.transposedView) w = mx::transpose(mx::contiguous(mx::transpose(w)));
      mx::eval(std::vector<mx::Array>{w});
      block.update({{"gate.weight", w}, {"gate.e_score_correction_bias", bias}}, mx::nn::noUnusedKeys);
      const auto logits = mx::matmul(x, mx::transpose(w));
      const auto want = route(spec.router, logits, bias);
      // The second call repeats the first with nothing changed, so state left behind by a call
      // must not alter the result.
      for (int call = 0; call < 2; ++call) {
        const auto got = block.routing(x);
        expectSameChoice(got.indices, got.weights, want.indices, want.weights, c.tokens);
      }
      // A bias stored in bfloat16 chooses as the plain chain does with it; the weights differ
      // at most in the order their sum is taken.
      const auto narrow = mx::astype(bias, mx::bfloat16);
      // The logits are cast to float32 here because the router spec asks for that through
      // float32Logits, and route() is given them uncast.
      const auto plain = mx::fused::reference::topKRoute(mx::astype(logits, mx::float32), narrow, chain);
      const auto got = route(spec.router, logits, narrow);
      expectSameChoice(got.indices, got.weights, plain.first, plain.second, c.tokens);
    }
  }
}

TEST(SwitchGLUTest, SortedPairsGiveTheUnsortedResultsAndQuantizedBanksToo) {
  // 40 tokens x 2 experts = 80 pairs (sorted by expert) against each token alone (unsorted).
  SwitchGLU glu(32, 48, 6, mx::nn::silu);
  auto x = mx::random::uniform(-1.0, 1.0, {1, 40, 32}, mx::float32, mx::random::key(3));
  auto indices = mx::astype(mx::random::randint(0, 6, {1, 40, 2}, mx::int32, mx::random::key(4)), mx::uint32);
  // The order matters: the quantized round replaces the projections of the same object, so the
  // float round has to come first.
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "4-bit" : "float");
    if (quantized) {
      glu.gateProj = glu.gateProj->toQuantized(32, 4);
      glu.upProj = glu.upProj->toQuantized(32, 4);
      // The new bank has fresh weights, which does no harm: the batched and single-token results
      // below both come from the same object. 48 is not a multiple of the group size 32, so this
      // bank stays in float.
      glu.downProj = std::make_shared<SwitchLinear>(48, 32, 6);  // 48 inputs: a float bank beside them
    }
    auto all = glu(x, indices).toVector<float>();
    for (int t = 0; t < 40; ++t) {
      auto one = glu(mx::slice(x, {0, t, 0}, {1, t + 1, 32}), mx::slice(indices, {0, t, 0}, {1, t + 1, 2})).toVector<float>();
      // Each token yields 2 experts times 32 outputs, 64 values in all. Token 3's second expert
      // therefore starts at 3 * 64 + 32 = 224 in the flat result, which also checks that sorted
      // pairs are put back in their original places.
      for (std::size_t i = 0; i < one.size(); ++i) ASSERT_NEAR(all[t * 64 + i], one[i], 1e-5) << "token " << t;
    }
  }
}

}  // namespace
}  // namespace lm
