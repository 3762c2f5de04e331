// Qwen35: the rope settings from "rope_parameters" or the top level, the defaults, the
// wrappers' nested or flat configuration and key mapping (vision tensors, a tied folder's
// stray head, the MoE wrapper's fused expert halves), the checkpoint layouts, and the text
// model's forward against a plain double-precision loop with the delta rule step by step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/Qwen35.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;
using testing::Rows;
using testing::rows;
using testing::tokenArray;

// Checks the Qwen35 models at three depths: decoded settings, key mapping on hand-made weight
// maps, and logits of small model folders that are written to a temporary directory and loaded
// again. The folder tests describe a model with a TinyModelSpec, let the writer produce config and
// weights, and run kPrompt through the loaded model. Logits are compared between two folders
// holding the same numbers, or with Reference, which reads the folder's tensors and repeats the
// text model in doubles. Reference looks tensors up by their unwrapped names, so it serves the
// text model alone.
const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2};

// With an interval of 4, four layers are the smallest stack that holds both kinds: layers 0 to 2
// run the delta rule and layer 3 attends.
TinyModelSpec fourLayers(const std::string& type) {
  TinyModelSpec s = TinyModelSpec::ofType(type);
  s.hiddenLayers = 4;
  return s;
}

// Decodes from dumped text, so the decoder itself judges whether a value is a number, a string or
// null. A DecodingError passes through to the caller.
Qwen35TextConfiguration text(const nlohmann::json& j) { return JSONDecoder::json5().decode<Qwen35TextConfiguration>(j.dump()); }

// Renders the resolved rope map as compact JSON, so that a row can compare it as one string.
// nlohmann objects sort their keys, which makes the text independent of the map's own order.
// ropeScaling must hold a value.
std::string scaling(const Qwen35TextConfiguration& c) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : *c.ropeScaling) {
    if (value.kind() == StringOrNumber::Case::string) {
      j[key] = *value.stringValue();
    } else if (value.kind() == StringOrNumber::Case::ints) {
      j[key] = *value.asInts();
    } else {
      // -1.0 marks a value without a float form. It occurs in no expected string, so such a value
      // fails the comparison.
      j[key] = value.asFloat().value_or(-1.0f);
    }
  }
  return j.dump();
}

