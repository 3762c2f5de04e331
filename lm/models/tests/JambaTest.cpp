// Jamba: the configuration's derived step-size rank and layer pattern and its refusals, the
// Mamba mixer's cache slots, the forward against a plain-loop reference (dense and with
// experts), the checkpoint layout with one tensor per expert, and the caches and adapter
// layers per layer kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/JSONDecoder.h"
#include "lm/models/Jamba.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

// Each test starts from the JSON of a tiny model, changes or erases keys, decodes the result and
// builds a JambaModel or a single mixer from it, so a case differs from its base only in the keys
// it names. Numeric checks go through folders written to a temporary directory: the loaded model's
// logits are compared with referenceForward, which reads the same stored weights, or with the
// logits of a second folder holding the same model in another layout. The expected shapes and
// lists in the tests depend on the tiny sizes, such as hidden size 64, 128 inner channels and 4
// layers, and must change with them.
nlohmann::json tinyConfig() { return fixtures::TinyModelSpec::ofType("jamba_3b").config(); }

// Dumps the JSON to text and parses it again, so every case passes through the real decoder and
// its refusals surface here as DecodingError.
JambaConfiguration decoded(const nlohmann::json& j) { return JSONDecoder::json5().decode<JambaConfiguration>(j.dump()); }

TEST(JambaTest, ConfigurationDerivesTheRankAndThePattern) {
  struct Rank {
    nlohmann::json hidden, given;
    std::int64_t rank;
  };
  // Without a given rank the result is the hidden size divided by 16, rounded up: 4100 / 16 =
  // 256.25 gives 257. The last row shows that a given 7 wins over the 4 that a hidden size of 64
  // would yield.
  for (const Rank& r : std::vector<Rank>{{2560, nullptr, 160}, {4096, nullptr, 256}, {4100, nullptr, 257}, {64, 7, 7}}) {
    nlohmann::json j = tinyConfig();
    j["hidden_size"] = r.hidden;
    if (!r.given.is_null()) j["mamba_dt_rank"] = r.given;
    EXPECT_EQ(decoded(j).mambaDtRank, r.rank) << r.hidden;
  }
  struct Pattern {
    int layers, period, offset;
    std::vector<std::string> types;
  };
  const std::string m = "mamba", a = "attention";
  // Layer i is an attention layer when i % period equals the offset. The remainder takes the sign
  // of the dividend, as in C++, so with period -2 layers 1 and 3 still leave 1 and match the
  // offset.
  for (const Pattern& p : std::vector<Pattern>{{4, 2, 1, {m, a, m, a}},
                                               {3, 2, 2, {m, m, m}},  // an offset beyond the period
                                               {2, 1, 0, {a, a}},
                                               {0, 0, 0, {}},  // no layers: the period is not read
                                               {5, -2, 1, {m, a, m, a, m}}}) {
    nlohmann::json j = tinyConfig();
    j["num_hidden_layers"] = p.layers;
    j["attn_layer_period"] = p.period;
    j["attn_layer_offset"] = p.offset;
    EXPECT_EQ(decoded(j).layersBlockType, p.types) << p.layers << " " << p.period << " " << p.offset;
  }
  // A given list is used unchanged; the key-value head list follows num_hidden_layers.
  nlohmann::json given = tinyConfig();
  // The list has three entries while num_hidden_layers stays 4. The layers are built from the
  // list, hence 3 of them, but kvHeads() still returns four entries.
  given["layers_block_type"] = {"mamba", "attention", "ssm"};
  const auto c = decoded(given);
  EXPECT_EQ(c.layersBlockType.size(), 3u);
  JambaModel model(c);
  EXPECT_EQ(model.model->layers.size(), 3u);
  // A layer type other than "attention" is accepted when the model is built and gives a Mamba
  // layer.
  EXPECT_FALSE(model.model->layers[2]->isAttention);
  EXPECT_EQ(model.kvHeads(), std::vector<int>(4, 2));
  // Only the attention layer is offered for adapters; the two Mamba layers are left out. The
  // comparison is by pointer, so it must be the model's own layer object.
  EXPECT_EQ(model.loraLayers(), (std::vector<mx::nn::Module*>{model.model->layers[1].get()}));
  // The record encodes back with the derived values written.
  nlohmann::json plain = tinyConfig();
  // Goes through encode and a second decode, so the encoder has to write keys and types that the
  // decoder accepts.
  const auto round = decoded(decoded(plain).encode());
  EXPECT_EQ(round.layersBlockType, (std::vector<std::string>{m, a, m, a}));
  EXPECT_EQ(round.mambaDtRank, 4);
  // Absent switches: tied embeddings (no head), a convolution bias, no projection bias;
  // num_experts 1 gives dense MLPs.
  nlohmann::json defaults = tinyConfig();
  // The keys are erased rather than set to false, because the defaults of the decoder are what is
  // checked here.
  for (const char* key : {"tie_word_embeddings", "mamba_conv_bias", "mamba_proj_bias"}) defaults.erase(key);
  defaults["num_experts"] = 1;
  JambaModel tied(decoded(defaults));
  EXPECT_EQ(tied.lmHead, nullptr);
  EXPECT_NE(tied.model->layers[0]->mamba->conv1d->bias, std::nullopt);
  EXPECT_EQ(tied.model->layers[0]->mamba->inProj->bias, std::nullopt);
  EXPECT_NE(tied.model->layers[0]->mlp, nullptr);
  EXPECT_EQ(tied.model->layers[0]->sparseMoe, nullptr);
}

