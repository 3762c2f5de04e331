// LFM2 and LFM2MoE: the configuration defaults, the MLP width rule, the rotary base and the
// attention-layer list; refusals of sizes the layers cannot be built from; a plain-loop
// double-precision forward of LFM2 as the oracle; the checkpoint layouts (conv [C, 1, K], the
// MoE's w1/w2/w3 names and per-expert tensors); the router's biased choice; caches of the
// wrong kind refused naming the layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/JSONDecoder.h"
#include "lm/models/Lfm2.h"
#include "lm/models/Lfm2MoE.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;

// Ten ids, the largest 88, all below the fixture's vocabulary of 96. The reference uses them as
// row numbers without a check.
const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71};

// Later tests rely on what four layers give: in this spec and the next, layers 0 and 2 are
// convolutions and layer 3 attends. Changing the count or the pattern breaks the tests that index
// caches and tensors by layer.
TinyModelSpec lfm2Spec() {
  TinyModelSpec s = TinyModelSpec::ofType("lfm2");
  s.hiddenLayers = 4;
  return s;
}

TinyModelSpec moeSpec() {
  TinyModelSpec s = TinyModelSpec::ofType("lfm2_moe");
  s.hiddenLayers = 4;
  return s;
}

template <class C>
C decoded(const nlohmann::json& j) {
  return JSONDecoder::json5().decode<C>(j.dump());
}