TEST(Qwen35Test, RopeSettingsComeFromRopeParametersOrTheTopLevel) {
  // The keys are in alphabetical order and 100000.0 keeps its fraction because dumped text is
  // compared: an integer 100000 would not match.
  const std::string defaults = R"({"mrope_section":[11,11,10],"partial_rotary_factor":0.25,"rope_theta":100000.0,"type":"default"})";
  struct Row {
    nlohmann::json config;
    float theta, factor;
    std::string scaling;
  };
  // The third row shows that a present "rope_parameters" shuts out the top level's values: theta
  // is 5000, and the factor falls back to 0.25 although the top level says 0.5. An empty object
  // counts as present and stays empty, while null counts as absent, so 20000 and 0.5 are taken.
  // The string "1e6" is not read as a number: theta stays 100000 and the map keeps the string.
  for (const Row& r : std::vector<Row>{
           {nlohmann::json::object(), 100000.0f, 0.25f, defaults},
           {{{"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000000}, {"partial_rotary_factor", 0.25}, {"mrope_section", {11, 11, 10}}}}},
            10000000.0f, 0.25f,
            R"({"mrope_section":[11,11,10],"partial_rotary_factor":0.25,"rope_theta":10000000.0,"rope_type":"default","type":"default"})"},
           {{{"rope_parameters", {{"rope_theta", 5000.0}}}, {"rope_theta", 7.0}, {"partial_rotary_factor", 0.5}}, 5000.0f, 0.25f,
            R"({"rope_theta":5000.0})"},
           {{{"rope_parameters", nlohmann::json::object()}}, 100000.0f, 0.25f, "{}"},
           {{{"rope_parameters", {{"rope_theta", "1e6"}}}}, 100000.0f, 0.25f, R"({"rope_theta":"1e6"})"},
           {{{"rope_parameters", nullptr}, {"rope_theta", 20000.0}, {"partial_rotary_factor", 0.5}}, 20000.0f, 0.5f, defaults},
           {{{"rope_scaling", {{"type", "linear"}, {"factor", 2.0}}}}, 100000.0f, 0.25f, R"({"factor":2.0,"type":"linear"})"},
       }) {
    SCOPED_TRACE(r.config.dump());
    const auto c = text(r.config);
    EXPECT_EQ(c.ropeTheta, r.theta);
    EXPECT_EQ(c.partialRotaryFactor, r.factor);
    EXPECT_EQ(scaling(c), r.scaling);
    // Encoding writes the resolved values at the top level; decoding that again keeps them.
    const auto again = text(c.encode());
    EXPECT_EQ(again.ropeTheta, r.theta);
    // For the empty "rope_parameters" the second decode has to give "{}" again and not the default
    // map.
    EXPECT_EQ(scaling(again), r.scaling);
  }
}

TEST(Qwen35Test, AnEmptyObjectDecodesToTheDefaultsAndWrongTypesFail) {
  const auto c = text(nlohmann::json::object());
  EXPECT_EQ(c.hiddenLayers, 32);
  EXPECT_EQ(c.hiddenSize, 4096);
  EXPECT_EQ(c.intermediateSize, 14336);
  EXPECT_EQ(c.headDim, 128);
  EXPECT_EQ(c.fullAttentionInterval, 4);
  EXPECT_EQ(c.numExperts, 0);
  EXPECT_TRUE(c.normTopkProb);
  // A given head_dim replaces the default of 128, and a "layer_types" list in the same object does
  // not stop the decoding.
  EXPECT_EQ(text({{"head_dim", 40}, {"layer_types", {"full_attention"}}}).headDim, 40);
  // A quoted number is refused for a plain integer field, unlike inside "rope_parameters", where a
  // string is kept. Zero attention heads fails during decoding already, before a model is built.
  EXPECT_THROW(text({{"hidden_size", "64"}}), DecodingError);
  EXPECT_THROW(text({{"num_attention_heads", 0}}), DecodingError);
}

TEST(Qwen35Test, WrappersReadTextConfigOrTheTopLevel) {
  const nlohmann::json nested = fourLayers("qwen3_5").config();
  nlohmann::json flat = nested.at("text_config");
  // The flat form has to name the wrapper's type at its top level, since a configuration without
  // "model_type" is refused, as checked below.
  flat["model_type"] = "qwen3_5";
  auto decode = [](const nlohmann::json& j) { return JSONDecoder::json5().decode<Qwen35Configuration>(j.dump()); };
  // Comparing the encodings covers every encoded field at once, so a newly encoded field is
  // checked without a change here.
  EXPECT_EQ(decode(nested).textConfig.encode(), decode(flat).textConfig.encode());
  nlohmann::json ignored = nested;
  ignored["tie_word_embeddings"] = true;  // only the nested object counts
  EXPECT_FALSE(decode(ignored).textConfig.tieWordEmbeddings);
  nlohmann::json untyped = nested;
  untyped.erase("model_type");
  EXPECT_THROW(decode(untyped), DecodingError);
  // The text settings must survive encode() and a second decode, whichever of the two shapes
  // encode() writes.
  EXPECT_EQ(decode(decode(nested).encode()).textConfig.encode(), decode(nested).textConfig.encode());
}

// The wrapper's key mapping on single entries: vision tensors dropped, the nested decoder
// moved below "language_model.model", other keys prefixed, "mtp." tensors dropped (and their
// presence shifts the norms), a tied folder's stray head dropped; the MoE wrapper's fused
// expert halves.
TEST(Qwen35Test, WrapperKeyMappingAndFusedExpertHalves) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied" : "untied");
    TinyModelSpec spec = fourLayers("qwen3_5");
    spec.tieWordEmbeddings = tied;
    Qwen35Model model(JSONDecoder::json5().decode<Qwen35Configuration>(spec.config().dump()));
    // "vision_towerish.weight" is dropped too, which pins the match to the bare prefix
    // "vision_tower" with no dot after it. Because an "mtp." entry is present, the norms are read
    // as offsets from 1: 0.5 becomes 1.5 and 0.25 becomes 1.25. The norm inside linear_attn is
    // exempt and stays 0.5.
    WeightMap w = {{"vision_tower.x.weight", mx::zeros({2})},
                   {"vision_towerish.weight", mx::zeros({2})},
                   {"model.visual.blocks.0.weight", mx::zeros({2})},
                   {"model.language_model.norm.weight", mx::full({2}, 0.5f)},
                   {"model.language_model.layers.0.linear_attn.norm.weight", mx::full({2}, 0.5f)},
                   {"language_model.model.layers.1.self_attn.q_norm.weight", mx::full({2}, 0.25f)},
                   {"lm_head.weight", mx::zeros({2, 2})},
                   {"mtp.fc.weight", mx::zeros({2, 2})}};
    // Sorted maps of plain floats let one comparison cover names and values, so an entry that
    // should have been dropped fails the test just like a wrong number.
    std::map<std::string, std::vector<float>> got;
    for (const auto& [key, value] : model.sanitize(w)) got[key] = value.toVector<float>();
    std::map<std::string, std::vector<float>> want = {{"language_model.model.norm.weight", {1.5f, 1.5f}},
                                                      {"language_model.model.layers.0.linear_attn.norm.weight", {0.5f, 0.5f}},
                                                      {"language_model.model.layers.1.self_attn.q_norm.weight", {1.25f, 1.25f}}};
    if (!tied) want["language_model.lm_head.weight"] = {0, 0, 0, 0};
    EXPECT_EQ(got, want);
  }
  TinyModelSpec spec = fourLayers("qwen3_5_moe");
  Qwen35MoEModel moe(JSONDecoder::json5().decode<Qwen35Configuration>(spec.config().dump()));
  // Four experts with six fused rows of three columns, numbered 0 to 71 so that each element is
  // unique. For expert 0 the gate half is 0 to 8 and the up half 9 to 17.
  const mx::Array gateUp = mx::reshape(mx::arange(0, 4 * 6 * 3, 1, mx::float32), {4, 6, 3});
  // Layer 1 has a down_proj but no gate_up_proj, so its key only gets the new prefix. In layer 0
  // the fused tensor is present, and all three results move to "switch_mlp". The renaming is thus
  // decided layer by layer.
  const WeightMap w = {{"model.language_model.layers.0.mlp.experts.gate_up_proj", gateUp},
                       {"model.language_model.layers.0.mlp.experts.down_proj", mx::zeros({4, 3, 3})},
                       {"model.language_model.layers.1.mlp.experts.down_proj", mx::zeros({4, 3, 3})}};
  // The cast makes the compiler look up sanitize in LanguageModel, so the call uses the base
  // class's signature.
  const WeightMap out = static_cast<LanguageModel&>(moe).sanitize(w);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out) keys.push_back(key);
  // Sorting keeps the expected list independent of the WeightMap's iteration order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"language_model.model.layers.0.mlp.switch_mlp.down_proj.weight",
                                            "language_model.model.layers.0.mlp.switch_mlp.gate_proj.weight",
                                            "language_model.model.layers.0.mlp.switch_mlp.up_proj.weight",
                                            "language_model.model.layers.1.mlp.experts.down_proj"}));
  const mx::Array gate = out.at("language_model.model.layers.0.mlp.switch_mlp.gate_proj.weight");
  const mx::Array up = out.at("language_model.model.layers.0.mlp.switch_mlp.up_proj.weight");
  EXPECT_EQ(gate.shape(), (mx::Shape{4, 3, 3}));
  // Joining the halves along the row axis must restore the fused tensor exactly. Swapped halves or
  // a cut along another axis would fail here.
  EXPECT_EQ(mx::concatenate({gate, up}, 1).toVector<float>(), gateUp.toVector<float>());
}

