#pragma once
// The one place where lm/common calls the array library's safetensors reader and writer.

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "platform/mlx/Array.h"

namespace lm::detail {

using SafetensorsContents = std::pair<std::map<std::string, mx::Array>, std::map<std::string, std::string>>;

// Arrays (lazy, read at evaluation) and the header's metadata map.
SafetensorsContents loadSafetensors(const std::filesystem::path& path);
void saveSafetensors(const std::filesystem::path& path, const std::map<std::string, mx::Array>& arrays,
                     const std::map<std::string, std::string>& metadata);

}  // namespace lm::detail