TEST(JambaTest, RefusesPatternsAndSizesItCannotBuild) {
  struct Bad {
    nlohmann::json keys;
    // Tells which stage must refuse: true for the decoder with DecodingError, false for the
    // model's constructor with ModelArchitectureError after a successful decode.
    bool atDecoding;
  };
  // Decoding refuses what stops the pattern from being derived or a list from being accepted, such
  // as a zero period, which would divide by zero. The rest decodes and fails at construction. The
  // two large rows concern overflow: 1 << 40 does not fit a 32-bit int by itself, while 2^20 times
  // 2^12 has factors that fit but a product of 2^32 that does not.
  const std::vector<Bad> bad = {
      {{{"attn_layer_period", 0}}, true},
      {{{"num_hidden_layers", -1}}, true},
      {{{"num_hidden_layers", 5000}}, true},
      {{{"layers_block_type", std::vector<std::string>(1025, "mamba")}}, true},
      {{{"model_type", nullptr}}, true},
      {{{"attn_layer_offset", 2}}, false},                               // no attention layer
      {{{"attn_layer_period", 1}, {"attn_layer_offset", 0}}, false},     // no Mamba layer
      {{{"layers_block_type", {"ssm", "attention"}}}, false},            // no entry spelled "mamba"
      {{{"vocab_size", 0}}, false},
      {{{"num_attention_heads", 0}}, false},
      {{{"mamba_d_state", 0}}, false},
      {{{"mamba_expand", 1LL << 40}}, false},
      {{{"hidden_size", 1 << 20}, {"mamba_expand", 1 << 12}}, false},
      {{{"num_experts_per_tok", 5}}, false},
      {{{"mamba_dt_rank", 0}}, false},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.keys.dump());
    nlohmann::json j = tinyConfig();
    for (const auto& [key, value] : b.keys.items()) {
      // A null in the table means that the key is absent, not that it is present with the value
      // null.
      if (value.is_null()) {
        j.erase(key);
      } else {
        j[key] = value;
      }
    }
    if (b.atDecoding) {
      EXPECT_THROW(decoded(j), DecodingError);
    } else {
      // The decode sits inside the checked expression, but the expected type is the constructor's
      // error, so these rows also state that decoding lets the values through.
      EXPECT_THROW(JambaModel{decoded(j)}, ModelArchitectureError);
    }
  }
}

