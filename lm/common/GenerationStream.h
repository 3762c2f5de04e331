#pragma once
// The event stream of one generation and the handle of the task that produces it.
//
//   auto [stream, task] = generateTask(...);
//   while (auto event = stream.next()) { ... }      // blocks; none once the stream finished
//   stream.cancel();                                // or drop the stream: the task is cancelled
//
// The buffer is unbounded: the producer never waits for a slow consumer. A stream that ends
// because its consumer cancelled it or let go of it cancels the producing task; a stream that
// the producer finished cancels nothing. Safe between one producing and one consuming thread.

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/tasks/Cancellation.h"

namespace lm {

namespace detail {
template <class T>
struct StreamState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> buffer;
  bool finished = false;
  bool terminated = false;  // the consumer cancelled or went away
  std::exception_ptr failure;  // set when the producer ended the stream with an error
  tasks::CancellationSource task;
};
}  // namespace detail

// The producing side, held by the generation task.
template <class T>
class StreamProducer {
 public:
  explicit StreamProducer(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
  // Adds an event; false when the consumer is gone (the event is dropped then).
  bool yield(T event) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->terminated || state_->finished) return false;
    state_->buffer.push_back(std::move(event));
    state_->ready.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finished = true;
    state_->ready.notify_all();
  }
  // Ends the stream with a failure, which the consumer's next() throws after the buffered events.
  void finish(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->finished) state_->failure = std::move(failure);
    state_->finished = true;
    state_->ready.notify_all();
  }
  tasks::CancellationToken cancellation() const { return state_->task.token(); }

 private:
  std::shared_ptr<detail::StreamState<T>> state_;
};

// The consuming side. Move-only; destroying it before the end cancels the task.
template <class T>
class GenerationStream {
 public:
  explicit GenerationStream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
  GenerationStream(GenerationStream&&) noexcept = default;
  GenerationStream& operator=(GenerationStream&& other) noexcept {
    if (this != &other) {
      terminate();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  GenerationStream(const GenerationStream&) = delete;
  GenerationStream& operator=(const GenerationStream&) = delete;
  ~GenerationStream() { terminate(); }

  // The next event, waiting for it; none when the stream has ended. A stream that the producer
  // ended with a failure throws it once its buffered events have been read.
  std::optional<T> next() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->buffer.empty() || state_->finished || state_->terminated; });
    if (state_->buffer.empty()) {
      if (state_->failure && !state_->terminated) std::rethrow_exception(state_->failure);
      return std::nullopt;
    }
    T event = std::move(state_->buffer.front());
    state_->buffer.pop_front();
    return event;
  }
  // Ends the stream from the consumer's side and cancels the producing task.
  void cancel() { terminate(); }

 private:
  void terminate() {
    if (!state_) return;
    bool cancelTask = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->finished && !state_->terminated) cancelTask = true;
      state_->terminated = true;
      state_->buffer.clear();
      state_->ready.notify_all();
    }
    if (cancelTask) state_->task.cancel();
  }
  std::shared_ptr<detail::StreamState<T>> state_;
};

// The handle of a generation task: cancel it, or wait for its end.
class GenerationTask {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    tasks::CancellationSource cancellation;
  };
  explicit GenerationTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void cancel() const { state_->cancellation.cancel(); }
  bool isCancelled() const { return state_->cancellation.isCancelled(); }
  // Blocks until the task's body has returned.
  void wait() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->finished; });
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
std::pair<GenerationStream<T>, StreamProducer<T>> makeGenerationStream(tasks::CancellationSource task) {
  auto state = std::make_shared<detail::StreamState<T>>();
  state->task = std::move(task);
  return {GenerationStream<T>(state), StreamProducer<T>(state)};
}

}  // namespace lm
