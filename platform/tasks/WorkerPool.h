#pragma once
// A fixed pool of worker threads for unstructured tasks and data-parallel loops.
//
//   auto done = WorkerPool::shared().submit([] { return work(); });   // std::future
//   parallelFor(0, rows, 64, [&](size_t begin, size_t end) { ... });
//
// submit() captures a task's exception in its future, so failures reach the joining thread.
// parallelFor() splits [begin, end) into chunks of at least `grain`; the calling thread works
// on chunks too and returns once every chunk is done, so nesting it inside a pool task cannot
// deadlock. The first exception thrown by a chunk is rethrown to the caller. Each thread of a
// loop owns an equal part of the range and works through it from the front; a thread done
// with its part takes over half of the largest part left, so no thread waits long on another.
// parallelForTapering() does the same with pieces that shrink from `maxPiece` to `grain` as a
// part runs out, for loops whose items all cost alike (a pass over memory).
//
// Loops are broadcast to the workers through one shared slot: idle workers poll it for a
// short while before they sleep, so back-to-back loops (a decode step runs hundreds of them)
// start in well under a microsecond instead of paying a thread wake-up each; a worker that has
// polled for some microseconds yields its core between polls, so that on a busy machine other
// threads run while it is idle rather than while it holds a piece of a loop. A loop started
// while the slot is taken (a nested loop, or a second thread's) goes through the job queue.
//
// A loop may name the memory the loop after it will read (NextLoop): each worker that ran part
// of it then brings its own part of that memory into its cache while it waits, so the next
// loop starts on warm lines instead of every thread asking memory for its first ones at once.
// It is a hint: it changes which lines are cached, never what a loop computes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tasks {

// Memory of the items of a loop: items [first, first + count), item i at
// base + (i - first) * itemBytes; or, with groupItems > 0, items in groups of groupItems
// that lie groupBytes apart: item i at base + g * groupBytes + r * itemBytes, where
// i - first = g * groupItems + r (the key ranges of the heads of a cache, say).
struct PrefetchSpan {
  const void* base = nullptr;
  std::size_t itemBytes = 0;
  std::size_t first = 0, count = 0;
  std::size_t groupItems = 0, groupBytes = 0;
};

// The loop a loop is followed by, as it will be started (its range, grain and largest piece
// decide each thread's part of it), the memory its items read, and how many bytes of each
// thread's part to bring in at most. Up to kMaxSpans spans; more are ignored.
struct NextLoop {
  static constexpr std::size_t kMaxSpans = 30;
  std::size_t begin = 0, end = 0, grain = 1, maxPiece = 1;
  const PrefetchSpan* spans = nullptr;
  std::size_t spanCount = 0;
  std::size_t bytesPerPart = 0;
};

class WorkerPool {
 public:
  // `threads` workers join the caller in every loop. A pool of none runs its loops on the
  // calling thread alone and still starts one thread, for submitted jobs only.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool: loops use one thread per hardware thread, the caller included
  // (ORVEK_THREADS sets that number instead, so 1 runs every loop on the calling thread).
  static WorkerPool& shared();

  // The workers that join a loop: a loop runs on size() + 1 threads.
  std::size_t size() const { return loopWorkers_; }

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  // Fire-and-forget; the job must not throw.
  void post(std::function<void()> job);

  // Sends the workers that are polling for the next loop to sleep at once, so that a library
  // call about to run its own threads (a large BLAS product) has the cores to itself.
  void park() { parkGeneration_.fetch_add(1, std::memory_order_relaxed); }

  struct LoopSlot;

 private:
  friend void runLoop(std::size_t, std::size_t, std::size_t, std::size_t,
                      const std::function<void(std::size_t, std::size_t)>&, WorkerPool&,
                      const NextLoop*);
  struct Warming;
  // Runs the chunks of one loop on the calling thread and the polling workers; false when the
  // slot is taken by another loop.
  bool broadcast(std::size_t begin, std::size_t end, std::size_t grain, std::size_t maxPiece,
                 const std::function<void(std::size_t, std::size_t)>& body, const NextLoop* next);
  void run(std::size_t index);
  bool runQueuedJob();
  void joinLoop(std::uint64_t announcement, std::size_t index, Warming& warming);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Read by every idle worker at each poll and written seldom, so they share a line that
  // stays in the workers' caches.
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> parkGeneration_{0};
  std::atomic<int> sleepers_{0};
  std::unique_ptr<LoopSlot> slot_;
  std::size_t loopWorkers_ = 0;
  std::vector<std::thread> threads_;
};

void parallelFor(std::size_t begin, std::size_t end, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& body,
                 WorkerPool& pool = WorkerPool::shared());

// Pieces of `grain` to `maxPiece` items: a quarter of what is left of the thread's part.
// `next`, when given, is the loop that follows (see NextLoop); given without spans, it tells
// the workers to drop what an earlier loop asked them to bring in.
void parallelForTapering(std::size_t begin, std::size_t end, std::size_t grain,
                         std::size_t maxPiece,
                         const std::function<void(std::size_t, std::size_t)>& body,
                         WorkerPool& pool = WorkerPool::shared(), const NextLoop* next = nullptr);

// The loop both of them run.
void runLoop(std::size_t begin, std::size_t end, std::size_t grain, std::size_t maxPiece,
             const std::function<void(std::size_t, std::size_t)>& body, WorkerPool& pool,
             const NextLoop* next = nullptr);

}  // namespace tasks