// After every call on a cache, slot 0 holds the last K − 1 convolution inputs (zeros in front
// of a short first call; none for K = 1) and slot 1 the state [b, I, N]; the steps after a
// prompt give the outputs of one call.
TEST(JambaTest, TheMixerKeepsItsConvolutionTailAndStateInTheCache) {
  for (const int k : {1, 3, 5}) {
    // The lengths cover prompts shorter and longer than the tail. With K = 5 and one token, the 4
    // slots of the tail take 1 real input and 3 zeros; with 6 tokens the tail is filled from the
    // prompt alone.
    for (const int length : {1, 2, 6}) {
      SCOPED_TRACE("K=" + std::to_string(k) + " L=" + std::to_string(length));
      nlohmann::json j = tinyConfig();
      j["mamba_d_conv"] = k;
      JambaMambaMixer mixer(decoded(j));
      // Random values give each channel and state entry its own decay rate, so a mix-up of
      // channels or state columns changes the output. The shape is [I, N], here 128 inner channels
      // by 12 states.
      mixer.aLog = mx::random::uniform(-1.0, 1.0, {128, 12}, mx::float32, mx::random::key(3));
      // Two positions more than the prompt, for the single steps that follow it. The key depends
      // on K and the length, so each combination has its own fixed input.
      const mx::Array x = mx::random::normal({2, length + 2, 64}, mx::float32, std::nullopt, 1.0f, mx::random::key(k * 10 + length));
      // The run without a cache sees all positions at once and is the expected output for the
      // split run below.
      const mx::Array whole = mixer(x, nullptr);
      MambaCache cache;
      const mx::Array head = mixer(mx::slice(x, {0, 0, 0}, {2, length, 64}), &cache);
      // Must be an ASSERT, since the next lines dereference both slots.
      ASSERT_TRUE(cache[0] && cache[1]);
      EXPECT_EQ(cache[0]->shape(), (mx::Shape{2, k - 1, 128}));
      EXPECT_EQ(cache[1]->shape(), (mx::Shape{2, 128, 12}));
      std::vector<mx::Array> parts{head};
      // Each step passes one position and the same cache, so its convolution window and recurrence
      // can only come from what the previous call stored. A stale or shifted tail would show in
      // these outputs.
      for (int t = length; t < length + 2; ++t) parts.push_back(mixer(mx::slice(x, {0, t, 0}, {2, t + 1, 64}), &cache));
      EXPECT_EQ(cache[0]->shape(), (mx::Shape{2, k - 1, 128}));
      // Joined along the sequence axis. The tolerances allow for rounding, as one call and several
      // calls need not add the terms in the same order.
      EXPECT_TRUE(mx::allclose(mx::concatenate(parts, 1), whole, 1e-4, 1e-5));
    }
  }
}

using Vec = std::vector<double>;

