// NemotronH: the configuration's two forms of the pattern and of the step-size limits, the
// pattern's kinds, caches and masks, the expert router, its checkpoint layouts and the refusal
// of caches of the wrong kind; the forward against a plain-loop reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/JSONDecoder.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/NemotronH.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

// Each call builds a fresh object, so a test may overwrite or erase keys without touching another.
// The tests lean on its values: the vocabulary of 96, the two key-value heads, the expert layer at
// index 8, and a `time_step_limit_min` list that carries both limits.
nlohmann::json tinyConfig() { return fixtures::TinyModelSpec::ofType("nemotron_h").config(); }

// The value is dumped to text and parsed again, so the decoder meets it as JSON text; a key the
// test has erased is then absent, not null.
NemotronHConfiguration decoded(const nlohmann::json& j) { return JSONDecoder::json5().decode<NemotronHConfiguration>(j.dump()); }

TEST(NemotronHTest, PatternAndStepLimitFormsDecodeAlike) {
  nlohmann::json c = tinyConfig();
  // The parts are joined with no separator: five characters and four give nine layers, and the
  // dash that opens the second part is a layer of its own.
  c["hybrid_override_pattern"] = {"M-M-*", "-M-E"};
  EXPECT_EQ(decoded(c).hybridOverridePattern, "M-M-*-M-E");
  const auto kinds = nemotronHBlockTypes("M-M-*-M-E");
  using K = HybridLayerKind;
  EXPECT_EQ(kinds, (std::vector<K>{K::mamba, K::mlp, K::mamba, K::mlp, K::attention, K::mlp, K::mamba, K::mlp, K::moe}));

  const float inf = std::numeric_limits<float>::infinity();
  // `min` and `max` are the values written to the two keys, where null means the key is not
  // written at all; `lower` and `upper` are the limits expected after decoding.
  struct Limits {
    nlohmann::json min, max;
    float lower, upper;
  };
  // A two-entry list gives both limits, while a one-entry list serves as both, so {0.5} expects
  // 0.5 and 0.5 even with 3.0 in the other key. Plain numbers are read key by key, with 0 and
  // infinity standing in for an absent one.
  for (const Limits& l : std::vector<Limits>{{{0.0, 8.0}, nullptr, 0.0f, 8.0f},
                                              {{0.5}, 3.0, 0.5f, 0.5f},  // the list wins over the second key
                                              {0.25, nullptr, 0.25f, inf},
                                              {nullptr, nullptr, 0.0f, inf},
                                              {0.1, 2.0, 0.1f, 2.0f}}) {
    SCOPED_TRACE(l.min.dump());
    nlohmann::json j = tinyConfig();
    // The tiny config already sets this key, so without the erase the rows with a null `min` would
    // read its list. The other key is not erased: the rows that expect infinity rely on the tiny
    // config having none.
    j.erase("time_step_limit_min");
    if (!l.min.is_null()) j["time_step_limit_min"] = l.min;
    if (!l.max.is_null()) j["time_step_limit_max"] = l.max;
    const auto r = decoded(j);
    EXPECT_EQ(r.timeStepLimitMin, l.lower);
    EXPECT_EQ(r.timeStepLimitMax, l.upper);
  }
  // `c` still holds the pattern as a list and the limits as one list. Encoding must therefore
  // write the joined pattern and keep the upper limit of 0.5, or the second decode would lose one
  // of them.
  const auto round = decoded(decoded(c).encode());
  EXPECT_EQ(round.hybridOverridePattern, "M-M-*-M-E");
  EXPECT_EQ(round.timeStepLimitMax, 0.5f);

  nlohmann::json empty = tinyConfig();
  empty["time_step_limit_min"] = nlohmann::json::array();
  EXPECT_THROW(decoded(empty), DecodingError);
  nlohmann::json tooLong = tinyConfig();
  tooLong["hybrid_override_pattern"] = {std::string(1000, 'M'), std::string(25, '-')};  // one layer per character
  EXPECT_THROW(decoded(tooLong), DecodingError);
  // The null entry stands for a missing key. All three cases must end in the same message, which
  // names the key, so the test catches the exception itself and searches its text.
  for (const nlohmann::json& bad : {nlohmann::json(nullptr), nlohmann::json(3), nlohmann::json({1, 2})}) {
    nlohmann::json j = tinyConfig();
    if (bad.is_null()) {
      j.erase("hybrid_override_pattern");
    } else {
      j["hybrid_override_pattern"] = bad;
    }
    try {
      decoded(j);
      ADD_FAILURE() << "decoded pattern " << bad.dump();
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find("hybrid_override_pattern must be string or array of strings"), std::string::npos) << e.what();
    }
  }
}

