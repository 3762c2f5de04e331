/*
 * Builds small random-weight model folders for many model families, and loads, converts or
 * dequantizes such folders. A spec first becomes JSON in textConfig; tensorShapes then reads that
 * JSON, so overridden keys change the shapes too, and picks a shape builder from the family's
 * Layout entry. writeModelFolder draws each tensor from a seed mixed with its name, rearranges it
 * when the checkpoint layout is asked for, and saves the weights before config.json. Since values
 * depend on name, shape and seed alone, both layouts of one spec start from the same numbers;
 * renaming a tensor therefore changes its values. A new family needs a Layout entry, its
 * configuration keys and its shapes to agree with one another.
 */
#include "tools/lm/ModelFolderWriter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/ConfigurationLimits.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/ModelFactoryError.h"
#include "lm/common/WeightLoading.h"
#include "lm/models/OpenELM.h"
#include "lm/models/Registry.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Transforms.h"

namespace lm::fixtures {

namespace {

// Gives each tensor its own random stream. The user's seed is mixed into the hash's start value,
// then each byte of the name is folded in, so adding or removing a tensor leaves the values of the
// others unchanged. The multiplication is meant to wrap modulo 2^64, which unsigned arithmetic
// guarantees.
std::uint64_t nameSeed(const std::string& name, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;  // FNV-1a over the tensor name
  // Reading bytes as unsigned keeps a character above 127 from being sign-extended into the high
  // bits of the hash.
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The length is compared first because the subtraction is unsigned: for the name "bias" and the
// suffix ".weight", 4 - 7 would wrap to a huge position.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Weights of projections spread as +-1/sqrt(inputs); norms around 1; biases small.
mx::Array randomTensor(const std::string& name, const mx::Shape& shape, std::uint64_t seed) {
  // An explicit key is used instead of the global generator, so writing a folder neither depends
  // on earlier random calls nor disturbs later ones. The tests below run from the most specific
  // name to the general rule, and the first match decides.
  auto key = mx::random::key(nameSeed(name, seed));
  // A learned activation's parameters near their initial values (xIELU: alphas 0.55, beta
  // 0.5, eps -1e-6).
  if (endsWith(name, "act_fn.alpha_p") || endsWith(name, "act_fn.alpha_n")) {
    return mx::random::uniform(0.4, 0.7, shape, mx::float32, key);
  }
  // This test and the next also take the zero-dimensional parameters out of the way before the
  // general rule reads shape.back(), which an empty shape does not have.
  if (endsWith(name, "act_fn.beta")) return mx::random::uniform(0.4, 0.6, shape, mx::float32, key);
  if (endsWith(name, "act_fn.eps")) return mx::full(shape, -1e-6, mx::float32);
  // Stands before the bias test, so the bias of a layer norm is drawn from 0.5 to 1.5 as well. The
  // match is on "norm" anywhere in the name, which covers the q_norm, layernorm and sub_norm
  // spellings.
  if (name.find("norm") != std::string::npos || endsWith(name, "layer_scalar")) {
    return mx::random::uniform(0.5, 1.5, shape, mx::float32, key);
  }
  if (endsWith(name, ".bias")) return mx::random::uniform(-0.1, 0.1, shape, mx::float32, key);
  // Also matches "embed_tokens_per_layer". Embedding tables under other names, such as
  // "tok_embeddings" or "wte", fall through to the general rule below.
  if (name.find("embed_tokens") != std::string::npos || name.find("word_embeddings") != std::string::npos) return mx::random::uniform(-1.0, 1.0, shape, mx::float32, key);
  // The last dimension is the input count both for [out, in] matrices and for [experts, out, in]
  // banks, so 64 inputs give a bound of 0.125. A converted conv weight [C, K, 1] ends in 1 and is
  // drawn from -1 to 1.
  const double bound = 1.0 / std::sqrt(static_cast<double>(shape.back()));
  return mx::random::uniform(-bound, bound, shape, mx::float32, key);
}

// Judges by name alone, so embeddings, output heads and conv weights pass as well. The caller adds
// the shape test, which turns conv weights away: a last dimension of 1 is not a multiple of a
// group size such as 64.
bool isQuantizable(const std::string& name) {
  return endsWith(name, ".weight") && name.find("norm") == std::string::npos;
}

// Replaces the file's contents. A failed open leaves the stream in a failed state, so the one test
// after the write reports that case too.
void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

namespace {

// How a family's checkpoint is laid out, from its module tree.
struct Layout {
  // derived means hidden_size / heads with no "head_dim" key written; fromFile takes the key as it
  // stands. The other two use the key when it is at least 1 and divide otherwise, and tensorShapes
  // treats those two alike.
  enum class HeadDim { derived, fromFile, fileOrDerived, positiveOrDerived };
  // A whole norm spans the full projection, heads * head size for queries and kv heads * head size
  // for keys. A perHead norm spans one head, so its length does not depend on the head count.
  enum class QueryKeyNorm { none, whole, perHead };
  // fusedGateUp keeps gate and up in one matrix with 2 * ffn rows. cFc and fc are both plain
  // two-matrix MLPs and differ only in their tensor names.
  enum class Mlp { gated, fusedGateUp, cFc, fc };
  // Selects which norm tensors a layer has. parallel has just one, because attention and MLP read
  // the same normalized input.
  enum class Block { preNorm, postNorms, sandwich, parallel, fourNorms };
  // attentionSwitch follows the boolean key named by biasSwitch, so the bias tensors and the
  // configuration change together.
  enum class Bias { none, always, attentionSwitch };
  HeadDim headDim = HeadDim::derived;
  Bias qkvBias = Bias::none, outputBias = Bias::none;
  // The MLP switch normally reads "mlp_bias"; a family whose biasSwitch is "use_bias" has that one
  // key rule both attention and MLP.
  bool mlpBiasSwitch = false, mlpBiasAlways = false;
  QueryKeyNorm queryKeyNorm = QueryKeyNorm::none;
  Mlp mlp = Mlp::gated;
  Block block = Block::preNorm;
  bool layerNorms = false;        // weight and bias
  std::string outputKey = "o_proj", finalNormKey = "norm";
  // bySwitch writes "tie_word_embeddings" and leaves lm_head out when it is true. The other two
  // values write no such key: always gives an lm_head, never omits it.
  enum class Head { bySwitch, always, never } head = Head::bySwitch;
  bool gemma4 = false;   // the fourth Gemma generation's own tensor list
  bool gemma3n = false;  // Gemma 3n's own tensor list
  bool headBias = false;
  std::string biasSwitch = "attention_bias";
  bool fusedQkv = false;  // one qkv_proj
  bool ternary = false;   // packed ternary projections with sub-norms (Bitnet)
  std::string epsKey = "rms_norm_eps";
  bool ownTree = false;  // tensors from ownTreeShapes (and, where the keys differ, ownConfig)
  // Routed-expert families: which layers are sparse and how their tensors are named.
  enum class Experts { none, qwen3Moe, olmoe, glm4Moe, miniMax, phiMoe } experts = Experts::none;
  bool bailing = false;  // BailingMoe's own tensor list
  bool afmoe = false;    // AfMoE's own tensor list
  bool latent = false;   // the latent-attention families' own tensor list
  bool gptoss = false;   // GPTOSS's own tensor list
};

// The table is built on the first call and then stays constant. Initialization of a function-local
// static is thread-safe in C++11 and later, and because the map does not change afterwards,
// references into it stay valid until the program ends.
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
    // Variants start as copies, so they take over whatever the source holds at this point: olmo2
    // inherits llama's head size rule and bias switches, and olmo3 then inherits olmo2's. Changing
    // llama therefore changes olmo2, olmo3, smollm3, bitnet and olmoe too.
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
    // Families with their own keys, fused projections or per-layer sizes.
    L own;
    // For these families the fields about norms, MLPs and biases have no effect, because
    // ownTreeShapes lists their tensors. The defaults still matter for textConfig: families
    // without an ownConfig get "tie_word_embeddings" and no "head_dim".
    own.ownTree = true;
    t["apertus"] = t["baichuan_m1"] = t["internlm2"] = t["lille-130m"] = t["openelm"] = own;
    t["falcon_h1"] = t["nemotron_h"] = t["granitemoehybrid"] = t["jamba_3b"] = own;
    t["lfm2"] = t["lfm2_moe"] = own;
    t["qwen3_next"] = t["qwen3_5_text"] = t["qwen3_5"] = t["qwen3_5_moe"] = own;
    // Set only after own has been copied into the entries above, so this affects nanochat alone.
    // Moving the line up would take the tie key away from apertus, baichuan_m1 and internlm2.
    own.head = L::Head::always;
    t["nanochat"] = own;
    L exaone4 = qwen3;
    exaone4.block = L::Block::postNorms;
    t["exaone4"] = exaone4;
    L phi3;
    phi3.fusedQkv = true;
    phi3.mlp = L::Mlp::fusedGateUp;
    t["phi3"] = phi3;
    L mistral3;
    mistral3.headDim = L::HeadDim::fileOrDerived;
    t["mistral3"] = mistral3;
    L bitnet = llama;
    // Undoes the head size rule copied from llama; the bias switches are kept. The ternary flag
    // then makes tensorShapes list packed projections with their scales.
    bitnet.headDim = L::HeadDim::derived;
    bitnet.ternary = true;
    t["bitnet"] = bitnet;
    // Routed-expert families.
    L qwen3Moe = qwen3;
    qwen3Moe.experts = L::Experts::qwen3Moe;
    t["qwen3_moe"] = qwen3Moe;
    L olmoe = llama;
    olmoe.queryKeyNorm = L::QueryKeyNorm::whole;
    olmoe.experts = L::Experts::olmoe;
    t["olmoe"] = olmoe;
    L glm4Moe;
    glm4Moe.headDim = L::HeadDim::positiveOrDerived;
    glm4Moe.qkvBias = L::Bias::attentionSwitch;
    glm4Moe.queryKeyNorm = L::QueryKeyNorm::perHead;
    glm4Moe.experts = L::Experts::glm4Moe;
    t["glm4_moe"] = glm4Moe;
    L miniMax;
    miniMax.headDim = L::HeadDim::fileOrDerived;
    miniMax.queryKeyNorm = L::QueryKeyNorm::whole;
    miniMax.experts = L::Experts::miniMax;
    t["minimax"] = miniMax;
    L phiMoe;
    phiMoe.qkvBias = phiMoe.outputBias = L::Bias::always;
    phiMoe.layerNorms = true;
    phiMoe.head = L::Head::always;
    phiMoe.headBias = true;
    phiMoe.experts = L::Experts::phiMoe;
    t["phimoe"] = phiMoe;
    L bailing;
    bailing.bailing = true;
    t["bailing_moe"] = bailing;
    L afmoe;
    afmoe.headDim = L::HeadDim::fromFile;
    afmoe.afmoe = true;
    t["afmoe"] = afmoe;
    // Latent-attention families.
    L latent;
    latent.head = L::Head::always;
    latent.latent = true;
    t["deepseek_v3"] = t["glm4_moe_lite"] = latent;
    L gptoss;
    gptoss.headDim = L::HeadDim::fromFile;
    gptoss.head = L::Head::always;
    gptoss.gptoss = true;
    t["gpt_oss"] = gptoss;
    L mimoV2;
    mimoV2.ownTree = true;
    t["mimo_v2_flash"] = mimoV2;
    return t;
  }();
  return table;
}

// The single entry point to the table. A type without an entry throws here, so callers need not
// handle a missing layout.
const Layout& layoutOf(const std::string& modelType) {
  auto it = layouts().find(modelType);
  if (it == layouts().end()) throw std::invalid_argument("no fixture layout for model type '" + modelType + "'");
  return it->second;
}

// A missing key reads as false. A key that is present must hold a boolean, since get<bool> throws
// for null or a number.
bool flag(const nlohmann::json& c, const std::string& key) { return c.contains(key) && c.at(key).get<bool>(); }

// The gated delta-rule hybrids, and the Qwen35 wrappers of image-and-text folders among them.
bool isDeltaRuleType(const std::string& type) {
  return type == "qwen3_next" || type == "qwen3_5_text" || type == "qwen3_5" || type == "qwen3_5_moe";
}
// These two types nest the text settings under "text_config" and rename their tensors;
// "qwen3_5_text" has the same layers but a flat folder.
bool isQwen35Wrapper(const std::string& type) { return type == "qwen3_5" || type == "qwen3_5_moe"; }
// Declared early because tensorShapes below calls it while its body comes later. The unnamed
// namespaces of one source file are the same namespace, so the later definition matches this
// declaration; the next two work the same way.
std::map<std::string, mx::Shape> deltaRuleShapes(const std::string& type, const nlohmann::json& c, bool tied, bool checkpoint);

std::optional<nlohmann::json> ownConfig(const TinyModelSpec& s);
std::map<std::string, mx::Shape> ownTreeShapes(const std::string& type, const nlohmann::json& c, bool tied);

}  // namespace

// The names come out in sorted order, since they are the keys of a std::map.
std::vector<std::string> fixtureModelTypes() {
  std::vector<std::string> out;
  for (const auto& [type, layout] : layouts()) out.push_back(type);
  return out;
}

// Starts from the default spec and, for families that derive their head size, sets headDim to the
// quotient so that callers read the value the tensors will have. Changing hiddenSize or
// attentionHeads afterwards does not update it.
TinyModelSpec TinyModelSpec::ofType(const std::string& modelType) {
  TinyModelSpec s;
  s.modelType = modelType;
  if (layoutOf(modelType).headDim == Layout::HeadDim::derived) s.headDim = s.hiddenSize / s.attentionHeads;
  return s;
}

TinyModelSpec TinyModelSpec::qwen2() { return ofType("qwen2"); }

// Turns on both bias switches, so the q, k, v and o projections and all three MLP projections get
// a bias tensor.
TinyModelSpec TinyModelSpec::llama() {
  TinyModelSpec s = ofType("llama");
  s.attentionBias = true;
  s.mlpBias = true;
  return s;
}

TinyModelSpec TinyModelSpec::qwen3() { return TinyModelSpec(); }

// Produces the contents of config.json. A combined layout nests the text settings under
// "text_config", and because textConfig has already applied extraConfig, overrides end up inside
// that nested object and not at the top.
nlohmann::json TinyModelSpec::config() const {
  nlohmann::json c = textConfig();
  if (combinedLayout()) {
    nlohmann::json text = c;
    // The quantization entry moves from the text settings to the top level. writeDequantizedFolder
    // looks for it there and nowhere else.
    text.erase("quantization");
    nlohmann::json top = {{"model_type", modelType}, {"text_config", text}, {"vision_config", {{"hidden_size", 8}}}};
    if (text.contains("vocab_size")) top["vocab_size"] = text.at("vocab_size");  // the wrapper's own
    if (c.contains("quantization")) top["quantization"] = c.at("quantization");
    return top;
  }
  return c;
}

// Maps the text model's tensor name to the name stored in the folder. For gemma4,
// "model.norm.weight" becomes "model.language_model.norm.weight" and "lm_head.weight" becomes
// "language_model.lm_head.weight"; the Qwen35 wrappers leave "lm_head.weight" as it is. gemma3n,
// gemma4 and the wrappers are renamed in either layout, while other families are renamed only when
// combinedLayout holds.
std::string TinyModelSpec::checkpointName(const std::string& textName) const {
  // Everything up to the first dot is replaced, so "model.layers.0.altup.router_norm.weight"
  // becomes "model.language_model.layers.0.altup.router_norm.weight".
  if (modelType == "gemma3n") return "model.language_model." + textName.substr(textName.find('.') + 1);
  if (modelType == "gemma4") {
    return textName.compare(0, 6, "model.") == 0 ? "model.language_model." + textName.substr(6) : "language_model." + textName;
  }
  if (isQwen35Wrapper(modelType)) {
    return textName.compare(0, 6, "model.") == 0 ? "model.language_model." + textName.substr(6) : textName;
  }
  return combinedLayout() ? "language_model." + textName : textName;
}

// True when the text settings are nested beside a vision part: on request for any type, for
// mistral3 in the checkpoint layout, and in both layouts for the Qwen35 wrappers. config,
// checkpointName and nested all ask here, so the JSON and the tensor names change together.
bool TinyModelSpec::combinedLayout() const {
  return visionLanguageLayout || (checkpointLayout && modelType == "mistral3") || isQwen35Wrapper(modelType);
}

// A second mapping from the same text names, distinct from checkpointName. "model.norm.weight"
// becomes "language_model.norm.weight" for gemma3n but "language_model.model.norm.weight" for
// gemma4 and the Qwen35 wrappers. For mistral3 the name stays unchanged here even when the folder
// uses a prefix.
std::string TinyModelSpec::parameterName(const std::string& textName) const {
  if (modelType == "gemma3n") return "language_model." + textName.substr(textName.find('.') + 1);
  if (isQwen35Wrapper(modelType)) return "language_model." + textName;
  return modelType == "gemma4" ? "language_model." + textName : textName;
}

// Builds the text settings in layers, each able to override the one before: standard keys, family
// keys, a full replacement from ownConfig, rope scaling, extraConfig, and quantization last. The
// shape builders read this result, so the order decides the tensors as well as the file.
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
  // Families with a derived head size get no key, so setting headDim on such a spec changes
  // neither this JSON nor the tensor shapes taken from it.
  if (layout.headDim != Layout::HeadDim::derived) c["head_dim"] = headDim;
  if (layout.qkvBias == Layout::Bias::attentionSwitch) c[layout.biasSwitch] = attentionBias;
  // ernie4_5 has the MLP switch but names its key "use_bias", already written by the line above,
  // so no second key is added for it.
  if (layout.mlpBiasSwitch && layout.biasSwitch == "attention_bias") c["mlp_bias"] = mlpBias;
  // The keys each family requires, with small valid values.
  if (modelType == "olmo3") {
    c["max_position_embeddings"] = 4096;
    // A window of 4 is short enough that a prompt of five tokens already reaches past it.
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
    // Twice the usual head size, so full and sliding layers get different projection shapes and a
    // mix-up between them shows as a shape error.
    c["global_head_dim"] = 2 * headDim;
    c["num_global_key_value_heads"] = 1;
    c["attention_k_eq_v"] = true;
    // Gives 0 shared layers for stacks of 1 or 2, 1 for 3 or 4, and 2 for 5. With 5 layers, layers
    // 3 and 4 share; full layer 3 finds full layer 1, and sliding layer 4 finds sliding layer 2.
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
      // Even layers get the full width and odd ones half, so code that used the first layer's
      // width throughout would meet a wrong shape at layer 1.
      widths.push_back(i % 2 ? intermediateSize / 2 : intermediateSize);
      types.push_back(i % 2 ? "full_attention" : "sliding_attention");
      // Only layer 0 has a nonzero sparsity, so one folder covers both the sparse and the ordinary
      // activation path once it has two layers.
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
  } else if (modelType == "apertus" || modelType == "internlm2" || modelType == "nanochat") {
    c["max_position_embeddings"] = 4096;
    if (modelType == "internlm2") c["bias"] = attentionBias;
  } else if (modelType == "exaone4") {
    c["max_position_embeddings"] = 4096;
    c["sliding_window"] = 4;
    c["sliding_window_pattern"] = "LG";  // layer 0 local, layer 1 global
  } else if (modelType == "baichuan_m1") {
    c["sliding_window"] = 4;
    // With only layer 0 sliding, a stack of two or more layers holds both kinds. The separate
    // key-value head count below gives layer 0 its own fused projection shape whenever kvHeads is
    // not 1.
    c["sliding_window_layers"] = {0};
    c["conv_window"] = 2;
    c["num_swa_key_value_heads"] = 1;
  } else if (modelType == "phi3") {
    c["max_position_embeddings"] = 4096;
    c["original_max_position_embeddings"] = 4096;
  } else if (modelType == "mistral3") {
    // Query factors that change within a short prompt.
    c["rope_parameters"] = {{"rope_type", "default"}, {"rope_theta", ropeTheta}, {"llama_4_scaling_beta", 0.1},
                            {"original_max_position_embeddings", 4}};
  } else if (modelType == "qwen3_moe") {
    // Layer 0 dense, the others sparse: 4 experts of width 64, 2 chosen.
    c["num_experts"] = 4;
    c["num_experts_per_tok"] = 2;
    c["decoder_sparse_step"] = 1;
    c["mlp_only_layers"] = {0};
    c["moe_intermediate_size"] = 64;
    c["norm_topk_prob"] = true;
  } else if (modelType == "olmoe") {
    c["num_experts"] = 6;
    c["num_experts_per_tok"] = 2;
    c["norm_topk_prob"] = false;
  } else if (modelType == "glm4_moe") {
    // Layer 0 dense; 8 experts in 2 groups of which 1 is kept, 2 chosen, one shared expert.
    c["max_position_embeddings"] = 4096;
    c["moe_intermediate_size"] = 64;
    c["norm_topk_prob"] = true;
    c["n_group"] = 2;
    c["topk_group"] = 1;
    c["n_shared_experts"] = 1;
    c["n_routed_experts"] = 8;
    c["routed_scaling_factor"] = 1.5;
    c["num_experts_per_tok"] = 2;
    c["first_k_dense_replace"] = 1;
    c["use_qk_norm"] = true;
    c["partial_rotary_factor"] = 0.5;
  } else if (modelType == "bailing_moe") {
    // Layer 0 dense; 8 experts in 4 groups of which 2 are kept, 2 chosen, 2 shared experts.
    c["moe_intermediate_size"] = 64;
    c["num_experts"] = 8;
    c["num_shared_experts"] = 2;
    c["norm_topk_prob"] = true;
    c["num_experts_per_tok"] = 2;
    c["first_k_dense_replace"] = 1;
    // mlpBias drives "use_bias", which bailingShapes applies to the attention output as well as
    // the MLPs. attentionBias reaches only the fused query_key_value projection, through the next
    // key.
    c["use_bias"] = mlpBias;
    c["use_qkv_bias"] = attentionBias;
    c["use_qk_norm"] = true;
    c["tie_word_embeddings"] = tieWordEmbeddings;
    c["partial_rotary_factor"] = 0.5;
    c["moe_router_enable_expert_bias"] = true;
    c["routed_scaling_factor"] = 2.5;
    c["score_function"] = "sigmoid";
    c["n_group"] = 4;
    c["topk_group"] = 2;
  } else if (modelType == "minimax") {
    // 6 experts of width intermediate_size, 2 chosen; half of each head rotated.
    c["max_position_embeddings"] = 4096;
    c["num_experts_per_tok"] = 2;
    c["num_local_experts"] = 6;
    c["shared_intermediate_size"] = 0;
    c["rotary_dim"] = headDim / 2;
    c["scoring_func"] = "sigmoid";
    c["use_qk_norm"] = true;
  } else if (modelType == "phimoe") {
    // 4 experts of width intermediate_size, 2 chosen; no factor lists unless ropeScaling.
    c["max_position_embeddings"] = 4096;
    c["original_max_position_embeddings"] = 2048;
    c["num_local_experts"] = 4;
    c["num_experts_per_tok"] = 2;
  } else if (modelType == "afmoe") {
    // Sliding (window 4) and full layers in turn, layer 0 dense; 8 experts in 2 groups of
    // which 1 is kept, 2 chosen, one shared expert.
    nlohmann::json types = nlohmann::json::array();
    for (int i = 0; i < hiddenLayers; ++i) types.push_back(i % 2 ? "full_attention" : "sliding_attention");
    c["layer_types"] = types;
    c["sliding_window"] = 4;
    c["num_dense_layers"] = 1;
    c["moe_intermediate_size"] = 64;
    c["num_experts"] = 8;
    c["num_experts_per_tok"] = 2;
    c["num_shared_experts"] = 1;
    c["n_group"] = 2;
    c["topk_group"] = 1;
    c["route_scale"] = 2.0;
  } else if (modelType == "gpt_oss") {
    // Sliding (window 4) and full layers in turn from the default pairs, a YaRN rope, 4 experts
    // of width intermediate_size with 2 chosen.
    c["sliding_window"] = 4;
    c["num_local_experts"] = 4;
    c["num_experts_per_tok"] = 2;
    c["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 8.0}, {"original_max_position_embeddings", 512},
                         {"beta_fast", 32.0}, {"beta_slow", 1.0}};
    if (hiddenLayers % 2) {  // the default pairs cover an even count only
      nlohmann::json types = nlohmann::json::array();
      for (int i = 0; i < hiddenLayers; ++i) types.push_back(i % 2 ? "full_attention" : "sliding_attention");
      c["layer_types"] = types;
    }
  } else if (modelType == "deepseek_v3") {
    // Latents of 64, heads of 16 + 8 rotated (values 16); layer 0 dense, then 8 experts in 2
    // groups of which 1 is kept, 2 chosen, one shared expert.
    c["q_lora_rank"] = 64;
    c["kv_lora_rank"] = 64;
    c["qk_nope_head_dim"] = 16;
    c["qk_rope_head_dim"] = 8;
    c["v_head_dim"] = 16;
    c["attention_bias"] = attentionBias;
    c["max_position_embeddings"] = 4096;
    c["moe_intermediate_size"] = 64;
    c["n_routed_experts"] = 8;
    c["n_shared_experts"] = 1;
    c["num_experts_per_tok"] = 2;
    c["n_group"] = 2;
    c["topk_group"] = 1;
    c["norm_topk_prob"] = true;
    c["routed_scaling_factor"] = 1.5;
    c["moe_layer_freq"] = 1;
    c["first_k_dense_replace"] = 1;
  } else if (modelType == "glm4_moe_lite") {
    // Latents of 64, heads of 64 + 8 rotated (values 16), so that the split halves quantize in
    // groups of 64; layer 0 dense, then 8 experts in 2 groups of which 1 is kept, 2 chosen,
    // one shared expert.
    c["q_lora_rank"] = 64;
    c["kv_lora_rank"] = 64;
    c["qk_nope_head_dim"] = 64;
    c["qk_rope_head_dim"] = 8;
    c["v_head_dim"] = 16;
    c["attention_bias"] = attentionBias;
    c["max_position_embeddings"] = 4096;
    c["moe_intermediate_size"] = 64;
    c["n_routed_experts"] = 8;
    c["n_shared_experts"] = 1;
    c["num_experts_per_tok"] = 2;
    c["n_group"] = 2;
    c["topk_group"] = 1;
    c["norm_topk_prob"] = true;
    c["routed_scaling_factor"] = 1.5;
    c["first_k_dense_replace"] = 1;
    c["partial_rotary_factor"] = 1.0;
  } else if (modelType == "gemma3" || modelType == "gemma3_text") {
    c["query_pre_attn_scalar"] = 24;
    c["sliding_window"] = 4;
    c["sliding_window_pattern"] = 2;
    c["rope_local_base_freq"] = 1000.0;
    c["max_position_embeddings"] = 4096;
  }
  // Replaces the object as a whole, so for these families nothing set above survives. A key they
  // need has to be added in ownConfig; adding it further up has no effect.
  if (auto own = ownConfig(*this)) c = *own;
  if (ropeScaling) c["rope_scaling"] = *ropeScaling;
  // Overrides any key written so far, and a null removes the key instead of storing a null. Tests
  // for a missing key in the shape builders therefore see it as absent: a null "num_local_experts"
  // turns granitemoehybrid's experts into a dense MLP.
  for (const auto& [key, value] : extraConfig.items()) {
    if (value.is_null()) {
      c.erase(key);
    } else {
      c[key] = value;
    }
  }
  // Comes after extraConfig, so the entry matches the bits and group size writeModelFolder uses,
  // whatever the overrides contain. The mode is written only when it is not affine, and
  // writeDequantizedFolder reads a missing mode as affine.
  if (quantizationBits) {
    c["quantization"] = {{"group_size", quantizationGroupSize}, {"bits", *quantizationBits}};
    if (quantizationMode != mx::QuantizationMode::affine) c["quantization"]["mode"] = mx::toString(quantizationMode);
  }
  return c;
}