// The forward pass of a folder written out with plain loops in double precision: attention
// without position embedding over grouped key-value heads, the Mamba mixer token by token
// (causal depthwise convolution, SiLU, the normalised rank, B and C, softplus steps, the
// per-channel recurrence, the SiLU gate), then the gated MLP or the top-k experts with a
// softmax over the chosen logits.
testing::Rows referenceForward(const std::map<std::string, mx::Array>& stored, const nlohmann::json& c, const std::vector<int>& tokens) {
  std::map<std::string, std::vector<float>> w;
  // Flattens each tensor to a row-major float vector, whatever type it was stored in. All the
  // index arithmetic below relies on that order.
  for (const auto& [name, a] : stored) w[name] = mx::astype(a, mx::float32).toVector<float>();
  const int d = c.at("hidden_size"), vocab = c.at("vocab_size"), heads = c.at("num_attention_heads");
  const int kvHeads = c.at("num_key_value_heads"), hd = d / heads, ffn = c.at("intermediate_size");
  const int inner = c.at("mamba_expand").get<int>() * d, n = c.at("mamba_d_state"), k = c.at("mamba_d_conv");
  // The rank is derived again, rounded up as in (64 + 15) / 16 = 4, and mamba_dt_rank is not read.
  // A configuration that gives another rank would not fit this function.
  const int rank = (d + 15) / 16, experts = c.at("num_experts"), topK = c.at("num_experts_per_tok");
  const double eps = c.at("rms_norm_eps").get<double>();
  const int len = static_cast<int>(tokens.size());
  // The matrix is stored as [out, in], so entry (o, i) is at o * in + i, with the input width
  // taken from x. The bias is added only if the folder holds one, which lets one lambda serve
  // layers with and without it.
  auto linear = [&](const std::string& name, const Vec& x, int out) {
    const auto& m = w.at(name + ".weight");
    const int in = static_cast<int>(x.size());
    Vec y(static_cast<std::size_t>(out), 0.0);
    for (int o = 0; o < out; ++o)
      for (int i = 0; i < in; ++i) y[o] += m[static_cast<std::size_t>(o) * in + i] * x[i];
    if (w.count(name + ".bias"))
      for (int o = 0; o < out; ++o) y[o] += w.at(name + ".bias")[o];
    return y;
  };
  // Product with one expert's matrix out of a stack [experts, rows, cols]. For 2 rows and 3
  // columns, expert 1 starts at (1 * 2 + 0) * 3 = 6.
  auto bank = [&](const std::string& name, int e, const Vec& x, int rows) {
    const auto& m = w.at(name);
    const int cols = static_cast<int>(x.size());
    Vec y(static_cast<std::size_t>(rows), 0.0);
    for (int r = 0; r < rows; ++r)
      for (int i = 0; i < cols; ++i) y[r] += m[(static_cast<std::size_t>(e) * rows + r) * cols + i] * x[i];
    return y;
  };
  // RMS normalisation with a learned scale: no mean is subtracted, and eps is added inside the
  // square root, so an all-zero vector gives zeros instead of a division by zero.
  auto norm = [&](const std::string& name, const Vec& x) {
    double s = 0;
    for (double v : x) s += v * v;
    const double r = 1.0 / std::sqrt(s / static_cast<double>(x.size()) + eps);
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * w.at(name)[i];
    return y;
  };
  auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
  std::vector<Vec> h(static_cast<std::size_t>(len));
  for (int t = 0; t < len; ++t) {
    const auto& e = w.at("model.embed_tokens.weight");
    // Copies one row of the embedding table. With d = 64, token 5 takes the floats 320 to 383.
    h[t].assign(e.begin() + static_cast<long>(tokens[t]) * d, e.begin() + static_cast<long>(tokens[t] + 1) * d);
  }
  // The pattern is read from the configuration and not derived from period and offset, so the
  // caller has to supply layers_block_type; at() throws without it.
  const auto types = c.at("layers_block_type").get<std::vector<std::string>>();
  for (std::size_t layer = 0; layer < types.size(); ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    std::vector<Vec> x(static_cast<std::size_t>(len)), out(static_cast<std::size_t>(len));
    // All positions are normalised before either mixer runs, because attention and the convolution
    // at position t read earlier positions of x.
    for (int t = 0; t < len; ++t) x[t] = norm(p + "input_layernorm.weight", h[t]);
    if (types[layer] == "attention") {
      std::vector<Vec> q(static_cast<std::size_t>(len)), kk(static_cast<std::size_t>(len)), v(static_cast<std::size_t>(len));
      for (int t = 0; t < len; ++t) {
        q[t] = linear(p + "self_attn.q_proj", x[t], heads * hd);
        kk[t] = linear(p + "self_attn.k_proj", x[t], kvHeads * hd);
        v[t] = linear(p + "self_attn.v_proj", x[t], kvHeads * hd);
      }
      for (int t = 0; t < len; ++t) {
        Vec o(static_cast<std::size_t>(heads) * hd, 0.0);
        for (int hh = 0; hh < heads; ++hh) {
          // Neighbouring query heads share one key-value head. With 4 heads over 2, heads 0 and 1
          // use key-value head 0 and heads 2 and 3 use 1. The head count must be a multiple of the
          // key-value head count.
          const int kvh = hh / (heads / kvHeads);
          Vec score(static_cast<std::size_t>(t + 1));
          double top = -1e300, total = 0;
          // Stopping at t is the causal mask: later positions get no score at all.
          for (int s2 = 0; s2 <= t; ++s2) {
            double dot = 0;
            for (int i = 0; i < hd; ++i) dot += q[t][hh * hd + i] * kk[s2][kvh * hd + i];
            score[s2] = dot / std::sqrt(static_cast<double>(hd));
            top = std::max(top, score[s2]);
          }
          // Subtracting the largest score first makes the largest exponential exactly 1, so
          // nothing overflows and total is at least 1. The loop replaces each score by its
          // exponential while it sums them; the division by total follows below.
          for (double& sc : score) total += (sc = std::exp(sc - top));
          for (int s2 = 0; s2 <= t; ++s2)
            for (int i = 0; i < hd; ++i) o[hh * hd + i] += score[s2] / total * v[s2][kvh * hd + i];
        }
        out[t] = linear(p + "self_attn.o_proj", o, d);
      }
    } else {
      const std::string m = p + "mamba.";
      std::vector<Vec> xz(static_cast<std::size_t>(len));
      // The projection is twice the inner width: the first half feeds the convolution, and the
      // second half, read at inner + i, becomes the gate.
      for (int t = 0; t < len; ++t) xz[t] = linear(m + "in_proj", x[t], 2 * inner);
      // The state [inner, n] starts at zero for each layer and is carried from token to token, so
      // the loop over t has to run in order.
      Vec state(static_cast<std::size_t>(inner) * n, 0.0);
      for (int t = 0; t < len; ++t) {
        Vec u(static_cast<std::size_t>(inner));
        for (int ch = 0; ch < inner; ++ch) {
          double s2 = w.count(m + "conv1d.bias") ? w.at(m + "conv1d.bias")[ch] : 0.0;
          for (int j = 0; j < k; ++j) {
            // Aligns the last kernel tap with the current token. For k = 3 and t = 0 the sources
            // are -2, -1 and 0; the negative ones are skipped, which equals padding with zeros on
            // the left.
            const int src = t - (k - 1) + j;
            if (src >= 0) s2 += w.at(m + "conv1d.weight")[static_cast<std::size_t>(ch) * k + j] * xz[src][ch];
          }
          u[ch] = silu(s2);
        }
        // One projection holds three parts in a row: rank values for the step size, then n for B
        // and n for C. With rank 4 and n = 12 that is 28 values, split at 4 and 16, and each part
        // has its own normalisation.
        const Vec proj = linear(m + "x_proj", u, rank + 2 * n);
        const Vec dtIn = norm(m + "dt_layernorm.weight", Vec(proj.begin(), proj.begin() + rank));
        const Vec b = norm(m + "b_layernorm.weight", Vec(proj.begin() + rank, proj.begin() + rank + n));
        const Vec cc = norm(m + "c_layernorm.weight", Vec(proj.begin() + rank + n, proj.end()));
        Vec delta = linear(m + "dt_proj", dtIn, inner);
        // Softplus makes every step size positive, which the decay below depends on.
        for (double& v : delta) v = std::log1p(std::exp(v));
        Vec y(static_cast<std::size_t>(inner));
        for (int i = 0; i < inner; ++i) {
          double acc = 0;
          for (int j = 0; j < n; ++j) {
            // The stored value is the logarithm of the negated diagonal, so a is always negative
            // and exp(delta * a) stays below 1: the old state fades and cannot grow by itself.
            const double a = -std::exp(static_cast<double>(w.at(m + "A_log")[static_cast<std::size_t>(i) * n + j]));
            double& s2 = state[static_cast<std::size_t>(i) * n + j];
            // The state is updated before it is read for the output, so the current token already
            // contributes to its own output.
            s2 = std::exp(delta[i] * a) * s2 + delta[i] * u[i] * b[j];
            acc += s2 * cc[j];
          }
          // D passes the convolved input straight through beside the state's output, and the gate
          // from the second half of in_proj scales the sum.
          y[i] = (acc + w.at(m + "D")[i] * u[i]) * silu(xz[t][inner + i]);
        }
        out[t] = linear(m + "out_proj", y, d);
      }
    }
    for (int t = 0; t < len; ++t) {
      // The mixer's output is added first, and the feed-forward normalisation reads that sum.
      // Changing h in place is harmless, since out was computed for all positions beforehand.
      for (int i = 0; i < d; ++i) h[t][i] += out[t][i];
      const Vec f = norm(p + "pre_ff_layernorm.weight", h[t]);
      const std::string ff = p + "feed_forward.";
      Vec y(static_cast<std::size_t>(d), 0.0);
      // The same threshold as in the model: with one expert the folder has plain projections and
      // no router.
      if (experts >= 2) {
        const Vec logits = linear(ff + "router", f, experts);
        std::vector<int> order(static_cast<std::size_t>(experts));
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return logits[a] > logits[b]; });
        double total = 0;
        // The softmax runs over the chosen logits only, shifted by the largest. Logits 2, 1, 0 and
        // -1 with topK = 2 give 1 and 0.368, so the weights are 0.731 and 0.269 and sum to 1.
        for (int i = 0; i < topK; ++i) total += std::exp(logits[order[i]] - logits[order[0]]);
        for (int i = 0; i < topK; ++i) {
          const int e = order[i];
          const Vec g = bank(ff + "switch_mlp.gate_proj.weight", e, f, ffn), up = bank(ff + "switch_mlp.up_proj.weight", e, f, ffn);
          Vec act(static_cast<std::size_t>(ffn));
          for (int j = 0; j < ffn; ++j) act[j] = silu(g[j]) * up[j];
          const Vec down = bank(ff + "switch_mlp.down_proj.weight", e, act, d);
          const double weight = std::exp(logits[e] - logits[order[0]]) / total;
          for (int j = 0; j < d; ++j) y[j] += weight * down[j];
        }
      } else {
        const Vec g = linear(ff + "gate_proj", f, ffn), up = linear(ff + "up_proj", f, ffn);
        Vec act(static_cast<std::size_t>(ffn));
        for (int j = 0; j < ffn; ++j) act[j] = silu(g[j]) * up[j];
        y = linear(ff + "down_proj", act, d);
      }
      for (int i = 0; i < d; ++i) h[t][i] += y[i];
    }
  }
  testing::Rows logits;
  // Tying is read off the stored weights: without a head matrix, each logit is the dot product of
  // the final vector with that token's embedding row.
  const bool tied = !w.count("lm_head.weight");
  for (int t = 0; t < len; ++t) {
    const Vec f = norm("model.final_layernorm.weight", h[t]);
    if (!tied) {
      logits.push_back(linear("lm_head", f, vocab));
      continue;
    }
    Vec row(static_cast<std::size_t>(vocab), 0.0);
    for (int v = 0; v < vocab; ++v)
      for (int i = 0; i < d; ++i) row[v] += w.at("model.embed_tokens.weight")[static_cast<std::size_t>(v) * d + i] * f[i];
    logits.push_back(row);
  }
  return logits;
}

