#pragma once
// Test seam: a scripted model. A test registers a C++ function under a name; a bundle whose
// folder holds "scripted-function.txt" with that name (and the usual "coremldata.bin" and
// "metadata.json" describing its inputs and outputs) loads as a model that calls the function
// on every prediction. Real bundles never take this path: they carry a program.

#include <functional>
#include <map>
#include <string>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLState.h"

namespace coreml {

// Receives the prediction's inputs and the state (null for stateless calls); returns the
// outputs by name. An exception it throws reaches the caller of the prediction unchanged.
using ScriptedFunction =
    std::function<std::map<std::string, MLFeatureValue>(const MLFeatureProvider& inputs, MLState* state)>;

// Registers (or replaces) a function; thread-safe. Models loaded earlier keep their function.
void registerScriptedFunction(const std::string& name, ScriptedFunction function);
void unregisterScriptedFunction(const std::string& name);

}  // namespace coreml
