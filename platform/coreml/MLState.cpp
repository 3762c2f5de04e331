#include "platform/coreml/MLState.h"

#include "platform/coreml/MLModelError.h"

namespace coreml {

void MLState::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) {
  auto it = buffers_.find(stateName);
  if (it == buffers_.end()) throw MLModelError::unknownState(stateName);
  body(*it->second);
}

}  // namespace coreml