TEST(JambaTest, MatchesAPlainLoopForwardDenseAndWithExperts) {
  orvek::testing::TempDir dir;
  for (const int experts : {1, 4}) {
    for (const bool tied : {false, true}) {
      SCOPED_TRACE(std::to_string(experts) + " experts" + (tied ? ", tied" : ""));
      auto spec = fixtures::TinyModelSpec::ofType("jamba_3b");
      spec.attentionBias = true;  // the Mamba projections' biases
      spec.tieWordEmbeddings = tied;
      spec.extraConfig["num_experts"] = experts;
      // Given explicitly because referenceForward reads this key. Two Mamba layers in a row at the
      // end also make the pattern differ from the alternating one.
      spec.extraConfig["layers_block_type"] = {"mamba", "attention", "mamba", "mamba"};
      // A folder of its own for each combination, such as 4t and 4u, so no run reads the weights
      // of another.
      const auto folder = dir / (std::to_string(experts) + (tied ? "t" : "u"));
      fixtures::writeModelFolder(folder, spec);
      const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9, 33};
      const auto got = testing::rows((*fixtures::loadModelFolder(folder))(testing::tokenArray(prompt), nullptr));
      const auto want = referenceForward(fixtures::readWeights(folder), spec.config(), prompt);
      // The bound covers the single precision of the model against the double precision of the
      // reference.
      EXPECT_LE(testing::relativeDifference(got, want), 2e-5);
    }
  }
}