TEST(NemotronHTest, ThePatternGivesLayersCachesHeadsAndFirstIndices) {
  // One case per pattern. `kvHeads` has an entry for each layer that keeps a cache, 0 for Mamba
  // and the key-value head count for attention; MLP and expert layers have none. The two indices
  // count caches, not layers, and are empty when the pattern lacks that kind.
  struct Row {
    std::string pattern;
    std::vector<int> kvHeads;
    std::optional<int> firstAttention, firstMamba;
  };
  // In "M-M-*-M-E" the cached layers are 0, 2, 4 and 6, so the attention layer 4 has cache index 2
  // and the heads read {0, 0, 2, 0}.
  for (const Row& row : std::vector<Row>{{"M-M-*-M-E", {0, 0, 2, 0}, 2, 0},
                                         {"-E", {}, std::nullopt, std::nullopt},
                                         {"*M", {2, 0}, 0, 1},
                                         {"M-M", {0, 0}, std::nullopt, 0},
                                         {"--", {}, std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(row.pattern);
    nlohmann::json c = tinyConfig();
    c["hybrid_override_pattern"] = row.pattern;
    NemotronHModel model(decoded(c));
    EXPECT_EQ(model.backbone->layers.size(), row.pattern.size());
    EXPECT_EQ(model.kvHeads(), row.kvHeads);
    EXPECT_EQ(model.newCache(std::nullopt).size(), row.kvHeads.size());
    EXPECT_EQ(model.backbone->firstAttentionCacheIndex, row.firstAttention);
    EXPECT_EQ(model.backbone->firstMambaCacheIndex, row.firstMamba);
    // The forward has to run for these patterns too, where there may be no attention or no Mamba
    // layer, and so no first index, to take a mask from.
    EXPECT_EQ(model(testing::tokenArray({1, 2, 3}), nullptr).shape(), (mx::Shape{1, 3, 96}));
  }
  nlohmann::json c = tinyConfig();
  c["hybrid_override_pattern"] = "M-X";
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { NemotronHModel{decoded(c)}; }, "Unknown NemotronH block type: X");
  // `n_groups` and `n_group` are different keys: the first splits the Mamba heads and their
  // normalisation, the second splits the experts. Both are divisors, so a zero or an uneven split
  // has to be refused when the model is built.
  for (const auto& [key, value] : std::vector<std::pair<const char*, int>>{
           {"n_groups", 0}, {"n_groups", 3}, {"vocab_size", 0}, {"num_experts_per_tok", 5}, {"n_group", 3}, {"topk_group", 3},
           {"n_routed_experts", 0}, {"moe_shared_expert_intermediate_size", 0}}) {
    nlohmann::json j = tinyConfig();
    j[key] = value;
    EXPECT_THROW(NemotronHModel{decoded(j)}, ModelArchitectureError) << key << " " << value;
  }
}

TEST(NemotronHTest, CheckpointLayoutsAndCachesOfTheWrongKind) {
  orvek::testing::TempDir dir;
  const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9};
  // Both folders stay in `dir` after the loop: the missing-expert cases read the 4-bit checkpoint
  // and the cache cases load the float model.
  for (const std::optional<int> bits : {std::optional<int>(), std::optional<int>(4)}) {
    SCOPED_TRACE(bits ? "4-bit" : "float");
    const auto folder = dir / (bits ? "q4" : "float");
    auto converted = fixtures::TinyModelSpec::ofType("nemotron_h");
    converted.quantizationBits = bits;
    // The two specs differ in nothing but the layout, which is what lets the logits below be
    // compared for exact equality instead of within a tolerance.
    auto checkpoint = converted;
    checkpoint.checkpointLayout = true;
    fixtures::writeModelFolder(folder / "converted", converted);
    fixtures::writeModelFolder(folder / "checkpoint", checkpoint);
    const auto stored = fixtures::readWeights(folder / "checkpoint");
    // The checkpoint keeps the convolution as channels, one, kernel. The next checks confirm that
    // the experts really are stored one by one and not already stacked, since otherwise loading
    // would not exercise the stacking.
    EXPECT_EQ(stored.at("backbone.layers.0.mixer.conv1d.weight").shape(), (mx::Shape{80, 1, 3}));
    EXPECT_EQ(stored.count("backbone.layers.8.mixer.experts.3.up_proj.weight"), 1u);
    EXPECT_EQ(stored.count("backbone.layers.8.mixer.experts.3.up_proj.scales"), bits ? 1u : 0u);
    EXPECT_EQ(stored.count("backbone.layers.8.mixer.switch_mlp.fc1.weight"), 0u);
    EXPECT_EQ(testing::rows((*fixtures::loadModelFolder(folder / "checkpoint"))(testing::tokenArray(prompt), nullptr)),
              testing::rows((*fixtures::loadModelFolder(folder / "converted"))(testing::tokenArray(prompt), nullptr)));
  }
  // Stacking fails on a missing expert of any suffix, naming its key.
  NemotronHModel built(decoded(tinyConfig()));
  // `up_proj` is stacked into `fc1` and `down_proj` into `fc2`. The `scales` case needs quantised
  // weights, which is why the 4-bit folder is read here.
  for (const auto& [missing, stack] : std::vector<std::pair<std::string, std::string>>{
           {"experts.2.down_proj.weight", "switch_mlp.fc2.weight"}, {"experts.1.up_proj.scales", "switch_mlp.fc1.scales"}}) {
    const std::string layer = "backbone.layers.8.mixer.";
    WeightMap weights;
    for (const auto& [name, a] : fixtures::readWeights(dir / "q4" / "checkpoint")) {
      if (name != layer + missing) weights.insert_or_assign(name, a);
    }
    orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { built.sanitize(weights); },
                                                            "Missing expert weight " + layer + missing + " for the stacked " + layer + stack);
  }

  auto model = fixtures::loadModelFolder(dir / "float" / "converted");
  // The caches belong to layers 0, 2, 4 and 6 in that order. Index 3 is thus layer 6, and the
  // expected message names the layer, not the position in the list.
  KVCacheList caches = model->newCache(std::nullopt);
  caches[3] = std::make_shared<KVCacheSimple>();
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { (*model)(testing::tokenArray(prompt), &caches); },
                                                          "The cache of layer 6 must be a MambaCache, got KVCacheSimple");
  // A new list puts the Mamba cache back at index 3, so the mismatch is now the opposite one: a
  // Mamba cache for the attention layer 4.
  caches = model->newCache(std::nullopt);
  caches[2] = std::make_shared<MambaCache>();
  EXPECT_THROW((*model)(testing::tokenArray(prompt), &caches), ModelArchitectureError);
  caches.pop_back();
  EXPECT_THROW((*model)(testing::tokenArray(prompt), &caches), ModelArchitectureError);
}

