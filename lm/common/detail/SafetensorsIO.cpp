/*
 * Converts between the ordered maps used here and the map types of the array library's safetensors
 * reader and writer.
 */
#include "lm/common/detail/SafetensorsIO.h"

#include "platform/mlx/IO.h"

namespace lm::detail {

SafetensorsContents loadSafetensors(const std::filesystem::path& path) {
  auto [arrays, metadata] = mx::loadSafetensors(path);
  SafetensorsContents out;
  for (auto& [key, array] : arrays) out.first.insert_or_assign(key, array);
  for (auto& [key, value] : metadata) out.second[key] = value;
  return out;
}

void saveSafetensors(const std::filesystem::path& path, const std::map<std::string, mx::Array>& arrays,
                     const std::map<std::string, std::string>& metadata) {
  // The writer is given unordered maps, so the key order of the arguments is not carried over to
  // it.
  std::unordered_map<std::string, mx::Array> a(arrays.begin(), arrays.end());
  std::unordered_map<std::string, std::string> m(metadata.begin(), metadata.end());
  mx::saveSafetensors(path, a, m);
}

}  // namespace lm::detail