// Norm offsets, conv weights [C, 1, K] and "mtp." tensors; the wrappers' vision tensors and
// nested names; the MoE wrapper's fused expert tensors. A tied wrapper folder that still holds
// "lm_head.weight" loads too.
TEST(Qwen35Test, CheckpointLayoutsGiveTheConvertedLogits) {
  orvek::testing::TempDir dir;
  for (const char* type : {"qwen3_5_text", "qwen3_5", "qwen3_5_moe"}) {
    SCOPED_TRACE(type);
    TinyModelSpec spec = fourLayers(type);
    fixtures::writeModelFolder(dir / type / "converted", spec);
    // Only this flag changes between the two writes, so a difference in logits points to the
    // conversion done while loading.
    spec.checkpointLayout = true;
    fixtures::writeModelFolder(dir / type / "checkpoint", spec);
    const auto want = rows((*fixtures::loadModelFolder(dir / type / "converted"))(tokenArray(kPrompt), nullptr));
    const auto got = rows((*fixtures::loadModelFolder(dir / type / "checkpoint"))(tokenArray(kPrompt), nullptr));
    // The bound is not zero because a norm weight stored as an offset can pick up a float rounding
    // error when 1 is added back.
    EXPECT_LT(testing::relativeDifference(got, want), 1e-6);
  }
  TinyModelSpec tied = fourLayers("qwen3_5");
  tied.tieWordEmbeddings = true;
  fixtures::writeModelFolder(dir / "tied", tied);
  auto weights = fixtures::readWeights(dir / "tied");
  // The head gets its regular [vocabulary, hidden] shape. Only the load is checked, so zeros are
  // enough.
  weights.emplace("lm_head.weight", mx::zeros({tied.vocabularySize, tied.hiddenSize}));
  // Saving replaces the file, so the complete map is written and not just the added tensor.
  mx::saveSafetensors(dir / "tied" / "model.safetensors", std::unordered_map<std::string, mx::Array>(weights.begin(), weights.end()));
  EXPECT_NO_THROW(fixtures::loadModelFolder(dir / "tied"));
}