// f throws ModelArchitectureError whose message holds `text`.
template <class F>
void expectRefused(F&& f, const std::string& text) {
  // Looks for `text` anywhere in the message, so callers can pass just the key that must be named.
  // An exception of another type isn't caught here and fails the test on its own.
  try {
    f();
    ADD_FAILURE() << "nothing thrown, expected " << text;
  } catch (const ModelArchitectureError& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

// `j` with `changes` written over it (a null value removes the key).
nlohmann::json with(nlohmann::json j, const nlohmann::json& changes) {
  // Works on its own copy of `j`, so shared constants stay unchanged. A nested object replaces the
  // old one whole; it is not merged into it. Because null means removal, a literal null can't be
  // written this way.
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
  }
  return j;
}

// Holds exactly the five keys the decoder insists on. The first test checks both sides of that:
// everything else falls back to a default, and taking out any of the five throws.
const nlohmann::json kMinimalLfm2 = {{"hidden_size", 64}, {"num_hidden_layers", 3}, {"num_attention_heads", 4},
                                     {"num_key_value_heads", 2}, {"norm_eps", 1e-5}};

TEST(Lfm2Test, ConfigurationDefaultsWidthRuleAndRotaryBase) {
  const auto c = decoded<LFM2Configuration>(kMinimalLfm2);
  EXPECT_EQ(c.modelType, "lfm2");
  EXPECT_EQ(c.vocabularySize, 65536);
  EXPECT_EQ(c.convLCache, 3);
  EXPECT_FALSE(c.convBias);
  EXPECT_EQ(c.blockMultipleOf, 256);
  // With neither a list nor layer types given, all three layers attend. The filled-in list is
  // computed on request and not stored, so encode must not write it out.
  EXPECT_EQ(c.fullAttnIdxs(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(c.ropeBase(), 1000000.0f);
  EXPECT_FALSE(c.encode().contains("full_attn_idxs"));
  const auto round = decoded<LFM2Configuration>(with(kMinimalLfm2, {{"full_attn_idxs", {2}}, {"block_dim", 64}}));
  // Encoding, decoding and encoding again must reproduce the same JSON, so a value given in the
  // input isn't lost or turned into another on the way.
  EXPECT_EQ(decoded<LFM2Configuration>(round.encode()).encode(), round.encode());
  for (const char* key : {"hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads", "norm_eps"}) {
    EXPECT_THROW(decoded<LFM2Configuration>(with(kMinimalLfm2, {{key, nullptr}})), DecodingError) << key;
  }

  struct Width {
    nlohmann::json keys;
    int width;
  };
  // The rule takes two thirds of block_ff_dim, applies the multiplier if there is one, and rounds
  // up to block_multiple_of. So 10000 gives 6666 and then 27 · 256 = 6912; with 1.3 it is 8665 and
  // then 34 · 256 = 8704. A width already on the grid stays: 12288 gives 8192. With the rule off
  // the width is used as it is, and without block_ff_dim it is the hidden size of 64.
  for (const Width& w : std::vector<Width>{
           {{{"block_ff_dim", 12288}}, 8192},
           {{{"block_ff_dim", 10000}}, 6912},
           {{{"block_ff_dim", 10000}, {"block_ffn_dim_multiplier", 1.3}}, 8704},
           {{{"block_ff_dim", 10000}, {"block_auto_adjust_ff_dim", false}}, 10000},
           {{{"block_auto_adjust_ff_dim", false}}, 64},
           {{{"block_ff_dim", 96}, {"block_multiple_of", 1}}, 64},
       }) {
    SCOPED_TRACE(w.keys.dump());
    EXPECT_EQ(decoded<LFM2Configuration>(with(kMinimalLfm2, w.keys)).feedForwardWidth(), w.width);
  }

  struct Base {
    nlohmann::json keys;
    float base;
  };
  // A number in rope_parameters wins over the top-level rope_theta, and a list holding one number
  // counts as that number. A text such as "5e6" is not parsed: like an empty object, it falls back
  // to the top-level value.
  for (const Base& b : std::vector<Base>{
           {{{"rope_parameters", {{"rope_theta", 5000000}}}, {"rope_theta", 10000}}, 5000000.0f},
           {{{"rope_parameters", {{"rope_theta", "5e6"}}}, {"rope_theta", 10000}}, 10000.0f},
           {{{"rope_parameters", nlohmann::json::object()}, {"rope_theta", 10000}}, 10000.0f},
           {{{"rope_parameters", {{"rope_theta", {2.5}}}}}, 2.5f},
           {{{"rope_theta", 10000}}, 10000.0f},
       }) {
    SCOPED_TRACE(b.keys.dump());
    EXPECT_EQ(decoded<LFM2Configuration>(with(kMinimalLfm2, b.keys)).ropeBase(), b.base);
  }
}

// Which layers attend, and the caches and head counts that follow, for both families.
TEST(Lfm2Test, TheAttentionListGivesCachesHeadsAndTheFirstAttentionLayer) {
  struct Row {
    nlohmann::json keys;
    std::vector<int> lfm2Heads, moeHeads;
    std::optional<std::size_t> firstAttention;  // of LFM2
  };
  using std::nullopt;
  // Without any list LFM2 attends everywhere and the MoE nowhere. An empty full_attn_idxs still
  // counts as given and overrides layer_types. Only the exact text full_attention marks an
  // attending layer, and layers past the end of a short list are convolutions. In the last row the
  // first attention layer is 3, not 1, because the list's own order decides.
  for (const Row& row : std::vector<Row>{
           {{}, {2, 2, 2, 2}, {0, 0, 0, 0}, 0},
           {{{"full_attn_idxs", nlohmann::json::array()}, {"layer_types", {"full_attention"}}}, {0, 0, 0, 0}, {0, 0, 0, 0}, nullopt},
           {{{"layer_types", {"conv", "full_attention", "Full_Attention", "attention"}}}, {0, 2, 0, 0}, {0, 2, 0, 0}, 1},
           {{{"layer_types", {"full_attention"}}}, {2, 0, 0, 0}, {2, 0, 0, 0}, 0},
           // Entries outside the layers name none; the first entry that names one is used.
           {{{"full_attn_idxs", {7, -1, 3, 1, 3}}}, {0, 2, 0, 2}, {0, 2, 0, 2}, 3},
       }) {
    SCOPED_TRACE(row.keys.dump());
    // Each family's own attention key is removed first, so the row alone determines which layers
    // attend.
    nlohmann::json lfm = with(lfm2Spec().config(), {{"full_attn_idxs", nullptr}});
    nlohmann::json moe = with(moeSpec().config(), {{"layer_types", nullptr}});
    LFM2Model a(decoded<LFM2Configuration>(with(lfm, row.keys)));
    LFM2MoEModel b(decoded<LFM2MoEConfiguration>(with(moe, row.keys)));
    EXPECT_EQ(a.kvHeads(), row.lfm2Heads);
    EXPECT_EQ(b.kvHeads(), row.moeHeads);
    EXPECT_EQ(a.model->firstAttentionIndex, row.firstAttention);
    for (LanguageModel* model : {static_cast<LanguageModel*>(&a), static_cast<LanguageModel*>(&b)}) {
      auto caches = model->newCache(std::nullopt);
      const auto heads = model == &a ? row.lfm2Heads : row.moeHeads;
      ASSERT_EQ(caches.size(), 4u);
      for (std::size_t i = 0; i < caches.size(); ++i) {
        // A layer with 0 key-value heads must get a MambaCache and any other layer must not. The
        // two lists have to agree, as both describe the same choice of layers.
        EXPECT_EQ(dynamic_cast<MambaCache*>(caches[i].get()) != nullptr, heads[i] == 0) << i;
      }
      // A real call on the new caches shows that the layout also runs, including the second row,
      // where no layer attends and there is no key-value cache to take an offset from.
      EXPECT_EQ((*model)(testing::tokenArray({1, 2, 3}), &caches).shape(), (mx::Shape{1, 3, 96}));
    }
  }
}

TEST(Lfm2Test, SizesTheLayersCannotBeBuiltFromAreRefusedNamingTheKey) {
  struct Refusal {
    nlohmann::json keys;
    std::string message;
  };
  // The message names the key to correct, even when the bad size is a derived one. A
  // block_multiple_of of 2^30 rounds any positive width up to 2^30, so the multiple is named and
  // not the width. With 128 heads on 64 features a head would be 64 / 128 = 0 wide, and 3
  // key-value heads don't divide the heads evenly.
  for (const Refusal& r : std::vector<Refusal>{
           {{{"block_multiple_of", 0}}, "block_multiple_of"},
           {{{"block_multiple_of", -256}}, "block_multiple_of"},
           {{{"block_ffn_dim_multiplier", -1.0}}, "block_ff_dim"},
           {{{"block_ff_dim", 4000000000000}}, "block_ff_dim"},
           // Derived sizes the configuration's caps do not name: the rule's width, the kernel.
           {{{"block_ff_dim", 400000}}, "block_ff_dim"},
           {{{"block_multiple_of", 1 << 30}}, "block_multiple_of"},
           {{{"block_ffn_dim_multiplier", 1e30}}, "block_ff_dim"},
           {{{"block_ff_dim", 1 << 20}, {"block_auto_adjust_ff_dim", false}}, "block_ff_dim"},
           {{{"conv_L_cache", 1 << 30}}, "conv_L_cache"},
           {{{"vocab_size", 0}}, "vocab_size"},
           {{{"num_attention_heads", 0}}, "num_attention_heads"},
           {{{"num_key_value_heads", 3}}, "num_key_value_heads"},
           {{{"num_attention_heads", 128}}, "hidden_size / num_attention_heads"},
           {{{"conv_L_cache", 0}}, "conv_L_cache"},
           {{{"hidden_size", 3000000000}}, "hidden_size"},
       }) {
    SCOPED_TRACE(r.keys.dump());
    expectRefused([&] { LFM2Model{decoded<LFM2Configuration>(with(lfm2Spec().config(), r.keys))}; }, r.message);
  }
  // The rule off: "block_multiple_of" is not read.
  EXPECT_NO_THROW(LFM2Model(decoded<LFM2Configuration>(
      with(lfm2Spec().config(), {{"block_multiple_of", 0}, {"block_auto_adjust_ff_dim", false}}))));

  // LFM2MoE requires every key but the rotary ones and the attention list.
  const nlohmann::json moe = moeSpec().config();
  // Removing one key at a time shows that each is required by itself; the others are still there
  // when the decoder throws.
  for (const char* key : {"model_type", "vocab_size", "hidden_size", "intermediate_size", "moe_intermediate_size",
                          "num_hidden_layers", "num_experts", "num_experts_per_tok", "norm_topk_prob", "num_attention_heads",
                          "num_key_value_heads", "max_position_embeddings", "use_expert_bias", "num_dense_layers", "norm_eps",
                          "conv_bias", "conv_L_cache"}) {
    EXPECT_THROW(decoded<LFM2MoEConfiguration>(with(moe, {{key, nullptr}})), DecodingError) << key;
  }
  // The fixture has 4 experts, so choosing 5 per token is one too many.
  for (const Refusal& r : std::vector<Refusal>{
           {{{"num_experts_per_tok", 5}}, "num_experts_per_tok"},
           {{{"num_experts", 0}}, "num_experts"},
           {{{"moe_intermediate_size", 0}}, "moe_intermediate_size"},
           {{{"conv_L_cache", -2}}, "conv_L_cache"},
           {{{"vocab_size", 0}}, "vocab_size"},
       }) {
    SCOPED_TRACE(r.keys.dump());
    expectRefused([&] { LFM2MoEModel{decoded<LFM2MoEConfiguration>(with(moe, r.keys))}; }, r.message);
  }
  // Every layer dense: the expert keys build nothing.
  LFM2MoEModel dense(decoded<LFM2MoEConfiguration>(with(moe, {{"num_dense_layers", 9}, {"num_experts_per_tok", 9}})));
  // A dense count of 9 is more than the 4 layers and simply makes all of them dense. The 9 experts
  // per token, which would be refused if a sparse layer existed, then doesn't matter.
  for (const auto& layer : dense.model->layers) EXPECT_NE(dynamic_cast<GatedMLP*>(layer->feedForward.get()), nullptr);
}

// A plain double-precision forward of LFM2 from the folder's tensors: per-head q/k norms
// before the half-split rotation, causal grouped attention, the gated convolution over the
// last K inputs (zeros before the first), the w1/w2/w3 MLP, the tied head.
class Lfm2Reference {
 public:
  // Keeps each tensor as a flat row-major vector under its stored name. The folder must be in the
  // converted layout, as the convolution kernels are indexed as [d, K, 1].
  Lfm2Reference(const nlohmann::json& config, const std::map<std::string, mx::Array>& weights) : c_(config) {
    for (const auto& [name, a] : weights) {
      auto f = mx::astype(a, mx::float32).toVector<float>();
      w_[name] = std::vector<double>(f.begin(), f.end());
      shapes_[name] = a.shape();
    }
  }

  // Every layer works in two phases: h and r are filled for all positions from the unchanged x,
  // and x is updated afterwards. Attention and convolution both look back at earlier positions,
  // and those must still be the layer's inputs.
  std::vector<std::vector<double>> logits(const std::vector<int>& tokens) const {
    const int n = static_cast<int>(tokens.size()), d = c_.at("hidden_size").get<int>();
    const int heads = c_.at("num_attention_heads").get<int>(), kv = c_.at("num_key_value_heads").get<int>();
    const int hd = d / heads, taps = c_.at("conv_L_cache").get<int>();
    std::vector<std::vector<double>> x(n);
    for (int t = 0; t < n; ++t) x[t] = row("model.embed_tokens.weight", tokens[t]);
    for (int layer = 0; layer < c_.at("num_hidden_layers").get<int>(); ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      std::vector<std::vector<double>> h(n), r(n);
      for (int t = 0; t < n; ++t) h[t] = rmsNorm(x[t], p + "operator_norm.weight");
      // The stored tensors tell what kind of layer this is. The reference thus doesn't repeat the
      // model's reading of the attention list and can't share a mistake in it.
      if (w_.count(p + "self_attn.q_proj.weight")) {
        std::vector<std::vector<double>> q(n), k(n), v(n);
        for (int t = 0; t < n; ++t) {
          q[t] = linear(h[t], p + "self_attn.q_proj");
          k[t] = linear(h[t], p + "self_attn.k_proj");
          v[t] = linear(h[t], p + "self_attn.v_proj");
          // Queries and keys are normalized per head and then rotated; values get neither.
          // Normalizing works on the unrotated features because its learned weights belong to
          // fixed feature places.
          headNormAndRotate(q[t], p + "self_attn.q_layernorm.weight", hd, t);
          headNormAndRotate(k[t], p + "self_attn.k_layernorm.weight", hd, t);
        }
        for (int t = 0; t < n; ++t) {
          std::vector<double> o(static_cast<std::size_t>(heads * hd), 0.0);
          for (int head = 0; head < heads; ++head) {
            // Consecutive heads share one key-value head. With 4 heads and 2 key-value heads the
            // group size is 2, so heads 0 and 1 read group 0 while heads 2 and 3 read group 1. The
            // key-value count must divide the heads.
            const int g = head / (heads / kv);
            std::vector<double> s(t + 1);
            double top = -1e300, total = 0;
            for (int j = 0; j <= t; ++j) {
              double dot = 0;
              for (int e = 0; e < hd; ++e) dot += q[t][head * hd + e] * k[j][g * hd + e];
              // Stores the score and tracks the largest in one statement; the next loop subtracts
              // it so that exp never sees a positive number.
              top = std::max(top, s[j] = dot / std::sqrt(static_cast<double>(hd)));
            }
            for (int j = 0; j <= t; ++j) total += (s[j] = std::exp(s[j] - top));
            for (int j = 0; j <= t; ++j) {
              for (int e = 0; e < hd; ++e) o[head * hd + e] += s[j] / total * v[j][g * hd + e];
            }
          }
          r[t] = linear(o, p + "self_attn.out_proj");
        }
      } else {
        std::vector<std::vector<double>> bx(n), gate(n);
        for (int t = 0; t < n; ++t) {
          // The projection is three times as wide as the model. The first and third parts are
          // multiplied to form the convolution's input, and the middle part is held back to gate
          // its output.
          const auto bcx = linear(h[t], p + "conv.in_proj");
          bx[t].resize(d);
          gate[t].assign(bcx.begin() + d, bcx.begin() + 2 * d);
          for (int ch = 0; ch < d; ++ch) bx[t][ch] = bcx[ch] * bcx[2 * d + ch];
        }
        const auto& kernel = w_.at(p + "conv.conv.weight");  // [d, K, 1]
        for (int t = 0; t < n; ++t) {
          std::vector<double> y(d);
          for (int ch = 0; ch < d; ++ch) {
            double sum = w_.count(p + "conv.conv.bias") ? w_.at(p + "conv.conv.bias")[ch] : 0.0;
            // The last tap falls on the current position and the earlier ones on the past. With K
            // = 3 at position 1 the taps land on −1, 0 and 1, and the first is skipped, which
            // equals padding with zeros. Each channel has its own row of K taps and doesn't mix
            // with the others.
            for (int j = 0; j < taps; ++j) {
              const int at = t + j - (taps - 1);
              if (at >= 0) sum += kernel[ch * taps + j] * bx[at][ch];
            }
            y[ch] = gate[t][ch] * sum;
          }
          r[t] = linear(y, p + "conv.out_proj");
        }
      }
      for (int t = 0; t < n; ++t) {
        for (int e = 0; e < d; ++e) x[t][e] += r[t][e];
        const auto f = rmsNorm(x[t], p + "ffn_norm.weight");
        // The numbering isn't the order of use: w1 passes through SiLU and gates w3, and w2
        // projects the product back down. Swapping w2 and w3 would apply matrices of the wrong
        // shape.
        auto a = linear(f, p + "feed_forward.w1");
        const auto b = linear(f, p + "feed_forward.w3");
        for (std::size_t e = 0; e < a.size(); ++e) a[e] = a[e] / (1.0 + std::exp(-a[e])) * b[e];
        const auto m = linear(a, p + "feed_forward.w2");
        for (int e = 0; e < d; ++e) x[t][e] += m[e];
      }
    }
    // The head is the embedding table itself, so each logit is the dot product of the final normed
    // state with that token's embedding row.
    const auto& table = w_.at("model.embed_tokens.weight");
    const int vocab = shapes_.at("model.embed_tokens.weight")[0];
    std::vector<std::vector<double>> out(n, std::vector<double>(vocab, 0.0));
    for (int t = 0; t < n; ++t) {
      const auto f = rmsNorm(x[t], "model.embedding_norm.weight");
      for (int i = 0; i < vocab; ++i) {
        for (int e = 0; e < d; ++e) out[t][i] += table[i * d + e] * f[e];
      }
    }
    return out;
  }

 private:
  std::vector<double> row(const std::string& name, int i) const {
    const int width = shapes_.at(name)[1];
    const auto& a = w_.at(name);
    return std::vector<double>(a.begin() + i * width, a.begin() + (i + 1) * width);
  }
  std::vector<double> linear(const std::vector<double>& x, const std::string& base) const {
    const auto& w = w_.at(base + ".weight");
    const int out = shapes_.at(base + ".weight")[0], in = shapes_.at(base + ".weight")[1];
    std::vector<double> y(out, 0.0);
    for (int o = 0; o < out; ++o) {
      for (int i = 0; i < in; ++i) y[o] += w[o * in + i] * x[i];
      if (w_.count(base + ".bias")) y[o] += w_.at(base + ".bias")[o];
    }
    return y;
  }
  double eps() const { return c_.at("norm_eps").get<double>(); }
  // Normalizes `count` features from `start`, or the whole vector when count is 0. The weight is
  // always indexed from 0, so when this is called per head all heads share the same short weight
  // vector.
  std::vector<double> rmsNorm(const std::vector<double>& x, const std::string& weight, std::size_t start = 0,
                              std::size_t count = 0) const {
    if (count == 0) count = x.size();
    double ms = 0;
    for (std::size_t e = 0; e < count; ++e) ms += x[start + e] * x[start + e];
    const double scale = 1.0 / std::sqrt(ms / static_cast<double>(count) + eps());
    std::vector<double> y(count);
    for (std::size_t e = 0; e < count; ++e) y[e] = x[start + e] * scale * w_.at(weight)[e];
    return y;
  }
  // Pairs feature i with i + hd/2: for a head 16 wide these are (0, 8), (1, 9) and so on, not
  // neighbours. The head is normalized into a separate vector first, and x is overwritten only
  // when the head is done. The base comes from the top-level rope_theta, which the configuration
  // must therefore contain.
  void headNormAndRotate(std::vector<double>& x, const std::string& weight, int hd, int position) const {
    const double base = c_.at("rope_theta").get<double>();
    for (std::size_t head = 0; head * hd < x.size(); ++head) {
      auto y = rmsNorm(x, weight, head * hd, static_cast<std::size_t>(hd));
      for (int i = 0; i < hd / 2; ++i) {
        const double angle = position * std::pow(base, -2.0 * i / hd);
        const double a = y[i], b = y[i + hd / 2];
        y[i] = a * std::cos(angle) - b * std::sin(angle);
        y[i + hd / 2] = a * std::sin(angle) + b * std::cos(angle);
      }
      std::copy(y.begin(), y.end(), x.begin() + static_cast<long>(head * hd));
    }
  }

  nlohmann::json c_;
  std::map<std::string, std::vector<double>> w_;
  std::map<std::string, mx::Shape> shapes_;
};

TEST(Lfm2Test, LogitsEqualAPlainDoublePrecisionForward) {
  for (int taps : {3, 1}) {  // a width of 1 keeps an empty tail
    SCOPED_TRACE(taps);
    orvek::testing::TempDir dir;
    TinyModelSpec spec = lfm2Spec();
    spec.extraConfig["conv_L_cache"] = taps;
    fixtures::writeModelFolder(dir.path(), spec);
    auto model = fixtures::loadModelFolder(dir.path());
    const Lfm2Reference reference(spec.config(), fixtures::readWeights(dir.path()));
    const auto expected = reference.logits(kPrompt);
    // The same expected logits are compared twice: here with one call over the prompt, and below
    // with ten calls of one token. The second shows that caches carry everything a later position
    // needs.
    EXPECT_LT(testing::relativeDifference(testing::rows((*model)(testing::tokenArray(kPrompt), nullptr)), expected), 2e-5);
    // Stepped on the caches: each short-convolution layer keeps K − 1 positions.
    auto caches = model->newCache(std::nullopt);
    testing::Rows stepped;
    for (int token : kPrompt) stepped.push_back(testing::rows((*model)(testing::tokenArray({token}), &caches))[0]);
    EXPECT_LT(testing::relativeDifference(stepped, expected), 2e-5);
    // The tail is K − 1 positions long: 2 for a kernel of 3, and 0 for a kernel of 1, where the
    // cache still holds an array with an empty axis.
    EXPECT_EQ((*dynamic_cast<MambaCache&>(*caches[0])[0]).shape(), (mx::Shape{1, taps - 1, 64}));
  }
}

// The checkpoint layouts give the converted folder's logits; the stored names are the
// checkpoint's.
TEST(Lfm2Test, CheckpointLayoutsGiveTheConvertedLogits) {
  struct Case {
    TinyModelSpec spec;
    std::vector<std::string> storedNames;
  };
  // The 4-bit case checks that the change of layout also works when the other weights of the
  // folder are packed. It lists no names, since LFM2 stores the same names in both layouts; only
  // the MoE renames and splits tensors.
  TinyModelSpec q4 = lfm2Spec();
  q4.quantizationBits = 4;
  for (const Case& c : std::vector<Case>{
           {lfm2Spec(), {}},
           {q4, {}},
           {moeSpec(),
            {"model.layers.0.feed_forward.w1.weight", "model.layers.0.feed_forward.w2.weight",
             "model.layers.2.feed_forward.experts.3.w3.weight", "model.layers.1.feed_forward.experts.0.w2.weight"}},
       }) {
    SCOPED_TRACE(c.spec.modelType + (c.spec.quantizationBits ? " 4-bit" : " float"));
    orvek::testing::TempDir dir;
    TinyModelSpec checkpoint = c.spec;
    checkpoint.checkpointLayout = true;
    fixtures::writeModelFolder(dir / "converted", c.spec);
    fixtures::writeModelFolder(dir / "checkpoint", checkpoint);
    const auto stored = fixtures::readWeights(dir / "checkpoint");
    // The checkpoint stores kernels as [C, 1, K], so loading has to swap the last two axes.
    // Checking this and the absence of switch_mlp makes sure the folders really differ before
    // their logits are compared.
    EXPECT_EQ(stored.at("model.layers.0.conv.conv.weight").shape(), (mx::Shape{64, 1, 3}));
    for (const auto& name : c.storedNames) EXPECT_TRUE(stored.count(name)) << name;
    for (const auto& [name, a] : stored) EXPECT_EQ(name.find("switch_mlp"), std::string::npos) << name;
    const auto expected = testing::rows((*fixtures::loadModelFolder(dir / "converted"))(testing::tokenArray(kPrompt), nullptr));
    // Compared without a tolerance: renaming, stacking and transposing move numbers but must not
    // change them.
    EXPECT_EQ(testing::rows((*fixtures::loadModelFolder(dir / "checkpoint"))(testing::tokenArray(kPrompt), nullptr)), expected);
  }
}

TEST(Lfm2Test, SanitizeRenamesStacksExpertsAndRefusesAMissingOne) {
  LFM2MoEModel model(decoded<LFM2MoEConfiguration>(moeSpec().config()));
  // Each expert's tensors are filled with its own number, so the stacked bank shows whether the
  // experts ended up in the right order. The conv entries cover a kernel to transpose, one already
  // converted, and an in_proj whose shape only looks like a checkpoint kernel.
  auto checkpoint = [] {
    WeightMap w;
    for (int e = 0; e < 4; ++e) {
      const std::string p = "model.layers.3.feed_forward.experts." + std::to_string(e) + ".";
      for (const char* proj : {"w1", "w2", "w3"}) w.insert_or_assign(p + proj + ".weight", mx::full({3, 2}, static_cast<float>(e)));
    }
    w.insert_or_assign("model.layers.0.feed_forward.w2.weight", mx::zeros({2, 5}));
    w.insert_or_assign("model.layers.0.conv.conv.weight", mx::zeros({8, 1, 3}));
    w.insert_or_assign("model.layers.2.conv.conv.weight", mx::zeros({8, 3, 1}));
    w.insert_or_assign("model.layers.2.conv.in_proj.weight", mx::zeros({8, 1, 3}));
    return w;
  };
  const WeightMap out = model.sanitize(checkpoint());
  // The 12 expert tensors become 3 banks, and the 4 others stay single: 3 + 4 = 7.
  EXPECT_EQ(out.size(), 7u);
  const auto& gate = out.at("model.layers.3.feed_forward.switch_mlp.gate_proj.weight");
  EXPECT_EQ(gate.shape(), (mx::Shape{4, 3, 2}));
  // Slice 2 must hold the value 2, meaning expert 2 sits at index 2.
  EXPECT_EQ(mx::take(gate, 2, 0).toVector<float>()[0], 2.0f);
  EXPECT_TRUE(out.count("model.layers.3.feed_forward.switch_mlp.down_proj.weight"));
  EXPECT_TRUE(out.count("model.layers.0.feed_forward.down_proj.weight"));
  EXPECT_EQ(out.at("model.layers.0.conv.conv.weight").shape(), (mx::Shape{8, 3, 1}));
  // A kernel that is already [8, 3, 1] must pass through as it is; transposing it again would undo
  // the conversion. The in_proj below stays too, since its name isn't that of a conv kernel
  // despite the shape.
  EXPECT_EQ(out.at("model.layers.2.conv.conv.weight").shape(), (mx::Shape{8, 3, 1}));
  EXPECT_EQ(out.at("model.layers.2.conv.in_proj.weight").shape(), (mx::Shape{8, 1, 3}));
  WeightMap missing = checkpoint();
  missing.erase("model.layers.3.feed_forward.experts.2.w3.weight");
  // The error names up_proj although w3 was removed, because the renaming runs before the experts
  // are stacked.
  expectRefused([&] { model.sanitize(missing); }, "model.layers.3.feed_forward.experts.2.up_proj.weight");
  // LFM2 keeps every key and transposes only checkpoint conv weights.
  LFM2Model lfm2(decoded<LFM2Configuration>(lfm2Spec().config()));
  const WeightMap kept = lfm2.sanitize(checkpoint());
  EXPECT_EQ(kept.size(), checkpoint().size());
  EXPECT_EQ(kept.at("model.layers.0.conv.conv.weight").shape(), (mx::Shape{8, 3, 1}));
  EXPECT_EQ(kept.at("model.layers.2.conv.in_proj.weight").shape(), (mx::Shape{8, 1, 3}));
}

// The router: the softmax of the float32 logits plus the expert bias chooses the two experts,
// and their biased scores, divided by their sum, are the weights.
TEST(Lfm2Test, TheExpertBiasChoosesAndWeighsTheExperts) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir.path(), moeSpec());
  auto loaded = fixtures::loadModelFolder(dir.path());
  auto& model = dynamic_cast<LFM2MoEModel&>(*loaded);
  const auto weights = fixtures::readWeights(dir.path());
  auto& block = dynamic_cast<SparseMoEBlock&>(*model.model->layers[1]->feedForward);
  // A fixed key makes the six random positions the same on each run, so the ranking of the experts
  // is repeatable.
  const mx::Array x = mx::random::normal({1, 6, 64}, mx::float32, std::nullopt, std::nullopt, mx::random::key(4));
  const auto gate = weights.at("model.layers.1.feed_forward.gate.weight").toVector<float>();
  const auto bias = weights.at("model.layers.1.feed_forward.expert_bias").toVector<float>();
  const auto xs = x.toVector<float>();
  const auto routed = block.routing(x);
  const auto indices = mx::astype(routed.indices, mx::int32).toVector<std::int32_t>();
  const auto chosen = routed.weights.toVector<float>();
  for (int t = 0; t < 6; ++t) {
    std::vector<double> s(4);
    double total = 0;
    for (int e = 0; e < 4; ++e) {
      double logit = 0;
      for (int i = 0; i < 64; ++i) logit += gate[e * 64 + i] * xs[t * 64 + i];
      total += (s[e] = std::exp(logit));
    }
    // The bias goes on after the softmax, so the scores no longer sum to 1, and the chosen two
    // must be divided by their own sum. For example, biased scores of 0.5 and 0.3 become weights
    // of 0.625 and 0.375.
    for (int e = 0; e < 4; ++e) s[e] = s[e] / total + bias[e];
    std::vector<int> order = {0, 1, 2, 3};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return s[a] > s[b]; });
    std::vector<int> got = {indices[t * 2], indices[t * 2 + 1]};
    std::vector<double> w = {chosen[t * 2], chosen[t * 2 + 1]};
    // The router may return its two experts in either order. The pair is turned round together
    // with its weights, so each weight is still compared with the expert it belongs to; a wrong
    // choice still fails below.
    if (got[0] != order[0]) {
      std::swap(got[0], got[1]);
      std::swap(w[0], w[1]);
    }
    EXPECT_EQ(got, (std::vector<int>{order[0], order[1]})) << t;
    const double sum = s[order[0]] + s[order[1]];
    EXPECT_NEAR(w[0], s[order[0]] / sum, 1e-5) << t;
    EXPECT_NEAR(w[1], s[order[1]] / sum, 1e-5) << t;
  }
}

