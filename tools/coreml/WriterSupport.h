#pragma once
// Pieces the bundle writer and the package writer both use: the binary16 rounding of stored
// fp16 values, the array data-type codes of a feature description, and whole-file writes.

#include <cstdint>
#include <filesystem>
#include <string>

namespace coreml::tools::detail {

// The binary16 bits of `f`, rounded to nearest even; nan stays nan, overflow becomes inf.
std::uint16_t toHalf(float f);
// ArrayFeatureType data-type code for "Float16", "Float32", "Double", "Int32" or "Int8";
// any other name is treated as Float32.
std::int32_t arrayTypeCode(const std::string& dataType);
// Replaces `path` with `bytes`; throws std::runtime_error("cannot write PATH") on failure.
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace coreml::tools::detail
