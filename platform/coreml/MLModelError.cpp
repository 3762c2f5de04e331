/*
 * Builds the runtime's errors, each pairing a code with a finished message. The functions return
 * the error and leave the throw to the caller, as MLModel::load does. Bundle and package file
 * problems carry the io code, and unsuitable inputs or output backings carry featureType. An
 * absent function carries parameters, and the rest are generic, so callers that branch on the code
 * depend on this grouping.
 */
#include "platform/coreml/MLModelError.h"

namespace coreml {

using Code = MLModelError::Code;

MLModelError MLModelError::invalidShape(const std::string& detail) {
  return {Code::generic, "Invalid multi-array shape: " + detail};
}
// Also used by MLArrayBatchProvider::features, where the count is the number of providers in the
// batch.
MLModelError MLModelError::arrayIndexOutOfRange(std::int64_t index, std::int64_t count) {
  return {Code::generic, "Multi-array index " + std::to_string(index) + " is out of range for " +
                             std::to_string(count) + " elements"};
}
MLModelError MLModelError::allocationFailed(std::int64_t bytes) {
  return {Code::generic, "Failed to allocate " + std::to_string(bytes) + " bytes for a multi-array"};
}
// MLModel::load gives this for any path that is not a directory, so an ordinary file there ends up
// here too.
MLModelError MLModelError::bundleNotFound(const std::string& bundle) {
  return {Code::io, "Model bundle not found: " + bundle};
}
MLModelError MLModelError::missingCompiledDescription(const std::string& bundle) {
  return {Code::io, "Model bundle " + bundle + " has no coremldata.bin"};
}
// The detail is not limited to format problems: MLModel::load also reports running out of memory
// for the constants this way.
MLModelError MLModelError::malformedBundle(const std::string& bundle, const std::string& detail) {
  return {Code::io, "Malformed model bundle " + bundle + ": " + detail};
}
MLModelError MLModelError::unknownOperation(const std::string& bundle, const std::string& op,
                                            const std::string& function) {
  return unknownOperations(bundle, {op}, function);
}
MLModelError MLModelError::unknownOperations(const std::string& bundle, const std::vector<std::string>& ops,
                                             const std::string& function) {
  std::string list;
  // Quotes each name and puts the separator before all but the first: "a" and "b" become "'a',
  // 'b'". The wording below turns singular for exactly one name.
  for (std::size_t k = 0; k < ops.size(); ++k) list += (k ? ", '" : "'") + ops[k] + "'";
  return {Code::generic, "Model bundle " + bundle + (ops.size() == 1 ? " uses the operation " : " uses the operations ") +
                             list + " (function '" + function + "'), which this runtime does not support"};
}
MLModelError MLModelError::unregisteredScriptedFunction(const std::string& bundle, const std::string& name) {
  return {Code::generic, "Model bundle " + bundle + " names the scripted function '" + name +
                             "', which is not registered"};
}
MLModelError MLModelError::functionNotFound(const std::string& bundle, const std::string& function) {
  return {Code::parameters, "Model bundle " + bundle + " has no function '" + function + "'"};
}
// The kind is placed directly between "holds" and "model", so it must bring its own article.
MLModelError MLModelError::unsupportedModelType(const std::string& model, const std::string& kind,
                                                const std::string& typeName) {
  return {Code::generic, model + " holds " + kind + " model ('" + typeName +
                             "'), which this runtime does not support: it runs ML programs only"};
}
MLModelError MLModelError::packageNotFound(const std::string& package) {
  return {Code::io, "Model package not found: " + package};
}
MLModelError MLModelError::malformedPackage(const std::string& package, const std::string& detail) {
  return {Code::io, "Malformed model package " + package + ": " + detail};
}
MLModelError MLModelError::alreadyCompiled(const std::string& bundle) {
  return {Code::generic, "Model " + bundle + " is already a compiled bundle (.mlmodelc), not a package: load it with MLModel::load"};
}
MLModelError MLModelError::missingInput(const std::string& name) {
  return {Code::featureType, "Required input feature not passed to neural network: " + name};
}
MLModelError MLModelError::inputNotMultiArray(const std::string& name) {
  return {Code::featureType, "Input feature " + name + " is not a multi-array"};
}
// The expected type comes before the actual one in the parameters, but the message prints them the
// other way round. Both are strings, so the compiler will not notice a swap.
MLModelError MLModelError::inputTypeMismatch(const std::string& name, const std::string& expected,
                                             const std::string& got) {
  return {Code::featureType, "Input feature " + name + " has element type " + got + ", expected " + expected};
}
MLModelError MLModelError::inputShapeMismatch(const std::string& name, const std::string& detail) {
  return {Code::featureType, "Input feature " + name + " has an unsupported shape: " + detail};
}
MLModelError MLModelError::outputBackingMismatch(const std::string& name, const std::string& detail) {
  return {Code::featureType, "Output backing for " + name + " does not fit: " + detail};
}
// Raised when a model with declared states is run through an overload that takes no state, which
// includes batch and asynchronous predictions.
MLModelError MLModelError::stateRequired() {
  return {Code::generic, "This model is stateful: pass a state made by makeState()"};
}
// MLModel passes the first of its own state names in map order, so the name does not single out a
// mismatched buffer.
MLModelError MLModelError::stateFromOtherModel(const std::string& name) {
  return {Code::generic, "The state passed does not belong to this model (state '" + name + "')"};
}
MLModelError MLModelError::unknownState(const std::string& name) {
  return {Code::generic, "The state has no buffer named '" + name + "'"};
}
MLModelError MLModelError::predictionFailed(const std::string& detail) {
  return {Code::generic, "Prediction failed: " + detail};
}

}  // namespace coreml