namespace {

// Like flag, but with a chosen value for a missing key, for switches that are on by default.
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
  // The two defaults differ: shared keys and values are off when the key is missing, while
  // double-wide MLPs are on. textConfig does not write "use_double_wide_mlp", so the wide form
  // applies unless extraConfig sets the key to false.
  const bool keqV = flagOr(c, "attention_k_eq_v", false), wide = flagOr(c, "use_double_wide_mlp", true);
  std::map<std::string, mx::Shape> t;
  t["model.embed_tokens.weight"] = {vocab, e};
  t["model.norm.weight"] = {e};
  // A missing key counts as tied here, whereas the flag helper would read it as untied.
  if (!flagOr(c, "tie_word_embeddings", true)) t["lm_head.weight"] = {vocab, e};
  // A per-layer input width of 0 removes this whole group and the matching tensors inside each
  // layer. The table holds all layers' inputs side by side, so 4 layers of width 8 need 32
  // columns.
  if (r >= 1) {
    t["model.embed_tokens_per_layer.weight"] = {vp, n * r};
    t["model.per_layer_model_projection.weight"] = {n * r, e};
    t["model.per_layer_projection_norm.weight"] = {r};
  }
  for (int i = 0; i < n; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // An explicit list wins over the pattern, and a list shorter than the stack makes at() throw.
    // With a pattern of 2, layers 0 and 2 slide and layers 1 and 3 are full; the last layer of
    // each group is the full one.
    const std::string type = c.contains("layer_types") ? c.at("layer_types").at(i).get<std::string>()
                                                       : (i % pattern == pattern - 1 ? "full_attention" : "sliding_attention");
    // Sharing applies to full layers only. Those reuse the key projection for the values, which is
    // why v_proj is left out for them below.
    const bool sliding = type == "sliding_attention", sharedKv = !sliding && keqV;
    const int d = sliding ? hd : ghd;
    const int k = sharedKv && c.contains("num_global_key_value_heads") ? c.at("num_global_key_value_heads").get<int>() : kv;
    // The last `shared` layers get an MLP of twice the width: with 5 layers and 2 shared, layers 3
    // and 4 use 2 * ffn. The guard on n - shared keeps all layers at the normal width if the
    // configuration shares the whole stack.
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
  // One projection in each direction fewer than there are streams: 3 streams give indices 0 and 1.
  for (int i = 0; i + 1 < streams; ++i) {
    t["model.altup_projections." + std::to_string(i) + ".weight"] = {d, d};
    t["model.altup_unembed_projections." + std::to_string(i) + ".weight"] = {d, d};
  }
  for (int i = 0; i < n; ++i) {
    const std::string l = "model.layers." + std::to_string(i) + ".";
    // Accepts a single number, a list of one that holds for the whole stack, or a list with one
    // width per layer. In the last case a list that is too short throws at the first layer it
    // lacks.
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
    // For each position the layer predicts a full streams-by-streams mixing matrix, hence streams
    // * streams outputs: 3 streams give a 9 x 3 weight.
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

// The configuration of the families whose keys are not the standard ones; nullopt for the
// others.
std::optional<nlohmann::json> ownConfig(const TinyModelSpec& s) {
  if (s.modelType == "mimo_v2_flash") {
    // Layer 0 sliding (window 4), layer 1 full through a pattern value of 2, then full (0) and
    // sliding in turn; sliding layers 4 query heads over 1 key-value head of 16 (values 8) with
    // sinks, full layers 4 over 2 of 24 (values 16) without; half of each head rotated. Layer
    // 0 dense, then 8 experts in 2 groups of which 1 is kept, 2 chosen, one shared expert.
    nlohmann::json pattern = nlohmann::json::array(), moe = nlohmann::json::array();
    for (int i = 0; i < s.hiddenLayers; ++i) {
      // Yields 1, 2, 1, 0, 1, 0 and so on. ownTreeShapes takes only the value 1 as sliding, so 2
      // and 0 both select a full layer.
      pattern.push_back(i == 1 ? 2 : i % 2 == 0 ? 1 : 0);
      moe.push_back(i == 0 ? 0 : 1);
    }
    // Head sizes and the sliding layers' head counts are constants here, so the spec's headDim has
    // no effect for this type, while attentionHeads and kvHeads set the full layers only.
    return nlohmann::json{{"model_type", s.modelType},
                          {"num_experts_per_tok", 2},
                          {"hybrid_layer_pattern", pattern},
                          {"moe_layer_freq", moe},
                          {"add_swa_attention_sink_bias", true},
                          {"add_full_attention_sink_bias", false},
                          {"sliding_window_size", 4},
                          {"vocab_size", s.vocabularySize},
                          {"hidden_size", s.hiddenSize},
                          {"intermediate_size", s.intermediateSize},
                          {"moe_intermediate_size", 64},
                          {"num_hidden_layers", s.hiddenLayers},
                          {"num_attention_heads", s.attentionHeads},
                          {"num_key_value_heads", s.kvHeads},
                          {"n_shared_experts", 1},
                          {"n_routed_experts", 8},
                          {"routed_scaling_factor", 1.5},
                          {"topk_method", "noaux_tc"},
                          {"scoring_func", "sigmoid"},
                          {"norm_topk_prob", true},
                          {"n_group", 2},
                          {"topk_group", 1},
                          {"max_position_embeddings", 4096},
                          {"layernorm_epsilon", s.rmsNormEps},
                          {"rope_theta", s.ropeTheta},
                          {"swa_rope_theta", 1000.0},
                          {"swa_num_attention_heads", 4},
                          {"swa_num_key_value_heads", 1},
                          {"head_dim", 24},
                          {"v_head_dim", 16},
                          {"swa_head_dim", 16},
                          {"swa_v_head_dim", 8},
                          {"partial_rotary_factor", 0.5}};
  }
  if (s.modelType == "lille-130m") {
    // No MLP width is given, because the family derives it from n_embd; ownTreeShapes repeats that
    // rule. The spec's intermediateSize is therefore unused for this type.
    return nlohmann::json{{"model_type", s.modelType}, {"block_size", 64},           {"layer_norm_eps", s.rmsNormEps},
                          {"n_embd", s.hiddenSize},    {"n_head", s.attentionHeads}, {"n_kv_heads", s.kvHeads},
                          {"n_layer", s.hiddenLayers}, {"rope_theta", s.ropeTheta},  {"vocab_size", s.vocabularySize}};
  }
  if (s.modelType == "falcon_h1") {
    // Multipliers other than 1 (folded in by the checkpoint layout's sanitising), a state size
    // that is not a multiple of 32, two groups, the gated norm after the gate.
    return nlohmann::json{{"model_type", s.modelType},
                          {"hidden_size", s.hiddenSize},
                          {"num_hidden_layers", s.hiddenLayers},
                          {"intermediate_size", s.intermediateSize},
                          {"num_attention_heads", s.attentionHeads},
                          {"num_key_value_heads", s.kvHeads},
                          {"head_dim", s.headDim},
                          {"vocab_size", s.vocabularySize},
                          {"rms_norm_eps", s.rmsNormEps},
                          {"rope_theta", s.ropeTheta},
                          {"attention_bias", s.attentionBias},
                          {"mlp_bias", s.mlpBias},
                          {"mamba_n_heads", 4},
                          {"mamba_d_head", 8},
                          {"mamba_d_ssm", 32},
                          {"mamba_d_state", 12},
                          {"mamba_n_groups", 2},
                          {"mamba_d_conv", 3},
                          {"mamba_rms_norm", true},
                          {"mamba_norm_before_gate", false},
                          {"embedding_multiplier", 0.8},
                          {"lm_head_multiplier", 1.25},
                          {"attention_in_multiplier", 0.9},
                          {"attention_out_multiplier", 1.1},
                          {"key_multiplier", 1.5},
                          {"ssm_in_multiplier", 1.2},
                          {"ssm_out_multiplier", 0.75},
                          {"mlp_multipliers", {0.9, 1.1}},
                          {"ssm_multipliers", {1.1, 0.9, 1.2, 0.8, 1.05}},
                          {"tie_word_embeddings", s.tieWordEmbeddings}};
  }
  if (s.modelType == "nemotron_h") {
    // Mamba, MLP, Mamba, MLP, attention, MLP, Mamba, MLP, experts; a state size that is not a
    // multiple of 32, two groups, step sizes clipped to [0.001, 0.5]; four experts in two
    // groups of which one is kept, two chosen, scaled by 1.5, beside a shared expert.
    return nlohmann::json{{"model_type", s.modelType},
                          {"vocab_size", s.vocabularySize},
                          {"hidden_size", s.hiddenSize},
                          {"num_hidden_layers", 9},
                          {"hybrid_override_pattern", "M-M-*-M-E"},
                          {"num_attention_heads", s.attentionHeads},
                          {"num_key_value_heads", s.kvHeads},
                          {"head_dim", s.headDim},
                          {"attention_bias", s.attentionBias},
                          {"mlp_bias", s.mlpBias},
                          {"mamba_num_heads", 4},
                          {"mamba_head_dim", 8},
                          {"ssm_state_size", 12},
                          {"n_groups", 2},
                          {"conv_kernel", 3},
                          {"intermediate_size", s.intermediateSize},
                          {"moe_intermediate_size", 32},
                          {"moe_shared_expert_intermediate_size", 32},
                          {"n_routed_experts", 4},
                          {"n_shared_experts", 1},
                          {"num_experts_per_tok", 2},
                          {"n_group", 2},
                          {"topk_group", 1},
                          {"routed_scaling_factor", 1.5},
                          {"time_step_limit_min", {0.001, 0.5}},
                          {"layer_norm_epsilon", s.rmsNormEps},
                          {"tie_word_embeddings", s.tieWordEmbeddings}};
  }
  if (s.modelType == "granitemoehybrid") {
    // Mamba, attention, Mamba; four experts of which two are chosen beside a shared MLP (a
    // null "num_local_experts" in extraConfig gives the dense MLP); multipliers other than 1,
    // an attention scale other than 1/sqrt(head size), a state size that is not a multiple of
    // 32, two groups, step sizes clipped to [0.001, 0.5].
    return nlohmann::json{{"model_type", s.modelType},
                          {"vocab_size", s.vocabularySize},
                          {"hidden_size", s.hiddenSize},
                          {"intermediate_size", s.intermediateSize},
                          {"num_hidden_layers", 3},
                          {"max_position_embeddings", 4096},
                          {"layer_types", {"mamba", "attention", "mamba"}},
                          {"num_attention_heads", s.attentionHeads},
                          {"num_key_value_heads", s.kvHeads},
                          {"attention_bias", s.attentionBias},
                          {"mlp_bias", s.mlpBias},
                          {"embedding_multiplier", 1.5},
                          {"attention_multiplier", 0.2},
                          {"residual_multiplier", 0.7},
                          {"logits_scaling", 1.25},
                          {"num_local_experts", 4},
                          {"num_experts_per_tok", 2},
                          {"shared_intermediate_size", 32},
                          {"mamba_n_heads", 4},
                          {"mamba_d_head", 8},
                          {"mamba_d_state", 12},
                          {"mamba_n_groups", 2},
                          {"mamba_d_conv", 3},
                          {"mamba_conv_bias", true},
                          {"mamba_proj_bias", s.attentionBias},
                          {"time_step_limit", {0.001, 0.5}},
                          {"rms_norm_eps", s.rmsNormEps},
                          {"rope_theta", s.ropeTheta},
                          {"tie_word_embeddings", s.tieWordEmbeddings}};
  }
  if (s.modelType == "lfm2") {
    // Attention at layers 1 and 3 (3 names no layer of a shorter stack), short convolutions of
    // width 3 with biases elsewhere, an MLP width from the rule (2 · 128 / 3 = 85, times 1.5 is
    // 127, rounded up to 128).
    return nlohmann::json{{"model_type", s.modelType},
                          {"vocab_size", s.vocabularySize},
                          {"hidden_size", s.hiddenSize},
                          {"num_hidden_layers", s.hiddenLayers},
                          {"num_attention_heads", s.attentionHeads},
                          {"num_key_value_heads", s.kvHeads},
                          {"max_position_embeddings", 4096},
                          {"norm_eps", s.rmsNormEps},
                          {"conv_bias", true},
                          {"conv_L_cache", 3},
                          {"block_ff_dim", s.intermediateSize},
                          {"block_multiple_of", 32},
                          {"block_ffn_dim_multiplier", 1.5},
                          {"block_auto_adjust_ff_dim", true},
                          {"full_attn_idxs", {1, 3}},
                          {"rope_theta", s.ropeTheta}};
  }
  if (s.modelType == "lfm2_moe") {
    // Layer 0 dense, the others four experts of which two are chosen with a bias; attention
    // at the "full_attention" entries of "layer_types" (layers 1 and 3), short convolutions of
    // width 3 elsewhere.
    return nlohmann::json{{"model_type", s.modelType},
                          {"vocab_size", s.vocabularySize},
                          {"hidden_size", s.hiddenSize},
                          {"intermediate_size", s.intermediateSize},
                          {"moe_intermediate_size", 32},
                          {"num_hidden_layers", s.hiddenLayers},
                          {"num_experts", 4},
                          {"num_experts_per_tok", 2},
                          {"norm_topk_prob", true},
                          {"num_attention_heads", s.attentionHeads},
                          {"num_key_value_heads", s.kvHeads},
                          {"max_position_embeddings", 4096},
                          {"use_expert_bias", true},
                          {"num_dense_layers", 1},
                          {"norm_eps", s.rmsNormEps},
                          {"conv_bias", false},
                          {"conv_L_cache", 3},
                          {"layer_types", {"conv", "full_attention", "conv", "full_attention"}},
                          {"rope_theta", s.ropeTheta}};
  }
  if (s.modelType == "jamba_3b") {
    // Mamba, attention, Mamba, attention; inner width 128, a state size that is not a multiple
    // of 8, the step-size rank derived (4); four experts of which two are chosen in every layer
    // ("num_experts" 1 in extraConfig gives the dense MLP).
    return nlohmann::json{{"model_type", s.modelType},
                          {"hidden_size", s.hiddenSize},
                          {"intermediate_size", s.intermediateSize},
                          {"num_hidden_layers", 4},
                          {"num_attention_heads", s.attentionHeads},
                          {"num_key_value_heads", s.kvHeads},
                          {"attn_layer_offset", 1},
                          {"attn_layer_period", 2},
                          {"expert_layer_offset", 1},
                          {"expert_layer_period", 2},
                          {"mamba_d_conv", 3},
                          {"mamba_d_state", 12},
                          {"mamba_expand", 2},
                          {"num_experts", 4},
                          {"num_experts_per_tok", 2},
                          {"rms_norm_eps", s.rmsNormEps},
                          {"max_position_embeddings", 4096},
                          {"vocab_size", s.vocabularySize},
                          {"mamba_proj_bias", s.attentionBias},
                          {"tie_word_embeddings", s.tieWordEmbeddings}};
  }
  if (isDeltaRuleType(s.modelType)) {
    // Delta-rule layers with two value heads per key head and a key size that is not a
    // multiple of 32, a conv width of 3; every second layer a gated attention over half its
    // head (Qwen3Next) or a quarter (Qwen35, from "rope_parameters"). Qwen3Next: layer 0
    // dense, the others four experts (two chosen) beside the gated shared expert;
    // "qwen3_5_moe" experts on every layer.
    nlohmann::json c = {{"model_type", s.modelType},
                        {"hidden_size", s.hiddenSize},
                        {"num_hidden_layers", s.hiddenLayers},
                        {"intermediate_size", s.intermediateSize},
                        {"num_attention_heads", s.attentionHeads},
                        {"num_key_value_heads", s.kvHeads},
                        {"head_dim", s.headDim},
                        {"linear_num_value_heads", 4},
                        {"linear_num_key_heads", 2},
                        {"linear_key_head_dim", 20},
                        {"linear_value_head_dim", 8},
                        {"linear_conv_kernel_dim", 3},
                        {"full_attention_interval", 2},
                        {"vocab_size", s.vocabularySize},
                        {"rms_norm_eps", s.rmsNormEps},
                        {"attention_bias", s.attentionBias},
                        {"tie_word_embeddings", s.tieWordEmbeddings},
                        {"max_position_embeddings", 4096}};
    // The two generations place the same settings differently: Qwen3Next keeps the rope keys at
    // the top, the Qwen35 types nest them. Writing only the form that belongs to the type
    // exercises the right reader.
    if (s.modelType == "qwen3_next") {
      c["rope_theta"] = s.ropeTheta;
      c["partial_rotary_factor"] = 0.5;
      c["num_experts"] = 4;
      c["num_experts_per_tok"] = 2;
      c["decoder_sparse_step"] = 1;
      c["mlp_only_layers"] = {0};
      c["moe_intermediate_size"] = 32;
      c["shared_expert_intermediate_size"] = 48;
      c["norm_topk_prob"] = true;
    } else {
      c["rope_parameters"] = {{"rope_type", "default"}, {"rope_theta", s.ropeTheta}, {"partial_rotary_factor", 0.25},
                              {"mrope_section", {1, 1, 0}}};
    }
    // "qwen3_5" and "qwen3_5_text" skip this block and so have no "num_experts"; deltaRuleShapes
    // reads that as 0 and gives them dense MLPs.
    if (s.modelType == "qwen3_5_moe") {
      c["num_experts"] = 4;
      c["num_experts_per_tok"] = 2;
      c["moe_intermediate_size"] = 32;
      c["shared_expert_intermediate_size"] = 48;
    }
    return c;
  }
  if (s.modelType == "openelm") {
    // The head size and model width make the layers' head counts differ from 128 on.
    return nlohmann::json{{"model_type", s.modelType},
                          {"head_dim", s.headDim},
                          {"num_transformer_layers", s.hiddenLayers},
                          {"model_dim", s.hiddenSize},
                          {"vocab_size", s.vocabularySize},
                          {"ffn_dim_divisor", 32},
                          {"normalize_qk_projections", true},
                          {"share_input_output_layers", s.tieWordEmbeddings}};
  }
  // Tells textConfig to keep the keys it has assembled itself.
  return std::nullopt;
}

// The tensors of those families and of the others with their own tree, written from each
// family's checkpoint layout.
std::map<std::string, mx::Shape> ownTreeShapes(const std::string& type, const nlohmann::json& c, bool tied) {
  std::map<std::string, mx::Shape> t;
  // The configuration has the last word, so a tie set through extraConfig is honoured; the
  // argument counts only when the key is missing.
  tied = c.value("tie_word_embeddings", tied);
  // A missing key throws instead of reading as 0, so an incomplete configuration fails here and
  // not later as a tensor with an empty dimension.
  auto get = [&c](const char* key) { return c.at(key).get<int>(); };
  auto linear = [&t](const std::string& path, int out, int in, bool bias = false) {
    t[path + ".weight"] = {out, in};
    if (bias) t[path + ".bias"] = {out};
  };
  if (type == "mimo_v2_flash") {
    // An "attention_sink_bias" only where the layer's kind uses it, as the checkpoints hold it.
    const int hidden = get("hidden_size"), layers = get("num_hidden_layers"), vocab = get("vocab_size");
    t["model.embed_tokens.weight"] = {vocab, hidden};
    t["model.norm.weight"] = {hidden};
    linear("lm_head", vocab, hidden);
    for (int i = 0; i < layers; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      // Tests for exactly 1, so the value 2 at layer 1 selects the full attention sizes.
      const bool sliding = c.at("hybrid_layer_pattern").at(i).get<int>() == 1;
      const std::string k = sliding ? "swa_" : "";
      const int h = get((k + "num_attention_heads").c_str()), kv = get((k + "num_key_value_heads").c_str());
      // Keys and values have separate head sizes. On a sliding layer, 4 heads of 16 give 64 query
      // rows, 1 head gives 16 key rows and 8 value rows, and o_proj reads 4 * 8 = 32 inputs: its
      // input size follows the value size and not the query size.
      const int d = get((k + "head_dim").c_str()), dv = get((k + "v_head_dim").c_str());
      linear(p + "self_attn.q_proj", h * d, hidden);
      linear(p + "self_attn.k_proj", kv * d, hidden);
      linear(p + "self_attn.v_proj", kv * dv, hidden);
      linear(p + "self_attn.o_proj", hidden, h * dv);
      if (c.at(sliding ? "add_swa_attention_sink_bias" : "add_full_attention_sink_bias").get<bool>()) {
        t[p + "self_attn.attention_sink_bias"] = {h};
      }
      t[p + "input_layernorm.weight"] = t[p + "post_attention_layernorm.weight"] = {hidden};
      if (c.at("moe_layer_freq").at(i).get<int>() != 1) {
        linear(p + "mlp.gate_proj", get("intermediate_size"), hidden);
        linear(p + "mlp.up_proj", get("intermediate_size"), hidden);
        linear(p + "mlp.down_proj", hidden, get("intermediate_size"));
        continue;
      }
      const int experts = get("n_routed_experts"), width = get("moe_intermediate_size");
      t[p + "mlp.gate.weight"] = {experts, hidden};
      t[p + "mlp.gate.e_score_correction_bias"] = {experts};
      // The shared experts form one MLP whose width is the sum of theirs, so two of 64 would be a
      // single 128-wide block. A width of 0 means none are written.
      const int shared = c.contains("n_shared_experts") ? width * get("n_shared_experts") : 0;
      for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
        const bool down = std::string(proj) == "down_proj";
        // A bank has the expert index in front of the usual [out, in]. gate and up go from hidden
        // to width, down goes back.
        t[p + "mlp.switch_mlp." + proj + ".weight"] = {experts, down ? hidden : width, down ? width : hidden};
        if (shared) t[p + "mlp.shared_experts." + proj + ".weight"] = {down ? hidden : shared, down ? shared : hidden};
      }
    }
    return t;
  }
  if (type == "openelm") {
    // Per-layer heads and widths as the configuration derives them.
    const auto oc = JSONDecoder::json5().decode<OpenElmConfiguration>(c.dump());
    const int d = get("model_dim"), hd = get("head_dim");
    const auto widths = oc.ffnWidths();
    t["transformer.token_embeddings.weight"] = {get("vocab_size"), d};
    t["transformer.norm.weight"] = {d};
    if (!oc.shareInputOutputLayers) linear("lm_head", get("vocab_size"), d);
    // The layer count comes from the decoded per-layer head list, which also gives each layer its
    // own projection sizes.
    for (std::size_t i = 0; i < oc.kvHeads.size(); ++i) {
      const std::string p = "transformer.layers." + std::to_string(i) + ".";
      const int q = oc.numQueryHeads[i], kv = oc.kvHeads[i];
      // Queries, keys and values share one matrix. With 4 query heads, 2 key-value heads and a
      // head size of 16 it has (4 + 2 * 2) * 16 = 128 rows.
      linear(p + "attn.qkv_proj", (q + 2 * kv) * hd, d);
      linear(p + "attn.out_proj", d, q * hd);
      if (oc.normalizeQkProjections) t[p + "attn.q_norm.weight"] = t[p + "attn.k_norm.weight"] = {hd};
      // The first matrix holds two halves, gate and value, which are multiplied together, so the
      // second takes only one width as input.
      linear(p + "ffn.proj_1", 2 * widths[i], d);
      linear(p + "ffn.proj_2", d, widths[i]);
      t[p + "attn_norm.weight"] = t[p + "ffn_norm.weight"] = {d};
    }
    return t;
  }
  if (type == "falcon_h1") {
    const int d = get("hidden_size"), heads = get("num_attention_heads"), kv = get("num_key_value_heads"), hd = get("head_dim");
    const int ffn = get("intermediate_size"), mh = get("mamba_n_heads"), di = get("mamba_d_ssm");
    // The convolution runs over the inner channels and both projected state matrices together.
    // With 2 groups of state size 12, gts is 24, and 32 + 2 * 24 gives 80 channels.
    const int gts = get("mamba_n_groups") * get("mamba_d_state"), conv = di + 2 * gts;
    const bool attentionBias = c.value("attention_bias", false), mlpBias = c.value("mlp_bias", false);
    t["model.embed_tokens.weight"] = {get("vocab_size"), d};
    t["model.final_layernorm.weight"] = {d};
    linear("lm_head", get("vocab_size"), d);  // separate even when tied
    for (int i = 0; i < get("num_hidden_layers"); ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      t[p + "input_layernorm.weight"] = t[p + "pre_ff_layernorm.weight"] = {d};
      linear(p + "self_attn.q_proj", heads * hd, d, attentionBias);
      linear(p + "self_attn.k_proj", kv * hd, d, attentionBias);
      linear(p + "self_attn.v_proj", kv * hd, d, attentionBias);
      linear(p + "self_attn.o_proj", d, heads * hd, attentionBias);
      // Rows in order: gate, inner input, the two state projections, one step size per head. For
      // this fixture that is 32 + 32 + 24 + 24 + 4 = 116. falconH1CheckpointValue scales the rows
      // by the same blocks, so the two have to be changed together.
      linear(p + "mamba.in_proj", 2 * di + 2 * gts + mh, d, c.value("mamba_proj_bias", false));
      t[p + "mamba.conv1d.weight"] = {conv, get("mamba_d_conv"), 1};  // converted; the checkpoint layout is [C, 1, K]
      if (c.value("mamba_conv_bias", true)) t[p + "mamba.conv1d.bias"] = {conv};
      t[p + "mamba.dt_bias"] = t[p + "mamba.A_log"] = t[p + "mamba.D"] = {mh};
      if (c.value("mamba_rms_norm", false)) t[p + "mamba.norm.weight"] = {di};
      linear(p + "mamba.out_proj", d, di, c.value("projectors_bias", false));
      linear(p + "feed_forward.gate_proj", ffn, d, mlpBias);
      linear(p + "feed_forward.up_proj", ffn, d, mlpBias);
      linear(p + "feed_forward.down_proj", d, ffn, mlpBias);
    }
    return t;
  }
  if (type == "nemotron_h") {
    const int d = get("hidden_size"), heads = get("num_attention_heads"), kv = get("num_key_value_heads"), hd = get("head_dim");
    // The inner width is heads times head size, 4 * 8 = 32, and gn is 2 * 12 = 24, so the
    // convolution below spans 32 + 48 = 80 channels and in_proj has 32 + 80 + 4 = 116 rows.
    const int mh = get("mamba_num_heads"), inner = mh * get("mamba_head_dim"), gn = get("n_groups") * get("ssm_state_size");
    const int conv = inner + 2 * gn;
    const bool projBias = c.value("mamba_proj_bias", false), attentionBias = c.value("attention_bias", false);
    const bool mlpBias = c.value("mlp_bias", false);
    t["backbone.embeddings.weight"] = {get("vocab_size"), d};
    t["backbone.norm_f.weight"] = {d};
    if (!tied) linear("lm_head", get("vocab_size"), d);
    const std::string pattern = c.at("hybrid_override_pattern").get<std::string>();
    // The pattern's length sets the number of layers, not "num_hidden_layers". Whoever overrides
    // one through extraConfig has to override the other to match.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const std::string p = "backbone.layers." + std::to_string(i) + ".";
      t[p + "norm.weight"] = {d};
      // Every kind of layer keeps its tensors under "mixer.", so the names after it are the only
      // sign of what the layer is.
      const std::string m = p + "mixer.";
      if (pattern[i] == 'M') {
        linear(m + "in_proj", inner + conv + mh, d, projBias);
        t[m + "conv1d.weight"] = {conv, get("conv_kernel"), 1};  // converted; the checkpoint layout is [C, 1, K]
        if (c.value("use_conv_bias", true)) t[m + "conv1d.bias"] = {conv};
        t[m + "dt_bias"] = t[m + "A_log"] = t[m + "D"] = {mh};
        t[m + "norm.weight"] = {inner};
        linear(m + "out_proj", d, inner, projBias);
      } else if (pattern[i] == '*') {
        linear(m + "q_proj", heads * hd, d, attentionBias);
        linear(m + "k_proj", kv * hd, d, attentionBias);
        linear(m + "v_proj", kv * hd, d, attentionBias);
        linear(m + "o_proj", d, heads * hd, attentionBias);
      } else if (pattern[i] == 'E') {
        const int experts = get("n_routed_experts"), width = get("moe_intermediate_size");
        t[m + "gate.weight"] = {experts, d};
        t[m + "gate.e_score_correction_bias"] = {experts};
        // These experts have no gate matrix: fc1 widens and fc2 narrows. perExpertName turns the
        // two into up_proj and down_proj for the checkpoint layout.
        t[m + "switch_mlp.fc1.weight"] = {experts, width, d};
        t[m + "switch_mlp.fc2.weight"] = {experts, d, width};
        if (c.value("n_shared_experts", 0) > 0) {
          const int shared = get("moe_shared_expert_intermediate_size");
          linear(m + "shared_experts.up_proj", shared, d, mlpBias);
          linear(m + "shared_experts.down_proj", d, shared, mlpBias);
        }
      } else {
        // Reached by '-' and by any other character that the tests above do not claim.
        linear(m + "up_proj", get("intermediate_size"), d, mlpBias);
        linear(m + "down_proj", d, get("intermediate_size"), mlpBias);
      }
    }
    return t;
  }
  if (type == "granitemoehybrid") {
    // The head size is derived from the hidden size, since this configuration has no "head_dim";
    // the spec's headDim has no effect.
    const int d = get("hidden_size"), heads = get("num_attention_heads"), kv = get("num_key_value_heads"), hd = d / heads;
    const int ffn = get("intermediate_size"), mh = get("mamba_n_heads"), inner = mh * get("mamba_d_head");
    const int gn = get("mamba_n_groups") * get("mamba_d_state"), conv = inner + 2 * gn;
    const bool attentionBias = c.value("attention_bias", false), mlpBias = c.value("mlp_bias", false);
    const bool projBias = c.value("mamba_proj_bias", false);
    // A missing key and a null both mean no experts, which selects the dense MLP in each layer.
    // The null test is needed because get<int> throws on a null.
    const int experts = c.contains("num_local_experts") && !c.at("num_local_experts").is_null() ? get("num_local_experts") : 0;
    t["model.embed_tokens.weight"] = {get("vocab_size"), d};
    t["model.norm.weight"] = {d};
    if (!tied) linear("lm_head", get("vocab_size"), d);
    const auto& types = c.at("layer_types");
    // The list of layer types sets the depth, so an override has to keep "num_hidden_layers" in
    // step with it.
    for (std::size_t i = 0; i < types.size(); ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      t[p + "input_layernorm.weight"] = t[p + "post_attention_layernorm.weight"] = {d};
      if (types[i] == "mamba") {
        linear(p + "mamba.in_proj", inner + conv + mh, d, projBias);
        t[p + "mamba.conv1d.weight"] = {conv, get("mamba_d_conv"), 1};  // converted; the checkpoint layout is [C, 1, K]
        if (c.value("mamba_conv_bias", false)) t[p + "mamba.conv1d.bias"] = {conv};
        t[p + "mamba.dt_bias"] = t[p + "mamba.A_log"] = t[p + "mamba.D"] = {mh};
        t[p + "mamba.norm.weight"] = {inner};
        linear(p + "mamba.out_proj", d, inner, projBias);
      } else {
        linear(p + "self_attn.q_proj", heads * hd, d, attentionBias);
        linear(p + "self_attn.k_proj", kv * hd, d, attentionBias);
        linear(p + "self_attn.v_proj", kv * hd, d, attentionBias);
        linear(p + "self_attn.o_proj", d, heads * hd, attentionBias);
      }
      if (experts > 0) {
        const std::string b = p + "block_sparse_moe.";
        linear(b + "router.layer", experts, d);
        t[b + "switch_mlp.gate_proj.weight"] = t[b + "switch_mlp.up_proj.weight"] = {experts, ffn, d};
        t[b + "switch_mlp.down_proj.weight"] = {experts, d, ffn};
        const int shared = get("shared_intermediate_size");
        // Gate and up halves share this matrix, hence 2 * shared rows: 64 for the fixture's width
        // of 32.
        linear(p + "shared_mlp.input_linear", 2 * shared, d);
        linear(p + "shared_mlp.output_linear", d, shared);
      } else {
        linear(p + "mlp.gate_proj", ffn, d, mlpBias);
        linear(p + "mlp.up_proj", ffn, d, mlpBias);
        linear(p + "mlp.down_proj", d, ffn, mlpBias);
      }
    }
    return t;
  }
  if (type == "lfm2" || type == "lfm2_moe") {
    const bool moe = type == "lfm2_moe";
    const int d = get("hidden_size"), heads = get("num_attention_heads"), kv = get("num_key_value_heads"), hd = d / heads;
    const int layers = get("num_hidden_layers"), taps = get("conv_L_cache");
    const bool convBias = c.value("conv_bias", false);
    // LFM2's MLP width: two thirds of block_ff_dim, times the multiplier, rounded up.
    int ffn = 0;
    if (!moe) {
      // Both conversions to int cut the fraction off, and the order matters for the result. A
      // block_ff_dim of 100 gives 200 / 3 = 66, times 1.5 is 99, rounded up to a multiple of 32 is
      // 128. With the adjustment switched off, block_ff_dim is used unchanged.
      const int f0 = c.value("block_ff_dim", d), m = c.value("block_multiple_of", 256);
      const auto f1 = static_cast<int>(static_cast<float>(2 * f0) / 3.0f);
      const auto f2 = static_cast<int>(c.value("block_ffn_dim_multiplier", 1.0f) * static_cast<float>(f1));
      ffn = c.value("block_auto_adjust_ff_dim", true) ? m * ((f2 + m - 1) / m) : f0;
    }
    // The starting value applies when the configuration names no layers at all: attention
    // throughout for lfm2, convolutions throughout for lfm2_moe. Either list below replaces it
    // entirely, and "full_attn_idxs" wins when both are present.
    std::vector<bool> attention(static_cast<std::size_t>(layers), !moe);
    if (c.contains("full_attn_idxs")) {
      attention.assign(attention.size(), false);
      for (const auto& entry : c.at("full_attn_idxs")) {
        const int i = entry.get<int>();
        // Indices outside the stack are skipped, so the fixed list {1, 3} also works for two
        // layers, where only layer 1 gets attention.
        if (i >= 0 && i < layers) attention[static_cast<std::size_t>(i)] = true;
      }
    } else if (c.contains("layer_types")) {
      attention.assign(attention.size(), false);
      const auto& types = c.at("layer_types");
      // Reads only as far as both lists reach: surplus entries are ignored, and layers beyond a
      // short list stay convolutions.
      for (std::size_t i = 0; i < std::min(attention.size(), types.size()); ++i) attention[i] = types[i] == "full_attention";
    }
    t["model.embed_tokens.weight"] = {get("vocab_size"), d};
    t["model.embedding_norm.weight"] = {d};
    for (int i = 0; i < layers; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      t[p + "operator_norm.weight"] = t[p + "ffn_norm.weight"] = {d};
      if (attention[static_cast<std::size_t>(i)]) {
        linear(p + "self_attn.q_proj", heads * hd, d);
        linear(p + "self_attn.k_proj", kv * hd, d);
        linear(p + "self_attn.v_proj", kv * hd, d);
        linear(p + "self_attn.out_proj", d, heads * hd);
        t[p + "self_attn.q_layernorm.weight"] = t[p + "self_attn.k_layernorm.weight"] = {hd};
      } else {
        t[p + "conv.conv.weight"] = {d, taps, 1};  // converted; the checkpoint layout is [C, 1, K]
        if (convBias) t[p + "conv.conv.bias"] = {d};
        // The output is split into three parts of the hidden width, so it has 3 * d rows, while
        // the convolution itself sees only d channels.
        linear(p + "conv.in_proj", 3 * d, d, convBias);
        linear(p + "conv.out_proj", d, d, convBias);
      }
      const std::string f = p + "feed_forward.";
      if (!moe) {
        // w1 and w3 are the gate and up matrices and w2 leads back, so the names do not follow the
        // order of use.
        linear(f + "w1", ffn, d);
        linear(f + "w3", ffn, d);
        linear(f + "w2", d, ffn);
      } else if (i < get("num_dense_layers")) {
        const int inner = get("intermediate_size");
        linear(f + "gate_proj", inner, d);
        linear(f + "up_proj", inner, d);
        linear(f + "down_proj", d, inner);
      } else {
        const int experts = get("num_experts"), width = get("moe_intermediate_size");
        linear(f + "gate", experts, d);
        if (c.value("use_expert_bias", false)) t[f + "expert_bias"] = {experts};
        t[f + "switch_mlp.gate_proj.weight"] = t[f + "switch_mlp.up_proj.weight"] = {experts, width, d};
        t[f + "switch_mlp.down_proj.weight"] = {experts, d, width};
      }
    }
    return t;
  }
  if (type == "jamba_3b") {
    const int d = get("hidden_size"), heads = get("num_attention_heads"), kv = get("num_key_value_heads"), hd = d / heads;
    const int ffn = get("intermediate_size"), inner = get("mamba_expand") * d, n = get("mamba_d_state");
    // Adding 15 before the division rounds up: a hidden size of 64 gives 79 / 16 = 4, and 65 gives
    // 5.
    const int rank = c.contains("mamba_dt_rank") ? get("mamba_dt_rank") : (d + 15) / 16;
    const int experts = get("num_experts");
    const bool projBias = c.value("mamba_proj_bias", false);
    t["model.embed_tokens.weight"] = {get("vocab_size"), d};
    t["model.final_layernorm.weight"] = {d};
    if (!tied) linear("lm_head", get("vocab_size"), d);
    std::vector<std::string> types;
    if (c.contains("layers_block_type")) {
      types = c.at("layers_block_type").get<std::vector<std::string>>();
    } else {
      for (int i = 0; i < get("num_hidden_layers"); ++i) {
        // With period 2 and offset 1, layers 1 and 3 use attention and the even ones Mamba. An
        // explicit "layers_block_type" bypasses this rule and sets the depth by its own length.
        types.push_back(i % get("attn_layer_period") == get("attn_layer_offset") ? "attention" : "mamba");
      }
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      t[p + "input_layernorm.weight"] = t[p + "pre_ff_layernorm.weight"] = {d};
      if (types[i] == "attention") {
        linear(p + "self_attn.q_proj", heads * hd, d);
        linear(p + "self_attn.k_proj", kv * hd, d);
        linear(p + "self_attn.v_proj", kv * hd, d);
        linear(p + "self_attn.o_proj", d, heads * hd);
      } else {
        const std::string m = p + "mamba.";
        linear(m + "in_proj", 2 * inner, d, projBias);
        t[m + "conv1d.weight"] = {inner, get("mamba_d_conv"), 1};  // converted; the checkpoint layout is [I, 1, K]
        if (c.value("mamba_conv_bias", true)) t[m + "conv1d.bias"] = {inner};
        // One projection yields the step-size input and both state matrices: 4 + 2 * 12 = 28 rows
        // for the fixture with a hidden size of 64.
        linear(m + "x_proj", rank + 2 * n, inner);
        // This bias is written whatever "mamba_proj_bias" says; that switch covers only in_proj
        // and out_proj.
        linear(m + "dt_proj", inner, rank, true);
        t[m + "A_log"] = {inner, n};
        t[m + "D"] = {inner};
        linear(m + "out_proj", d, inner, projBias);
        t[m + "dt_layernorm.weight"] = {rank};
        t[m + "b_layernorm.weight"] = t[m + "c_layernorm.weight"] = {n};
      }
      const std::string f = p + "feed_forward.";
      // A single expert needs no router, so a count of 1 is treated as a dense MLP. The choice is
      // the same for each layer; the expert offset and period keys are not consulted here.
      if (experts >= 2) {
        linear(f + "router", experts, d);
        t[f + "switch_mlp.gate_proj.weight"] = t[f + "switch_mlp.up_proj.weight"] = {experts, ffn, d};
        t[f + "switch_mlp.down_proj.weight"] = {experts, d, ffn};
      } else {
        linear(f + "gate_proj", ffn, d);
        linear(f + "up_proj", ffn, d);
        linear(f + "down_proj", d, ffn);
      }
    }
    return t;
  }
  if (type == "lille-130m") {
    const int n = get("n_embd"), heads = get("n_head"), kv = get("n_kv_heads"), hd = n / heads;
    // Rounds 8n/3 to the nearest multiple of 256: for n = 64, 512 / 3 is 170, 170 / 256 is 0.66,
    // and that rounds to 1, giving 256. For very small n the rounding gives 0, and the max keeps
    // the width at 1.
    const int m = std::max(1, 256 * static_cast<int>(std::round(static_cast<float>(8 * n / 3) / 256.0f)));
    t["transformer.tok_embeddings.weight"] = {get("vocab_size"), n};
    t["transformer.norm.weight"] = {n};
    for (int i = 0; i < get("n_layer"); ++i) {
      const std::string p = "transformer.layers." + std::to_string(i) + ".";
      t[p + "attention.norm.weight"] = t[p + "feed_forward.norm.weight"] = {n};
      linear(p + "attention.qkv_proj", (heads + 2 * kv) * hd, n);
      linear(p + "attention.out_proj", n, heads * hd);
      linear(p + "feed_forward.gate_proj", m, n);
      linear(p + "feed_forward.up_proj", m, n);
      linear(p + "feed_forward.down_proj", n, m);
    }
    return t;
  }
  // The families above have returned by now. These keys are read only here because some of those
  // configurations lack them, and get would throw.
  const int hidden = get("hidden_size"), heads = get("num_attention_heads"), kv = get("num_key_value_heads");
  const int ffn = get("intermediate_size"), vocab = get("vocab_size"), layers = get("num_hidden_layers");
  const int hd = hidden / heads;
  if (type == "nanochat") {
    // No norm tensors are listed for this type, neither per layer nor at the end, and lm_head is
    // written without looking at the tie setting.
    t["transformer.wte.weight"] = {vocab, hidden};
    linear("lm_head", vocab, hidden);
    for (int i = 0; i < layers; ++i) {
      const std::string p = "transformer.h." + std::to_string(i) + ".";
      linear(p + "attn.c_q", heads * hd, hidden);
      linear(p + "attn.c_k", kv * hd, hidden);
      linear(p + "attn.c_v", kv * hd, hidden);
      linear(p + "attn.c_proj", hidden, heads * hd);
      linear(p + "mlp.c_fc", ffn, hidden);
      linear(p + "mlp.c_proj", hidden, ffn);
    }
    return t;
  }
  const bool internlm2 = type == "internlm2";
  t[internlm2 ? "model.tok_embeddings.weight" : "model.embed_tokens.weight"] = {vocab, hidden};
  t["model.norm.weight"] = {hidden};
  // internlm2 calls its output matrix "output"; the shape is the same as that of the usual
  // lm_head.
  if (!tied) linear(internlm2 ? "output" : "lm_head", vocab, hidden);
  for (int i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    if (internlm2) {
      // A missing key means biased, the opposite of most switches here. textConfig writes the key
      // from attentionBias, so the default matters only after an override removes it.
      const bool bias = c.value("bias", true);
      linear(p + "attention.wqkv", (heads + 2 * kv) * hd, hidden, bias);
      linear(p + "attention.wo", hidden, heads * hd, bias);
      linear(p + "feed_forward.w1", ffn, hidden);
      linear(p + "feed_forward.w3", ffn, hidden);
      linear(p + "feed_forward.w2", hidden, ffn);
      t[p + "attention_norm.weight"] = t[p + "ffn_norm.weight"] = {hidden};
      continue;
    }
    if (type == "apertus") {
      linear(p + "self_attn.q_proj", heads * hd, hidden);
      linear(p + "self_attn.k_proj", kv * hd, hidden);
      linear(p + "self_attn.v_proj", kv * hd, hidden);
      linear(p + "self_attn.o_proj", hidden, heads * hd);
      t[p + "self_attn.q_norm.weight"] = t[p + "self_attn.k_norm.weight"] = {hd};
      linear(p + "mlp.up_proj", ffn, hidden);
      linear(p + "mlp.down_proj", hidden, ffn);
      t[p + "mlp.act_fn.alpha_p"] = t[p + "mlp.act_fn.alpha_n"] = {1};
      // These two are zero-dimensional while the alphas have one element. randomTensor handles
      // both names before it asks for a last dimension.
      t[p + "mlp.act_fn.beta"] = t[p + "mlp.act_fn.eps"] = {};
      t[p + "attention_layernorm.weight"] = t[p + "feedforward_layernorm.weight"] = {hidden};
      continue;
    }
    // baichuan_m1: sliding layers take their own head counts when given.
    const auto& swa = c.at("sliding_window_layers");
    // Searches the JSON list for the layer number; an empty list makes every layer a full one.
    const bool sliding = std::find(swa.begin(), swa.end(), i) != swa.end();
    const int nh = sliding && c.contains("num_swa_attention_heads") ? get("num_swa_attention_heads") : heads;
    const int nkv = sliding && c.contains("num_swa_key_value_heads") ? get("num_swa_key_value_heads") : kv;
    const int d = hidden / nh;
    // The query part has exactly `hidden` rows because nh * d equals it when the head count
    // divides evenly. With a hidden size of 64, 4 heads and 1 key-value head, d is 16 and the
    // matrix has 64 + 2 * 16 = 96 rows.
    linear(p + "self_attn.W_pack", hidden + 2 * nkv * d, hidden);
    linear(p + "self_attn.o_proj", hidden, nh * d);
    // One short filter per key-value head, for keys and for values; the last dimension is the
    // filter length.
    t[p + "self_attn.conv_k"] = t[p + "self_attn.conv_v"] = {1, 1, nkv, 1, get("conv_window")};
    linear(p + "mlp.gate_proj", ffn, hidden);
    linear(p + "mlp.up_proj", ffn, hidden);
    linear(p + "mlp.down_proj", hidden, ffn);
    t[p + "input_layernorm.weight"] = t[p + "post_attention_layernorm.weight"] = {hidden};
  }
  return t;
}

// A routed-expert family's sparse layer: writes its router, stacked expert banks and shared
// experts under `p` ("model.layers.<i>.") and returns true; false for a dense layer.
bool expertLayer(std::map<std::string, mx::Shape>& t, const nlohmann::json& c, Layout::Experts kind, const std::string& p,
                 int layer, int hidden, bool bias) {
  // The lookup throws on a missing key. Keys that may be absent are tested with contains before
  // they are counted.
  auto count = [&c](const char* key) { return c.at(key).get<int>(); };
  int experts = 0, width = 0, shared = 0;
  switch (kind) {
    case Layout::Experts::none:
      // Nothing is written, and false makes tensorShapes list the family's ordinary MLP instead.
      return false;
    case Layout::Experts::qwen3Moe: {
      const auto& dense = c.at("mlp_only_layers");
      // A layer stays dense if it is listed, if there are no experts, or if its one-based number
      // is not a multiple of the step: with a step of 2, layers 1 and 3 are sparse. The tests run
      // in this order, so with no experts the step is not used as a divisor.
      if (std::find(dense.begin(), dense.end(), layer) != dense.end() || count("num_experts") < 1 ||
          (layer + 1) % count("decoder_sparse_step") != 0) {
        return false;
      }
      experts = count("num_experts");
      width = count("moe_intermediate_size");
      t[p + "mlp.gate.weight"] = {experts, hidden};
      break;
    }
    case Layout::Experts::olmoe:
      experts = count("num_experts");
      width = count("intermediate_size");
      t[p + "mlp.gate.weight"] = {experts, hidden};
      break;
    case Layout::Experts::glm4Moe:
      // Dense layers come first: with first_k_dense_replace at 1, only layer 0 keeps the ordinary
      // MLP. A configuration without the expert count is dense throughout.
      if (!c.contains("n_routed_experts") || layer < count("first_k_dense_replace")) return false;
      experts = count("n_routed_experts");
      width = count("moe_intermediate_size");
      t[p + "mlp.gate.weight"] = {experts, hidden};
      t[p + "mlp.gate.e_score_correction_bias"] = {experts};
      if (c.contains("n_shared_experts") && count("n_shared_experts") >= 1) shared = width * count("n_shared_experts");
      break;
    case Layout::Experts::miniMax:
    // Both take the width from intermediate_size, as their layers have no dense MLP beside the
    // experts. Only MiniMax has the correction bias, and it sits beside the gate rather than
    // inside it.
    case Layout::Experts::phiMoe:
      experts = count("num_local_experts");
      width = count("intermediate_size");
      t[p + "block_sparse_moe.gate.weight"] = {experts, hidden};
      if (kind == Layout::Experts::miniMax) t[p + "block_sparse_moe.e_score_correction_bias"] = {experts};
      break;
  }
  // Must match the prefix used for the gate above, so that router and banks of one layer land in
  // the same block.
  const bool blockKey = kind == Layout::Experts::miniMax || kind == Layout::Experts::phiMoe;
  const std::string block = p + (blockKey ? "block_sparse_moe." : "mlp.");
  for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
    const bool down = std::string(proj) == "down_proj";
    t[block + "switch_mlp." + proj + ".weight"] = {experts, down ? hidden : width, down ? width : hidden};
    // A bank's bias has one row per expert, [experts, out]. The shared experts get no bias even
    // when this is set.
    if (bias) t[block + "switch_mlp." + proj + ".bias"] = {experts, down ? hidden : width};
    if (shared) t[block + "shared_experts." + proj + ".weight"] = {down ? hidden : shared, down ? shared : hidden};
  }
  return true;
}

