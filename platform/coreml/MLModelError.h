#pragma once
// The one error type of the runtime. `what()` is the human-readable description; `code()`
// mirrors the platform's error codes so callers can tell the broad kind apart.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace coreml {

class MLModelError : public std::runtime_error {
 public:
  enum class Code : std::int32_t { generic = 0, featureType = 1, io = 3, parameters = 7, predictionCancelled = 11 };

  MLModelError(Code code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  Code code() const noexcept { return code_; }

  // Arrays.
  static MLModelError invalidShape(const std::string& detail);
  static MLModelError arrayIndexOutOfRange(std::int64_t index, std::int64_t count);
  static MLModelError allocationFailed(std::int64_t bytes);

  // Loading. `bundle` is the bundle folder as given.
  static MLModelError bundleNotFound(const std::string& bundle);
  static MLModelError missingCompiledDescription(const std::string& bundle);
  static MLModelError malformedBundle(const std::string& bundle, const std::string& detail);
  static MLModelError unknownOperation(const std::string& bundle, const std::string& op,
                                       const std::string& function);
  // Every operation of a function the runtime lacks, named at once (in program order).
  static MLModelError unknownOperations(const std::string& bundle, const std::vector<std::string>& ops,
                                        const std::string& function);
  static MLModelError unregisteredScriptedFunction(const std::string& bundle, const std::string& name);
  static MLModelError functionNotFound(const std::string& bundle, const std::string& function);
  // `model` is "Model bundle X" or "Model package X"; `kind` words for the model type ("a
  // neural network"), `typeName` its member name in the model file ("neuralNetwork").
  static MLModelError unsupportedModelType(const std::string& model, const std::string& kind,
                                           const std::string& typeName);

  // Compiling. `package` is the package as given.
  static MLModelError packageNotFound(const std::string& package);
  static MLModelError malformedPackage(const std::string& package, const std::string& detail);
  static MLModelError alreadyCompiled(const std::string& bundle);

  // Prediction.
  static MLModelError missingInput(const std::string& name);
  static MLModelError inputNotMultiArray(const std::string& name);
  static MLModelError inputTypeMismatch(const std::string& name, const std::string& expected,
                                        const std::string& got);
  static MLModelError inputShapeMismatch(const std::string& name, const std::string& detail);
  static MLModelError outputBackingMismatch(const std::string& name, const std::string& detail);
  static MLModelError stateRequired();
  static MLModelError stateFromOtherModel(const std::string& name);
  static MLModelError unknownState(const std::string& name);
  static MLModelError predictionFailed(const std::string& detail);

 private:
  Code code_;
};

}  // namespace coreml
