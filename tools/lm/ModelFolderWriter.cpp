#include "tools/lm/ModelFolderWriter.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/ConfigurationLimits.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/ModelFactoryError.h"
#include "lm/common/WeightLoading.h"
#include "lm/models/Registry.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Transforms.h"

namespace lm::fixtures {

namespace {

std::uint64_t nameSeed(const std::string& name, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;  // FNV-1a over the tensor name
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Weights of projections spread as +-1/sqrt(inputs); norms around 1; biases small.
mx::Array randomTensor(const std::string& name, const mx::Shape& shape, std::uint64_t seed) {
  auto key = mx::random::key(nameSeed(name, seed));
  if (name.find("norm") != std::string::npos || endsWith(name, "layer_scalar")) {
    return mx::random::uniform(0.5, 1.5, shape, mx::float32, key);
  }
  if (endsWith(name, ".bias")) return mx::random::uniform(-0.1, 0.1, shape, mx::float32, key);
  if (name.find("embed_tokens") != std::string::npos) return mx::random::uniform(-1.0, 1.0, shape, mx::float32, key);
  const double bound = 1.0 / std::sqrt(static_cast<double>(shape.back()));
  return mx::random::uniform(-bound, bound, shape, mx::float32, key);
}

bool isQuantizable(const std::string& name) {
  return endsWith(name, ".weight") && name.find("norm") == std::string::npos;
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

namespace {

// How a family's checkpoint is laid out, from its module tree.
struct Layout {
  enum class HeadDim { derived, fromFile, fileOrDerived, positiveOrDerived };
  enum class QueryKeyNorm { none, whole, perHead };
  enum class Mlp { gated, fusedGateUp, cFc, fc };
  enum class Block { preNorm, postNorms, sandwich, parallel, fourNorms };
  enum class Bias { none, always, attentionSwitch };
  HeadDim headDim = HeadDim::derived;
  Bias qkvBias = Bias::none, outputBias = Bias::none;
  bool mlpBiasSwitch = false, mlpBiasAlways = false;
  QueryKeyNorm queryKeyNorm = QueryKeyNorm::none;
  Mlp mlp = Mlp::gated;
  Block block = Block::preNorm;
  bool layerNorms = false;        // weight and bias
  std::string outputKey = "o_proj", finalNormKey = "norm";
  enum class Head { bySwitch, always, never } head = Head::bySwitch;
  bool gemma4 = false;   // the fourth Gemma generation's own tensor list
  bool gemma3n = false;  // Gemma 3n's own tensor list
  bool headBias = false;
  std::string biasSwitch = "attention_bias";
  std::string epsKey = "rms_norm_eps";
};

const std::map<std::string, Layout>& layouts() {
  static const std::map<std::string, Layout> table = [] {
    using L = Layout;
    std::map<std::string, Layout> t;
    L qwen2;
    qwen2.qkvBias = L::Bias::always;
    t["qwen2"] = t["acereason"] = qwen2;
    L llama;
    llama.headDim = L::HeadDim::fileOrDerived;
    llama.qkvBias = llama.outputBias = L::Bias::attentionSwitch;
    llama.mlpBiasSwitch = true;
    t["llama"] = t["mistral"] = llama;
    L qwen3;
    qwen3.headDim = L::HeadDim::fromFile;
    qwen3.queryKeyNorm = L::QueryKeyNorm::perHead;
    t["qwen3"] = qwen3;
    L olmo2 = llama;
    olmo2.queryKeyNorm = L::QueryKeyNorm::whole;
    olmo2.block = L::Block::postNorms;
    t["olmo2"] = olmo2;
    L olmo3 = olmo2;
    olmo3.mlpBiasSwitch = false;
    t["olmo3"] = olmo3;
    L starcoder2;
    starcoder2.qkvBias = starcoder2.outputBias = L::Bias::always;
    starcoder2.mlpBiasAlways = true;
    starcoder2.mlp = L::Mlp::cFc;
    starcoder2.layerNorms = true;
    starcoder2.epsKey = "norm_epsilon";
    t["starcoder2"] = starcoder2;
    L glm4;
    glm4.headDim = L::HeadDim::positiveOrDerived;
    glm4.qkvBias = L::Bias::attentionSwitch;
    glm4.mlp = L::Mlp::fusedGateUp;
    glm4.block = L::Block::sandwich;
    t["glm4"] = glm4;
    L phi;
    phi.qkvBias = phi.outputBias = L::Bias::always;
    phi.mlpBiasAlways = true;
    phi.mlp = L::Mlp::fc;
    phi.block = L::Block::parallel;
    phi.layerNorms = true;
    phi.outputKey = "dense";
    phi.finalNormKey = "final_layernorm";
    phi.head = L::Head::always;
    phi.headBias = true;
    phi.epsKey = "layer_norm_eps";
    t["phi"] = phi;
    L cohere;
    cohere.block = L::Block::parallel;
    cohere.layerNorms = true;
    cohere.head = L::Head::never;
    cohere.epsKey = "layer_norm_eps";
    t["cohere"] = cohere;
    L granite;
    granite.qkvBias = granite.outputBias = L::Bias::attentionSwitch;
    granite.mlpBiasSwitch = true;
    t["granite"] = granite;
    t["minicpm"] = L();
    L ernie;
    ernie.headDim = L::HeadDim::fromFile;
    ernie.qkvBias = ernie.outputBias = L::Bias::attentionSwitch;
    ernie.mlpBiasSwitch = true;
    ernie.biasSwitch = "use_bias";
    t["ernie4_5"] = ernie;
    L mimo;
    mimo.qkvBias = L::Bias::always;
    t["mimo"] = mimo;
    L smollm3 = llama;
    t["smollm3"] = smollm3;
    L gemma;
    gemma.headDim = L::HeadDim::fromFile;
    gemma.head = L::Head::never;
    t["gemma"] = gemma;
    L gemma2 = gemma;
    gemma2.block = L::Block::fourNorms;
    t["gemma2"] = gemma2;
    L gemma3 = gemma2;
    gemma3.queryKeyNorm = L::QueryKeyNorm::perHead;
    gemma3.head = L::Head::bySwitch;  // the key is not read; a folder without lm_head ties
    t["gemma3"] = t["gemma3_text"] = gemma3;
    L gemma4;
    gemma4.headDim = L::HeadDim::fromFile;
    gemma4.gemma4 = true;
    t["gemma4"] = t["gemma4_text"] = gemma4;
    L gemma3n;
    gemma3n.headDim = L::HeadDim::fromFile;
    gemma3n.head = L::Head::never;
    gemma3n.gemma3n = true;
    t["gemma3n"] = gemma3n;
    return t;
  }();
  return table;
}

const Layout& layoutOf(const std::string& modelType) {
  auto it = layouts().find(modelType);
  if (it == layouts().end()) throw std::invalid_argument("no fixture layout for model type '" + modelType + "'");
  return it->second;
}

bool flag(const nlohmann::json& c, const std::string& key) { return c.contains(key) && c.at(key).get<bool>(); }

}  // namespace

std::vector<std::string> fixtureModelTypes() {
  std::vector<std::string> out;
  for (const auto& [type, layout] : layouts()) out.push_back(type);
  return out;
}

TinyModelSpec TinyModelSpec::ofType(const std::string& modelType) {
  TinyModelSpec s;
  s.modelType = modelType;
  if (layoutOf(modelType).headDim == Layout::HeadDim::derived) s.headDim = s.hiddenSize / s.attentionHeads;
  return s;
}

TinyModelSpec TinyModelSpec::qwen2() { return ofType("qwen2"); }

TinyModelSpec TinyModelSpec::llama() {
  TinyModelSpec s = ofType("llama");
  s.attentionBias = true;
  s.mlpBias = true;
  return s;
}

TinyModelSpec TinyModelSpec::qwen3() { return TinyModelSpec(); }

nlohmann::json TinyModelSpec::config() const {
  nlohmann::json c = textConfig();
  if (visionLanguageLayout) {
    nlohmann::json text = c;
    text.erase("quantization");
    nlohmann::json top = {{"model_type", modelType}, {"text_config", text}, {"vision_config", {{"hidden_size", 8}}}};
    if (text.contains("vocab_size")) top["vocab_size"] = text.at("vocab_size");  // the wrapper's own
    if (c.contains("quantization")) top["quantization"] = c.at("quantization");
    return top;
  }
  return c;
}

std::string TinyModelSpec::checkpointName(const std::string& textName) const {
  if (modelType == "gemma3n") return "model.language_model." + textName.substr(textName.find('.') + 1);
  if (modelType == "gemma4") {
    return textName.compare(0, 6, "model.") == 0 ? "model.language_model." + textName.substr(6) : "language_model." + textName;
  }
  return visionLanguageLayout ? "language_model." + textName : textName;
}

std::string TinyModelSpec::parameterName(const std::string& textName) const {
  if (modelType == "gemma3n") return "language_model." + textName.substr(textName.find('.') + 1);
  return modelType == "gemma4" ? "language_model." + textName : textName;
}

nlohmann::json TinyModelSpec::textConfig() const {
  const Layout& layout = layoutOf(modelType);
  nlohmann::json c = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"vocab_size", vocabularySize},
      {layout.epsKey, rmsNormEps},
      {"rope_theta", ropeTheta},
  };
  if (layout.head == Layout::Head::bySwitch) c["tie_word_embeddings"] = tieWordEmbeddings;
  if (layout.headDim != Layout::HeadDim::derived) c["head_dim"] = headDim;
  if (layout.qkvBias == Layout::Bias::attentionSwitch) c[layout.biasSwitch] = attentionBias;
  if (layout.mlpBiasSwitch && layout.biasSwitch == "attention_bias") c["mlp_bias"] = mlpBias;
  // The keys each family requires, with small valid values.
  if (modelType == "olmo3") {
    c["max_position_embeddings"] = 4096;
    c["sliding_window"] = 4;
  } else if (modelType == "glm4") {
    c["partial_rotary_factor"] = 0.5;
  } else if (modelType == "phi") {
    c["max_position_embeddings"] = 2048;
    c["partial_rotary_factor"] = 0.5;
  } else if (modelType == "cohere") {
    c["logit_scale"] = 0.0625;
  } else if (modelType == "granite") {
    c["logits_scaling"] = 4.0;
    c["attention_multiplier"] = 0.2;
    c["embedding_multiplier"] = 2.0;
    c["residual_multiplier"] = 0.5;
    c["max_position_embeddings"] = 4096;
  } else if (modelType == "minicpm") {
    c["max_position_embeddings"] = 4096;
    c["scale_emb"] = 2.0;
    c["scale_depth"] = 1.4;
    c["dim_model_base"] = 32;
  } else if (modelType == "ernie4_5") {
    c["max_position_embeddings"] = 4096;
  } else if (modelType == "smollm3") {
    c["no_rope_layer_interval"] = 2;
  } else if (modelType == "gemma2") {
    c["attn_logit_softcapping"] = 2.0;
    c["final_logit_softcapping"] = 3.0;
    c["query_pre_attn_scalar"] = 24;
  } else if (layout.gemma4) {
    c["global_head_dim"] = 2 * headDim;
    c["num_global_key_value_heads"] = 1;
    c["attention_k_eq_v"] = true;
    c["num_kv_shared_layers"] = std::max(0, (hiddenLayers - 1) / 2);  // each shared layer finds its kind before them
    c["hidden_size_per_layer_input"] = 8;
    c["vocab_size_per_layer_input"] = vocabularySize;
    c["sliding_window"] = 4;
    c["sliding_window_pattern"] = 2;
    c["final_logit_softcapping"] = 3.0;
    c["rope_parameters"] = {{"full_attention", {{"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5}}},
                            {"sliding_attention", {{"rope_theta", 1000.0}}}};
  } else if (layout.gemma3n) {
    nlohmann::json widths = nlohmann::json::array(), types = nlohmann::json::array(), sparsity = nlohmann::json::array();
    for (int i = 0; i < hiddenLayers; ++i) {
      widths.push_back(i % 2 ? intermediateSize / 2 : intermediateSize);
      types.push_back(i % 2 ? "full_attention" : "sliding_attention");
      sparsity.push_back(i == 0 ? 0.95 : 0.0);
    }
    c["intermediate_size"] = widths;  // one per layer
    c["num_kv_shared_layers"] = std::max(0, (hiddenLayers - 1) / 2);
    c["query_pre_attn_scalar"] = headDim;
    c["vocab_size_per_layer_input"] = vocabularySize;
    c["sliding_window"] = 4;
    c["max_position_embeddings"] = 4096;
    c["rope_local_base_freq"] = 1000.0;
    c["final_logit_softcapping"] = 3.0;
    c["layer_types"] = types;
    c["activation_sparsity_pattern"] = sparsity;
    c["hidden_size_per_layer_input"] = 8;
    c["altup_num_inputs"] = 3;
    c["altup_coef_clip"] = 120.0;
    c["altup_correct_scale"] = true;
    c["altup_active_idx"] = 1;
    c["laurel_rank"] = 8;
  } else if (modelType == "gemma3" || modelType == "gemma3_text") {
    c["query_pre_attn_scalar"] = 24;
    c["sliding_window"] = 4;
    c["sliding_window_pattern"] = 2;
    c["rope_local_base_freq"] = 1000.0;
    c["max_position_embeddings"] = 4096;
  }
  if (ropeScaling) c["rope_scaling"] = *ropeScaling;
  for (const auto& [key, value] : extraConfig.items()) {
    if (value.is_null()) {
      c.erase(key);
    } else {
      c[key] = value;
    }
  }
  if (quantizationBits) {
    c["quantization"] = {{"group_size", quantizationGroupSize}, {"bits", *quantizationBits}};
    if (quantizationMode != mx::QuantizationMode::affine) c["quantization"]["mode"] = mx::toString(quantizationMode);
  }
  return c;
}

namespace {

bool flagOr(const nlohmann::json& c, const std::string& key, bool fallback) {
  return c.contains(key) ? c.at(key).get<bool>() : fallback;
}

// The fourth generation's text tensors from its configuration (the tiny fixture writes every
// key the layout depends on).
std::map<std::string, mx::Shape> gemma4Shapes(const nlohmann::json& c) {
  const int e = c.at("hidden_size").get<int>(), n = c.at("num_hidden_layers").get<int>();
  const int heads = c.at("num_attention_heads").get<int>(), kv = c.at("num_key_value_heads").get<int>();
  const int hd = c.at("head_dim").get<int>(), ghd = c.at("global_head_dim").get<int>();
  const int ffn = c.at("intermediate_size").get<int>(), vocab = c.at("vocab_size").get<int>();
  const int r = c.at("hidden_size_per_layer_input").get<int>(), vp = c.at("vocab_size_per_layer_input").get<int>();
  const int shared = c.at("num_kv_shared_layers").get<int>(), pattern = c.at("sliding_window_pattern").get<int>();
  const bool keqV = flagOr(c, "attention_k_eq_v", false), wide = flagOr(c, "use_double_wide_mlp", true);
  std::map<std::string, mx::Shape> t;
  t["model.embed_tokens.weight"] = {vocab, e};
  t["model.norm.weight"] = {e};
  if (!flagOr(c, "tie_word_embeddings", true)) t["lm_head.weight"] = {vocab, e};
  if (r >= 1) {
    t["model.embed_tokens_per_layer.weight"] = {vp, n * r};
    t["model.per_layer_model_projection.weight"] = {n * r, e};
    t["model.per_layer_projection_norm.weight"] = {r};
  }
  for (int i = 0; i < n; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    const std::string type = c.contains("layer_types") ? c.at("layer_types").at(i).get<std::string>()
                                                       : (i % pattern == pattern - 1 ? "full_attention" : "sliding_attention");
    const bool sliding = type == "sliding_attention", sharedKv = !sliding && keqV;
    const int d = sliding ? hd : ghd;
    const int k = sharedKv && c.contains("num_global_key_value_heads") ? c.at("num_global_key_value_heads").get<int>() : kv;
    const int m = wide && n - shared > 0 && i >= n - shared ? 2 : 1;
    t[p + "self_attn.q_proj.weight"] = {heads * d, e};
    t[p + "self_attn.k_proj.weight"] = {k * d, e};
    if (!sharedKv) t[p + "self_attn.v_proj.weight"] = {k * d, e};
    t[p + "self_attn.o_proj.weight"] = {e, heads * d};
    t[p + "self_attn.q_norm.weight"] = {d};
    t[p + "self_attn.k_norm.weight"] = {d};
    t[p + "mlp.gate_proj.weight"] = {m * ffn, e};
    t[p + "mlp.up_proj.weight"] = {m * ffn, e};
    t[p + "mlp.down_proj.weight"] = {e, m * ffn};
    for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                             "post_feedforward_layernorm"}) {
      t[p + norm + ".weight"] = {e};
    }
    if (r >= 1) {
      t[p + "per_layer_input_gate.weight"] = {r, e};
      t[p + "per_layer_projection.weight"] = {e, r};
      t[p + "post_per_layer_input_norm.weight"] = {e};
    }
    t[p + "layer_scalar"] = {1};
  }
  return t;
}

// Gemma 3n's tensors under the text-model names "model.*" (the folder nests them).
std::map<std::string, mx::Shape> gemma3nShapes(const nlohmann::json& c) {
  const int d = c.at("hidden_size").get<int>(), n = c.at("num_hidden_layers").get<int>();
  const int heads = c.at("num_attention_heads").get<int>(), kv = c.at("num_key_value_heads").get<int>();
  const int hd = c.at("head_dim").get<int>(), vocab = c.at("vocab_size").get<int>();
  const int p = c.at("hidden_size_per_layer_input").get<int>(), vp = c.at("vocab_size_per_layer_input").get<int>();
  const int streams = c.at("altup_num_inputs").get<int>(), rank = c.at("laurel_rank").get<int>();
  const auto& widths = c.at("intermediate_size");
  std::map<std::string, mx::Shape> t;
  t["model.embed_tokens.weight"] = {vocab, d};
  t["model.norm.weight"] = {d};
  t["model.embed_tokens_per_layer.weight"] = {vp, n * p};
  t["model.per_layer_model_projection.weight"] = {n * p, d};
  t["model.per_layer_projection_norm.weight"] = {p};
  for (int i = 0; i + 1 < streams; ++i) {
    t["model.altup_projections." + std::to_string(i) + ".weight"] = {d, d};
    t["model.altup_unembed_projections." + std::to_string(i) + ".weight"] = {d, d};
  }
  for (int i = 0; i < n; ++i) {
    const std::string l = "model.layers." + std::to_string(i) + ".";
    const int ffn = widths.is_array() ? (widths.size() == 1 ? widths.at(0).get<int>() : widths.at(i).get<int>()) : widths.get<int>();
    t[l + "self_attn.q_proj.weight"] = {heads * hd, d};
    t[l + "self_attn.k_proj.weight"] = {kv * hd, d};
    t[l + "self_attn.v_proj.weight"] = {kv * hd, d};
    t[l + "self_attn.o_proj.weight"] = {d, heads * hd};
    t[l + "self_attn.q_norm.weight"] = {hd};
    t[l + "self_attn.k_norm.weight"] = {hd};
    t[l + "mlp.gate_proj.weight"] = {ffn, d};
    t[l + "mlp.up_proj.weight"] = {ffn, d};
    t[l + "mlp.down_proj.weight"] = {d, ffn};
    for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                             "post_feedforward_layernorm", "post_per_layer_input_norm"}) {
      t[l + norm + ".weight"] = {d};
    }
    t[l + "altup.correct_output_scale"] = {d};
    t[l + "altup.correction_coefs.weight"] = {streams, streams};
    t[l + "altup.prediction_coefs.weight"] = {streams * streams, streams};
    t[l + "altup.modality_router.weight"] = {streams, d};
    t[l + "altup.router_norm.weight"] = {d};
    t[l + "laurel.linear_left.weight"] = {rank, d};
    t[l + "laurel.linear_right.weight"] = {d, rank};
    t[l + "laurel.post_laurel_norm.weight"] = {d};
    t[l + "per_layer_input_gate.weight"] = {p, d};
    t[l + "per_layer_projection.weight"] = {d, p};
  }
  return t;
}

}  // namespace

// The text tensors under the folder's names, with the vision tensors of a vision-language
// layout beside them.
std::map<std::string, mx::Shape> TinyModelSpec::nested(const std::map<std::string, mx::Shape>& text) const {
  std::map<std::string, mx::Shape> out;
  for (const auto& [name, shape] : text) out[checkpointName(name)] = shape;
  if (visionLanguageLayout) {
    const int hidden = textConfig().at("hidden_size").get<int>();
    out[modelType == "gemma4" ? "model.vision_tower.patch_embedding.weight" : "vision_tower.patch_embedding.weight"] = {8, hidden};
    out["multi_modal_projector.mm_input_projection_weight"] = {8, hidden};
  }
  return out;
}

std::map<std::string, mx::Shape> TinyModelSpec::tensorShapes() const {
  const nlohmann::json c = textConfig();
  const Layout& L = layoutOf(modelType);
  if (L.gemma4) return nested(gemma4Shapes(c));
  if (L.gemma3n) return nested(gemma3nShapes(c));
  const int hidden = c.at("hidden_size").get<int>(), heads = c.at("num_attention_heads").get<int>();
  const int kvHeadCount = c.at("num_key_value_heads").get<int>(), ffn = c.at("intermediate_size").get<int>();
  const int vocab = c.at("vocab_size").get<int>(), layers = c.at("num_hidden_layers").get<int>();
  const int fileHeadDim = c.contains("head_dim") ? c.at("head_dim").get<int>() : 0;
  int hd = hidden / heads;
  if (L.headDim == Layout::HeadDim::fromFile || (L.headDim != Layout::HeadDim::derived && fileHeadDim >= 1)) {
    hd = fileHeadDim;
  }
  const int q = heads * hd, kv = kvHeadCount * hd;
  const bool biasSwitch = flag(c, L.biasSwitch);
  auto biased = [&](Layout::Bias b) { return b == Layout::Bias::always || (b == Layout::Bias::attentionSwitch && biasSwitch); };
  const bool qkvBias = biased(L.qkvBias), oBias = biased(L.outputBias);
  const bool ffBias = L.mlpBiasAlways || (L.mlpBiasSwitch && flag(c, L.biasSwitch == "use_bias" ? "use_bias" : "mlp_bias"));
  const bool tied = L.head == Layout::Head::never || (L.head == Layout::Head::bySwitch && flag(c, "tie_word_embeddings"));

  std::map<std::string, mx::Shape> t;
  auto linear = [&t](const std::string& path, int out, int in, bool bias) {
    t[path + ".weight"] = {out, in};
    if (bias) t[path + ".bias"] = {out};
  };
  auto norm = [&t, &L, hidden](const std::string& path) {
    t[path + ".weight"] = {hidden};
    if (L.layerNorms) t[path + ".bias"] = {hidden};
  };
  t["model.embed_tokens.weight"] = {vocab + paddedVocabularyRows, hidden};
  norm("model." + L.finalNormKey);
  if (!tied) linear("lm_head", vocab + paddedVocabularyRows, hidden, L.headBias);
  for (int i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    linear(p + "self_attn.q_proj", q, hidden, qkvBias);
    linear(p + "self_attn.k_proj", kv, hidden, qkvBias);
    linear(p + "self_attn.v_proj", kv, hidden, qkvBias);
    linear(p + "self_attn." + L.outputKey, hidden, q, oBias);
    if (L.queryKeyNorm == Layout::QueryKeyNorm::perHead) {
      t[p + "self_attn.q_norm.weight"] = {hd};
      t[p + "self_attn.k_norm.weight"] = {hd};
    } else if (L.queryKeyNorm == Layout::QueryKeyNorm::whole) {
      t[p + "self_attn.q_norm.weight"] = {q};
      t[p + "self_attn.k_norm.weight"] = {kv};
    }
    switch (L.mlp) {
      case Layout::Mlp::gated:
        linear(p + "mlp.gate_proj", ffn, hidden, ffBias);
        linear(p + "mlp.up_proj", ffn, hidden, ffBias);
        linear(p + "mlp.down_proj", hidden, ffn, ffBias);
        break;
      case Layout::Mlp::fusedGateUp:
        linear(p + "mlp.gate_up_proj", 2 * ffn, hidden, false);
        linear(p + "mlp.down_proj", hidden, ffn, false);
        break;
      case Layout::Mlp::cFc:
        linear(p + "mlp.c_fc", ffn, hidden, ffBias);
        linear(p + "mlp.c_proj", hidden, ffn, ffBias);
        break;
      case Layout::Mlp::fc:
        linear(p + "mlp.fc1", ffn, hidden, ffBias);
        linear(p + "mlp.fc2", hidden, ffn, ffBias);
        break;
    }
    switch (L.block) {
      case Layout::Block::preNorm:
        norm(p + "input_layernorm");
        norm(p + "post_attention_layernorm");
        break;
      case Layout::Block::postNorms:
        norm(p + "post_attention_layernorm");
        norm(p + "post_feedforward_layernorm");
        break;
      case Layout::Block::sandwich:
        norm(p + "input_layernorm");
        norm(p + "post_self_attn_layernorm");
        norm(p + "post_attention_layernorm");
        norm(p + "post_mlp_layernorm");
        break;
      case Layout::Block::parallel:
        norm(p + "input_layernorm");
        break;
      case Layout::Block::fourNorms:
        norm(p + "input_layernorm");
        norm(p + "post_attention_layernorm");
        norm(p + "pre_feedforward_layernorm");
        norm(p + "post_feedforward_layernorm");
        break;
    }
  }
  return nested(t);
}

void writeModelFolder(const std::filesystem::path& folder, const TinyModelSpec& spec) {
  std::filesystem::create_directories(folder);
  std::unordered_map<std::string, mx::Array> arrays;
  for (const auto& [name, shape] : spec.tensorShapes()) {
    mx::Array w = randomTensor(name, shape, spec.seed);
    if (spec.quantizationBits && isQuantizable(name) && shape.back() % spec.quantizationGroupSize == 0) {
      auto packed = mx::quantize(w, spec.quantizationGroupSize, *spec.quantizationBits, spec.quantizationMode);
      const std::string base = name.substr(0, name.size() - std::string(".weight").size());
      mx::eval(packed);
      arrays.emplace(base + ".weight", packed[0]);
      arrays.emplace(base + ".scales", packed[1]);
      if (packed.size() > 2) arrays.emplace(base + ".biases", packed[2]);
    } else {
      if (spec.bfloat16) w = mx::astype(w, mx::bfloat16);
      mx::eval(w);
      arrays.emplace(name, w);
    }
  }
  mx::saveSafetensors(folder / "model.safetensors", arrays, {{"format", "mlx"}});
  writeText(folder / "config.json", spec.config().dump(2));
}

std::map<std::string, mx::Array> readWeights(const std::filesystem::path& folder) {
  auto [weights, metadata] = mx::loadSafetensors(folder / "model.safetensors");
  return std::map<std::string, mx::Array>(weights.begin(), weights.end());
}

std::size_t storeFloatTensorsAsBfloat16(const std::filesystem::path& folder) {
  std::unordered_map<std::string, mx::Array> weights;
  std::size_t bytes = 0;
  for (auto& [name, a] : readWeights(folder)) {
    mx::Array w = a.dtype() == mx::float32 ? mx::astype(a, mx::bfloat16) : a;
    mx::eval(w);
    bytes += w.nbytes();
    weights.emplace(name, w);
  }
  mx::saveSafetensors(folder / "model.safetensors", weights, {{"format", "mlx"}});
  return bytes;
}

void writeDequantizedFolder(const std::filesystem::path& quantizedFolder, const std::filesystem::path& folder) {
  auto config = nlohmann::json::parse(readFileBytes((quantizedFolder / "config.json").string()));
  const int groupSize = config.at("quantization").at("group_size").get<int>();
  const int bits = config.at("quantization").at("bits").get<int>();
  const auto mode = config.at("quantization").contains("mode")
                        ? mx::quantizationModeFromString(config.at("quantization").at("mode").get<std::string>())
                        : mx::QuantizationMode::affine;
  config.erase("quantization");
  auto weights = readWeights(quantizedFolder);
  std::unordered_map<std::string, mx::Array> out;
  for (const auto& [name, array] : weights) {
    if (endsWith(name, ".scales") || endsWith(name, ".biases")) continue;
    const std::string base = endsWith(name, ".weight") ? name.substr(0, name.size() - 7) : name;
    auto scales = weights.find(base + ".scales");
    if (scales != weights.end()) {
      auto biases = weights.find(base + ".biases");
      auto w = mx::dequantize(array, scales->second,
                              biases == weights.end() ? std::nullopt : std::optional<mx::Array>(biases->second),
                              groupSize, bits, mode, std::nullopt, mx::float32);
      mx::eval(w);
      out.emplace(name, w);
    } else {
      out.emplace(name, array);
    }
  }
  std::filesystem::create_directories(folder);
  mx::saveSafetensors(folder / "model.safetensors", out, {{"format", "mlx"}});
  writeText(folder / "config.json", config.dump(2));
}

std::shared_ptr<LanguageModel> loadModelFolder(const std::filesystem::path& folder) {
  const std::string bytes = readFileBytes((folder / "config.json").string());
  try {
    checkConfigurationSizes(bytes, folder);
  } catch (const DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError("config.json", folder.filename().string(), e);
  }
  const auto base = JSONDecoder::json5().decode<BaseConfiguration>(bytes);
  auto model = LLMTypeRegistry::shared().createModel(bytes, base.modelType);
  loadWeights(folder, *model, std::nullopt, base.perLayerQuantization());
  return model;
}

TinyModelSpec TinyModelSpec::qwen3Shaped0_6B() {
  TinyModelSpec s;
  s.modelType = "qwen3";
  s.hiddenLayers = 28;
  s.hiddenSize = 1024;
  s.attentionHeads = 16;
  s.kvHeads = 8;
  s.headDim = 128;
  s.intermediateSize = 3072;
  s.vocabularySize = 151936;
  s.tieWordEmbeddings = true;
  s.ropeTheta = 1000000.0f;
  s.rmsNormEps = 1e-6f;
  s.quantizationBits = 4;
  s.quantizationGroupSize = 64;
  return s;
}

TinyModelSpec TinyModelSpec::gemma3Shaped1B() {
  TinyModelSpec s = ofType("gemma3_text");
  s.hiddenLayers = 26;
  s.hiddenSize = 1152;
  s.attentionHeads = 4;
  s.kvHeads = 1;
  s.headDim = 256;
  s.intermediateSize = 6912;
  s.vocabularySize = 262144;
  s.tieWordEmbeddings = true;
  s.ropeTheta = 1000000.0f;
  s.rmsNormEps = 1e-6f;
  s.extraConfig = {{"sliding_window", 512}, {"sliding_window_pattern", 6}, {"query_pre_attn_scalar", 256},
                   {"rope_local_base_freq", 10000.0}};
  s.quantizationBits = 4;
  s.quantizationGroupSize = 64;
  return s;
}

}  // namespace lm::fixtures