// A text-only folder served as "qwen3_5": the flat configuration and every key prefixed with
// "language_model." give the text model's logits.
TEST(Qwen35Test, ATextOnlyFolderServedByTheWrapperGivesTheTextModelsLogits) {
  orvek::testing::TempDir dir;
  const TinyModelSpec spec = fourLayers("qwen3_5_text");
  fixtures::writeModelFolder(dir / "text", spec);
  // Both folders come from one spec, and the exact comparison at the end counts on the writer
  // repeating the same weights for it.
  fixtures::writeModelFolder(dir / "wrapped", spec);
  nlohmann::json config = spec.config();
  config["model_type"] = "qwen3_5";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the folder is loaded.
  std::ofstream(dir / "wrapped" / "config.json") << config.dump();
  auto wrapped = fixtures::loadModelFolder(dir / "wrapped");
  // Without this check the test would also pass if the loader still built the plain text model.
  EXPECT_NE(dynamic_cast<Qwen35Model*>(wrapped.get()), nullptr);
  const auto want = rows((*fixtures::loadModelFolder(dir / "text"))(tokenArray(kPrompt), nullptr));
  EXPECT_EQ(rows((*wrapped)(tokenArray(kPrompt), nullptr)), want);
}

// The text model in plain loops over the folder's float tensors.
class Reference {
 public:
  // Keeps each tensor as a flat row-major vector of doubles and drops its shape; linear() recovers
  // the output size from the input length.
  Reference(const TinyModelSpec& spec, const std::map<std::string, mx::Array>& weights) : c_(spec.textConfig()) {
    for (const auto& [name, a] : weights) {
      const auto f = mx::astype(a, mx::float32).toVector<float>();
      w_[name].assign(f.begin(), f.end());
    }
  }