// The per-expert checkpoint name of entry `e` of a stacked bank tensor, or "" for a tensor
// that is not one.
std::string perExpertName(const std::string& stacked, int e, const std::string& type) {
  // MiniMax's and PhiMoE's banks: "block_sparse_moe.switch_mlp.<projection>" from
  // "experts.<e>.w1|w2|w3".
  const std::string miniMax = ".block_sparse_moe.switch_mlp.";
  // For expert 3, "model.layers.1.block_sparse_moe.switch_mlp.gate_proj.weight" becomes
  // "model.layers.1.block_sparse_moe.experts.3.w1.weight". Only the projection word is replaced,
  // so what follows it, ".weight" or ".bias", is carried over.
  if (const auto at = stacked.find(miniMax); at != std::string::npos) {
    const std::string rest = stacked.substr(at + miniMax.size());
    const std::string proj = rest.substr(0, rest.find('.'));
    const std::string source = proj == "gate_proj" ? "w1" : proj == "down_proj" ? "w2" : "w3";
    return stacked.substr(0, at) + ".block_sparse_moe.experts." + std::to_string(e) + "." + source + rest.substr(proj.size());
  }
  // LFM2MoE's banks: "feed_forward.switch_mlp.<projection>" from "experts.<e>.w1|w2|w3".
  const std::string lfm2 = ".feed_forward.switch_mlp.";
  // LFM2MoE and Jamba stack their banks under the same name but spell the single experts
  // differently. The type test tells them apart, and this branch has to stay before Jamba's, which
  // takes every such name.
  if (const auto at = stacked.find(lfm2); type == "lfm2_moe" && at != std::string::npos) {
    const std::string rest = stacked.substr(at + lfm2.size());
    const std::string proj = rest.substr(0, rest.find('.'));
    const std::string source = proj == "gate_proj" ? "w1" : proj == "down_proj" ? "w2" : "w3";
    return stacked.substr(0, at) + ".feed_forward.experts." + std::to_string(e) + "." + source + rest.substr(proj.size());
  }
  // Jamba's banks: "feed_forward.switch_mlp.<projection>" from "feed_forward.experts.<e>".
  const std::string jamba = ".feed_forward.switch_mlp.";
  if (const auto at = stacked.find(jamba); at != std::string::npos) {
    return stacked.substr(0, at) + ".feed_forward.experts." + std::to_string(e) + "." + stacked.substr(at + jamba.size());
  }
  // NemotronH's banks: "mixer.switch_mlp.fc1|fc2" from "mixer.experts.<e>.up_proj|down_proj".
  const std::string nemotronH = ".mixer.switch_mlp.";
  if (const auto at = stacked.find(nemotronH); at != std::string::npos) {
    const std::string rest = stacked.substr(at + nemotronH.size());
    const std::string proj = rest.substr(0, rest.find('.'));
    // These experts have no gate, so two names are enough: "fc1" becomes "up_proj" and anything
    // else "down_proj".
    return stacked.substr(0, at) + ".mixer.experts." + std::to_string(e) + "." + (proj == "fc1" ? "up_proj" : "down_proj") +
           rest.substr(proj.size());
  }
  std::string bank = ".mlp.switch_mlp.";
  auto at = stacked.find(bank);
  if (at == std::string::npos) {  // AfMoE's banks: "mlp.experts.<projection>"
    bank = ".mlp.experts.";
    at = stacked.find(bank);
    // A digit after "experts." marks a name that already belongs to one expert, so it is not split
    // again. Names under "mlp.shared_experts." do not match either, because the bank's text begins
    // with ".mlp.experts.".
    if (at == std::string::npos || std::isdigit(static_cast<unsigned char>(stacked[at + bank.size()]))) return {};
  }
  return stacked.substr(0, at) + ".mlp.experts." + std::to_string(e) + "." + stacked.substr(at + bank.size());
}

