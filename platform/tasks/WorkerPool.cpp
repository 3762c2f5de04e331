#include "platform/tasks/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

namespace tasks {

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool([] {
    if (const char* env = std::getenv("ORVEK_THREADS")) {
      long n = std::strtol(env, nullptr, 10);
      if (n > 0 && n < 1024) return static_cast<std::size_t>(n);
    }
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  }());
  return pool;
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

namespace {
struct LoopState {
  std::size_t begin, end, chunk, chunks;
  std::function<void(std::size_t, std::size_t)> body;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  std::condition_variable done;
  std::exception_ptr error;

  // Runs chunks until none are left; returns when this thread can take no more.
  void work() {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= chunks) return;
      std::size_t lo = begin + i * chunk;
      std::size_t hi = std::min(end, lo + chunk);
      try {
        body(lo, hi);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
      }
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
        std::lock_guard lock(mutex);
        done.notify_all();
      }
    }
  }
};
}  // namespace

void parallelFor(std::size_t begin, std::size_t end, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& body, WorkerPool& pool) {
  if (end <= begin) return;
  std::size_t n = end - begin;
  grain = std::max<std::size_t>(grain, 1);
  std::size_t maxChunks = (n + grain - 1) / grain;
  std::size_t workers = pool.size() + 1;
  if (maxChunks <= 1 || workers <= 1) {
    body(begin, end);
    return;
  }
  // A few chunks per worker evens out uneven rows without much scheduling overhead.
  std::size_t chunks = std::min(maxChunks, workers * 16);
  auto state = std::make_shared<LoopState>();
  state->begin = begin;
  state->end = end;
  state->chunk = (n + chunks - 1) / chunks;
  state->chunks = (n + state->chunk - 1) / state->chunk;
  state->body = body;
  std::size_t helpers = std::min(pool.size(), state->chunks - 1);
  for (std::size_t i = 0; i < helpers; ++i) pool.post([state] { state->work(); });
  state->work();
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return state->finished.load() == state->chunks; });
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace tasks