  // Runs a whole sequence from position 0 without a cache and returns one row of logits per token.
  // Each layer finishes all positions before the next one starts, because both mixers look back at
  // earlier positions.
  Rows forward(const std::vector<int>& tokens) const {
    const int h = get("hidden_size"), n = static_cast<int>(tokens.size());
    std::vector<std::vector<double>> x;
    // Row t of the embedding matrix: with a hidden size of 64, token 5 takes entries 320 to 383.
    for (int t : tokens) x.emplace_back(w_.at("model.embed_tokens.weight").begin() + t * h, w_.at("model.embed_tokens.weight").begin() + (t + 1) * h);
    for (int layer = 0; layer < get("num_hidden_layers"); ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      std::vector<std::vector<double>> normed;
      for (const auto& v : x) normed.push_back(rms(v, &w_.at(p + "input_layernorm.weight"), eps()));
      // Layers count from 0, so the last layer of each interval attends: at interval 4, layer 3
      // gives 4 % 4 == 0, and so does layer 7.
      const auto mixed = (layer + 1) % get("full_attention_interval") != 0 ? deltaRule(p + "linear_attn.", normed) : attention(p + "self_attn.", normed);
      for (int t = 0; t < n; ++t) {
        for (int i = 0; i < h; ++i) x[t][i] += mixed[t][i];
        // This norm reads x after the mixer's output was added, so the order of the two residual
        // steps matters. The MLP uses its own token only and can run inside this loop.
        const auto m = rms(x[t], &w_.at(p + "post_attention_layernorm.weight"), eps());
        const auto g = linear(p + "mlp.gate_proj", m), u = linear(p + "mlp.up_proj", m);
        std::vector<double> a(g.size());
        for (std::size_t i = 0; i < g.size(); ++i) a[i] = silu(g[i]) * u[i];
        const auto d = linear(p + "mlp.down_proj", a);
        for (int i = 0; i < h; ++i) x[t][i] += d[i];
      }
    }
    Rows out;
    // The head is read from "lm_head.weight", and at() throws if it is absent, so the spec must
    // not tie its embeddings.
    for (const auto& v : x) out.push_back(linear("lm_head", rms(v, &w_.at("model.norm.weight"), eps())));
    return out;
  }

 private:
  int get(const char* key) const { return c_.at(key).get<int>(); }
  double eps() const { return c_.at("rms_norm_eps").get<double>(); }
  static double silu(double v) { return v / (1 + std::exp(-v)); }
  static double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

  // Normalises `count` entries starting at `from`, or the whole vector when count is 0. The weight
  // is indexed from the start of the slice, so one head-sized weight serves every head; null means
  // no scaling. For {3, 4} the mean square is 12.5, the factor about 0.283 and the result about
  // {0.849, 1.131}.
  static std::vector<double> rms(const std::vector<double>& v, const std::vector<double>* weight, double eps, std::size_t from = 0,
                                 std::size_t count = 0) {
    if (count == 0) count = v.size();
    double s = 0;
    for (std::size_t i = 0; i < count; ++i) s += v[from + i] * v[from + i];
    const double r = 1 / std::sqrt(s / static_cast<double>(count) + eps);
    std::vector<double> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = v[from + i] * r * (weight ? (*weight)[i] : 1.0);
    return out;
  }

  // Takes a matrix [out, in] without a bias. The output size is the element count divided by the
  // input length, so a wrong input length gives a wrong size rather than an error.
  std::vector<double> linear(const std::string& name, const std::vector<double>& v) const {
    const auto& m = w_.at(name + ".weight");
    const std::size_t in = v.size(), out = m.size() / in;
    std::vector<double> y(out, 0.0);
    for (std::size_t o = 0; o < out; ++o)
      for (std::size_t i = 0; i < in; ++i) y[o] += m[o * in + i] * v[i];
    return y;
  }