// The router on one token (hidden size 1, the gate weight the logits): a group scores the sum
// of its two largest corrected scores; the weights are the uncorrected sigmoid scores times
// 1.5, renormalised only for k > 1 with norm_topk_prob.
TEST(NemotronHTest, TheRouterKeepsTheGroupsWithTheLargestTwoScoresAndWeighsUncorrectedScores) {
  struct Row {
    int topK, groups, keptGroups;
    bool normalize;
    std::vector<float> choice;  // score + correction bias
    std::vector<std::uint32_t> chosen;
  };
  // Group 0 {0.9, 0.8, 0.05} has the larger two best (1.7 against 1.1) and the smaller two
  // least (0.85 against 0.95) of the two groups.
  const std::vector<float> split = {0.9f, 0.8f, 0.05f, 0.6f, 0.5f, 0.45f};
  // Row by row: the best group by its two largest; a single group, so a plain top two (0.9 and
  // 0.8); all three groups kept, without renormalising; and k = 1, where the flag is on but the
  // weight stays 1.5 times the score, 0.75 for expert 0.
  for (const Row& row : std::vector<Row>{{2, 2, 1, true, split, {0, 1}},
                                         {2, 1, 1, true, {0.1f, 0.2f, 0.9f, 0.3f, 0.8f, 0.0f}, {2, 4}},
                                         {2, 3, 3, false, {0.0f, 0.3f, 0.0f, 0.2f, 0.0f, 0.1f}, {1, 3}},
                                         {1, 2, 1, true, split, {0}}}) {
    SCOPED_TRACE(std::to_string(row.topK) + " of " + std::to_string(row.groups) + " groups");
    nlohmann::json j = tinyConfig();
    // With hidden size 1 and an input of ones, the product with the 6 by 1 gate weight is the
    // weight itself, so the logits can be set directly.
    j["hidden_size"] = 1;
    j["n_routed_experts"] = 6;
    j["num_experts_per_tok"] = row.topK;
    j["n_group"] = row.groups;
    j["topk_group"] = row.keptGroups;
    j["norm_topk_prob"] = row.normalize;
    NemotronHMoEGate gate(decoded(j));
    const std::vector<float> logits = {0.0f, 1.0f, -0.5f, 0.25f, 2.0f, -1.0f};
    std::vector<float> scores, bias;
    for (std::size_t e = 0; e < logits.size(); ++e) {
      scores.push_back(1.0f / (1.0f + std::exp(-logits[e])));
      // The bias is solved backwards so that score plus bias gives the wanted choice. Expert 0 has
      // logit 0 and score 0.5, so a choice of 0.9 needs a bias of 0.4. A router that weighed by
      // the corrected value would then miss the expected weights.
      bias.push_back(row.choice[e] - scores.back());
    }
    gate.weight = mx::Array(logits, {6, 1});
    gate.eSCB = mx::Array(bias, {6});
    auto [indices, weights] = gate(mx::ones({1, 1, 1}));
    const auto ids = indices.toVector<std::uint32_t>();
    const auto got = weights.toVector<float>();
    // The order in which the router returns its experts is not part of the check, so a copy is
    // sorted. `ids` keeps the returned order because `got[i]` is the weight of `ids[i]`.
    std::vector<std::uint32_t> chosen = ids;
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, row.chosen);
    double total = 0;
    for (auto e : ids) total += scores[e];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // In the first row the scores are 0.5 and about 0.731, total 1.231, so the weights are about
      // 0.609 and 0.891 and add up to 1.5.
      EXPECT_NEAR(got[i], 1.5 * scores[ids[i]] / (row.normalize && row.topK > 1 ? total : 1.0), 1e-6);
    }
  }
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

