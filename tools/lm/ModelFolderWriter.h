#pragma once
// Writes model folders with random weights ("config.json" + "model.safetensors") for the
// decoder architectures, in float32 or MLX 4-bit (or other) affine quantization, so tests
// and benchmarks run real loading code on data they make themselves.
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

#include <nlohmann/json.hpp>

#include "lm/common/LanguageModel.h"
#include "platform/mlx/Array.h"

namespace lm::fixtures {

struct TinyModelSpec {
  std::string modelType = "qwen3";  // "qwen2", "acereason", "llama", "mistral", "qwen3"
  int hiddenSize = 64;
  int hiddenLayers = 2;
  int intermediateSize = 128;
  int attentionHeads = 4;
  int kvHeads = 2;
  int headDim = 16;                 // written as "head_dim" for qwen3 and llama
  int vocabularySize = 96;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;       // llama only
  bool mlpBias = false;             // llama only
  std::optional<nlohmann::json> ropeScaling;
  std::optional<int> quantizationBits;  // affine; none writes float32
  int quantizationGroupSize = 64;
  std::uint64_t seed = 1;

  static TinyModelSpec qwen2();
  static TinyModelSpec llama();
  static TinyModelSpec qwen3();
  // The dimensions of a 0.6B Qwen3 model (28 layers, hidden 1024, 16 query and 8 key-value heads
  // of 128, intermediate 3072, vocabulary 151936, tied embeddings), 4-bit affine groups of 64:
  // the benchmarks' full-size folder.
  static TinyModelSpec qwen3Shaped0_6B();

  // "config.json" of this spec.
  nlohmann::json config() const;
  // Every tensor of the architecture by key with its float shape (before quantization).
  std::map<std::string, mx::Shape> tensorShapes() const;
};

// Writes config.json and model.safetensors into `folder` (created when missing).
void writeModelFolder(const std::filesystem::path& folder, const TinyModelSpec& spec);

// Copies a quantized folder as a float32 one: every quantized layer dequantized, the
// "quantization" block removed. Other tensors are copied unchanged.
void writeDequantizedFolder(const std::filesystem::path& quantizedFolder, const std::filesystem::path& folder);

// The folder's weights as written (packed for quantized layers).
std::map<std::string, mx::Array> readWeights(const std::filesystem::path& folder);

// Builds the architecture that "config.json" names through the text-model type registry and
// loads the folder's weights (no tokenizer is needed).
std::shared_ptr<LanguageModel> loadModelFolder(const std::filesystem::path& folder);

}  // namespace lm::fixtures