  // Each value head keeps a dv by dk matrix that maps keys to values. Per token it is decayed,
  // corrected towards the new value at the token's key, and then read with the query.
  std::vector<std::vector<double>> deltaRule(const std::string& p, const std::vector<std::vector<double>>& x) const {
    const int hv = get("linear_num_value_heads"), hk = get("linear_num_key_heads"), dk = get("linear_key_head_dim");
    const int dv = get("linear_value_head_dim"), kernel = get("linear_conv_kernel_dim"), n = static_cast<int>(x.size());
    // r is the number of value heads sharing one key head. With 4 value and 2 key heads, value
    // heads 0 and 1 use key head 0, and 2 and 3 use key head 1.
    const int channels = 2 * hk * dk + hv * dv, r = hv / hk;
    std::vector<std::vector<double>> qkv;
    for (const auto& v : x) qkv.push_back(linear(p + "in_proj_qkv", v));
    const auto& conv = w_.at(p + "conv1d.weight");  // [C, K, 1]
    const auto& aLog = w_.at(p + "A_log");
    const auto& dtBias = w_.at(p + "dt_bias");
    // The state starts at zero and is carried from token to token, so the tokens have to be
    // processed in order.
    std::vector<double> state(static_cast<std::size_t>(hv) * dv * dk, 0.0);
    std::vector<std::vector<double>> out;
    for (int t = 0; t < n; ++t) {
      std::vector<double> c(channels);
      for (int ch = 0; ch < channels; ++ch) {
        double s = 0;
        for (int j = 0; j < kernel; ++j) {
          // The last kernel entry meets the current token and the earlier ones look back. With a
          // kernel of 3, token 0 gives positions -2, -1 and 0, and only the last counts, which
          // equals zero padding on the left.
          const int at = t - (kernel - 1) + j;
          if (at >= 0) s += conv[static_cast<std::size_t>(ch) * kernel + j] * qkv[at][ch];
        }
        c[ch] = silu(s);
      }
      // The output gate z, the write strength b and the decay input a come straight from the layer
      // input and skip the convolution.
      const auto z = linear(p + "in_proj_z", x[t]), b = linear(p + "in_proj_b", x[t]), a = linear(p + "in_proj_a", x[t]);
      std::vector<double> y(static_cast<std::size_t>(hv) * dv);
      for (int head = 0; head < hv; ++head) {
        const int key = head / r;
        // These two norms have no weight and a fixed epsilon of their own, not the configuration's
        // rms_norm_eps.
        auto q = rms(c, nullptr, 1e-6, static_cast<std::size_t>(key) * dk, dk);
        auto k = rms(c, nullptr, 1e-6, static_cast<std::size_t>(hk * dk + key * dk), dk);
        // An RMS-normed vector has a length of about sqrt(dk). After the division k has a length
        // of about 1 and q of about 1/sqrt(dk): for dk = 4 the length 2 becomes 1 and 0.5. The
        // unit length of k makes a write with beta = 1 store the value exactly, up to the epsilon.
        for (int j = 0; j < dk; ++j) {
          q[j] /= dk;
          k[j] /= std::sqrt(static_cast<double>(dk));
        }
        const double softplus = std::log1p(std::exp(a[head] + dtBias[head]));
        // g lies between 0 and 1, and a larger a forgets more. With aLog, a and dtBias all 0,
        // softplus is 0.693 and g is 0.5.
        const double g = std::exp(-std::exp(aLog[head]) * softplus), beta = sigmoid(b[head]);
        std::vector<double> yh(dv);
        for (int d = 0; d < dv; ++d) {
          double* row = &state[(static_cast<std::size_t>(head) * dv + d) * dk];
          double kv = 0;
          // Decays the row in place and reads the old value at k in the same pass. The decay must
          // come before the read, since delta corrects the decayed state.
          for (int j = 0; j < dk; ++j) kv += (row[j] *= g) * k[j];
          // The values follow the 2 * hk * dk channels of the queries and keys. Only the part the
          // state does not yet predict is written.
          const double delta = (c[2 * hk * dk + head * dv + d] - kv) * beta;
          double o = 0;
          // The row is updated before it is read with q, so a token's output already includes its
          // own write.
          for (int j = 0; j < dk; ++j) o += (row[j] += k[j] * delta) * q[j];
          yh[d] = o;
        }
        const auto normed = rms(yh, &w_.at(p + "norm.weight"), eps());
        for (int d = 0; d < dv; ++d) y[head * dv + d] = normed[d] * silu(z[head * dv + d]);
      }
      out.push_back(linear(p + "out_proj", y));
    }
    return out;
  }

