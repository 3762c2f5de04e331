#pragma once
// Cooperative cancellation, as the rest of the system uses it.
//
//   CancellationSource source;                 // owned by whoever may cancel
//   pool.submit([token = source.token()] {
//     CancellationScope scope(token);          // makes it the thread's current token
//     for (...) { checkCancellation(); ... }   // throws CancellationError once cancelled
//   });
//   source.cancel();
//
// A token is a cheap shared handle; cancelling is one-way and thread-safe. Work reacts only at
// the fixed points where it calls checkCancellation() or polls isCancelled(). Callbacks
// registered with onCancel() run once, on the cancelling thread (or at once, on the
// registering thread, when the token is already cancelled); they let blocking work such as a
// network transfer be woken up.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tasks {

// The error every cancelled operation ends with. Its description is what the host sees.
class CancellationError : public std::runtime_error {
 public:
  CancellationError();
};

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;

  bool isCancelled() const noexcept;
  // Throws CancellationError when cancelled.
  void throwIfCancelled() const;

  // Registers `callback` to run when the token is cancelled; returns an id for removal.
  // Returns 0 (and has already run the callback) when the token was cancelled before.
  std::uint64_t onCancel(std::function<void()> callback) const;
  // Removes a registered callback; when cancel() is running it on another thread, waits until
  // it has returned, so what the callback refers to may be destroyed afterwards.
  void removeCallback(std::uint64_t id) const;

 private:
  friend class CancellationSource;
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // The callback cancel() is running (0: none), on which thread, and its end.
    std::uint64_t running = 0;
    std::thread::id cancellingThread;
    std::condition_variable callbackDone;
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancellationSource {
 public:
  CancellationSource();
  CancellationToken token() const { return CancellationToken(state_); }
  void cancel() const;
  bool isCancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<CancellationToken::State> state_;
};

// Removes a callback registration when it goes out of scope.
class CancellationRegistration {
 public:
  CancellationRegistration(const CancellationToken& token, std::function<void()> callback)
      : token_(token), id_(token.onCancel(std::move(callback))) {}
  ~CancellationRegistration() {
    if (id_ != 0) token_.removeCallback(id_);
  }
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;

 private:
  CancellationToken token_;
  std::uint64_t id_;
};

// The token of the task running on this thread (a never-cancelled token outside any scope).
const CancellationToken& currentToken() noexcept;

// Makes `token` the current token of this thread for the scope's lifetime.
class CancellationScope {
 public:
  explicit CancellationScope(CancellationToken token);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  CancellationToken previous_;
};

// Shorthands for the current token.
inline bool isCancelled() noexcept { return currentToken().isCancelled(); }
inline void checkCancellation() { currentToken().throwIfCancelled(); }

}  // namespace tasks
