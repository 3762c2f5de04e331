// The latent-attention kit, DeepseekV3 and GLM4MoELite: the attention scale correction, a
// plain-loop double-precision forward pass (latent attention with the merged kv_b_proj, the
// gate, the experts, shared experts), DeepseekV3's FP8 block-scaled per-expert checkpoint
// against the stacked float folder, GLM4MoELite's merged kv_b_proj (plain and 4-bit) against
// the split folder and its latent cache, the layer range sanitize drops, and configurations
// or matrices no model can be built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "lm/models/DeepseekV3.h"
#include "lm/models/GLM4MoELite.h"
#include "lm/models/LatentAttention.h"
#include "lm/models/MoEKit.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Replay.h"
#include "platform/mlx/Transforms.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using testing::rows;
using testing::tokenArray;
using Vec = std::vector<double>;

// Each expected factor is the returned scale divided by 1/√24. The one row that corrects has
// factor 40 and all-dim 1: (1 + 0.1 · ln 40)² = 1.36889² ≈ 1.87385, within the tolerance of the
// 1.87386 listed. A text value, a zero all-dim, a factor of 1 or a missing factor leaves the scale
// plain instead of throwing.
TEST(LatentAttentionScaleTest, TheCorrectionAppliesOnlyToANonZeroAllDimAndAFactorAboveOne) {
  const float plain = 1.0f / std::sqrt(24.0f);
  struct Row {
    const char* name;
    std::optional<RopeScalingConfig> scaling;
    double factor;
  };
  const std::vector<Row> table = {
      {"absent", std::nullopt, 1.0},
      {"empty", RopeScalingConfig{}, 1.0},
      {"factor 40, all-dim 1", RopeScalingConfig{{"factor", StringOrNumber::int_(40)}, {"mscale_all_dim", StringOrNumber::float_(1.0f)}}, 1.87386},
      {"all-dim 0", RopeScalingConfig{{"factor", StringOrNumber::float_(40.0f)}, {"mscale_all_dim", StringOrNumber::float_(0.0f)}}, 1.0},
      {"all-dim a text", RopeScalingConfig{{"factor", StringOrNumber::float_(40.0f)}, {"mscale_all_dim", StringOrNumber::string("one")}}, 1.0},
      {"factor 1", RopeScalingConfig{{"factor", StringOrNumber::float_(1.0f)}, {"mscale_all_dim", StringOrNumber::float_(1.0f)}}, 1.0},
      {"no factor", RopeScalingConfig{{"mscale_all_dim", StringOrNumber::float_(1.0f)}}, 1.0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Dividing by the plain scale leaves just the correction, so the table's numbers don't depend
    // on the head width of 24.
    EXPECT_NEAR(latentAttentionScale(24, row.scaling) / plain, row.factor, 1e-5);
  }
}

// A plain-loop forward pass of the deepseek_v3 fixture from its float weights.
class DeepseekReference {
 public:
  // The checkpoint's merged kv_b_proj is applied to the latent as it is; `clipped`: the
  // routed experts' SiLU clipped to ±100 (DeepseekV3).
  DeepseekReference(const std::map<std::string, mx::Array>& weights, const nlohmann::json& c, bool clipped = true)
      : c_(c), clipped_(clipped) {
    // The flag switches two things at once: the clip on the routed experts and the epsilon of the
    // norms on the query and key-value latents. When set, that epsilon is fixed at 1e-5 whatever
    // rms_norm_eps says; when clear, it is the configuration's. The layer norms and the final norm
    // read rms_norm_eps in both cases.
    latentEps_ = clipped ? 1e-5 : c.at("rms_norm_eps").get<double>();
    for (const auto& [name, a] : weights) {
      // Weights are read as float32 and then widened, so the reference starts from the numbers in
      // the folder and only its arithmetic is in double. Each tensor becomes one flat row-major
      // vector, which is why the shape is kept beside it.
      auto f = mx::astype(a, mx::float32).toVector<float>();
      w_[name] = Vec(f.begin(), f.end());
      shape_[name] = a.shape();
    }
  }

  // Runs the whole prompt without a cache. Each layer first computes queries, keys and values for
  // all positions and only then changes x, position by position. The two loops can't be merged
  // into one that updates x[t] and still reads layer inputs later, unless those inputs are saved.
  std::vector<Vec> logits(const std::vector<int>& tokens) const {
    const int n = static_cast<int>(tokens.size()), d = get("hidden_size"), heads = get("num_attention_heads");
    const int nope = get("qk_nope_head_dim"), rope = get("qk_rope_head_dim"), v = get("v_head_dim");
    const int kvr = get("kv_lora_rank"), qd = nope + rope;
    std::vector<Vec> x(n);
    // Embedding lookup by slicing: token 5 takes elements 5d up to 6d of the flat table. An id at
    // or past the table's row count would read beyond the vector, as nothing here checks it.
    for (int t = 0; t < n; ++t) x[t] = Vec(w_.at("model.embed_tokens.weight").begin() + tokens[t] * d,
                                           w_.at("model.embed_tokens.weight").begin() + (tokens[t] + 1) * d);
    for (int layer = 0; layer < get("num_hidden_layers"); ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      std::vector<Vec> q(n), k(n), val(n);
      for (int t = 0; t < n; ++t) {
        const Vec h = rmsNorm(x[t], p + "input_layernorm.weight", get<double>("rms_norm_eps"));
        // The folder's tensors decide the query path: a single q_proj if it is stored, otherwise
        // down to the query latent, norm, and up again. Both end as heads · (nope + rope)
        // features, so the code below doesn't care which ran.
        q[t] = w_.count(p + "self_attn.q_proj.weight")
                   ? linear(h, p + "self_attn.q_proj")
                   : linear(rmsNorm(linear(h, p + "self_attn.q_a_proj"), p + "self_attn.q_a_layernorm.weight", latentEps_),
                            p + "self_attn.q_b_proj");
        // The projection gives kvr latent features followed by one rotary key part. That part has
        // no head axis: it is rotated once here and then copied into every head's key. It skips
        // the latent norm, which covers the first kvr features alone.
        const Vec c = linear(h, p + "self_attn.kv_a_proj_with_mqa");
        Vec pe(c.begin() + kvr, c.end());
        rotate(pe, t);
        // The merged matrix yields, head after head, nope key features and then v value features.
        // With nope 64 and v 16 the stride is 80, so head 1 has its key part at 80 to 143 and its
        // value at 144 to 159.
        const Vec kv = linear(rmsNorm(Vec(c.begin(), c.begin() + kvr), p + "self_attn.kv_a_layernorm.weight", latentEps_),
                              p + "self_attn.kv_b_proj");
        k[t].assign(static_cast<std::size_t>(heads * qd), 0.0);
        val[t].assign(static_cast<std::size_t>(heads * v), 0.0);
        for (int hd = 0; hd < heads; ++hd) {
          // A head's query is laid out as nope plain features followed by rope rotary ones, and
          // only the tail turns with the position. The keys are assembled in the same order below;
          // if the two orders differed, the dot product would pair unrelated features.
          Vec qpe(q[t].begin() + hd * qd + nope, q[t].begin() + (hd + 1) * qd);
          rotate(qpe, t);
          std::copy(qpe.begin(), qpe.end(), q[t].begin() + hd * qd + nope);
          std::copy(kv.begin() + hd * (nope + v), kv.begin() + hd * (nope + v) + nope, k[t].begin() + hd * qd);
          std::copy(pe.begin(), pe.end(), k[t].begin() + hd * qd + nope);
          std::copy(kv.begin() + hd * (nope + v) + nope, kv.begin() + (hd + 1) * (nope + v), val[t].begin() + hd * v);
        }
      }
      // This is the plain scale over the full head width, with no rotary-scaling correction. The
      // reference therefore fits only configurations that leave the correction at 1.
      const double scale = 1.0 / std::sqrt(static_cast<double>(qd));
      for (int t = 0; t < n; ++t) {
        Vec attended(static_cast<std::size_t>(heads * v), 0.0);
        for (int hd = 0; hd < heads; ++hd) {
          Vec s(static_cast<std::size_t>(t + 1));
          // Stopping at j = t makes the attention causal, so no separate mask is needed.
          for (int j = 0; j <= t; ++j) {
            double dot = 0;
            for (int e = 0; e < qd; ++e) dot += q[t][hd * qd + e] * k[j][hd * qd + e];
            s[j] = dot * scale;
          }
          // Taking the largest score off first makes the largest exponent 0, so exp can't
          // overflow. The weights don't change, because the common factor cancels when each entry
          // is divided by the total.
          const double top = *std::max_element(s.begin(), s.end());
          double total = 0;
          for (auto& e : s) total += (e = std::exp(e - top));
          for (int j = 0; j <= t; ++j) {
            for (int e = 0; e < v; ++e) attended[hd * v + e] += s[j] / total * val[j][hd * v + e];
          }
        }
        const Vec o = linear(attended, p + "self_attn.o_proj");
        for (int e = 0; e < d; ++e) x[t][e] += o[e];
        const Vec h = rmsNorm(x[t], p + "post_attention_layernorm.weight", get<double>("rms_norm_eps"));
        // A stored gate marks a layer as sparse; no layer index or frequency from the
        // configuration is consulted. Dense layers pass false for the clip, which belongs to the
        // routed experts.
        const Vec m = w_.count(p + "mlp.gate.weight") ? moe(h, p + "mlp.") : gated(h, p + "mlp.", -1, false);
        for (int e = 0; e < d; ++e) x[t][e] += m[e];
      }
    }
    std::vector<Vec> out(n);
    for (int t = 0; t < n; ++t) out[t] = linear(rmsNorm(x[t], "model.norm.weight", get<double>("rms_norm_eps")), "lm_head");
    return out;
  }

 private:
  template <class T = int>
  T get(const char* key) const { return c_.at(key).get<T>(); }

  // Multiplies by a row-major [out, in] matrix. The stride comes from the size of x, not from the
  // stored shape, so x must be exactly as wide as the matrix. The bias is added when the folder
  // has one, which lets the same code serve runs with and without attention bias.
  Vec linear(const Vec& x, const std::string& path) const {
    const auto& w = w_.at(path + ".weight");
    const int out = shape_.at(path + ".weight")[0], in = static_cast<int>(x.size());
    Vec y(static_cast<std::size_t>(out), 0.0);
    for (int o = 0; o < out; ++o) {
      for (int i = 0; i < in; ++i) y[o] += w[o * in + i] * x[i];
      if (w_.count(path + ".bias")) y[o] += w_.at(path + ".bias")[o];
    }
    return y;
  }
  Vec rmsNorm(const Vec& x, const std::string& weight, double eps) const {
    double ms = 0;
    for (double e : x) ms += e * e;
    // The epsilon sits inside the root, so an all-zero vector comes out as zeros and not as a
    // division by zero.
    const double r = 1.0 / std::sqrt(ms / static_cast<double>(x.size()) + eps);
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * w_.at(weight)[i];
    return y;
  }
  // Consecutive pairs rotated by position · base^(-2i / R).
  void rotate(Vec& x, int position) const {
    const int r = static_cast<int>(x.size());
    for (int i = 0; i < r / 2; ++i) {
      const double angle = position * std::pow(get<double>("rope_theta"), -2.0 * i / r);
      // Both old values are saved before either is written, since the second line needs the first
      // element as it was. For a width of 8 the pairs are (0,1), (2,3), (4,5), (6,7), and at
      // position 0 nothing turns.
      const double a = x[2 * i], b = x[2 * i + 1];
      x[2 * i] = a * std::cos(angle) - b * std::sin(angle);
      x[2 * i + 1] = a * std::sin(angle) + b * std::cos(angle);
    }
  }
  // Expert e of a stacked bank (e = -1: a plain MLP), SiLU clipped to ±100 for experts.
  Vec gated(const Vec& x, const std::string& p, int e, bool clipped) const {
    // Reading the last two dimensions lets one lambda serve a plain [out, width] matrix and a
    // stacked [experts, out, width] bank. Expert 3 begins 3 · out · width numbers in; e = -1
    // starts at 0. Biases are not read here.
    auto project = [&](const char* proj, const Vec& in) {
      const std::string name = p + proj + ".weight";
      const auto& s = shape_.at(name);
      const int out = s[s.size() - 2], width = s.back();
      const std::size_t base = e < 0 ? 0 : static_cast<std::size_t>(e) * out * width;
      Vec y(static_cast<std::size_t>(out), 0.0);
      for (int o = 0; o < out; ++o) {
        for (int i = 0; i < width; ++i) y[o] += w_.at(name)[base + o * width + i] * in[i];
      }
      return y;
    };
    Vec g = project("gate_proj", x);
    const Vec u = project("up_proj", x);
    for (std::size_t i = 0; i < g.size(); ++i) {
      // SiLU as g · sigmoid(g). The clip comes before the product with up_proj, so that product
      // may still exceed 100. SiLU doesn't go below about −0.28, so in practice only the upper
      // bound can act.
      double a = g[i] / (1.0 + std::exp(-g[i]));
      if (clipped) a = std::clamp(a, -100.0, 100.0);
      g[i] = a * u[i];
    }
    return project("down_proj", g);
  }
  // Routes one position. The bias-corrected scores pick groups and experts, while the uncorrected
  // sigmoid scores set how much each chosen expert counts. Keeping the two vectors apart matters:
  // weighing with `choice` would let the bias leak into the output.
  Vec moe(const Vec& x, const std::string& p) const {
    const int experts = get("n_routed_experts"), groups = get("n_group"), keep = get("topk_group");
    const int k = get("num_experts_per_tok"), size = experts / groups;
    const Vec logits = linear(x, p + "gate");
    Vec score(experts), choice(experts);
    for (int e = 0; e < experts; ++e) {
      score[e] = 1.0 / (1.0 + std::exp(-logits[e]));
      choice[e] = score[e] + w_.at(p + "gate.e_score_correction_bias")[e];
    }
    std::vector<std::pair<double, int>> groupScores;
    for (int g = 0; g < groups; ++g) {
      // A group is a run of neighbouring experts: with 8 experts in 2 groups, group 1 is experts 4
      // to 7. Its score is the sum of its two best choices, so a group needs at least two members.
      Vec members(choice.begin() + g * size, choice.begin() + (g + 1) * size);
      std::sort(members.rbegin(), members.rend());
      groupScores.push_back({members[0] + members[1], g});
    }
    // Ascending order puts the weakest groups first, so the loop drops the first groups − keep of
    // them. When keep equals the number of groups, nothing is dropped.
    std::sort(groupScores.begin(), groupScores.end());
    for (int drop = 0; drop < groups - keep; ++drop) {
      // Dropped experts get a choice of 0, not minus infinity. They lose to any expert with a
      // positive choice, but would rank above one whose bias pushes it below 0.
      for (int e = 0; e < size; ++e) choice[groupScores[drop].second * size + e] = 0.0;
    }
    std::vector<int> order(experts);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return choice[a] > choice[b]; });
    // The tiny start value keeps the division below defined even if all chosen scores were 0, and
    // is far too small to move an ordinary sum.
    double total = 1e-20;
    for (int i = 0; i < k; ++i) total += score[order[i]];  // the plain scores weigh
    Vec y(x.size(), 0.0);
    for (int i = 0; i < k; ++i) {
      // Experts are read from the stacked switch_mlp tensors, so weights given to this class must
      // be in the stacked layout; a folder with one tensor per expert has no such names.
      const Vec out = gated(x, p + "switch_mlp.", order[i], clipped_);
      const double weight = score[order[i]] / total * get<double>("routed_scaling_factor");
      for (std::size_t j = 0; j < y.size(); ++j) y[j] += weight * out[j];
    }
    // Shared experts see every position. Their output is added with weight 1, outside the routed
    // scaling factor, and without the clip.
    if (w_.count(p + "shared_experts.gate_proj.weight")) {
      const Vec shared = gated(x, p + "shared_experts.", -1, false);
      for (std::size_t j = 0; j < y.size(); ++j) y[j] += shared[j];
    }
    return y;
  }

  nlohmann::json c_;
  bool clipped_;
  double latentEps_;
  // Both maps use the stored tensor name as key. The presence of a name in w_ is also what selects
  // the query path, the sparse layers, the biases and the shared experts.
  std::map<std::string, Vec> w_;
  std::map<std::string, mx::Shape> shape_;
};