// BailingMoe's tensors: fused attention, its own key names, stacked experts.
std::map<std::string, mx::Shape> bailingShapes(const nlohmann::json& c) {
  auto count = [&c](const char* key) { return c.at(key).get<int>(); };
  const int d = count("hidden_size"), n = count("num_hidden_layers"), heads = count("num_attention_heads");
  const int kv = count("num_key_value_heads"), hd = d / heads, vocab = count("vocab_size");
  const int experts = count("num_experts"), width = count("moe_intermediate_size");
  // The shared experts form one MLP: 2 * 64 = 128 wide by default, or the count times their own
  // width when that key is given.
  const int shared = count("num_shared_experts") *
                     (c.contains("moe_shared_expert_intermediate_size") ? count("moe_shared_expert_intermediate_size") : width);
  const bool bias = flag(c, "use_bias");
  std::map<std::string, mx::Shape> t;
  auto linear = [&t](const std::string& path, int out, int in, bool withBias) {
    t[path + ".weight"] = {out, in};
    if (withBias) t[path + ".bias"] = {out};
  };
  t["model.word_embeddings.weight"] = {vocab, d};
  t["model.norm.weight"] = {d};
  if (!flag(c, "tie_word_embeddings")) t["lm_head.weight"] = {vocab, d};
  for (int i = 0; i < n; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // Queries, keys and values are fused in one matrix, in that sum of rows. Its bias has a switch
    // of its own, separate from the one for the output and the MLPs.
    linear(p + "attention.query_key_value", (heads + 2 * kv) * hd, d, flag(c, "use_qkv_bias"));
    linear(p + "attention.dense", d, heads * hd, bias);
    if (flag(c, "use_qk_norm")) {
      t[p + "attention.query_layernorm.weight"] = {hd};
      t[p + "attention.key_layernorm.weight"] = {hd};
    }
    t[p + "input_layernorm.weight"] = {d};
    t[p + "post_attention_layernorm.weight"] = {d};
    // An expert count of 0 keeps every layer dense even beyond first_k_dense_replace.
    const bool sparse = experts >= 1 && i >= count("first_k_dense_replace");
    const int ffn = sparse ? width : count("intermediate_size");
    const std::string mlp = p + (sparse ? "mlp.switch_mlp." : "mlp.");
    for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
      const bool down = std::string(proj) == "down_proj";
      mx::Shape w = {down ? d : ffn, down ? ffn : d};
      // The expert index goes in front of [out, in]. perExpertName and the splitting code rely on
      // the first dimension being the expert.
      if (sparse) w.insert(w.begin(), experts);
      t[mlp + proj + ".weight"] = w;
      if (bias) t[mlp + proj + ".bias"] = sparse ? mx::Shape{experts, down ? d : ffn} : mx::Shape{down ? d : ffn};
      if (sparse && shared >= 1) linear(p + "mlp.shared_experts." + proj, down ? d : shared, down ? shared : d, bias);
    }
    if (sparse) {
      t[p + "mlp.gate.gate_proj.weight"] = {experts, d};
      t[p + "mlp.gate.expert_bias"] = {experts};
    }
  }
  return t;
}

