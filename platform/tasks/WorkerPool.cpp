#include "platform/tasks/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tasks {

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

using Clock = std::chrono::steady_clock;
// How long an idle worker keeps polling for the next loop before it sleeps.
constexpr auto kPollTime = std::chrono::microseconds(200);
// How long a waiting thread spins before it starts yielding its core.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Spins until done() holds: first with pause, then yielding so that a preempted worker holding
// a chunk gets the core back quickly on a busy machine.
template <class Done>
void spinUntil(Done done) {
  auto start = Clock::now();
  for (unsigned i = 0; !done(); ++i) {
    if ((i & 63u) == 63u && Clock::now() - start > kSpinTime) {
      std::this_thread::yield();
    } else {
      cpuRelax();
    }
  }
}

// Chunks of one loop, claimed one at a time by whichever thread gets there first.
struct Chunks {
  std::size_t begin = 0, end = 0, chunk = 1, count = 0;
  const std::function<void(std::size_t, std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex errorMutex;
  std::exception_ptr error;

  void work() {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      std::size_t lo = begin + i * chunk;
      std::size_t hi = std::min(end, lo + chunk);
      try {
        (*body)(lo, hi);
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!error) error = std::current_exception();
      }
      finished.fetch_add(1, std::memory_order_acq_rel);
    }
  }
};

}  // namespace

struct WorkerPool::LoopSlot {
  Chunks chunks;
  std::atomic<bool> open{false};
};

WorkerPool::WorkerPool(std::size_t threads) : slot_(std::make_unique<LoopSlot>()) {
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

// Never destroyed: threads still evaluating at exit (an asynchronous evaluation, a request
// being cancelled) may use it while static objects are torn down. A loop runs on the workers
// and its calling thread, so one worker fewer than the threads wanted keeps every thread of a
// loop on a core of its own.
WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool([] {
    std::size_t threads = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    if (const char* env = std::getenv("ORVEK_THREADS")) {
      long n = std::strtol(env, nullptr, 10);
      if (n > 0 && n < 1024) threads = static_cast<std::size_t>(n);
    }
    return std::max<std::size_t>(threads - 1, 1);
  }());
  return *pool;
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
  }
  ready_.notify_one();
}

bool WorkerPool::runQueuedJob() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
  }
  job();
  return true;
}

// A worker enters the slot only while the loop it saw announced is still open; the loop's
// owner waits for every entered worker to leave before it reuses or releases the slot.
void WorkerPool::joinLoop(std::uint64_t generation) {
  inside_.fetch_add(1, std::memory_order_seq_cst);
  if (generation_.load(std::memory_order_seq_cst) == generation &&
      slot_->open.load(std::memory_order_seq_cst)) {
    slot_->chunks.work();
  }
  inside_.fetch_sub(1, std::memory_order_release);
}

void WorkerPool::run() {
  std::uint64_t seen = generation_.load(std::memory_order_acquire);
  for (;;) {
    // Poll for loops and jobs for a while after the last piece of work, unless told to park.
    auto idleSince = Clock::now();
    const std::uint64_t parked = parkGeneration_.load(std::memory_order_relaxed);
    bool worked = false;
    for (unsigned i = 0;; ++i) {
      std::uint64_t g = generation_.load(std::memory_order_acquire);
      if (g != seen) {
        seen = g;
        joinLoop(g);
        worked = true;
        break;
      }
      if (queued_.load(std::memory_order_acquire) != 0 && runQueuedJob()) {
        worked = true;
        break;
      }
      if (parkGeneration_.load(std::memory_order_relaxed) != parked) break;
      if ((i & 255u) == 255u && Clock::now() - idleSince > kPollTime) break;
      cpuRelax();
    }
    if (worked) continue;
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    ready_.wait(lock, [&] {
      return stopping_ || !jobs_.empty() || generation_.load(std::memory_order_seq_cst) != seen;
    });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    if (stopping_ && jobs_.empty()) return;
  }
}

bool WorkerPool::broadcast(std::size_t begin, std::size_t end, std::size_t chunk,
                           std::size_t chunks,
                           const std::function<void(std::size_t, std::size_t)>& body) {
  if (slotTaken_.exchange(true, std::memory_order_acquire)) return false;
  Chunks& c = slot_->chunks;
  c.begin = begin;
  c.end = end;
  c.chunk = chunk;
  c.count = chunks;
  c.body = &body;
  c.next.store(0, std::memory_order_relaxed);
  c.finished.store(0, std::memory_order_relaxed);
  c.error = nullptr;
  slot_->open.store(true, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard lock(mutex_); }
    ready_.notify_all();
  }
  c.work();
  spinUntil([&] { return c.finished.load(std::memory_order_acquire) == chunks; });
  slot_->open.store(false, std::memory_order_seq_cst);
  spinUntil([&] { return inside_.load(std::memory_order_seq_cst) == 0; });
  std::exception_ptr error = std::move(c.error);
  c.error = nullptr;
  slotTaken_.store(false, std::memory_order_release);
  if (error) std::rethrow_exception(error);
  return true;
}

namespace {
// A loop run through the job queue, for when the broadcast slot is taken.
struct QueuedLoop {
  Chunks chunks;
  std::function<void(std::size_t, std::size_t)> body;
  std::mutex mutex;
  std::condition_variable done;

  void work() {
    chunks.work();
    if (chunks.finished.load(std::memory_order_acquire) == chunks.count) {
      std::lock_guard lock(mutex);
      done.notify_all();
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
  std::size_t chunk = (n + chunks - 1) / chunks;
  chunks = (n + chunk - 1) / chunk;
  if (pool.broadcast(begin, end, chunk, chunks, body)) return;

  auto state = std::make_shared<QueuedLoop>();
  state->body = body;
  Chunks& c = state->chunks;
  c.begin = begin;
  c.end = end;
  c.chunk = chunk;
  c.count = chunks;
  c.body = &state->body;
  std::size_t helpers = std::min(pool.size(), chunks - 1);
  for (std::size_t i = 0; i < helpers; ++i) pool.post([state] { state->work(); });
  state->work();
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return c.finished.load(std::memory_order_acquire) == c.count; });
  if (c.error) std::rethrow_exception(c.error);
}

}  // namespace tasks