const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2, 12};

// Runs once without and once with attention bias, each with its own seed and so its own weights.
// The tolerance of 2e-5 covers the gap between the model's arithmetic and the loops in double; a
// wrong layout or order would show up far larger.
TEST(DeepseekV3Test, LogitsMatchAPlainDoublePrecisionForwardPass) {
  for (bool bias : {false, true}) {
    SCOPED_TRACE(bias ? "attention bias" : "no bias");
    TinyModelSpec spec = TinyModelSpec::ofType("deepseek_v3");
    spec.hiddenLayers = 3;
    spec.attentionBias = bias;
    spec.seed = bias ? 5 : 1;
    orvek::testing::TempDir dir;
    fixtures::writeModelFolder(dir.path(), spec);
    auto model = fixtures::loadModelFolder(dir.path());
    DeepseekReference reference(fixtures::readWeights(dir.path()), spec.config());
    EXPECT_LT(testing::relativeDifference(rows((*model)(tokenArray(kPrompt), nullptr)), reference.logits(kPrompt)), 2e-5);
  }
}

// The checkpoint's own form: every projection F8_E4M3 codes beside a block grid, one tensor
// per expert; it loads to the float stacked folder's logits bit for bit.
TEST(DeepseekV3Test, AnFp8PerExpertCheckpointGivesTheStackedFoldersLogits) {
  // Both folders come from one spec and differ only in the layout flag, so they describe the same
  // model.
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("deepseek_v3");
  fixtures::writeModelFolder(dir / "stacked", spec);
  spec.checkpointLayout = true;
  fixtures::writeModelFolder(dir / "checkpoint", spec);
  const auto contents = mx::readSafetensors(dir / "checkpoint" / "model.safetensors");
  const auto& weights = contents.arrays;
  const auto& stored = contents.storedDtypes;
  const std::string expert = "model.layers.1.mlp.experts.3.up_proj.weight";
  // These checks prove that the second folder really is in the checkpoint form: one tensor per
  // expert, no stacked bank, FP8 codes with a scale tensor next to them. Without them the
  // comparison at the end could pass by comparing two folders of the same form.
  ASSERT_EQ(weights.count(expert), 1u);
  EXPECT_EQ(weights.count("model.layers.1.mlp.switch_mlp.up_proj.weight"), 0u);
  EXPECT_EQ(weights.count(expert + "_scale_inv"), 1u);
  EXPECT_EQ(stored.at(expert), "F8_E4M3");
  EXPECT_EQ(stored.at("model.layers.0.self_attn.kv_a_proj_with_mqa.weight"), "F8_E4M3");
  auto a = (*fixtures::loadModelFolder(dir / "stacked"))(tokenArray(kPrompt), nullptr);
  auto b = (*fixtures::loadModelFolder(dir / "checkpoint"))(tokenArray(kPrompt), nullptr);
  EXPECT_EQ(a.toVector<float>(), b.toVector<float>());
}

