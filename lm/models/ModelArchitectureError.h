#pragma once
// The error of the text-model architectures: a configuration that no model can be built
// from. what() is the description.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace lm {

class ModelArchitectureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // "ropeScaling.factor must be a float"
  static ModelArchitectureError ropeFactorNotFloat();
  // "Unsupported model configuration: <field> is <value>, expected <expected>"
  static ModelArchitectureError outOfRange(const std::string& field, std::int64_t value, const std::string& expected);
  // The same for a value that is not an integer (a float, a text).
  static ModelArchitectureError invalidValue(const std::string& field, const std::string& value,
                                             const std::string& expected);
  // A float value, written in the shortest form that reads back ("0.5", "inf").
  static ModelArchitectureError invalidValue(const std::string& field, float value, const std::string& expected);
  // "hidden_size must be divisible by num_heads"
  static ModelArchitectureError hiddenSizeNotDivisible();
  // "<key> holds <count> entries for <layers> layers"
  static ModelArchitectureError tooFewLayerEntries(const std::string& key, std::size_t count, int layers);
  // "The cache list holds <count> caches for <layers> layers"
  static ModelArchitectureError tooFewCaches(std::size_t count, std::size_t layers);
};

}  // namespace lm
