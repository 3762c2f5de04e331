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

namespace detail {
class PlannedProgram;
struct StateStore;
}  // namespace detail

class MLState {
 public:
  ~MLState();
  MLState(const MLState&) = delete;
  MLState& operator=(const MLState&) = delete;

  // Calls `body` with the stored array of a state, for reading or filling it.
  // Throws MLModelError for a name the model does not declare.
  void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body);

 private:
  friend class MLModel;
  friend class detail::PlannedProgram;
  MLState(const void* owner, std::map<std::string, std::shared_ptr<MLMultiArray>> buffers);
  const void* owner_;
  std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
  // The states as a planned program keeps them (see detail/ModelRuntime.h).
  std::unique_ptr<detail::StateStore> store_;
};

}  // namespace coreml
