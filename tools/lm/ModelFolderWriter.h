#pragma once
// Writes model folders with random weights ("config.json" + "model.safetensors") for the
// dense decoder families and the Gemma generations, in float32, bfloat16 or MLX quantization
// (affine 4 or 8 bits, mxfp4; tensors whose rows do not divide into groups stay float), so
// tests and benchmarks run real loading code on data they make themselves.
//
//   auto spec = lm::fixtures::TinyModelSpec::qwen3();
//   spec.quantizationBits = 4;
//   lm::fixtures::writeModelFolder(dir, spec);
//   auto model = lm::fixtures::loadModelFolder(dir);   // type registry + weight loading
//
// The tensor list is written from the checkpoint layout of each architecture, independently
// of the model code, and every tensor is seeded by its name, so a folder is reproducible.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/common/LanguageModel.h"
#include "platform/mlx/Array.h"
#include "platform/mlx/Quantized.h"

namespace lm::fixtures {

struct TinyModelSpec {
  // Any type of fixtureModelTypes(): "qwen2", "acereason", "llama", "mistral", "qwen3",
  // "olmo2", "olmo3", "starcoder2", "glm4", "phi", "cohere", "granite", "minicpm",
  // "ernie4_5", "mimo", "smollm3", "gemma", "gemma2", "gemma3", "gemma3_text", "gemma4",
  // "gemma4_text" (the "gemma4" wrapper stores the text model under "model.language_model."),
  // "gemma3n" (stored under "model.language_model."), "apertus", "baichuan_m1", "exaone4",
  // "internlm2", "lille-130m", "nanochat", "openelm" (their own keys and trees; OpenELM's
  // "model_dim" is hiddenSize), "phi3", "mistral3" (one FP8-exact weight,
  // model.layers.0.mlp.down_proj), "bitnet" (ternary projections packed four codes to a byte
  // with a float32 "weight_scale" each; they are never quantized); the routed-expert
  // families "qwen3_moe", "olmoe", "glm4_moe", "bailing_moe" (stacked only), "afmoe",
  // "minimax", "phimoe" with small expert banks (experts stacked per layer unless
  // checkpointLayout); the latent-attention family "deepseek_v3" (float projections exact
  // FP8 codes times a block grid; its checkpoint layout stores them as F8_E4M3 codes beside
  // "weight_scale_inv", experts one tensor each) and "glm4_moe_lite" (the split per-head
  // "embed_q" and "unembed_out"; its checkpoint layout merges them into "kv_b_proj", plain or
  // quantized, with experts one tensor each); "gpt_oss" (sinks, biased experts; its float
  // checkpoint layout fuses gate and up rows, even and odd, under "gate_up_proj");
  // "mimo_v2_flash" (sliding and full layers of their own sizes, the full one through a
  // pattern value of 2, sink logits on sliding layers only; float projections exact FP8 codes
  // times a block grid, which its checkpoint layout stores as F8_E4M3 codes beside
  // "weight_scale_inv", with experts one tensor each and a "model.mtp" tensor); the
  // state-space hybrids "falcon_h1", "nemotron_h" and "granitemoehybrid" (Mamba, attention and
  // Mamba layers with four experts and a shared MLP; a null "num_local_experts" in extraConfig
  // gives the dense MLP) and "jamba_3b" (Mamba and attention layers alternating, four experts
  // in every layer; "num_experts" 1 gives the dense MLP); the short-convolution hybrids "lfm2"
  // (attention at layers 1 and 3 of "full_attn_idxs", convolutions elsewhere, the MLP width by
  // the family's rule) and "lfm2_moe" (layer 0 dense, then four biased experts; attention at
  // the "full_attention" entries of "layer_types"); the gated delta-rule hybrids "qwen3_next"
  // (layer 0 dense, the others four experts beside a gated shared expert), "qwen3_5_text", and
  // the image-and-text wrappers "qwen3_5" and "qwen3_5_moe" (the text model under
  // "model.language_model." beside vision tensors), every second layer an attention layer.
  std::string modelType = "qwen3";
  int hiddenSize = 64;
  int hiddenLayers = 2;
  int intermediateSize = 128;
  int attentionHeads = 4;
  int kvHeads = 2;
  int headDim = 16;                 // written as "head_dim" where the family reads one
  int vocabularySize = 96;
  float rmsNormEps = 1e-5f;         // also the layer-norm epsilon of the layer-norm families
  float ropeTheta = 10000.0f;
  bool tieWordEmbeddings = false;   // ignored where the family fixes it (Phi untied, Cohere tied)
  bool attentionBias = false;       // families with an attention bias switch ("use_bias" for Ernie)
  bool mlpBias = false;             // families with an MLP bias switch
  std::optional<nlohmann::json> ropeScaling;
  // Family keys written over the defaults of config() (a null value removes the key); the
  // tensor layout is read from the result, so a switch set here changes the tensors too.
  nlohmann::json extraConfig = nlohmann::json::object();
  // A vision-language folder (Gemma 3, Gemma 4): the text configuration under "text_config"
  // and the text model's tensors nested beside vision tensors.
  bool visionLanguageLayout = false;
  // The layout the family's own checkpoints have, which its sanitize step accepts: for
  // "mistral3" the combined image-and-text folder ("text_config", "language_model." names,
  // vision tensors) with its FP8-exact weight stored as F8_E4M3 codes beside a
  // "weight_scale_inv" and an "activation_scale"; for "bitnet" an "lm_head.weight" beside
  // tied embeddings and rotary frequencies; for the routed-expert families one tensor per
  // expert ("mlp.experts.<e>.up_proj.weight", with its scales and biases when quantized)
  // holding the same values as the stacked folder of this spec; for "falcon_h1" conv weights
  // [C, 1, K] and the weights divided by the multipliers its sanitising folds in; for
  // "jamba_3b" conv weights [I, 1, K] and one tensor per expert
  // ("feed_forward.experts.<e>.gate_proj"); for
  // "nemotron_h" conv weights [C, 1, K] and one tensor per expert ("mixer.experts.<e>.up_proj"
  // and "down_proj"); for "granitemoehybrid" conv weights [C, 1, K] and the
  // gate and up projections packed into "input_linear" beside an "output_linear" (under
  // "shared_mlp" for the dense MLP, under "block_sparse_moe" for the expert banks); for "lfm2"
  // conv weights [C, 1, K]; for "lfm2_moe" (float only) conv weights [C, 1, K], the dense MLPs
  // under "w1", "w2", "w3" and one tensor per expert ("feed_forward.experts.<e>.w1.weight");
  // for the delta-rule hybrids conv weights [C, 1, K], the input, post-attention, final and q/k
  // norms stored as offsets from 1, "mtp." tensors, and Qwen3Next's experts one tensor each,
  // "qwen3_5_moe"'s fused into "experts.gate_up_proj" [E, 2·I, h] beside "experts.down_proj"
  // (always float); for other types the plain layout.
  bool checkpointLayout = false;
  int paddedVocabularyRows = 0;         // rows beyond the vocabulary in the embedding and head
  bool bfloat16 = false;                // unquantized tensors stored as bfloat16
  std::optional<int> quantizationBits;  // none writes float tensors
  int quantizationGroupSize = 64;
  mx::QuantizationMode quantizationMode = mx::QuantizationMode::affine;
  std::uint64_t seed = 1;

