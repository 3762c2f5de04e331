#pragma once
// safetensors files, read lazily from a memory map and written back to back.
//
//   auto [weights, metadata] = mx::loadSafetensors("model.safetensors");   // nothing read yet
//   mx::eval(weights.at("lm_head.weight"));                                 // reads its bytes
//   mx::saveSafetensors("cache.safetensors", arrays, {{"format", "mlx"}});
//
// A file is untrusted: its header (length, JSON, dtypes, shapes, offsets) is validated before
// any tensor is created, and a bad file throws mx::Error naming the file and the problem.
// Dtypes: F32, F16, BF16, I8, I16, I32, I64, U8, U16, U32, U64, BOOL, C64; F8_E4M3 and
// F8_E8M0 load as raw uint8. The file must stay in place while arrays from it are unevaluated.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/mlx/Array.h"

namespace mx {

using SafetensorsLoad =
    std::pair<std::unordered_map<std::string, Array>, std::unordered_map<std::string, std::string>>;

SafetensorsLoad loadSafetensors(const std::filesystem::path& file);

// The same with each tensor's dtype as the file names it ("F8_E4M3" for a tensor that loads
// as uint8), by tensor name.
struct SafetensorsContents {
  std::unordered_map<std::string, Array> arrays;
  std::unordered_map<std::string, std::string> metadata;
  std::unordered_map<std::string, std::string> storedDtypes;
};
SafetensorsContents readSafetensors(const std::filesystem::path& file);

// Appends ".safetensors" when missing; writes a temporary file beside it and renames it.
// `storedDtypes` names uint8 tensors to be stored as "F8_E4M3" or "F8_E8M0" codes; any other
// entry throws.
void saveSafetensors(std::filesystem::path file,
                     const std::unordered_map<std::string, Array>& arrays,
                     const std::unordered_map<std::string, std::string>& metadata = {},
                     const std::unordered_map<std::string, std::string>& storedDtypes = {});

}  // namespace mx