// The configuration travels as JSON text, so nulls and bad values from extraConfig reach the
// decoder just as a spec sets them.
DeepseekV3Configuration configurationOf(const TinyModelSpec& spec) {
  return JSONDecoder::json5().decode<DeepseekV3Configuration>(spec.config().dump());
}

TEST(DeepseekV3Test, SanitizeDropsOnlyTheLayerAfterTheLastAndRotaryFrequencies) {
  TinyModelSpec spec = TinyModelSpec::ofType("deepseek_v3");
  // With 62 layers the last is 61, so names under model.layers.62. are the one layer to drop.
  // Layer 620 begins with the same characters and must stay: a prefix match without the closing
  // dot would remove it too. Layer 6 shows that its rotary frequencies go while its other weights
  // remain.
  spec.hiddenLayers = 62;
  spec.extraConfig["n_routed_experts"] = nullptr;  // every layer dense
  DeepseekV3Model model(configurationOf(spec));
  WeightMap weights;
  for (const char* name : {"model.layers.61.mlp.up_proj.weight", "model.layers.62.mlp.up_proj.weight",
                           "model.layers.620.mlp.up_proj.weight", "model.layers.6.self_attn.rotary_emb.inv_freq",
                           "model.layers.6.mlp.up_proj.weight"}) {
    weights.insert_or_assign(name, mx::zeros({2}));
  }
  const auto out = model.sanitize(weights);
  std::vector<std::string> kept;
  for (const auto& [name, value] : out) kept.push_back(name);
  // Sorted by text, so the expected order is 6, 61, 620: the dot after the 6 sorts before any
  // digit.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"model.layers.6.mlp.up_proj.weight", "model.layers.61.mlp.up_proj.weight",
                                            "model.layers.620.mlp.up_proj.weight"}));
}

