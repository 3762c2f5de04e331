/*
 * A source and its tokens share one State, whose flag is read without the lock while the callbacks
 * and the running id change under its mutex. cancel() sets the flag under that mutex and then
 * drains the callbacks in id order, so a concurrent onCancel() either registers in time to be
 * drained or sees the flag and runs its callback itself. Scopes swap the thread's current token
 * and put the old one back, so they must end in reverse order on the thread that opened them.
 */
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
  // Runs after the lock is released, so the callback may use this token again.
  callback();
  return 0;
}

void CancellationToken::removeCallback(std::uint64_t id) const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->callbacks.erase(id);
  // A callback that removes itself runs on the cancelling thread; waiting there would never end.
  if (state_->running == id && state_->cancellingThread != std::this_thread::get_id()) {
    state_->callbackDone.wait(lock, [&] { return state_->running != id; });
  }
}

CancellationSource::CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}

// Callbacks run one at a time without the lock held; each stays known as running until it
// returns, so that removing it from another thread waits for it.
void CancellationSource::cancel() const {
  std::unique_lock lock(state_->mutex);
  // Later calls return at once, possibly while the first is still running callbacks.
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  state_->cancellingThread = std::this_thread::get_id();
  auto& state = *state_;
  // Also when a callback throws: the lock is taken back and its waiters released.
  struct Finished {
    std::unique_lock<std::mutex>& lock;
    CancellationToken::State& state;
    ~Finished() {
      if (!lock.owns_lock()) lock.lock();
      state.running = 0;
      state.cancellingThread = std::thread::id();
      state.callbackDone.notify_all();
    }
  } finished{lock, state};
  while (!state.callbacks.empty()) {
    // Taking the entry out keeps the function alive during its call, even if its id is removed
    // meanwhile.
    auto entry = state.callbacks.extract(state.callbacks.begin());
    state.running = entry.key();
    lock.unlock();
    entry.mapped()();
    lock.lock();
    state.running = 0;
    state.callbackDone.notify_all();
  }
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