  std::vector<std::vector<double>> attention(const std::string& p, const std::vector<std::vector<double>>& x) const {
    const int heads = get("num_attention_heads"), kvHeads = get("num_key_value_heads"), hd = get("head_dim");
    const auto& rope = c_.at("rope_parameters");
    // The cast truncates: a factor of 0.25 on a head of 16 rotates the first 4 entries, as pairs
    // (0, 2) and (1, 3). The other 12 pass through.
    const int dims = static_cast<int>(rope.at("partial_rotary_factor").get<double>() * hd);
    const double base = rope.at("rope_theta").get<double>();
    const int n = static_cast<int>(x.size());
    auto rotate = [&](std::vector<double> v, int position) {
      for (int i = 0; i < dims / 2; ++i) {
        const double angle = position * std::pow(base, -2.0 * i / dims);
        const double a = v[i], b = v[i + dims / 2];
        v[i] = a * std::cos(angle) - b * std::sin(angle);
        v[i + dims / 2] = a * std::sin(angle) + b * std::cos(angle);
      }
      return v;
    };
    // Indexed by token, then head. q and gate have one entry per attention head, k and v one per
    // key-value head.
    std::vector<std::vector<std::vector<double>>> q(n), gate(n), k(n), v(n);
    for (int t = 0; t < n; ++t) {
      const auto qg = linear(p + "q_proj", x[t]), kt = linear(p + "k_proj", x[t]), vt = linear(p + "v_proj", x[t]);
      for (int h = 0; h < heads; ++h) {
        // q_proj is twice as wide as the heads, each head holding its query and then its gate.
        // With hd = 16, head 1 has its query at 32 to 47 and its gate at 48 to 63. The query is
        // normed before it is rotated; the gate is neither.
        q[t].push_back(rotate(rms(qg, &w_.at(p + "q_norm.weight"), eps(), static_cast<std::size_t>(h) * 2 * hd, hd), t));
        gate[t].emplace_back(qg.begin() + h * 2 * hd + hd, qg.begin() + (h + 1) * 2 * hd);
      }
      for (int h = 0; h < kvHeads; ++h) {
        k[t].push_back(rotate(rms(kt, &w_.at(p + "k_norm.weight"), eps(), static_cast<std::size_t>(h) * hd, hd), t));
        v[t].emplace_back(vt.begin() + h * hd, vt.begin() + (h + 1) * hd);
      }
    }
    std::vector<std::vector<double>> out;
    for (int t = 0; t < n; ++t) {
      std::vector<double> o(static_cast<std::size_t>(heads) * hd, 0.0);
      for (int h = 0; h < heads; ++h) {
        // Consecutive heads share a key-value head: with 4 heads and 2 key-value heads, heads 0
        // and 1 read group 0.
        const int g = h / (heads / kvHeads);
        std::vector<double> scores(t + 1);
        double top = -INFINITY, total = 0;
        for (int s = 0; s <= t; ++s) {
          double dot = 0;
          for (int i = 0; i < hd; ++i) dot += q[t][h][i] * k[s][g][i];
          scores[s] = dot / std::sqrt(static_cast<double>(hd));
          top = std::max(top, scores[s]);
        }
        // Subtracting the largest score keeps exp from overflowing and cancels out in the division
        // by total.
        for (auto& s : scores) total += (s = std::exp(s - top));
        for (int s = 0; s <= t; ++s)
          for (int i = 0; i < hd; ++i) o[h * hd + i] += scores[s] / total * v[s][g][i];
        // The gate scales each entry of the head's result after the softmax sum and before o_proj
        // mixes the heads.
        for (int i = 0; i < hd; ++i) o[h * hd + i] *= sigmoid(gate[t][h][i]);
      }
      out.push_back(linear(p + "o_proj", o));
    }
    return out;
  }

  nlohmann::json c_;
  std::map<std::string, std::vector<double>> w_;
};

TEST(Qwen35Test, TheTextModelFollowsAPlainLoopReference) {
  orvek::testing::TempDir dir;
  TinyModelSpec spec = fourLayers("qwen3_5_text");
  fixtures::writeModelFolder(dir.path(), spec);
  // The reference reads its tensors back from the folder the model loads, so both start from the
  // same stored numbers.
  const Reference reference(spec, fixtures::readWeights(dir.path()));
  const Rows want = reference.forward(kPrompt);
  auto model = fixtures::loadModelFolder(dir.path());
  EXPECT_LT(testing::relativeDifference(rows((*model)(tokenArray(kPrompt), nullptr)), want), 1e-5);
  // And through the caches, one token at a time after a prefill of four.
  auto caches = model->newCache(std::nullopt);
  // The prefill gives rows 0 to 3, and the seven calls after it add one row each, up to the 11 of
  // want. A mistake in carrying the convolution history, the delta-rule state or the keys and
  // values from call to call would show in the later rows.
  Rows stepped = rows((*model)(tokenArray(std::vector<int>(kPrompt.begin(), kPrompt.begin() + 4)), &caches));
  for (std::size_t t = 4; t < kPrompt.size(); ++t) stepped.push_back(rows((*model)(tokenArray({kPrompt[t]}), &caches))[0]);
  EXPECT_LT(testing::relativeDifference(stepped, want), 1e-5);
}

}  // namespace
}  // namespace lm
