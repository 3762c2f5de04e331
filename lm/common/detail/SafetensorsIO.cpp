#include "lm/common/detail/SafetensorsIO.h"

#include <stdexcept>

namespace lm::detail {

// The array library has no safetensors reader yet; these fail clearly until it does.
SafetensorsContents loadSafetensors(const std::filesystem::path&) {
  throw std::logic_error("[loadSafetensors] not available in the array library yet");
}
void saveSafetensors(const std::filesystem::path&, const std::map<std::string, mx::Array>&,
                     const std::map<std::string, std::string>&) {
  throw std::logic_error("[saveSafetensors] not available in the array library yet");
}

}  // namespace lm::detail
