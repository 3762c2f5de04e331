/*
 * Builds the errors of model loading, each pairing a kind that code can test with a finished
 * message for people. Decoding failures take a longer path: decodingDetail turns the decoder's
 * error into a phrase naming the place in the JSON, and configurationDecodingError sets it behind
 * the file and model names.
 */
#include "lm/common/ModelFactoryError.h"

namespace lm {

namespace {
// Joins path parts with dots, so "a" and "b" give "a.b"; an empty path gives an empty string.
std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}
}  // namespace

ModelFactoryError ModelFactoryError::unsupportedModelType(const std::string& type) {
  return ModelFactoryError(Kind::unsupportedModelType, "Unsupported model type: " + type);
}

ModelFactoryError ModelFactoryError::unsupportedProcessorType(const std::string& type) {
  return ModelFactoryError(Kind::unsupportedProcessorType, "Unsupported processor type: " + type);
}

ModelFactoryError ModelFactoryError::configurationFileError(const std::string& file, const std::string& model,
                                                            const std::string& underlyingDescription) {
  return ModelFactoryError(Kind::configurationFileError,
                           "Error reading '" + file + "' for model '" + model + "': " + underlyingDescription);
}

ModelFactoryError ModelFactoryError::configurationDecodingError(const std::string& file,
                                                                const std::string& model,
                                                                const DecodingError& error) {
  return ModelFactoryError(Kind::configurationDecodingError,
                           "Failed to parse " + file + " for model '" + model + "': " + decodingDetail(error));
}

ModelFactoryError ModelFactoryError::noModelFactoryAvailable() {
  return ModelFactoryError(Kind::noModelFactoryAvailable, "No model factory available via ModelFactoryRegistry");
}

std::string ModelFactoryError::decodingDetail(const DecodingError& error) {
  const auto& path = error.codingPath();
  switch (error.kind()) {
    case DecodingError::Kind::typeMismatch: return "Type mismatch at '" + joined(path) + "'";
    case DecodingError::Kind::valueNotFound: return "Missing value at '" + joined(path) + "'";
    case DecodingError::Kind::keyNotFound: {
      // The coding path stops at the enclosing object, so the missing key is appended to a copy.
      // Path "a" with key "b" reads 'a.b'; at the top level it is just 'b'.
      auto full = path;
      full.push_back(error.missingKey());
      return "Missing field '" + joined(full) + "'";
    }
    case DecodingError::Kind::dataCorrupted:
      if (path.empty()) return "Invalid JSON";
      return "Invalid data at '" + joined(path) + "'";
  }
  // Reached only by a kind not listed above. Leaving out a default case lets compilers warn when a
  // new kind is added.
  return error.what();
}

}  // namespace lm