TEST(JambaTest, CheckpointLayoutWithOneTensorPerExpertGivesTheConvertedLogits) {
  orvek::testing::TempDir dir;
  const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9};
  for (const std::optional<int> bits : {std::optional<int>(), std::optional<int>(4)}) {
    SCOPED_TRACE(bits ? "4-bit" : "float");
    const auto folder = dir / (bits ? "q4" : "float");
    auto converted = fixtures::TinyModelSpec::ofType("jamba_3b");
    converted.quantizationBits = bits;
    // Copied after the bits are set, so the two specifications differ in the layout alone.
    auto checkpoint = converted;
    checkpoint.checkpointLayout = true;
    fixtures::writeModelFolder(folder / "converted", converted);
    fixtures::writeModelFolder(folder / "checkpoint", checkpoint);
    const auto stored = fixtures::readWeights(folder / "checkpoint");
    // The checkpoint stores the kernel as [I, 1, K], while the model wants [I, K, 1].
    EXPECT_EQ(stored.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{128, 1, 3}));
    EXPECT_EQ(stored.count("model.layers.1.feed_forward.experts.3.gate_proj.weight"), 1u);
    EXPECT_EQ(stored.count("model.layers.1.feed_forward.experts.3.gate_proj.scales"), bits ? 1u : 0u);
    EXPECT_EQ(stored.count("model.layers.1.feed_forward.switch_mlp.gate_proj.weight"), 0u);
    // Compared for exact equality, without a tolerance: rearranging the tensors must not change
    // any value, for quantized weights either.
    EXPECT_EQ(testing::rows((*fixtures::loadModelFolder(folder / "checkpoint"))(testing::tokenArray(prompt), nullptr)),
              testing::rows((*fixtures::loadModelFolder(folder / "converted"))(testing::tokenArray(prompt), nullptr)));
  }
  JambaModel built(decoded(tinyConfig()));
  const std::string layer = "model.layers.2.feed_forward.";
  // One expert's tensor is left out of an otherwise complete 4-bit checkpoint, once a weight and
  // once quantization biases. Both stacks belong to layer 2, and the message must name the absent
  // tensor and the stack that needs it. The folder read here was written by the loop above, so
  // this part has to come after it.
  for (const auto& [missing, stack] : std::vector<std::pair<std::string, std::string>>{
           {"experts.3.down_proj.weight", "switch_mlp.down_proj.weight"}, {"experts.1.up_proj.biases", "switch_mlp.up_proj.biases"}}) {
    WeightMap weights;
    for (const auto& [name, a] : fixtures::readWeights(dir / "q4" / "checkpoint")) {
      if (name != layer + missing) weights.insert_or_assign(name, a);
    }
    orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { built.sanitize(weights); },
                                                            "Missing expert weight " + layer + missing + " for the stacked " + layer + stack);
  }
  // A tied model drops a stray head; conv weights in either layout end as [I, K, 1].
  nlohmann::json tiedConfig = tinyConfig();
  tiedConfig["tie_word_embeddings"] = true;
  JambaModel tied(decoded(tiedConfig));
  // The map holds no expert tensor at all, and sanitize accepts that; only a stack with some of
  // its experts present is refused above. Zeros are enough, since just names and shapes are
  // checked.
  WeightMap w;
  w.insert_or_assign("lm_head.weight", mx::zeros({96, 64}));
  w.insert_or_assign("model.layers.0.mamba.conv1d.weight", mx::zeros({128, 1, 3}));
  w.insert_or_assign("model.layers.2.mamba.conv1d.weight", mx::zeros({128, 3, 1}));
  w = tied.sanitize(w);
  EXPECT_EQ(w.count("lm_head.weight"), 0u);
  EXPECT_EQ(w.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{128, 3, 1}));
  EXPECT_EQ(w.at("model.layers.2.mamba.conv1d.weight").shape(), (mx::Shape{128, 3, 1}));
}

TEST(JambaTest, RefusesCachesOfTheWrongKindNamingTheLayer) {
  JambaModel model(decoded(tinyConfig()));
  const auto prompt = testing::tokenArray({5, 17, 3});
  KVCacheList caches = model.newCache(std::nullopt);
  // Layers 0 and 2 are Mamba layers and 1 and 3 attention layers, so this puts an attention cache
  // where a convolution tail and a state are needed.
  caches[2] = std::make_shared<KVCacheSimple>();
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { model(prompt, &caches); },
                                                          "The cache of layer 2 must be a MambaCache, got KVCacheSimple");
  // A fresh list, so that the wrong cache at layer 1 is the only mismatch in the next call.
  caches = model.newCache(std::nullopt);
  caches[1] = std::make_shared<MambaCache>();
  EXPECT_THROW(model(prompt, &caches), ModelArchitectureError);
  caches.pop_back();
  EXPECT_THROW(model(prompt, &caches), ModelArchitectureError);
}

}  // namespace
}  // namespace lm