// AfMoE's tensors: the gated attention, four norms per layer, the experts under "experts".
std::map<std::string, mx::Shape> afmoeShapes(const nlohmann::json& c) {
  auto count = [&c](const char* key) { return c.at(key).get<int>(); };
  const int d = count("hidden_size"), n = count("num_hidden_layers"), heads = count("num_attention_heads");
  const int kv = count("num_key_value_heads"), hd = count("head_dim"), vocab = count("vocab_size");
  const int experts = count("num_experts"), width = count("moe_intermediate_size");
  const int shared = count("num_shared_experts") * width;
  std::map<std::string, mx::Shape> t;
  t["model.embed_tokens.weight"] = {vocab, d};
  t["model.norm.weight"] = {d};
  if (!flag(c, "tie_word_embeddings")) t["lm_head.weight"] = {vocab, d};
  for (int i = 0; i < n; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    t[p + "self_attn.q_proj.weight"] = {heads * hd, d};
    t[p + "self_attn.k_proj.weight"] = {kv * hd, d};
    t[p + "self_attn.v_proj.weight"] = {kv * hd, d};
    t[p + "self_attn.o_proj.weight"] = {d, heads * hd};
    // One gate value per attention output, so the matrix has the same rows as the query
    // projection.
    t[p + "self_attn.gate_proj.weight"] = {heads * hd, d};
    t[p + "self_attn.q_norm.weight"] = {hd};
    t[p + "self_attn.k_norm.weight"] = {hd};
    for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_mlp_layernorm", "post_mlp_layernorm"}) {
      t[p + norm + ".weight"] = {d};
    }
    const bool sparse = i >= count("num_dense_layers");
    const int ffn = sparse ? width : count("intermediate_size");
    for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
      const bool down = std::string(proj) == "down_proj";
      mx::Shape w = {down ? d : ffn, down ? ffn : d};
      if (sparse) w.insert(w.begin(), experts);
      // The stacked banks sit directly under "mlp.experts.", where other families put numbered
      // experts; perExpertName tells the two apart by the digit.
      t[p + (sparse ? "mlp.experts." : "mlp.") + proj + ".weight"] = w;
      if (sparse && shared >= 1) t[p + "mlp.shared_experts." + proj + ".weight"] = {down ? d : shared, down ? shared : d};
    }
    if (sparse) {
      t[p + "mlp.router.gate.weight"] = {experts, d};
      t[p + "mlp.expert_bias"] = {experts};
    }
  }
  return t;
}