// The kit's convolution: a false mask entry feeds zeros into the convolution and the kept
// tail, while the output there is still computed; a call shorter than the tail keeps K − 1
// positions, part of them from the previous tail.
TEST(Lfm2Test, TheShortConvolutionMasksPaddingAndCarriesItsTail) {
  // A width of 8 and a kernel of 4, so the tail is 3 positions. The bias matters for the padded
  // position checked further down.
  ShortConvolution conv(8, 4, true);
  auto inputs = mx::random::normal({1, 6, 8}, mx::float32, std::nullopt, std::nullopt, mx::random::key(9));
  // Rebuilds what the layer feeds into its convolution, the first part times the third. The middle
  // part acts on the output and so doesn't belong in the tail.
  auto gated = [&](const mx::Array& x) {
    auto s = mx::split(conv.inProj->operator()(x), 3, -1);
    return s[0] * s[2];
  };
  MambaCache masked, plain;
  const bool flags[] = {false, false, true, true, true, true};
  const mx::Array mask(flags, 6, {1, 6}, mx::bool_);
  const auto y = conv(inputs, &masked, mask);
  conv(inputs, &plain, std::nullopt);
  EXPECT_EQ((*masked[0]).shape(), (mx::Shape{1, 3, 8}));
  // Padding sits at positions 0 and 1 while the tail covers 3, 4 and 5, so masking can't change it
  // and the two caches must be equal.
  EXPECT_EQ((*masked[0]).toVector<float>(), (*plain[0]).toVector<float>());  // the tail holds only real positions
  const auto expectedTail = mx::slice(gated(inputs), {0, 3, 0}, {1, 6, 8});
  EXPECT_EQ((*plain[0]).toVector<float>(), expectedTail.toVector<float>());
  MambaCache holed;  // a false entry inside the tail: zeros there
  const bool hole[] = {true, true, true, true, false, true};
  conv(inputs, &holed, mx::Array(hole, 6, {1, 6}, mx::bool_));
  // The mask is read from its fourth entry to line up with the tail: positions 3, 4 and 5 are
  // true, false, true, so the middle one must be zero.
  const auto zeroed = mx::where(mx::reshape(mx::Array(hole + 3, 3, {3}, mx::bool_), {1, 3, 1}), expectedTail, 0.0f);
  EXPECT_EQ((*holed[0]).toVector<float>(), zeroed.toVector<float>());
  // At position 0 the whole window is zero, so what remains is the convolution's bias times the
  // gate. A nonzero output therefore shows that the mask acts on the input and not on the result.
  EXPECT_GT(mx::max(mx::abs(mx::take(y, 0, 1))).item<float>(), 0.0f);  // a padded position's output is computed
  // A masked prefix changes the later outputs that reach back to it.
  const auto unmasked = conv(inputs, nullptr, std::nullopt);
  // Position 2 reaches back over 0 and 1, which are masked in one run and not in the other, so its
  // output differs. Position 5 sees just 2 to 5, all real, and must match exactly.
  EXPECT_NE(mx::take(y, 2, 1).toVector<float>(), mx::take(unmasked, 2, 1).toVector<float>());
  EXPECT_EQ(mx::take(y, 5, 1).toVector<float>(), mx::take(unmasked, 5, 1).toVector<float>());
  // One more position: the tail is two positions of the old tail and the new one.
  auto next = mx::random::normal({1, 1, 8}, mx::float32, std::nullopt, std::nullopt, mx::random::key(10));
  // The old tail held positions 3, 4 and 5. One new input pushes out the oldest, leaving 4, 5 and
  // the new one; a tail built from this call alone would be two positions short.
  conv(next, &plain, std::nullopt);
  const auto expected = mx::concatenate({mx::slice(expectedTail, {0, 1, 0}, {1, 3, 8}), gated(next)}, 1);
  EXPECT_EQ((*plain[0]).toVector<float>(), expected.toVector<float>());
}

