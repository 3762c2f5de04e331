#pragma once
// The error of the text-model architectures: a configuration that no model can be built
// from. what() is the description.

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
};

}  // namespace lm