TEST(DeepseekV3Test, ConfigurationsNoModelCanBeBuiltFromFailWithAMessage) {
  struct Row {
    const char* key;
    nlohmann::json value;
    std::string message;
  };
  // Each row changes one key of a valid spec, so the message can only come from that key. The
  // limits follow from the fixture: 3 doesn't divide 8 experts, 9 is more than 8, and a rotary
  // width of 7 can't be split into pairs.
  const std::vector<Row> table = {
      {"moe_layer_freq", 0, "Unsupported model configuration: moe_layer_freq is 0, expected at least 1 with sparse layers"},
      {"n_group", 3, "Unsupported model configuration: n_group is 3, expected a divisor of 8 experts"},
      {"topk_group", 3, "Unsupported model configuration: topk_group is 3, expected 1 ... 2"},
      {"num_experts_per_tok", 9, "Unsupported model configuration: num_experts_per_tok is 9, expected 1 ... 8"},
      {"qk_rope_head_dim", 7, "Unsupported model configuration: qk_rope_head_dim is 7, expected an even width of at least 2"},
      {"num_hidden_layers", -1, "Unsupported model configuration: num_hidden_layers is -1, expected at least 0"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.key);
    TinyModelSpec spec = TinyModelSpec::ofType("deepseek_v3");
    spec.extraConfig[row.key] = row.value;
    // The constructor itself has to throw; no folder is written and no weights are loaded.
    orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { DeepseekV3Model model(configurationOf(spec)); },
                                                            row.message);
  }
  // Without routed experts every layer is dense, whatever the layer frequency says.
  TinyModelSpec dense = TinyModelSpec::ofType("deepseek_v3");
  dense.extraConfig["n_routed_experts"] = nullptr;
  dense.extraConfig["moe_layer_freq"] = 0;
  DeepseekV3Model model(configurationOf(dense));
  EXPECT_EQ(model.model->layers.size(), 2u);
  // Layer 1 is the one that tells the cases apart, as it holds experts in the unchanged fixture.
  // Here it must be a plain MLP.
  EXPECT_NE(std::dynamic_pointer_cast<GatedMLP>(model.model->layers[1]->mlp), nullptr);
}

