#include "platform/coreml/MLState.h"

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/detail/ModelRuntime.h"

namespace coreml {

MLState::MLState(const void* owner, std::map<std::string, std::shared_ptr<MLMultiArray>> buffers)
    : owner_(owner), buffers_(std::move(buffers)), store_(std::make_unique<detail::StateStore>()) {}

MLState::~MLState() = default;

void MLState::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) {
  auto it = buffers_.find(stateName);
  if (it == buffers_.end()) throw MLModelError::unknownState(stateName);
  auto kept = store_->states.find(stateName);
  if (kept != store_->states.end() && kept->second.current) {
    // The program's values are exact in the array's type (fp16 states are rounded as written).
    const detail::Tensor& t = kept->second.tensor;
    if (t.floatStorage()) it->second->copyFrom(t.f());
    else it->second->copyFrom(t.i());
    kept->second.current = false;  // the body may change the array
  }
  body(*it->second);
}

}  // namespace coreml
