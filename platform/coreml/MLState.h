#pragma once
// The persistent state of a stateful model (for example a key-value cache), as the platform's
// MLState. Made by MLModel::makeState(), zero-filled, and carried across the predictions that
// are given it. One state must not be used by two predictions at once.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/coreml/MLMultiArray.h"

namespace coreml {

class MLState {
 public:
  // Calls `body` with the stored array of a state, for reading or filling it.
  // Throws MLModelError for a name the model does not declare.
  void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body);

 private:
  friend class MLModel;
  MLState(const void* owner, std::map<std::string, std::shared_ptr<MLMultiArray>> buffers)
      : owner_(owner), buffers_(std::move(buffers)) {}
  const void* owner_;
  std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
};

}  // namespace coreml