// GLM4MoELite's absorbed attention against the expanded keys and values the merged matrix
// gives, with a query latent and with one full-rank query projection.
TEST(GLM4MoELiteTest, TheAbsorbedAttentionEqualsAPlainLoopOverTheMergedMatrix) {
  for (bool latentQueries : {true, false}) {
    SCOPED_TRACE(latentQueries ? "query latent" : "full-rank queries");
    TinyModelSpec spec = TinyModelSpec::ofType("glm4_moe_lite");
    spec.hiddenLayers = 3;
    spec.attentionBias = latentQueries;
    if (!latentQueries) spec.extraConfig["q_lora_rank"] = nullptr;
    // Setting an epsilon other than 1e-5 makes the comparison sensitive to it: latent norms with a
    // fixed 1e-5 would no longer agree with the reference.
    spec.rmsNormEps = 1e-4f;  // the latent norms use it too
    orvek::testing::TempDir dir;
    fixtures::writeModelFolder(dir / "split", spec);  // its experts stacked, for the loops
    spec.checkpointLayout = true;
    fixtures::writeModelFolder(dir / "merged", spec);
    // The reference needs stacked experts and a merged kv_b_proj, and neither folder has both. So
    // it takes the split folder's tensors and adds kv_b_proj from the merged one; the tensors of
    // the split halves stay in the map unread.
    auto weights = fixtures::readWeights(dir / "split");
    for (const auto& [name, value] : fixtures::readWeights(dir / "merged")) {
      if (name.find("kv_b_proj") != std::string::npos) weights.insert_or_assign(name, value);
    }
    ASSERT_EQ(weights.count("model.layers.0.self_attn.kv_b_proj.weight"), 1u);
    EXPECT_EQ(weights.count("model.layers.0.self_attn.q_proj.weight"), latentQueries ? 0u : 1u);
    auto model = fixtures::loadModelFolder(dir / "merged");
    // Passing false turns the expert clip off and gives the latent norms the configuration's
    // epsilon.
    DeepseekReference reference(weights, spec.config(), false);
    EXPECT_LT(testing::relativeDifference(rows((*model)(tokenArray(kPrompt), nullptr)), reference.logits(kPrompt)), 2e-5);
  }
}