using Vec = std::vector<double>;

// The forward pass of the converted folder written out with plain loops in double precision:
// Mamba-2 (causal convolution, the recurrence token by token, the grouped gated norm), causal
// attention over grouped key-value heads without position embedding, squared-ReLU MLP.
testing::Rows referenceForward(const std::map<std::string, mx::Array>& stored, const nlohmann::json& c, const std::vector<int>& tokens) {
  // Every array becomes a flat row-major float vector, so the loops below compute their own
  // offsets. Lookups by `at` throw on an absent name, which makes a renamed weight fail loudly.
  std::map<std::string, std::vector<float>> w;
  for (const auto& [name, a] : stored) w[name] = mx::astype(a, mx::float32).toVector<float>();
  const int d = c.at("hidden_size"), vocab = c.at("vocab_size"), heads = c.at("num_attention_heads");
  const int kvHeads = c.at("num_key_value_heads"), hd = c.at("head_dim"), mh = c.at("mamba_num_heads");
  const int p = c.at("mamba_head_dim"), n = c.at("ssm_state_size"), g = c.at("n_groups"), k = c.at("conv_kernel");
  // `conv` counts the channels that pass through the convolution: `inner` for the signal, then `n`
  // input and `n` output coefficients for each of the `g` groups.
  const int inner = mh * p, conv = inner + 2 * g * n, ffn = c.at("intermediate_size");
  const double eps = c.at("layer_norm_epsilon").get<double>();
  // Both limits are taken from the list form, so a config passed here must hold a list of at least
  // two numbers under this key.
  const double lower = c.at("time_step_limit_min")[0].get<double>(), upper = c.at("time_step_limit_min")[1].get<double>();
  const std::string pattern = c.at("hybrid_override_pattern");
  const int len = static_cast<int>(tokens.size());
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
  // Returns the reciprocal of the root mean square over a range, with `eps` inside the root so
  // that an all-zero range does not divide by zero. The range lets the grouped norm below use it
  // as well.
  auto rms = [&](const Vec& x, std::size_t from, std::size_t count) {
    double s = 0;
    for (std::size_t i = from; i < from + count; ++i) s += x[i] * x[i];
    return 1.0 / std::sqrt(s / static_cast<double>(count) + eps);
  };
  auto norm = [&](const std::string& name, const Vec& x) {
    const double r = rms(x, 0, x.size());
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * w.at(name)[i];
    return y;
  };
  auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
  std::vector<Vec> h(static_cast<std::size_t>(len));
  for (int t = 0; t < len; ++t) {
    const auto& e = w.at("backbone.embeddings.weight");
    h[t].assign(e.begin() + static_cast<long>(tokens[t]) * d, e.begin() + static_cast<long>(tokens[t] + 1) * d);
  }
  for (std::size_t layer = 0; layer < pattern.size(); ++layer) {
    const std::string pre = "backbone.layers." + std::to_string(layer) + ".";
    const std::string m = pre + "mixer.";
    std::vector<Vec> x(static_cast<std::size_t>(len)), out(static_cast<std::size_t>(len));
    for (int t = 0; t < len; ++t) x[t] = norm(pre + "norm.weight", h[t]);
    if (pattern[layer] == 'M') {
      std::vector<Vec> proj(static_cast<std::size_t>(len));
      // One projection yields three parts in this order: `inner` gate values, `conv` convolution
      // channels and one raw step size per head. The offsets `inner + ch` and `inner + conv + hh`
      // below depend on it.
      for (int t = 0; t < len; ++t) proj[t] = linear(m + "in_proj", x[t], inner + conv + mh);
      std::vector<Vec> act(static_cast<std::size_t>(len), Vec(static_cast<std::size_t>(conv)));
      for (int t = 0; t < len; ++t)
        for (int ch = 0; ch < conv; ++ch) {
          double s = w.count(m + "conv1d.bias") ? w.at(m + "conv1d.bias")[ch] : 0.0;
          for (int j = 0; j < k; ++j) {
            // The window ends at the current token and positions before the start count as zero.
            // With a kernel of 3, token 0 has sources -2, -1 and 0, so only the last kernel entry
            // contributes.
            const int src = t - (k - 1) + j;
            if (src >= 0) s += w.at(m + "conv1d.weight")[static_cast<std::size_t>(ch) * k + j] * proj[src][inner + ch];
          }
          act[t][ch] = silu(s);
        }
      // Laid out as head, channel, state, and declared outside the token loop because it carries
      // the history from one token to the next.
      Vec state(static_cast<std::size_t>(mh) * p * n, 0.0);
      for (int t = 0; t < len; ++t) {
        Vec y(static_cast<std::size_t>(inner));
        for (int hh = 0; hh < mh; ++hh) {
          const int grp = hh / (mh / g);
          const double raw = proj[t][inner + conv + hh] + w.at(m + "dt_bias")[hh];
          // Softplus, then the clamp. With the tiny config's upper limit of 0.5, a raw value of 0
          // gives about 0.693 and is cut to 0.5.
          const double delta = std::clamp(std::log1p(std::exp(raw)), lower, upper);
          // The rate is minus the exponential of `A_log`, hence negative, so the decay never
          // exceeds 1 for a step size of zero or more.
          const double decay = std::exp(-std::exp(static_cast<double>(w.at(m + "A_log")[hh])) * delta);
          for (int i = 0; i < p; ++i) {
            const double xi = act[t][hh * p + i];
            double acc = 0;
            for (int j = 0; j < n; ++j) {
              double& s = state[(static_cast<std::size_t>(hh) * p + i) * n + j];
              // The state is updated before it is read, so a token's output includes its own
              // input. The input coefficients of all groups come first and the output coefficients
              // follow, which explains the extra `g * n` in the next line.
              s = decay * s + delta * xi * act[t][inner + grp * n + j];
              acc += s * act[t][inner + g * n + grp * n + j];
            }
            y[hh * p + i] = acc + w.at(m + "D")[hh] * xi;
          }
        }
        // The gate is applied before the norm; swapping the two would change the result, since the
        // norm must see the gated values.
        for (int i = 0; i < inner; ++i) y[i] *= silu(proj[t][i]);
        const int group = inner / g;
        for (int q = 0; q < g; ++q) {
          // The factor is computed once per group before any of its entries is scaled; taking it
          // inside the inner loop would mix scaled and unscaled values.
          const double r = rms(y, static_cast<std::size_t>(q) * group, group);
          for (int i = q * group; i < (q + 1) * group; ++i) y[i] *= r * w.at(m + "norm.weight")[i];
        }
        out[t] = linear(m + "out_proj", y, d);
      }
    } else if (pattern[layer] == '*') {
      std::vector<Vec> q(static_cast<std::size_t>(len)), kk(static_cast<std::size_t>(len)), v(static_cast<std::size_t>(len));
      for (int t = 0; t < len; ++t) {
        q[t] = linear(m + "q_proj", x[t], heads * hd);
        kk[t] = linear(m + "k_proj", x[t], kvHeads * hd);
        v[t] = linear(m + "v_proj", x[t], kvHeads * hd);
      }
      for (int t = 0; t < len; ++t) {
        Vec o(static_cast<std::size_t>(heads) * hd, 0.0);
        for (int hh = 0; hh < heads; ++hh) {
          // Consecutive query heads share a key-value head: with 4 heads over 2, heads 0 and 1 use
          // the first, 2 and 3 the second.
          const int kvh = hh / (heads / kvHeads);
          Vec score(static_cast<std::size_t>(t + 1));
          double top = -1e300, total = 0;
          for (int s = 0; s <= t; ++s) {
            double dot = 0;
            for (int i = 0; i < hd; ++i) dot += q[t][hh * hd + i] * kk[s][kvh * hd + i];
            score[s] = dot / std::sqrt(static_cast<double>(hd));
            top = std::max(top, score[s]);
          }
          // Subtracting the largest score keeps every exponent at or below zero, so nothing
          // overflows, and the shift cancels in the division by `total`.
          for (double& sc : score) total += (sc = std::exp(sc - top));
          for (int s = 0; s <= t; ++s)
            for (int i = 0; i < hd; ++i) o[hh * hd + i] += score[s] / total * v[s][kvh * hd + i];
        }
        out[t] = linear(m + "o_proj", o, d);
      }
    } else if (pattern[layer] == 'E') {
      // Sigmoid scores; the choice adds the correction bias, drops all but the topk_group
      // groups of the largest two-best sums and takes the k largest; weights from the scores.
      const int experts = c.at("n_routed_experts"), topK = c.at("num_experts_per_tok"), groups = c.at("n_group");
      const int kept = c.at("topk_group"), width = c.at("moe_intermediate_size");
      const double scaling = c.at("routed_scaling_factor").get<double>();
      const int perGroup = experts / groups;
      // Multiplies by matrix `e` of a stack laid out as expert, row, column. The gate is an
      // ordinary matrix, so it is read as a stack of one with `e` = 0.
      auto bank = [&](const std::string& name, int e, const Vec& in, int rows) {
        const auto& m3 = w.at(name);
        const int cols = static_cast<int>(in.size());
        Vec y(static_cast<std::size_t>(rows), 0.0);
        for (int r = 0; r < rows; ++r)
          for (int i = 0; i < cols; ++i) y[r] += m3[(static_cast<std::size_t>(e) * rows + r) * cols + i] * in[i];
        return y;
      };
      for (int t = 0; t < len; ++t) {
        Vec logits = bank(m + "gate.weight", 0, x[t], experts), score(logits.size()), choice(logits.size());
        for (int e = 0; e < experts; ++e) {
          score[e] = 1.0 / (1.0 + std::exp(-logits[e]));
          choice[e] = score[e] + w.at(m + "gate.e_score_correction_bias")[e];
        }
        std::vector<std::pair<double, int>> groupScores;
        for (int q = 0; q < groups; ++q) {
          Vec members(choice.begin() + q * perGroup, choice.begin() + (q + 1) * perGroup);
          // Sorted from largest to smallest; the sum of the first two needs at least two experts
          // in each group.
          std::sort(members.rbegin(), members.rend());
          groupScores.push_back({members[0] + members[1], q});
        }
        // Ascending, so the first `groups - kept` entries are the groups to drop. Their experts
        // stay in the ranking with a choice of 0.
        std::sort(groupScores.begin(), groupScores.end());
        for (int q = 0; q < groups - kept; ++q)
          for (int e = 0; e < perGroup; ++e) choice[groupScores[q].second * perGroup + e] = 0.0;
        std::vector<int> order(static_cast<std::size_t>(experts));
        for (int e = 0; e < experts; ++e) order[e] = e;
        std::sort(order.begin(), order.end(), [&](int a, int b) { return choice[a] > choice[b]; });
        double total = 0;
        for (int i = 0; i < topK; ++i) total += score[order[i]];
        out[t] = Vec(static_cast<std::size_t>(d), 0.0);
        for (int i = 0; i < topK; ++i) {
          const int e = order[i];
          Vec u = bank(m + "switch_mlp.fc1.weight", e, x[t], width);
          for (double& v : u) v = v > 0 ? v * v : 0.0;
          const Vec y = bank(m + "switch_mlp.fc2.weight", e, u, d);
          // Experts are ranked by `choice` but weighed by `score`. `norm_topk_prob` is not
          // consulted, so for more than one expert per token this matches a config that has it on.
          const double weight = score[e] / (topK > 1 ? total + 1e-20 : 1.0) * scaling;
          for (int k2 = 0; k2 < d; ++k2) out[t][k2] += weight * y[k2];
        }
        // The shared expert runs for every token and is added with no router weight or scaling.
        Vec u = linear(m + "shared_experts.up_proj", x[t], c.at("moe_shared_expert_intermediate_size"));
        for (double& v : u) v = v > 0 ? v * v : 0.0;
        const Vec shared = linear(m + "shared_experts.down_proj", u, d);
        for (int k2 = 0; k2 < d; ++k2) out[t][k2] += shared[k2];
      }
    } else {
      for (int t = 0; t < len; ++t) {
        Vec u = linear(m + "up_proj", x[t], ffn);
        for (double& e : u) e = e > 0 ? e * e : 0.0;
        out[t] = linear(m + "down_proj", u, d);
      }
    }
    // Every block's output is added to its unnormalised input. This waits until `out` is complete
    // for all positions.
    for (int t = 0; t < len; ++t)
      for (int i = 0; i < d; ++i) h[t][i] += out[t][i];
  }
  testing::Rows logits;
  for (int t = 0; t < len; ++t) logits.push_back(linear("lm_head", norm("backbone.norm_f.weight", h[t]), vocab));
  return logits;
}

