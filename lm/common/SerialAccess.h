#pragma once
// Serial access to state that must not be used by two callers at once.
//
//   AsyncMutex: a first-come-first-served lock; a caller that finds it held waits in line and
//     is handed the lock when its turn comes (the release passes ownership straight to the
//     oldest waiter, so no newcomer can slip in between). Not re-entrant, records no owner,
//     and waiting is not cancellable.
//   SerialAccessContainer<T>: a value behind its own AsyncMutex, reached only through read()
//     (the body gets a copy) and update() (the body gets the stored value).
//   SendableBox<T>: a one-shot box that carries a value into another task; consume() takes
//     it out, and a second consume() ends the process with "value already consumed".
//
// Waiting callers block their thread; bodies run on the caller's thread while the lock is
// held, and a body that throws releases the lock before the exception reaches the caller.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "lm/common/FatalError.h"

namespace lm {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  void lock();
  // Hands the lock to the oldest waiter, or frees it; harmless on a free mutex.
  void unlock();

  template <class F>
  auto withLock(F&& body) -> std::invoke_result_t<F&> {
    lock();
    struct Release {
      AsyncMutex* m;
      ~Release() { m->unlock(); }
    } release{this};
    return body();
  }

  bool isLocked() const;
  std::size_t waiterCount() const;

 private:
  struct Waiter {
    bool granted = false;
    std::condition_variable wake;
  };
  mutable std::mutex mutex_;
  bool isLocked_ = false;
  std::deque<Waiter*> waiters_;
};

template <class T>
class SerialAccessContainer {
 public:
  explicit SerialAccessContainer(T value) : value_(std::move(value)) {}
  SerialAccessContainer(const SerialAccessContainer&) = delete;
  SerialAccessContainer& operator=(const SerialAccessContainer&) = delete;

  // Runs `body(copy)` under the lock; changes to the copy are not kept.
  template <class F>
  auto read(F&& body) -> std::invoke_result_t<F&, T&> {
    return lock_.withLock([&]() -> std::invoke_result_t<F&, T&> {
      T copy = value_;
      return body(copy);
    });
  }

  // Runs `body(value)` on the stored value under the lock; changes stay, also when the body
  // throws afterwards.
  template <class F>
  auto update(F&& body) -> std::invoke_result_t<F&, T&> {
    return lock_.withLock([&]() -> std::invoke_result_t<F&, T&> { return body(value_); });
  }

  AsyncMutex& lock() { return lock_; }

 private:
  T value_;
  AsyncMutex lock_;
};

template <class T>
class SendableBox {
 public:
  explicit SendableBox(T value) : value_(std::move(value)) {}

  T consume() {
    if (!value_) fatalError("value already consumed");
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

 private:
  std::optional<T> value_;
};

}  // namespace lm