TEST(GLM4MoELiteTest, AMergedKvBProjGivesTheSplitFoldersLogitsAndTheCacheHoldsLatents) {
  for (int bits : {0, 4}) {
    SCOPED_TRACE(bits ? "4-bit" : "float");
    orvek::testing::TempDir dir;
    TinyModelSpec spec = TinyModelSpec::ofType("glm4_moe_lite");
    if (bits) spec.quantizationBits = bits;
    fixtures::writeModelFolder(dir / "split", spec);
    spec.checkpointLayout = true;
    fixtures::writeModelFolder(dir / "merged", spec);
    // Confirms that the 4-bit run really starts from a packed merged matrix, so that sanitize has
    // to split quantized tensors and not floats.
    EXPECT_EQ(fixtures::readWeights(dir / "merged").count("model.layers.1.self_attn.kv_b_proj.scales"), bits ? 1u : 0u);
    auto split = fixtures::loadModelFolder(dir / "split");
    auto merged = fixtures::loadModelFolder(dir / "merged");
    auto& attention = *dynamic_cast<LatentDecoderModel&>(*merged).model->layers[1]->selfAttn;
    EXPECT_EQ(attention.embedQ->name(), bits ? "QuantizedMultiLinear" : "MultiLinear");
    EXPECT_EQ(attention.unembedOut->name(), bits ? "QuantizedMultiLinear" : "MultiLinear");
    // Re-quantizing the split halves moves the 4-bit logits by the grid's rounding only.
    EXPECT_LT(testing::relativeDifference(rows((*merged)(tokenArray(kPrompt), nullptr)),
                                          rows((*split)(tokenArray(kPrompt), nullptr))),
              bits ? 0.05 : 1e-6);
    auto caches = merged->newCache(std::nullopt);
    (void)(*merged)(tokenArray(kPrompt), &caches);
    // Layer 1 caches latents for the 12 prompt tokens, not expanded heads. Per token that is 72
    // key and 64 value features, 136 in all; four heads of 72 and 16 would take 352.
    const auto state = caches[1]->state();
    ASSERT_EQ(state.size(), 2u);
    const int n = static_cast<int>(kPrompt.size());
    EXPECT_EQ(caches[1]->offset(), n);
    EXPECT_EQ(state[0].shape(1), 1);  // one head of C + R key and C value features
    EXPECT_EQ(state[0].shape(3), 64 + 8);
    EXPECT_EQ(state[1].shape(1), 1);
    EXPECT_EQ(state[1].shape(3), 64);
  }
}

