#include "platform/tasks/Cancellation.h"

#include <vector>

namespace tasks {

CancellationError::CancellationError() : std::runtime_error("The operation was cancelled.") {}

bool CancellationToken::isCancelled() const noexcept {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

void CancellationToken::throwIfCancelled() const {
  if (isCancelled()) throw CancellationError();
}

std::uint64_t CancellationToken::onCancel(std::function<void()> callback) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancellationToken::removeCallback(std::uint64_t id) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

CancellationSource::CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}

void CancellationSource::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, callback] : callbacks) callback();
}

namespace {
thread_local CancellationToken tCurrent;
}

const CancellationToken& currentToken() noexcept { return tCurrent; }

CancellationScope::CancellationScope(CancellationToken token) : previous_(std::move(tCurrent)) {
  tCurrent = std::move(token);
}

CancellationScope::~CancellationScope() { tCurrent = std::move(previous_); }

}  // namespace tasks