// GPTOSS's tensors: biased projections and one sink per query head, a biased router and
// biased expert banks; the checkpoint layout fuses each layer's gate and up banks row by row
// (gate even, up odd) under "gate_up_proj" and "gate_up_proj_bias", and stores "down_proj"
// and "down_proj_bias" without ".weight" / ".bias".
std::map<std::string, mx::Shape> gptossShapes(const nlohmann::json& c) {
  auto count = [&c](const char* key) { return c.at(key).get<int>(); };
  const int d = count("hidden_size"), n = count("num_hidden_layers"), heads = count("num_attention_heads");
  const int kv = count("num_key_value_heads"), hd = count("head_dim"), vocab = count("vocab_size");
  const int experts = count("num_local_experts"), width = count("intermediate_size");
  std::map<std::string, mx::Shape> t;
  t["model.embed_tokens.weight"] = {vocab, d};
  t["model.norm.weight"] = {d};
  t["lm_head.weight"] = {vocab, d};
  for (int i = 0; i < n; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // Captures the layer prefix and gives each projection a bias without a switch, so the router
    // gets one too.
    auto linear = [&](const std::string& path, int out, int in) {
      t[p + path + ".weight"] = {out, in};
      t[p + path + ".bias"] = {out};
    };
    linear("self_attn.q_proj", heads * hd, d);
    linear("self_attn.k_proj", kv * hd, d);
    linear("self_attn.v_proj", kv * hd, d);
    linear("self_attn.o_proj", d, heads * hd);
    // One learned value per query head, independent of the head size.
    t[p + "self_attn.sinks"] = {heads};
    t[p + "input_layernorm.weight"] = {d};
    t[p + "post_attention_layernorm.weight"] = {d};
    linear("mlp.router", experts, d);
    for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
      const bool down = std::string(proj) == "down_proj";
      t[p + "mlp.experts." + proj + ".weight"] = {experts, down ? d : width, down ? width : d};
      t[p + "mlp.experts." + proj + ".bias"] = {experts, down ? d : width};
    }
  }
  return t;
}

// The same banks in the checkpoint's fused names, interleaving gate (even) and up (odd) rows.
void fuseGptossExperts(std::unordered_map<std::string, mx::Array>& arrays) {
  // The names are gathered first because the loop below erases and inserts entries, which would
  // invalidate iterators of a map being walked.
  std::vector<std::string> gates;
  for (const auto& [name, value] : arrays) {
    if (endsWith(name, "mlp.experts.gate_proj.weight") || endsWith(name, "mlp.experts.gate_proj.bias")) gates.push_back(name);
  }
  for (const auto& gateName : gates) {
    const bool bias = endsWith(gateName, ".bias");
    const std::string prefix = gateName.substr(0, gateName.size() - std::string(bias ? "gate_proj.bias" : "gate_proj.weight").size());
    const std::string suffix = bias ? ".bias" : ".weight";
    // These are copies, not references: the erase calls below destroy the map's entries, and a
    // reference into them would dangle.
    const mx::Array gate = arrays.at(gateName), up = arrays.at(prefix + "up_proj" + suffix);
    mx::Shape shape = gate.shape();
    // The row axis is the last one for a bias [E, rows] and the second to last for a weight [E,
    // rows, in]. Only that axis doubles.
    shape[shape.size() - (bias ? 1 : 2)] *= 2;
    // Stacking on a new axis just after the rows and then reshaping alternates them: gate row 0,
    // up row 0, gate row 1, up row 1. Concatenation would put all gate rows before all up rows,
    // which is a different layout of the same size.
    const auto fused = mx::stack({gate, up}, bias ? -1 : -2);  // [E, rows, 2] or [E, rows, 2, in]
    arrays.erase(gateName);
    arrays.erase(prefix + "up_proj" + suffix);
    arrays.insert_or_assign(prefix + (bias ? "gate_up_proj_bias" : "gate_up_proj"), mx::reshape(fused, shape));
    const mx::Array down = arrays.at(prefix + "down_proj" + suffix);
    arrays.erase(prefix + "down_proj" + suffix);
    arrays.insert_or_assign(prefix + (bias ? "down_proj_bias" : "down_proj"), down);
  }
}

// The latent-attention families' tensors: query and key-value latents with their norms, the
// expansion to heads, dense layers below first_k_dense_replace, experts every moe_layer_freq.
std::map<std::string, mx::Shape> latentShapes(const nlohmann::json& c) {
  auto count = [&c](const char* key) { return c.at(key).get<int>(); };
  const int d = count("hidden_size"), n = count("num_hidden_layers"), heads = count("num_attention_heads");
  // This type stores the key-value expansion as two tensors per head instead of one projection,
  // which changes both the names and the dimension order below.
  const bool absorbed = c.at("model_type") == "glm4_moe_lite";
  // Without a query rank the family projects queries directly, and the branch below writes q_proj
  // instead of the two-step pair.
  const int qr = c.contains("q_lora_rank") ? count("q_lora_rank") : 0, kvr = count("kv_lora_rank"), nope = count("qk_nope_head_dim");
  const int rope = count("qk_rope_head_dim"), v = count("v_head_dim"), vocab = count("vocab_size");
  const bool bias = flag(c, "attention_bias");
  const bool routed = c.contains("n_routed_experts");
  std::map<std::string, mx::Shape> t;
  auto linear = [&t](const std::string& path, int out, int in, bool withBias) {
    t[path + ".weight"] = {out, in};
    if (withBias) t[path + ".bias"] = {out};
  };
  t["model.embed_tokens.weight"] = {vocab, d};
  t["model.norm.weight"] = {d};
  t["lm_head.weight"] = {vocab, d};
  for (int i = 0; i < n; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    if (c.contains("q_lora_rank")) {
      linear(p + "self_attn.q_a_proj", qr, d, bias);
      t[p + "self_attn.q_a_layernorm.weight"] = {qr};
      linear(p + "self_attn.q_b_proj", heads * (nope + rope), qr, false);
    } else {
      linear(p + "self_attn.q_proj", heads * (nope + rope), d, false);
    }
    // The rotated part of the keys is produced beside the latent, so there are 64 + 8 = 72 rows,
    // while the norm on the next line covers only the 64 latent values.
    linear(p + "self_attn.kv_a_proj_with_mqa", kvr + rope, d, bias);
    t[p + "self_attn.kv_a_layernorm.weight"] = {kvr};
    if (absorbed) {  // the checkpoint layout merges them into kv_b_proj
      // Here the key part is [heads, latent, size], transposed against the rows of kv_b_proj,
      // while the value part keeps output before input. The merge in writeModelFolder swaps only
      // the first of them for that reason.
      t[p + "self_attn.embed_q.weight"] = {heads, kvr, nope};
      t[p + "self_attn.unembed_out.weight"] = {heads, v, kvr};
    } else {
      linear(p + "self_attn.kv_b_proj", heads * (nope + v), kvr, false);
    }
    // Reads heads * value size, not heads * query size; the two differ in these families.
    linear(p + "self_attn.o_proj", d, heads * v, bias);
    t[p + "input_layernorm.weight"] = {d};
    t[p + "post_attention_layernorm.weight"] = {d};
    const int frequency = c.contains("moe_layer_freq") ? count("moe_layer_freq") : 1;
    // The frequency is tested on the zero-based layer number, unlike the one-based step of the
    // Qwen families: with a frequency of 2 and one dense layer, layers 2 and 4 are sparse.
    const bool sparse = routed && i >= count("first_k_dense_replace") && i % frequency == 0;
    const int experts = routed ? count("n_routed_experts") : 0, width = count("moe_intermediate_size");
    const int shared = c.contains("n_shared_experts") ? count("n_shared_experts") * width : 0;
    const int ffn = sparse ? width : count("intermediate_size");
    for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
      const bool down = std::string(proj) == "down_proj";
      mx::Shape w = {down ? d : ffn, down ? ffn : d};
      if (sparse) w.insert(w.begin(), experts);
      t[p + (sparse ? "mlp.switch_mlp." : "mlp.") + proj + ".weight"] = w;
      if (sparse && shared >= 1) t[p + "mlp.shared_experts." + proj + ".weight"] = {down ? d : shared, down ? shared : d};
    }
    if (sparse) {
      t[p + "mlp.gate.weight"] = {experts, d};
      t[p + "mlp.gate.e_score_correction_bias"] = {experts};
    }
  }
  return t;
}

}  // namespace

// The text tensors under the folder's names, with the vision tensors of a vision-language
// layout beside them.
std::map<std::string, mx::Shape> TinyModelSpec::nested(const std::map<std::string, mx::Shape>& text) const {
  std::map<std::string, mx::Shape> out;
  // Renaming applies to every family that comes through here. For those without a prefix
  // checkpointName returns the name unchanged.
  for (const auto& [name, shape] : text) out[checkpointName(name)] = shape;
  if (combinedLayout()) {
    // Read back from the JSON and not from the spec, so an override of "hidden_size" reaches the
    // vision tensors too.
    const int hidden = textConfig().at("hidden_size").get<int>();
    if (isQwen35Wrapper(modelType)) {  // both prefixes of the vision encoder's tensors
      out["model.visual.patch_embed.proj.weight"] = {8, hidden};
      out["vision_tower.blocks.0.norm1.weight"] = {hidden};
      return out;
    }
    // gemma4 keeps its vision tower inside "model.", the other combined layouts at the top. The
    // row count of 8 merely keeps the tensor small.
    out[modelType == "gemma4" ? "model.vision_tower.patch_embedding.weight" : "vision_tower.patch_embedding.weight"] = {8, hidden};
    out["multi_modal_projector.mm_input_projection_weight"] = {8, hidden};
  }
  return out;
}

