#include "lm/models/ModelArchitectureError.h"

namespace lm {

ModelArchitectureError ModelArchitectureError::ropeFactorNotFloat() {
  return ModelArchitectureError("ropeScaling.factor must be a float");
}

ModelArchitectureError ModelArchitectureError::outOfRange(const std::string& field, std::int64_t value,
                                                          const std::string& expected) {
  return ModelArchitectureError("Unsupported model configuration: " + field + " is " + std::to_string(value) +
                                ", expected " + expected);
}

}  // namespace lm
