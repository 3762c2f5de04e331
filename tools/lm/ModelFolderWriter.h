#pragma once
// Writes model folders with random weights ("config.json" + "model.safetensors") for the
// dense decoder families, in float32, bfloat16 or MLX quantization (affine 4 or 8 bits,
// mxfp4), so tests and benchmarks run real loading code on data they make themselves.
//
//   auto spec = lm::fixtures::TinyModelSpec::qwen3();
//   spec.quantizationBits = 4;
//   lm::fixtures::writeModelFolder(dir, spec);
//   auto model = lm::fixtures::loadModelFolder(dir);   // type registry + weight loading
//
// The tensor list is written from the checkpoint layout of each architecture, independently
// of the model code, and every tensor is seeded by its name, so a folder is reproducible.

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
  // "ernie4_5", "mimo", "smollm3".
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

  // "config.json" of this spec: the family's required keys with small valid values, then
  // extraConfig. Throws std::invalid_argument for a type without a fixture layout.
  nlohmann::json config() const;
  // Every tensor of the family's checkpoint layout by key with its float shape (before
  // quantization), as config() describes it.
  std::map<std::string, mx::Shape> tensorShapes() const;
};

// The model types the writer has a checkpoint layout for, sorted.
std::vector<std::string> fixtureModelTypes();

// Writes config.json and model.safetensors into `folder` (created when missing).
void writeModelFolder(const std::filesystem::path& folder, const TinyModelSpec& spec);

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