// One-token steps over the cache run the native step: they follow the cache-free pass and the
// graph form's steps.
TEST(GLM4MoELiteTest, DecodeStepsRunNativelyAndFollowTheGraphFormAndTheOneCall) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = TinyModelSpec::ofType("glm4_moe_lite");
  spec.quantizationBits = 4;
  fixtures::writeModelFolder(dir.path(), spec);
  auto native = fixtures::loadModelFolder(dir.path());
  auto graph = fixtures::loadModelFolder(dir.path());
  // The model is loaded twice so that switching the native step off in one leaves the other as it
  // was.
  for (auto& layer : dynamic_cast<LatentDecoderModel&>(*graph).model->layers) layer->selfAttn->nativeStep = false;
  EXPECT_EQ(testing::checkCachedEqualsCacheFree(*native, kPrompt, 5, 1e-4), "");
  // Prefills five tokens in one call and feeds the other seven singly. Each single call returns
  // one row, hence the [0], and the result lines up with kPrompt row by row.
  auto stepped = [&](LanguageModel& model) {
    auto caches = model.newCache(std::nullopt);
    testing::Rows out = rows(model(tokenArray(std::vector<int>(kPrompt.begin(), kPrompt.begin() + 5)), &caches));
    for (std::size_t t = 5; t < kPrompt.size(); ++t) out.push_back(rows(model(tokenArray({kPrompt[t]}), &caches))[0]);
    return out;
  };
  EXPECT_LT(testing::relativeDifference(stepped(*native), stepped(*graph)), 1e-5);
  // Recorded once at the prompt's end and replayed for the other tokens, as the generation
  // loop runs it: the replays equal steps built anew.
  auto atEnd = [&](LanguageModel& model, bool replayed) {
    auto caches = model.newCache(std::nullopt);
    std::vector<mx::Array> prefilled = {model(tokenArray(std::vector<int>(kPrompt.begin(), kPrompt.begin() + 5)), &caches)};
    for (auto& c : caches) {
      for (auto& a : c->innerState()) prefilled.push_back(a);
    }
    // Evaluation is lazy, so the prefill's logits and cache arrays are computed here, before any
    // step. Otherwise the first step, which is the one recorded, would still have the prefill's
    // pending work behind it.
    mx::eval(prefilled);
    testing::Rows out;
    std::shared_ptr<const mx::StepRecording> recording;
    for (std::size_t t = 5; t < kPrompt.size(); ++t) {
      // Rewinding to offset 5 makes every token a candidate for the same position, which is what
      // lets one recording serve them all. On the first pass the offset is already 5 and nothing
      // is trimmed; after a step that moved it to 6, one position goes.
      for (auto& c : caches) c->trim(c->offset() - 5);
      const auto input = tokenArray({kPrompt[t]});
      if (recording) {
        out.push_back(rows(recording->replay({input})[0])[0]);
        continue;
      }
      // The capture has to exist before the model is called and be finished after. If nothing was
      // recorded, the failure is reported and the next token tries again through the normal call,
      // so the loop still returns a row per token.
      std::optional<mx::StepCapture> capture;
      if (replayed) capture.emplace();
      auto logits = model(input, &caches);
      if (capture) {
        recording = capture->finish({input}, {logits});
        if (!recording) ADD_FAILURE() << "the step was not recorded";
      }
      out.push_back(rows(logits)[0]);
    }
    return out;
  };
  EXPECT_LT(testing::relativeDifference(atEnd(*native, true), atEnd(*native, false)), 1e-6);
}

GLM4MoELiteConfiguration liteConfiguration(const TinyModelSpec& spec) {
  return JSONDecoder::json5().decode<GLM4MoELiteConfiguration>(spec.config().dump());
}