  static TinyModelSpec qwen2();
  static TinyModelSpec llama();
  static TinyModelSpec qwen3();
  // The tiny defaults with `modelType`; the head size follows the family's rule.
  static TinyModelSpec ofType(const std::string& modelType);
  // The dimensions of a 0.6B Qwen3 model (28 layers, hidden 1024, 16 query and 8 key-value heads
  // of 128, intermediate 3072, vocabulary 151936, tied embeddings), 4-bit affine groups of 64:
  // the benchmarks' full-size folder.
  static TinyModelSpec qwen3Shaped0_6B();
  // The dimensions of a 1B Gemma 3 text model (26 layers, 5 of every 6 sliding with a window of
  // 512, hidden 1152, 4 query heads and 1 key-value head of 256, intermediate 6912, vocabulary
  // 262144, tied embeddings), 4-bit affine groups of 64.
  static TinyModelSpec gemma3Shaped1B();

  // "config.json" of this spec: the family's required keys with small valid values, then
  // extraConfig. Throws std::invalid_argument for a type without a fixture layout.
  nlohmann::json config() const;
  // The text model's configuration: config() itself, or its "text_config" object.
  nlohmann::json textConfig() const;
  // A text-model tensor name ("model.layers.1.self_attn.q_proj.weight", "lm_head.weight")
  // as the folder stores it (vision-language and wrapper layouts nest it) and as the built
  // model's parameter path names it.
  std::string checkpointName(const std::string& textName) const;
  std::string parameterName(const std::string& textName) const;
  // Every tensor of the family's checkpoint layout by key with its float shape (before
  // quantization), as config() describes it.
  std::map<std::string, mx::Shape> tensorShapes() const;

 private:
  bool combinedLayout() const;  // text model nested beside vision tensors
  std::map<std::string, mx::Shape> nested(const std::map<std::string, mx::Shape>& text) const;
};

// The model types the writer has a checkpoint layout for, sorted.
std::vector<std::string> fixtureModelTypes();

// Writes config.json and model.safetensors into `folder` (created when missing).
void writeModelFolder(const std::filesystem::path& folder, const TinyModelSpec& spec);

// Rewrites every float32 tensor of the folder (norms, quantization scales and biases, float
// weights) as bfloat16, as the real folders store them, so the model's activations and caches
// are bfloat16. Returns the bytes of all its tensors as stored, packed weights included.
std::size_t storeFloatTensorsAsBfloat16(const std::filesystem::path& folder);

// Copies a quantized folder as a float32 one (the dequantized twin): every quantized layer
// dequantized with the block's group size, bits and mode, the "quantization" block removed.
// Other tensors are copied unchanged.
void writeDequantizedFolder(const std::filesystem::path& quantizedFolder, const std::filesystem::path& folder);

// The folder's weights as written (packed for quantized layers).
std::map<std::string, mx::Array> readWeights(const std::filesystem::path& folder);

// Builds the architecture that "config.json" names through the text-model type registry and
// loads the folder's weights (no tokenizer is needed).
std::shared_ptr<LanguageModel> loadModelFolder(const std::filesystem::path& folder);

}  // namespace lm::fixtures
