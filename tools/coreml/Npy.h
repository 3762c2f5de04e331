#pragma once
// Minimal reader and writer of NumPy ".npy" files: little-endian float32 ("<f4"), float64
// ("<f8"), float16 ("<f2") and int32 ("<i4"), C order. The reader checks the header and that the data fits.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace coreml::tools {

struct NpyArray {
  std::string descr;                 // "<f4", "<f8", "<f2" or "<i4"
  std::vector<std::int64_t> shape;
  std::vector<std::uint8_t> data;    // raw little-endian elements, C order
};

// Throws std::runtime_error with a description.
NpyArray readNpy(const std::filesystem::path& path);
void writeNpy(const std::filesystem::path& path, const NpyArray& array);

}  // namespace coreml::tools