// A quantized kv_b_proj is read with the configuration's settings (its own entry first) and
// refused when its packed shapes do not fit them; a plain one must be H (N + V) x C.
TEST(GLM4MoELiteTest, KvBProjIsSplitWithTheConfigurationsSettingsAndCheckedBeforeAnyReshape) {
  TinyModelSpec spec = TinyModelSpec::ofType("glm4_moe_lite");
  spec.extraConfig["n_routed_experts"] = nullptr;
  // The default is 8 bits, but layer 0 has its own 4-bit entry. The same packed tensors therefore
  // fit layer 0 and must be refused under layer 1.
  spec.extraConfig["quantization"] = {{"group_size", 64}, {"bits", 8},
                                      {"model.layers.0.self_attn.kv_b_proj", {{"group_size", 64}, {"bits", 4}}}};
  GLM4MoELiteModel model(liteConfiguration(spec));
  const auto matrix = mx::random::normal({4 * (64 + 16), 64}, mx::float32, std::nullopt, std::nullopt, mx::random::key(3));
  auto fourBit = mx::quantize(matrix, 64, 4);
  auto packed = [&](const std::string& layer) {
    const std::string p = "model.layers." + layer + ".self_attn.kv_b_proj.";
    return WeightMap{{p + "weight", fourBit[0]}, {p + "scales", fourBit[1]}, {p + "biases", fourBit[2]}};
  };
  const auto out = model.sanitize(packed("0"));
  const std::string p = "model.layers.0.self_attn.";
  ASSERT_EQ(out.count(p + "embed_q.scales"), 1u);
  // Each row packs 64 values of 4 bits into 64 · 4 / 32 = 8 words; at 8 bits it would be 16. The
  // 320 rows are 4 heads of 80, of which the first 64 go to embed_q and the last 16 to
  // unembed_out.
  EXPECT_EQ(out.at(p + "embed_q.weight").shape(), (mx::Shape{4, 64, 64 * 4 / 32}));
  EXPECT_EQ(out.at(p + "unembed_out.weight").shape(), (mx::Shape{4, 16, 64 * 4 / 32}));
  EXPECT_EQ(out.count(p + "kv_b_proj.weight"), 0u);
  const auto expected = mx::reshape(mx::dequantize(fourBit[0], fourBit[1], fourBit[2], 64, 4), {4, 80, 64});
  const auto values = mx::dequantize(out.at(p + "unembed_out.weight"), out.at(p + "unembed_out.scales"),
                                     out.at(p + "unembed_out.biases"), 64, 4);
  // Four bits leave 16 levels per group, so steps between normally distributed values are roughly
  // 0.3 wide. The bound of 0.5 allows for rounding, while rows taken from the wrong place would
  // miss it clearly.
  EXPECT_LT(mx::max(mx::abs(values - mx::slice(expected, {0, 64, 0}, {4, 80, 64}))).item<float>(), 0.5f);
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { model.sanitize(packed("1")); },
      "model.layers.1.self_attn.kv_b_proj: packed weight [320, 8] with scales [320, 1] does not fit 8-bit groups of 64 "
      "for [320, 64]");
  // One row short: 319 can't be shared out as 4 heads of 80. The message must name the tensor and
  // both shapes, which a failing reshape would not do.
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { model.sanitize({{"model.layers.1.self_attn.kv_b_proj.weight", mx::zeros({4 * 80 - 1, 64})}}); },
      "model.layers.1.self_attn.kv_b_proj.weight [319, 64], expected [320, 64]");
  // Layer 0 is used because its weight and scales fit, leaving the absent biases as the sole
  // reason to refuse.
  WeightMap noBiases = packed("0");
  noBiases.erase("model.layers.0.self_attn.kv_b_proj.biases");
  orvek::testing::expectThrowWhat<ModelArchitectureError>(
      [&] { model.sanitize(noBiases); }, "model.layers.0.self_attn.kv_b_proj: affine quantization needs biases of the scales' shape");
}

TEST(GLM4MoELiteTest, DeepseekYarnBuildsTheYarnRopeAndRefusedSettingsFailWithAMessage) {
  // Either key may name the rope kind. Multiplying the scale by √72, for a head width of 64 + 8,
  // leaves the bare correction for factor 40, the same 1.87386 as in the scale test.
  for (const char* key : {"type", "rope_type"}) {
    TinyModelSpec spec = TinyModelSpec::ofType("glm4_moe_lite");
    spec.ropeScaling = {{key, "deepseek_yarn"}, {"factor", 40}, {"mscale_all_dim", 1.0}, {"original_max_position_embeddings", 256}};
    GLM4MoELiteModel model(liteConfiguration(spec));
    const auto& attention = *model.model->layers[0]->selfAttn;
    EXPECT_NE(dynamic_cast<const YarnRoPE*>(&attention.rope()), nullptr) << key;
    EXPECT_NEAR(attention.scale * std::sqrt(72.0f), 1.87386f, 1e-5f);
  }
  struct Row {
    const char* key;
    nlohmann::json value;
    std::string message;
  };
  const std::vector<Row> table = {
      {"moe_layer_freq", 0, "Unsupported model configuration: moe_layer_freq is 0, expected at least 1 with sparse layers"},
      {"topk_method", "greedy", "Unsupported model configuration: topk_method is greedy, expected \"noaux_tc\""},
      {"vocab_size", 0, "Unsupported model configuration: vocab_size is 0, expected at least 1"},
      {"n_group", 3, "Unsupported model configuration: n_group is 3, expected a divisor of 8 experts"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.key);
    TinyModelSpec spec = TinyModelSpec::ofType("glm4_moe_lite");
    spec.extraConfig[row.key] = row.value;
    orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { GLM4MoELiteModel model(liteConfiguration(spec)); },
                                                            row.message);
  }
  // A layer without its own module kind under embed_q fails the call.
  TinyModelSpec spec = TinyModelSpec::ofType("glm4_moe_lite");
  GLM4MoELiteModel model(liteConfiguration(spec));
  // The member accepts any module, so the wrong kind can't be caught when it is assigned; the
  // error comes when the layer is called.
  model.model->layers[0]->selfAttn->embedQ = std::make_shared<mx::nn::RMSNorm>(4);
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { (void)model(tokenArray({1, 2}), nullptr); },
                                                          "Module must be MultiLinear or QuantizedMultiLinear");
}

}  // namespace
}  // namespace lm
