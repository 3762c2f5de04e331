#include "tools/lm/ModelFolderWriter.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/JSONDecoder.h"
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
  if (name.find("norm") != std::string::npos) return mx::random::uniform(0.5, 1.5, shape, mx::float32, key);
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

TinyModelSpec TinyModelSpec::qwen2() {
  TinyModelSpec s;
  s.modelType = "qwen2";
  s.headDim = s.hiddenSize / s.attentionHeads;
  return s;
}

TinyModelSpec TinyModelSpec::llama() {
  TinyModelSpec s;
  s.modelType = "llama";
  s.attentionBias = true;
  s.mlpBias = true;
  return s;
}

TinyModelSpec TinyModelSpec::qwen3() { return TinyModelSpec(); }

nlohmann::json TinyModelSpec::config() const {
  nlohmann::json c = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"vocab_size", vocabularySize},
      {"rms_norm_eps", rmsNormEps},
      {"rope_theta", ropeTheta},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  const bool isLlama = modelType == "llama" || modelType == "mistral";
  if (modelType == "qwen3" || isLlama) c["head_dim"] = headDim;
  if (isLlama) {
    c["attention_bias"] = attentionBias;
    c["mlp_bias"] = mlpBias;
  }
  if (ropeScaling) c["rope_scaling"] = *ropeScaling;
  if (quantizationBits) c["quantization"] = {{"group_size", quantizationGroupSize}, {"bits", *quantizationBits}};
  return c;
}

std::map<std::string, mx::Shape> TinyModelSpec::tensorShapes() const {
  const bool isLlama = modelType == "llama" || modelType == "mistral";
  const bool isQwen3 = modelType == "qwen3";
  const int hd = (isLlama || isQwen3) ? headDim : hiddenSize / attentionHeads;
  const int q = attentionHeads * hd, kv = kvHeads * hd;
  const bool qkvBias = isLlama ? attentionBias : !isQwen3;
  const bool oBias = isLlama && attentionBias;
  const bool ffBias = isLlama && mlpBias;

  std::map<std::string, mx::Shape> t;
  t["model.embed_tokens.weight"] = {vocabularySize, hiddenSize};
  t["model.norm.weight"] = {hiddenSize};
  if (!tieWordEmbeddings) t["lm_head.weight"] = {vocabularySize, hiddenSize};
  for (int i = 0; i < hiddenLayers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    t[p + "input_layernorm.weight"] = {hiddenSize};
    t[p + "post_attention_layernorm.weight"] = {hiddenSize};
    t[p + "self_attn.q_proj.weight"] = {q, hiddenSize};
    t[p + "self_attn.k_proj.weight"] = {kv, hiddenSize};
    t[p + "self_attn.v_proj.weight"] = {kv, hiddenSize};
    t[p + "self_attn.o_proj.weight"] = {hiddenSize, q};
    if (qkvBias) {
      t[p + "self_attn.q_proj.bias"] = {q};
      t[p + "self_attn.k_proj.bias"] = {kv};
      t[p + "self_attn.v_proj.bias"] = {kv};
    }
    if (oBias) t[p + "self_attn.o_proj.bias"] = {hiddenSize};
    if (isQwen3) {
      t[p + "self_attn.q_norm.weight"] = {hd};
      t[p + "self_attn.k_norm.weight"] = {hd};
    }
    t[p + "mlp.gate_proj.weight"] = {intermediateSize, hiddenSize};
    t[p + "mlp.up_proj.weight"] = {intermediateSize, hiddenSize};
    t[p + "mlp.down_proj.weight"] = {hiddenSize, intermediateSize};
    if (ffBias) {
      t[p + "mlp.gate_proj.bias"] = {intermediateSize};
      t[p + "mlp.up_proj.bias"] = {intermediateSize};
      t[p + "mlp.down_proj.bias"] = {hiddenSize};
    }
  }
  return t;
}

void writeModelFolder(const std::filesystem::path& folder, const TinyModelSpec& spec) {
  std::filesystem::create_directories(folder);
  std::unordered_map<std::string, mx::Array> arrays;
  for (const auto& [name, shape] : spec.tensorShapes()) {
    mx::Array w = randomTensor(name, shape, spec.seed);
    if (spec.quantizationBits && isQuantizable(name)) {
      auto packed = mx::quantize(w, spec.quantizationGroupSize, *spec.quantizationBits);
      const std::string base = name.substr(0, name.size() - std::string(".weight").size());
      mx::eval(packed);
      arrays.emplace(base + ".weight", packed[0]);
      arrays.emplace(base + ".scales", packed[1]);
      arrays.emplace(base + ".biases", packed[2]);
    } else {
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

void writeDequantizedFolder(const std::filesystem::path& quantizedFolder, const std::filesystem::path& folder) {
  auto config = nlohmann::json::parse(readFileBytes((quantizedFolder / "config.json").string()));
  const int groupSize = config.at("quantization").at("group_size").get<int>();
  const int bits = config.at("quantization").at("bits").get<int>();
  config.erase("quantization");
  auto weights = readWeights(quantizedFolder);
  std::unordered_map<std::string, mx::Array> out;
  for (const auto& [name, array] : weights) {
    if (endsWith(name, ".scales") || endsWith(name, ".biases")) continue;
    const std::string base = endsWith(name, ".weight") ? name.substr(0, name.size() - 7) : name;
    auto scales = weights.find(base + ".scales");
    if (scales != weights.end()) {
      auto w = mx::dequantize(array, scales->second, weights.at(base + ".biases"), groupSize, bits,
                              mx::QuantizationMode::affine, std::nullopt, mx::float32);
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

}  // namespace lm::fixtures
