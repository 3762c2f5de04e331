#pragma once
// Model folders for the language-model benchmarks stored as the real folders are: every float
// tensor (norms, quantization scales and biases, unquantized weights) in bfloat16, so the
// model's activations and key-value caches are bfloat16 as they are in use.

#include <cstddef>
#include <filesystem>
#include <unordered_map>

#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"
#include "tools/lm/ModelFolderWriter.h"

namespace bench {

// Writes `spec` into `folder` and rewrites its float32 tensors as bfloat16. Returns the bytes
// of all tensors as stored (packed weights included): what one token's pass reads.
inline std::size_t writeBfloat16ModelFolder(const std::filesystem::path& folder, const lm::fixtures::TinyModelSpec& spec) {
  lm::fixtures::writeModelFolder(folder, spec);
  std::unordered_map<std::string, mx::Array> weights;
  std::size_t bytes = 0;
  for (auto& [name, a] : lm::fixtures::readWeights(folder)) {
    mx::Array w = a.dtype() == mx::float32 ? mx::astype(a, mx::bfloat16) : a;
    mx::eval(w);
    bytes += w.nbytes();
    weights.emplace(name, w);
  }
  mx::saveSafetensors(folder / "model.safetensors", weights, {{"format", "mlx"}});
  return bytes;
}

}  // namespace bench
