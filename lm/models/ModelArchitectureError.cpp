/*
 * Builds the texts of the architecture errors in one place, so callers pass a field, the value
 * found and what was expected. Each function returns the error by value and throws nothing itself;
 * the caller writes the throw. The configuration messages share one prefix, and the float overload
 * turns its number into text and hands it to the text overload.
 */
#include "lm/models/ModelArchitectureError.h"

#include <sstream>

namespace lm {

ModelArchitectureError ModelArchitectureError::ropeFactorNotFloat() {
  return ModelArchitectureError("ropeScaling.factor must be a float");
}

ModelArchitectureError ModelArchitectureError::outOfRange(const std::string& field, std::int64_t value,
                                                          const std::string& expected) {
  return ModelArchitectureError("Unsupported model configuration: " + field + " is " + std::to_string(value) +
                                ", expected " + expected);
}

ModelArchitectureError ModelArchitectureError::invalidValue(const std::string& field, const std::string& value,
                                                            const std::string& expected) {
  return ModelArchitectureError("Unsupported model configuration: " + field + " is " + value + ", expected " +
                                expected);
}

ModelArchitectureError ModelArchitectureError::invalidValue(const std::string& field, float value,
                                                            const std::string& expected) {
  // A stream keeps tiny values visible: 1e-7 prints as 1e-07, where std::to_string would give
  // 0.000000.
  std::ostringstream text;
  text << value;
  // The std::string argument selects the text overload, so this does not call itself.
  return invalidValue(field, text.str(), expected);
}

ModelArchitectureError ModelArchitectureError::hiddenSizeNotDivisible() {
  return ModelArchitectureError("hidden_size must be divisible by num_heads");
}

ModelArchitectureError ModelArchitectureError::tooFewLayerEntries(const std::string& key, std::size_t count,
                                                                  int layers) {
  return ModelArchitectureError(key + " holds " + std::to_string(count) + " entries for " + std::to_string(layers) +
                                " layers");
}

// The caller decides what counts as a layer here; NemotronH passes only the layers that need a
// cache.
ModelArchitectureError ModelArchitectureError::tooFewCaches(std::size_t count, std::size_t layers) {
  return ModelArchitectureError("The cache list holds " + std::to_string(count) + " caches for " +
                                std::to_string(layers) + " layers");
}

}  // namespace lm
