#pragma once
// The errors of model factories and registries; what() is the description.

#include <stdexcept>
#include <string>

#include "lm/common/JSONDecoder.h"

namespace lm {

class ModelFactoryError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedModelType,
    unsupportedProcessorType,
    configurationFileError,
    configurationDecodingError,
    noModelFactoryAvailable,
  };

  // "Unsupported model type: <type>"
  static ModelFactoryError unsupportedModelType(const std::string& type);
  // "Unsupported processor type: <type>"
  static ModelFactoryError unsupportedProcessorType(const std::string& type);
  // "Error reading '<file>' for model '<model>': <underlying description>"
  static ModelFactoryError configurationFileError(const std::string& file, const std::string& model,
                                                  const std::string& underlyingDescription);
  // "Failed to parse <file> for model '<model>': <decodingDetail(error)>"
  static ModelFactoryError configurationDecodingError(const std::string& file, const std::string& model,
                                                      const DecodingError& error);
  // "No model factory available via ModelFactoryRegistry"
  static ModelFactoryError noModelFactoryAvailable();

  // Where a decoding failed: "Type mismatch at 'a.b'", "Missing value at 'a'", "Missing field
  // 'a.key'", "Invalid JSON" (empty path) or "Invalid data at 'a'".
  static std::string decodingDetail(const DecodingError& error);

  Kind kind() const { return kind_; }

 private:
  ModelFactoryError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

}  // namespace lm