TEST(Lfm2Test, CachesOfTheWrongKindAreRefusedNamingTheLayer) {
  for (const TinyModelSpec& spec : {lfm2Spec(), moeSpec()}) {
    SCOPED_TRACE(spec.modelType);
    orvek::testing::TempDir dir;
    fixtures::writeModelFolder(dir.path(), spec);
    auto model = fixtures::loadModelFolder(dir.path());
    // Layer 2 is a convolution and gets a key-value cache. The list is built anew before each
    // case, so that one wrong entry at a time is tested and no earlier call has touched the
    // others.
    KVCacheList caches = model->newCache(std::nullopt);
    caches[2] = std::make_shared<KVCacheSimple>();
    orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { (*model)(testing::tokenArray(kPrompt), &caches); },
                                                            "The cache of layer 2 must be a MambaCache, got KVCacheSimple");
    caches = model->newCache(std::nullopt);
    caches[3] = std::make_shared<MambaCache>();
    orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { (*model)(testing::tokenArray(kPrompt), &caches); },
                                                            "The cache of layer 3 must be a key-value cache, got MambaCache");
    caches = model->newCache(std::nullopt);
    // A list shorter than the layers is refused as well, before a missing entry could be read;
    // here just the exception type is fixed, not its text.
    caches.pop_back();
    EXPECT_THROW((*model)(testing::tokenArray(kPrompt), &caches), ModelArchitectureError);
  }
}

}  // namespace
}  // namespace lm