// Lists each tensor of the folder with its shape, under the folder's own names. Families with a
// dedicated list return early; the rest are assembled below from the Layout fields. The shapes
// follow the checkpoint's tensors only in part: merging, splitting and transposing for the
// checkpoint layout happen later in writeModelFolder, which needs the plain shapes to draw the
// values from.
std::map<std::string, mx::Shape> TinyModelSpec::tensorShapes() const {
  const nlohmann::json c = textConfig();
  const Layout& L = layoutOf(modelType);
  // The order of these tests matters only in that they come before the generic code: these
  // configurations lack keys, or have list-valued ones, that the lines below would fail to read.
  // gemma3n's intermediate_size, for instance, is an array.
  if (L.gemma4) return nested(gemma4Shapes(c));
  if (L.gemma3n) return nested(gemma3nShapes(c));
  if (isDeltaRuleType(modelType)) return nested(deltaRuleShapes(modelType, c, tieWordEmbeddings, checkpointLayout));
  if (L.ownTree) return ownTreeShapes(modelType, c, tieWordEmbeddings);
  if (L.bailing) return bailingShapes(c);
  if (L.afmoe) return afmoeShapes(c);
  if (L.latent) return latentShapes(c);
  if (L.gptoss) return gptossShapes(c);
  const int hidden = c.at("hidden_size").get<int>(), heads = c.at("num_attention_heads").get<int>();
  const int kvHeadCount = c.at("num_key_value_heads").get<int>(), ffn = c.at("intermediate_size").get<int>();
  const int vocab = c.at("vocab_size").get<int>(), layers = c.at("num_hidden_layers").get<int>();
  const int fileHeadDim = c.contains("head_dim") ? c.at("head_dim").get<int>() : 0;
  int hd = hidden / heads;
  // fromFile trusts the key as it stands, while the optional rules fall back to the quotient when
  // it is missing or below 1. With a hidden size of 64, 4 heads and no key, hd stays 16.
  if (L.headDim == Layout::HeadDim::fromFile || (L.headDim != Layout::HeadDim::derived && fileHeadDim >= 1)) {
    hd = fileHeadDim;
  }
  const int q = heads * hd, kv = kvHeadCount * hd;
  const bool biasSwitch = flag(c, L.biasSwitch);
  auto biased = [&](Layout::Bias b) { return b == Layout::Bias::always || (b == Layout::Bias::attentionSwitch && biasSwitch); };
  const bool qkvBias = biased(L.qkvBias), oBias = biased(L.outputBias);
  // Three cases: a family that has the bias built in, one that follows "mlp_bias", and ernie4_5,
  // where "use_bias" decides for attention and MLP together.
  const bool ffBias = L.mlpBiasAlways || (L.mlpBiasSwitch && flag(c, L.biasSwitch == "use_bias" ? "use_bias" : "mlp_bias"));
  // A family that never has a head counts as tied, so no lm_head is listed. An always family
  // counts as untied even if the configuration happens to hold a tie key.
  const bool tied = L.head == Layout::Head::never || (L.head == Layout::Head::bySwitch && flag(c, "tie_word_embeddings"));

  std::map<std::string, mx::Shape> t;
  auto linear = [&t, &L](const std::string& path, int out, int in, bool bias) {
    // Only projections inside layers are packed; lm_head goes through the same lambda but keeps
    // its full shape.
    const bool packed = L.ternary && path.compare(0, 13, "model.layers.") == 0;
    // Four 2-bit codes share a byte, so the row count shrinks to a quarter: 64 outputs become 16
    // rows. The output size therefore has to be a multiple of 4. The bias, when present, keeps the
    // full length.
    t[path + ".weight"] = packed ? mx::Shape{out / 4, in} : mx::Shape{out, in};
    if (packed) t[path + ".weight_scale"] = {1};
    if (bias) t[path + ".bias"] = {out};
  };
  auto norm = [&t, &L, hidden](const std::string& path) {
    t[path + ".weight"] = {hidden};
    if (L.layerNorms) t[path + ".bias"] = {hidden};
  };
  // The table may have more rows than "vocab_size" says. lm_head below gets the same extra rows,
  // so that embedding and head stay the same size.
  t["model.embed_tokens.weight"] = {vocab + paddedVocabularyRows, hidden};
  norm("model." + L.finalNormKey);
  // The ternary family's checkpoints carry a head even when the weights are tied, so the
  // checkpoint layout adds it for the loader to deal with.
  if (!tied || (L.ternary && checkpointLayout)) linear("lm_head", vocab + paddedVocabularyRows, hidden, L.headBias);
  for (int i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    if (L.fusedQkv) {
      linear(p + "self_attn.qkv_proj", q + 2 * kv, hidden, qkvBias);
    } else {
      linear(p + "self_attn.q_proj", q, hidden, qkvBias);
      linear(p + "self_attn.k_proj", kv, hidden, qkvBias);
      linear(p + "self_attn.v_proj", kv, hidden, qkvBias);
    }
    if (L.ternary) {
      t[p + "self_attn.attn_sub_norm.weight"] = {hidden};
      t[p + "mlp.ffn_sub_norm.weight"] = {ffn};
      // A rotary frequency table, one value per rotated pair, so half the head size. It appears
      // only in the checkpoint layout.
      if (checkpointLayout) t[p + "self_attn.rotary_emb.inv_freq"] = {hd / 2};
    }
    linear(p + "self_attn." + L.outputKey, hidden, q, oBias);
    if (L.queryKeyNorm == Layout::QueryKeyNorm::perHead) {
      t[p + "self_attn.q_norm.weight"] = {hd};
      t[p + "self_attn.k_norm.weight"] = {hd};
    } else if (L.queryKeyNorm == Layout::QueryKeyNorm::whole) {
      t[p + "self_attn.q_norm.weight"] = {q};
      t[p + "self_attn.k_norm.weight"] = {kv};
    }
    // The call does the work for a sparse layer and its result decides the rest: true means router
    // and banks are already listed, false sends the layer to the ordinary MLP below.
    if (!expertLayer(t, c, L.experts, p, i, hidden, ffBias)) switch (L.mlp) {
      case Layout::Mlp::gated:
        linear(p + "mlp.gate_proj", ffn, hidden, ffBias);
        linear(p + "mlp.up_proj", ffn, hidden, ffBias);
        linear(p + "mlp.down_proj", hidden, ffn, ffBias);
        break;
      case Layout::Mlp::fusedGateUp:
        // The fused form has no bias in either matrix, whatever the MLP switch says.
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
    // Each norm goes through the lambda above, so families with layer norms get a bias tensor
    // beside each weight. The sub-norms and query-key norms are written directly and have none.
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
  // nested leaves the names alone unless the family or the spec asks for the combined form.
  return nested(t);
}

namespace {

std::map<std::string, mx::Shape> deltaRuleShapes(const std::string& type, const nlohmann::json& c, bool tied, bool checkpoint) {
  std::map<std::string, mx::Shape> t;
  tied = c.value("tie_word_embeddings", tied);
  // Here a missing key reads as 0 rather than throwing, because the types share this builder and
  // only some have experts: no "num_experts" means 0 and hence dense layers.
  auto get = [&c](const char* key) { return c.value(key, 0); };
  auto linear = [&t](const std::string& path, int out, int in, bool bias = false) {
    t[path + ".weight"] = {out, in};
    if (bias) t[path + ".bias"] = {out};
  };
  const int h = get("hidden_size"), heads = get("num_attention_heads"), kv = get("num_key_value_heads"), hd = get("head_dim");
  const int hv = get("linear_num_value_heads"), hk = get("linear_num_key_heads"), dk = get("linear_key_head_dim");
  // The convolution runs over queries, keys and values together. Two key heads of 20 and four
  // value heads of 8 give 2 * 2 * 20 + 4 * 8 = 112 channels.
  const int dv = get("linear_value_head_dim"), conv = 2 * hk * dk + hv * dv, interval = get("full_attention_interval");
  const int experts = get("num_experts"), moe = get("moe_intermediate_size"), shared = get("shared_expert_intermediate_size");
  const bool bias = c.value("attention_bias", false);
  const auto mlpOnly = c.value("mlp_only_layers", std::vector<int>{});
  t["model.embed_tokens.weight"] = {get("vocab_size"), h};
  t["model.norm.weight"] = {h};
  if (!tied) linear("lm_head", get("vocab_size"), h);
  for (int i = 0; i < get("num_hidden_layers"); ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    t[p + "input_layernorm.weight"] = t[p + "post_attention_layernorm.weight"] = {h};
    // The last layer of each interval uses attention: with an interval of 2, layers 0 and 2 are
    // delta-rule layers and layers 1 and 3 attention.
    if ((i + 1) % interval != 0) {
      const std::string m = p + "linear_attn.";
      if (type == "qwen3_next") {
        // Qwen3Next fuses the output gate z with the queries, keys and values: 80 + 64 = 144 rows,
        // and 8 more for the two per-head values. The Qwen35 types split the same 152 rows into
        // 112, 32, 4 and 4.
        linear(m + "in_proj_qkvz", 2 * hk * dk + 2 * hv * dv, h);
        linear(m + "in_proj_ba", 2 * hv, h);
      } else {
        linear(m + "in_proj_qkv", conv, h);
        linear(m + "in_proj_z", hv * dv, h);
        linear(m + "in_proj_b", hv, h);
        linear(m + "in_proj_a", hv, h);
      }
      t[m + "conv1d.weight"] = {conv, get("linear_conv_kernel_dim"), 1};  // converted; the checkpoint layout is [C, 1, K]
      t[m + "dt_bias"] = t[m + "A_log"] = {hv};
      t[m + "norm.weight"] = {dv};
      linear(m + "out_proj", h, hv * dv);
    } else {
      const std::string a = p + "self_attn.";
      // Twice the query size, because the second half is the gate on the attention output. The
      // other projections keep their normal size.
      linear(a + "q_proj", 2 * heads * hd, h, bias);
      linear(a + "k_proj", kv * hd, h, bias);
      linear(a + "v_proj", kv * hd, h, bias);
      linear(a + "o_proj", h, heads * hd, bias);
      t[a + "q_norm.weight"] = t[a + "k_norm.weight"] = {hd};
    }
    const bool listed = std::find(mlpOnly.begin(), mlpOnly.end(), i) != mlpOnly.end();
    // The lower bound of 1 keeps the modulo on the next line from dividing by zero when an
    // override sets the step to 0.
    const int step = std::max(1, c.value("decoder_sparse_step", 1));
    // The dense list and the step apply to Qwen3Next only. With experts present, a Qwen35 model
    // has them on every layer, layer 0 included.
    const bool sparse = experts >= 1 && (type != "qwen3_next" || (!listed && (i + 1) % step == 0));
    if (sparse) {
      linear(p + "mlp.gate", experts, h);
      t[p + "mlp.switch_mlp.gate_proj.weight"] = t[p + "mlp.switch_mlp.up_proj.weight"] = {experts, moe, h};
      t[p + "mlp.switch_mlp.down_proj.weight"] = {experts, h, moe};
      linear(p + "mlp.shared_expert.gate_proj", shared, h);
      linear(p + "mlp.shared_expert.up_proj", shared, h);
      linear(p + "mlp.shared_expert.down_proj", h, shared);
      // A single output: one number per position scales the shared expert's result.
      linear(p + "mlp.shared_expert_gate", 1, h);
    } else {
      linear(p + "mlp.gate_proj", get("intermediate_size"), h);
      linear(p + "mlp.up_proj", get("intermediate_size"), h);
      linear(p + "mlp.down_proj", h, get("intermediate_size"));
    }
  }
  if (checkpoint) {  // multi-token-prediction tensors, which the model drops
    linear("mtp.fc", h, 2 * h);
    t["mtp.layers.0.input_layernorm.weight"] = {h};
  }
  return t;
}

// The five norms a delta-rule checkpoint stores as offsets from 1, by the text model's name.
bool storedAsNormOffset(const std::string& name, const mx::Shape& shape) {
  // Brings wrapper names back to the text form, so one suffix list serves both. The prefix
  // "model.language_model." has 21 characters, and "model." is put back in its place.
  const std::string text = name.compare(0, 21, "model.language_model.") == 0 ? "model." + name.substr(21) : name;
  // The extra prediction tensors keep their plain values although one of them ends like a listed
  // norm. The delta-rule layer's own "linear_attn.norm.weight" matches no suffix below and is
  // stored as it is.
  if (shape.size() != 1 || text.compare(0, 4, "mtp.") == 0) return false;
  for (const char* suffix : {".input_layernorm.weight", ".post_attention_layernorm.weight", "model.norm.weight", ".q_norm.weight",
                             ".k_norm.weight"}) {
    if (endsWith(text, suffix)) return true;
  }
  return false;
}

// Mistral3's weight whose values are FP8 codes times a power of two, so that its F8_E4M3 form
// with a "weight_scale_inv" and its float form hold the same numbers.
constexpr const char* kFp8Weight = "model.layers.0.mlp.down_proj.weight";
// Dividing first brings small weights into a range FP8 resolves well: with 128 inputs the bound is
// about 0.088, and 0.088 * 64 is about 5.7. A power of two changes only the exponent, so
// multiplying back adds no rounding.
constexpr float kFp8Scale = 1.0f / 64.0f;

// Ternary codes 0..2 for the four quarters of each byte.
mx::Array packedTernary(const std::string& name, const mx::Shape& shape, std::uint64_t seed) {
  // Starts from zero bytes and sets two bits per round. The codes 2, 0, 1, 1 give 2 + 0 + 16 + 64
  // = 82. Since the upper bound of randint is exclusive, the code 3 does not occur.
  mx::Array packed = mx::zeros(shape, mx::uint8);
  for (int k = 0; k < 4; ++k) {
    // The round number is part of the hashed name; without it all four quarters of a byte would
    // hold the same code.
    auto codes = mx::random::randint(0, 3, shape, mx::uint8, mx::random::key(nameSeed(name + "#" + std::to_string(k), seed)));
    packed = mx::bitwiseOr(packed, mx::leftShift(codes, 2 * k));
  }
  return packed;
}

// FalconH1's own checkpoint layout: the converted weight divided by the muP multiplier its
// sanitising multiplies in again, conv weights as [C, 1, K].
mx::Array falconH1CheckpointValue(const std::string& name, const mx::Array& w, const nlohmann::json& c) {
  // A multiplier missing from the configuration counts as 1 and leaves the weight unchanged. The
  // list lookup below has no such fallback and throws.
  auto m = [&c](const char* key) { return c.value(key, 1.0); };
  auto entry = [&c](const char* key, std::size_t i) { return c.at(key).at(i).get<double>(); };
  // The first matching suffix decides. "o_proj.weight" and "out_proj.weight" do not match each
  // other, so attention and Mamba outputs each get their own multiplier. v_proj and up_proj match
  // no test and come back unchanged.
  if (endsWith(name, "embed_tokens.weight")) return w / m("embedding_multiplier");
  if (endsWith(name, "lm_head.weight")) return w / m("lm_head_multiplier");
  if (endsWith(name, "q_proj.weight") || endsWith(name, "k_proj.weight")) return w / m("attention_in_multiplier");
  if (endsWith(name, "o_proj.weight")) return w / m("attention_out_multiplier");
  if (endsWith(name, "out_proj.weight")) return w / m("ssm_out_multiplier");
  if (endsWith(name, "gate_proj.weight")) return w / entry("mlp_multipliers", 0);
  if (endsWith(name, "down_proj.weight")) return w / entry("mlp_multipliers", 1);
  if (endsWith(name, "in_proj.weight")) {
    const int di = c.at("mamba_d_ssm").get<int>(), gts = c.at("mamba_n_groups").get<int>() * c.at("mamba_d_state").get<int>();
    // The row blocks of in_proj in the order ownTreeShapes sums them. Each block has its own
    // factor: the first 32 rows are divided by 1.2 * 1.1 = 1.32, the next 32 by 1.2 * 0.9 = 1.08.
    const std::vector<int> widths{di, di, gts, gts, c.at("mamba_n_heads").get<int>()};
    std::vector<float> rows;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      rows.insert(rows.end(), static_cast<std::size_t>(widths[i]), static_cast<float>(m("ssm_in_multiplier") * entry("ssm_multipliers", i)));
    }
    // A column of one factor per row, [116, 1] for the fixture, which broadcasts across the
    // inputs. Its length has to equal the row count of w.
    return w / mx::Array(rows, {static_cast<int>(rows.size()), 1});
  }
  if (name.find("conv1d.weight") != std::string::npos) return mx::swapaxes(w, 1, 2);
  return w;
}

}  // namespace

// Draws, converts and saves every tensor of the spec, then writes the configuration. Existing
// files of the same names are replaced. In the loop, each tensor passes a chain of family rules; a
// rule that stores its tensor under another name, or leaves it to its partner, ends with continue,
// so that the general store at the bottom does not write it a second time.
void writeModelFolder(const std::filesystem::path& folder, const TinyModelSpec& spec) {
  std::filesystem::create_directories(folder);
  const Layout& layout = layoutOf(spec.modelType);
  const auto shapes = spec.tensorShapes();
  std::unordered_map<std::string, mx::Array> arrays;
  // Names whose arrays hold raw FP8 codes. The array itself is made of bytes, so the saver has to
  // be told the type to record in the file.
  std::unordered_map<std::string, std::string> storedDtypes;
  const std::string fp8Name = spec.modelType == "mistral3" ? spec.checkpointName(kFp8Weight) : std::string();
  // GLM4MoE's gate holds a raw matrix that is never quantized.
  const bool rawGate = spec.modelType == "glm4_moe" || spec.modelType == "deepseek_v3" || spec.modelType == "glm4_moe_lite" ||
                       spec.modelType == "mimo_v2_flash";
  // MiniMax's float checkpoints store each projection divided by a 128 x 128 block grid of
  // powers of two (exact both ways) beside the grid as "weight_scale_inv".
  const bool blockScaled = spec.modelType == "minimax" && spec.checkpointLayout && !spec.quantizationBits;
  // DeepseekV3's float projections hold FP8 codes times a 128 x 128 block grid of powers of
  // two (seeded by the per-expert name), so that its checkpoint layout can store them as
  // F8_E4M3 codes beside their "weight_scale_inv" with the plain folder's numbers.
  // MiMoV2Flash's likewise.
  const bool fp8Blocks = (spec.modelType == "deepseek_v3" || spec.modelType == "mimo_v2_flash") && !spec.quantizationBits &&
                         !spec.bfloat16;
  // Only two-dimensional projections inside layers qualify. Expert banks have three dimensions and
  // are handled expert by expert further down; embeddings, lm_head and the gates keep their float
  // values.
  auto fp8Projection = [&](const std::string& name, const mx::Shape& shape) {
    return fp8Blocks && shape.size() == 2 && name.compare(0, 13, "model.layers.") == 0 &&
           (endsWith(name, "_proj.weight") || endsWith(name, "_proj_with_mqa.weight"));
  };
  auto fp8Codes = [&](const std::string& name, const mx::Array& w) {  // (codes, grid)
    // Rounds up to whole blocks, so a partial block gets an entry too: 64 rows need 1, 200 need 2.
    const int rows = (w.shape(0) + 127) / 128, cols = (w.shape(1) + 127) / 128;
    // Exponents from -1 to 2, hence scales of 0.5, 1, 2 and 4. The key comes from the tensor's
    // name, so a second call for the same name gives the same grid; fp8Exact and the checkpoint
    // branch of store depend on that.
    auto exponents = mx::random::randint(-1, 3, {rows, cols}, mx::int32, mx::random::key(nameSeed(name + "_scale_inv", spec.seed)));
    auto grid = mx::power(mx::full({rows, cols}, 2.0f), mx::astype(exponents, mx::float32));
    // Each grid entry is repeated over its 128 x 128 block, then the surplus is cut off: 200 rows
    // come from 2 * 128 = 256 repeated ones.
    auto expanded = mx::slice(mx::repeat(mx::repeat(grid, 128, 0), 128, 1), {0, 0}, {w.shape(0), w.shape(1)});
    return std::make_pair(mx::toFp8(w / expanded), grid);
  };
  // Rounds a weight to the nearest value its codes and grid can express. Encoding the result again
  // with the same grid gives the same codes, so the plain float folder and the FP8 checkpoint hold
  // equal numbers.
  auto fp8Exact = [&](const std::string& name, const mx::Array& w) {
    auto [codes, grid] = fp8Codes(name, w);
    auto expanded = mx::slice(mx::repeat(mx::repeat(grid, 128, 0), 128, 1), {0, 0}, {w.shape(0), w.shape(1)});
    return mx::fromFp8(codes, mx::float32) * expanded;
  };
  // Saves one tensor in the form the spec asks for: FP8 codes, divided by a block grid, quantized,
  // or float. The shape argument is used only to choose among these and to size the grid; w is not
  // reshaped to it.
  auto store = [&](const std::string& name, const mx::Shape& shape, mx::Array w) {
    if (fp8Projection(name, shape)) {
      w = fp8Exact(name, w);
      if (spec.checkpointLayout) {
        auto [codes, grid] = fp8Codes(name, w);
        // Both arrays are evaluated before they are kept, so the save at the end works on finished
        // values.
        mx::eval(codes, grid);
        arrays.emplace(name, codes);
        storedDtypes.emplace(name, "F8_E4M3");
        arrays.emplace(name + "_scale_inv", grid);
        return;
      }
    }
    // These gates look quantizable by name and shape, but their models hold them as bare matrices
    // rather than quantized layers, so they are kept in float. The two families use different
    // paths for the gate.
    const bool gate = (rawGate && endsWith(name, ".mlp.gate.weight")) ||
                      (spec.modelType == "nemotron_h" && endsWith(name, ".mixer.gate.weight"));
    const bool projection = endsWith(name, "_proj.weight") || endsWith(name, ".w1.weight") ||
                            endsWith(name, ".w2.weight") || endsWith(name, ".w3.weight");
    if (blockScaled && shape.size() == 2 && projection) {
      const int rows = (shape[0] + 127) / 128, cols = (shape[1] + 127) / 128;
      auto exponents = mx::random::randint(-1, 3, {rows, cols}, mx::int32, mx::random::key(nameSeed(name + "_scale_inv", spec.seed)));
      auto grid = mx::power(mx::full({rows, cols}, 2.0f), mx::astype(exponents, mx::float32));
      auto expanded = mx::repeat(mx::repeat(grid, 128, 0), 128, 1);
      // The trimmed grid divides the weight, which changes only exponents. w then goes on to the
      // float branch below and is saved under its own name beside the grid.
      w = w / mx::slice(expanded, {0, 0}, {shape[0], shape[1]});
      mx::eval(w, grid);
      // The last six characters, "weight", are replaced, so ".w1.weight" gets a partner named
      // ".w1.weight_scale_inv".
      arrays.emplace(name.substr(0, name.size() - 6) + "weight_scale_inv", grid);
    }
    // Quantization works on groups along the last dimension, so a tensor whose last dimension is
    // not a multiple of the group size stays in float. A projection with 8 inputs does so with
    // groups of 64, even in a quantized folder.
    if (spec.quantizationBits && isQuantizable(name) && !gate && shape.back() % spec.quantizationGroupSize == 0) {
      auto packed = mx::quantize(w, spec.quantizationGroupSize, *spec.quantizationBits, spec.quantizationMode);
      const std::string base = name.substr(0, name.size() - std::string(".weight").size());
      mx::eval(packed);
      arrays.emplace(base + ".weight", packed[0]);
      arrays.emplace(base + ".scales", packed[1]);
      // Affine quantization returns codes, scales and biases; a mode such as mxfp4 has no biases
      // and returns only the first two. These ".biases" are offsets of the code groups and
      // distinct from a layer's ".bias".
      if (packed.size() > 2) arrays.emplace(base + ".biases", packed[2]);
    } else {
      if (spec.bfloat16) w = mx::astype(w, mx::bfloat16);
      mx::eval(w);
      arrays.emplace(name, w);
    }
  };
  // Unsupported combinations are refused before the loop, so neither the weights file nor the
  // configuration is written for them.
  if (spec.checkpointLayout && spec.modelType == "bailing_moe") {
    throw std::invalid_argument("bailing_moe checkpoints store their experts stacked");
  }
  if (spec.checkpointLayout && spec.modelType == "lfm2_moe" && spec.quantizationBits) {
    throw std::invalid_argument("lfm2_moe checkpoints are written in float only");
  }
  if (spec.checkpointLayout && spec.modelType == "gpt_oss" && spec.quantizationBits) {
    throw std::invalid_argument("gpt_oss checkpoints are written in float only");
  }
  for (const auto& [name, shape] : shapes) {
    if (layout.ternary && endsWith(name, "_proj.weight") && name.find("layers.") != std::string::npos) {
      // Goes into the map directly and not through store: packed codes are bytes, and a cast to
      // bfloat16 or a quantization would destroy them.
      arrays.emplace(name, packedTernary(name, shape, spec.seed));
      continue;
    }
    if (layout.ternary && endsWith(name, ".weight_scale")) {  // about 1 / sqrt(inputs)
      const std::string weight = name.substr(0, name.size() - std::string("_scale").size());
      // Looks up the packed weight's shape. Packing shortens the rows only, so its last dimension
      // is still the input count; 64 inputs give scales between 0.0625 and 0.1875.
      const double bound = 1.0 / std::sqrt(static_cast<double>(shapes.at(weight).back()));
      mx::Array s = mx::random::uniform(0.5 * bound, 1.5 * bound, shape, mx::float32, mx::random::key(nameSeed(name, spec.seed)));
      if (spec.bfloat16) s = mx::astype(s, mx::bfloat16);
      arrays.emplace(name, s);
      continue;
    }
    // A checkpoint layout holds the plain folder's numbers: seeded by the text model's name.
    const bool renamed = spec.checkpointLayout && name.compare(0, 15, "language_model.") == 0;
    // Cuts the 15 characters of "language_model." before hashing, so mistral3's combined folder
    // gets the numbers of its plain one. The Qwen35 wrappers carry the same names in both layouts
    // and need no such step.
    mx::Array w = randomTensor(renamed ? name.substr(15) : name, shape, spec.seed);
    if (spec.checkpointLayout && spec.modelType == "falcon_h1") w = falconH1CheckpointValue(name, w, spec.config());
    if (spec.checkpointLayout && (spec.modelType == "nemotron_h" || spec.modelType == "jamba_3b") &&
        name.find("conv1d.weight") != std::string::npos) {
      // Turns the converted [C, K, 1] into the checkpoint's [C, 1, K].
      w = mx::swapaxes(w, 1, 2);
    }
    if (spec.checkpointLayout && spec.modelType == "granitemoehybrid") {
      // Conv weights [C, 1, K]; the gate and up projections packed into one input_linear
      // (along the rows, per expert for the banks) beside an output_linear for down_proj.
      if (name.find("conv1d.weight") != std::string::npos) w = mx::swapaxes(w, 1, 2);
      const bool bank = name.find(".block_sparse_moe.switch_mlp.") != std::string::npos;
      // The leading dot matters: ".mlp." does not occur in "shared_mlp.", so the shared MLP of a
      // model with experts, which is already fused, passes through unchanged.
      const std::string from = bank ? ".block_sparse_moe.switch_mlp." : ".mlp.";
      const std::string to = bank ? ".block_sparse_moe." : ".shared_mlp.";
      const auto at = name.find(from);
      if (at != std::string::npos && endsWith(name, "_proj.weight")) {
        const std::string base = name.substr(0, at), proj = name.substr(at + from.size());
        // Skipped here because the gate's turn draws the up matrix and stores both together. The
        // order in which the two names come up makes no difference.
        if (proj == "up_proj.weight") continue;
        if (proj == "down_proj.weight") {
          store(base + to + "output_linear.weight", shape, w);
          continue;
        }
        const std::string upName = base + from + "up_proj.weight";
        // Drawn under its own plain name, so the second half of the fused matrix equals the
        // up_proj a plain folder holds.
        auto up = randomTensor(upName, shapes.at(upName), spec.seed);
        mx::Shape packed = shape;
        packed[bank ? 1 : 0] *= 2;
        // Rows are axis 0 of a dense matrix and axis 1 of a bank, whose first axis is the expert.
        // Gate rows come first, and the packed shape tells store the doubled size.
        store(base + to + "input_linear.weight", packed, mx::concatenate({w, up}, bank ? 1 : 0));
        continue;
      }
    }
    if (spec.checkpointLayout && (spec.modelType == "lfm2" || spec.modelType == "lfm2_moe")) {
      // Conv weights [C, 1, K]; LFM2MoE's dense MLPs under "w1", "w2", "w3" (its experts are
      // written one tensor each below).
      if (endsWith(name, ".conv.conv.weight")) w = mx::swapaxes(w, 1, 2);
      // Needed because continue inside the inner loop would only go on to the next pair; the flag
      // carries the decision out to the tensor loop.
      bool renamed = false;
      for (const auto& [proj, source] : {std::pair{"gate_proj", "w1"}, std::pair{"down_proj", "w2"}, std::pair{"up_proj", "w3"}}) {
        const std::string from = std::string(".feed_forward.") + proj + ".weight";
        // The full ".feed_forward.gate_proj.weight" is required, which leaves out the banks: their
        // names have "switch_mlp." in between and are split per expert at the end.
        if (spec.modelType == "lfm2_moe" && endsWith(name, from)) {
          store(name.substr(0, name.size() - from.size()) + ".feed_forward." + source + ".weight", shape, w);
          renamed = true;
        }
      }
      if (renamed) continue;
    }
    if (spec.checkpointLayout && isDeltaRuleType(spec.modelType)) {
      // Conv weights [C, 1, K], norm offsets from 1; Qwen35's expert banks fused as
      // gate_up_proj [E, 2·I, h] (gate rows first) beside down_proj, both without ".weight".
      if (name.find("conv1d.weight") != std::string::npos) {
        store(name, {shape[0], shape[2], shape[1]}, mx::swapaxes(w, 1, 2));
        continue;
      }
      // Subtracts 1, so a scale drawn between 0.5 and 1.5 is stored as an offset between -0.5 and
      // 0.5.
      if (storedAsNormOffset(name, shape)) w = w - 1.0f;
      const std::string bank = ".mlp.switch_mlp.";
      const auto at = name.find(bank);
      if (spec.modelType == "qwen3_5_moe" && at != std::string::npos) {
        const std::string base = name.substr(0, at), proj = name.substr(at + bank.size());
        // As with the granite family, the up bank is drawn and stored during the gate bank's turn.
        if (proj == "up_proj.weight") continue;
        if (proj == "down_proj.weight") {
          store(base + ".mlp.experts.down_proj", shape, w);
          continue;
        }
        const std::string upName = base + bank + "up_proj.weight";
        auto up = randomTensor(upName, shapes.at(upName), spec.seed);
        // Joined along axis 1, the rows of each expert: 4 experts of width 32 give [4, 64, h]. The
        // new name lacks ".weight", so isQuantizable turns it down and the bank stays in float
        // even in a quantized folder.
        store(base + ".mlp.experts.gate_up_proj", {shape[0], 2 * shape[1], shape[2]}, mx::concatenate({w, up}, 1));
        continue;
      }
    }
    if (name == fp8Name && !spec.quantizationBits) {
      // Both layouts start from these codes. The checkpoint keeps the codes and the scale, while
      // the plain folder decodes them below and so holds exactly the numbers a reader of the
      // checkpoint computes.
      const mx::Array codes = mx::toFp8(w / kFp8Scale);
      if (spec.checkpointLayout) {
        const std::string base = name.substr(0, name.size() - std::string(".weight").size());
        // Stored directly and not through store, because the codes have to stay bytes.
        arrays.emplace(name, codes);
        storedDtypes.emplace(name, "F8_E4M3");
        arrays.emplace(base + ".weight_scale_inv", mx::Array({kFp8Scale}));
        arrays.emplace(base + ".activation_scale", mx::Array({0.5f}));
        continue;
      }
      w = mx::fromFp8(codes, mx::float32) * kFp8Scale;
    }
    // GLM4MoELite's checkpoints merge the per-head halves into kv_b_proj [H (N + V), C]:
    // head h holds its N rows of embed_q [h]ᵀ, then its V rows of unembed_out [h].
    if (spec.modelType == "glm4_moe_lite" && spec.checkpointLayout && endsWith(name, ".unembed_out.weight")) continue;
    if (spec.modelType == "glm4_moe_lite" && spec.checkpointLayout && endsWith(name, ".embed_q.weight")) {
      const std::string base = name.substr(0, name.size() - std::string("embed_q.weight").size());
      const mx::Shape& out = shapes.at(base + "unembed_out.weight");
      auto wv = randomTensor(base + "unembed_out.weight", out, spec.seed);
      // Transposing the key part puts both halves into output-by-latent order, so they can be
      // joined per head. With 4 heads, sizes 64 and 16 and a latent of 64, the result [4, 80, 64]
      // is then flattened to [320, 64].
      auto merged = mx::concatenate({mx::swapaxes(w, -1, -2), wv}, 1);  // [H, N + V, C]
      store(base + "kv_b_proj.weight", {shape[0] * (shape[2] + out[1]), shape[1]},
            mx::reshape(merged, {shape[0] * (shape[2] + out[1]), shape[1]}));
      continue;
    }
    // For the plain folder only: each expert is rounded on the grid its checkpoint tensor would
    // get, then the bank is stacked again. Rounding the bank as a whole would use other grids and
    // break the match between the layouts.
    if (fp8Blocks && !spec.checkpointLayout && shape.size() == 3 && !perExpertName(name, 0, spec.modelType).empty()) {
      std::vector<mx::Array> experts;  // each expert on the grid its per-expert tensor has
      for (int e = 0; e < shape[0]; ++e) experts.push_back(fp8Exact(perExpertName(name, e, spec.modelType), mx::take(w, e, 0)));
      w = mx::stack(experts, 0);
    }
    // gpt_oss is left out because its banks are fused after the loop, and qwen3_5_moe because its
    // banks were already handled above. For the rest a nonempty name marks a stacked bank.
    if (spec.checkpointLayout && spec.modelType != "gpt_oss" && spec.modelType != "qwen3_5_moe" &&
        !perExpertName(name, 0, spec.modelType).empty()) {
      // The stacked bank's values, one tensor per expert.
      const mx::Shape one(shape.begin() + 1, shape.end());
      // Taking an index along axis 0 drops that axis, so each expert is an ordinary matrix of
      // shape `one`. It passes through store under its own name and gets its own FP8 grid, block
      // grid or quantization there.
      for (int e = 0; e < shape[0]; ++e) store(perExpertName(name, e, spec.modelType), one, mx::take(w, e, 0));
    } else {
      store(name, shape, w);
    }
  }
  // Has to wait until the loop is done, since it pairs each gate bank with the up bank of the same
  // layer and both must be in the map.
  if (spec.checkpointLayout && spec.modelType == "gpt_oss") fuseGptossExperts(arrays);
  // MiMoV2Flash's checkpoints carry a multi-token prediction layer the model does not load.
  if (spec.checkpointLayout && spec.modelType == "mimo_v2_flash") {
    arrays.emplace("model.mtp.layers.0.enorm.weight", mx::ones({spec.hiddenSize}));
  }
  // Some entries were added without being evaluated, such as the ternary codes and the fused
  // banks. MLX computes lazily, so this finishes them before they are saved.
  for (auto& [name, a] : arrays) mx::eval(a);
  mx::saveSafetensors(folder / "model.safetensors", arrays, {{"format", "mlx"}}, storedDtypes);
  // Written after the weights, so a failure while saving them does not leave a new configuration
  // beside missing or old tensors.
  writeText(folder / "config.json", spec.config().dump(2));
}

// Copies the entries into an ordered map, so callers walk the tensors by name in a fixed order.
// The metadata is dropped.
std::map<std::string, mx::Array> readWeights(const std::filesystem::path& folder) {
  auto [weights, metadata] = mx::loadSafetensors(folder / "model.safetensors");
  return std::map<std::string, mx::Array>(weights.begin(), weights.end());
}

// Rewrites the weights file in place with float32 tensors narrowed to bfloat16, and returns the
// total size of all tensors afterwards, the unchanged ones included. Quantized codes and other
// types keep their form. A tensor of 1000 float32 values counts as 2000 bytes.
std::size_t storeFloatTensorsAsBfloat16(const std::filesystem::path& folder) {
  std::unordered_map<std::string, mx::Array> weights;
  std::size_t bytes = 0;
  for (auto& [name, a] : readWeights(folder)) {
    mx::Array w = a.dtype() == mx::float32 ? mx::astype(a, mx::bfloat16) : a;
    // Evaluated before the save because arrays loaded by MLX may still be waiting to be read from
    // the file that is about to be overwritten.
    mx::eval(w);
    bytes += w.nbytes();
    weights.emplace(name, w);
  }
  mx::saveSafetensors(folder / "model.safetensors", weights, {{"format", "mlx"}});
  return bytes;
}

// Turns a quantized folder into a float32 one with the same tensor names and no "quantization"
// entry. The source must have that entry at the top level, or at() throws before anything is
// written. One group size, bit count and mode apply to the whole folder.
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
    // The scales and offsets are consumed together with their weight. The suffix ".biases" does
    // not match a layer's own ".bias", which is copied like any other tensor.
    if (endsWith(name, ".scales") || endsWith(name, ".biases")) continue;
    const std::string base = endsWith(name, ".weight") ? name.substr(0, name.size() - 7) : name;
    auto scales = weights.find(base + ".scales");
    // The presence of scales marks a tensor as quantized, so those left in float because of their
    // shape are recognized without asking the configuration.
    if (scales != weights.end()) {
      auto biases = weights.find(base + ".biases");
      // Missing offsets are passed on as an empty optional, the form that modes without them
      // expect.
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

// Reads the configuration once and uses the same bytes throughout: sizes are checked first, the
// type is decoded, the registry builds the model, and the weights are loaded into it. The
// quantization settings go to the weight loader, because the model is created before its layers
// take their quantized form.
std::shared_ptr<LanguageModel> loadModelFolder(const std::filesystem::path& folder) {
  const std::string bytes = readFileBytes((folder / "config.json").string());
  try {
    // Checked before the model is created, so sizes it rejects do not lead to an attempt to
    // allocate them. A decoding error is rethrown with the file and folder name, which the
    // original error does not have.
    checkConfigurationSizes(bytes, folder);
  } catch (const DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError("config.json", folder.filename().string(), e);
  }
  const auto base = JSONDecoder::json5().decode<BaseConfiguration>(bytes);
  auto model = LLMTypeRegistry::shared().createModel(bytes, base.modelType);
  loadWeights(folder, *model, std::nullopt, base.perLayerQuantization());
  return model;
}

// A full-size shape for realistic timings and memory use, not a tiny fixture: the embedding alone
// is drawn as 151936 x 1024, over 155 million values, before it is quantized.
TinyModelSpec TinyModelSpec::qwen3Shaped0_6B() {
  TinyModelSpec s;
  s.modelType = "qwen3";
  s.hiddenLayers = 28;
  s.hiddenSize = 1024;
  s.attentionHeads = 16;
  s.kvHeads = 8;
  // Set apart from the hidden size: 16 heads of 128 give 2048 query rows, twice the model width. A
  // derived head size would be 64.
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

// The second full-size shape. Its 4 heads of 256 make 1024 query rows, fewer than the hidden size
// of 1152, so o_proj widens again. The hidden and MLP sizes, 18 * 64 and 108 * 64, are multiples
// of the group size, so the projections and the embedding are quantized.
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
  // Replaces the tiny defaults textConfig writes for this type: the window grows from 4 to 512,
  // the full layers move from every second to every sixth, and the query scalar goes from 24 to
  // the head size of 256.
  s.extraConfig = {{"sliding_window", 512}, {"sliding_window_pattern", 6}, {"query_pre_attn_scalar", 256},
                   {"rope_local_base_freq", 10000.0}};
  s.quantizationBits = 4;
  s.quantizationGroupSize = 64;
  return s;
}

}  // namespace lm::fixtures