TEST(NemotronHTest, MatchesAPlainLoopForwardOfMambaAttentionMlpAndExpertLayers) {
  orvek::testing::TempDir dir;
  // Together the patterns put Mamba and expert layers first, place attention right after a Mamba
  // layer and at the end, and repeat each kind, so a mix-up between layer and cache indices would
  // show.
  for (const std::string pattern : {"M*-M-*", "M-M-*-M-E", "EM*E"}) {
    SCOPED_TRACE(pattern);
    auto spec = fixtures::TinyModelSpec::ofType("nemotron_h");
    // Biases are switched on so that the optional bias term in the reference's `linear` is
    // compared too.
    spec.attentionBias = spec.mlpBias = true;
    spec.extraConfig["hybrid_override_pattern"] = pattern;
    // The layer count has to follow the pattern, which has one character per layer.
    spec.extraConfig["num_hidden_layers"] = pattern.size();
    fixtures::writeModelFolder(dir / pattern, spec);
    const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9, 33};
    const auto got = testing::rows((*fixtures::loadModelFolder(dir / pattern))(testing::tokenArray(prompt), nullptr));
    const auto want = referenceForward(fixtures::readWeights(dir / pattern), spec.config(), prompt);
    // The model's single-precision logits are held against double-precision ones, so the bound is
    // relative: the largest difference over the largest reference logit.
    EXPECT_LE(testing::relativeDifference(got, want), 2e-5);
  }
}

}  // namespace
}  // namespace lm
