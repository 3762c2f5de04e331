/*
 * Keeps contending callers in a queue of stack-allocated waiters: lock() parks itself there, and
 * unlock() grants ownership to the front one without clearing isLocked_.
 */
#include "lm/common/SerialAccess.h"

namespace lm {

void AsyncMutex::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!isLocked_) {
    isLocked_ = true;
    return;
  }
  Waiter me;
  waiters_.push_back(&me);
  me.wake.wait(guard, [&] { return me.granted; });
}

void AsyncMutex::unlock() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (waiters_.empty()) {
    isLocked_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;  // the lock stays taken, on the waiter's behalf
  // Notified while mutex_ is held: the Waiter lives on the waiting thread's stack and may vanish
  // once lock() can return.
  next->wake.notify_one();
}

bool AsyncMutex::isLocked() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return isLocked_;
}

std::size_t AsyncMutex::waiterCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiters_.size();
}

}  // namespace lm
