#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "platform/tasks/Cancellation.h"
#include "platform/tasks/SerialQueue.h"
#include "platform/tasks/WorkerPool.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/Subprocess.h"

using namespace tasks;

TEST(CancellationTest, TokenThrowsTheCancellationTextAndRunsCallbacksOnce) {
  CancellationSource source;
  auto token = source.token();
  int calls = 0;
  token.onCancel([&] { ++calls; });
  EXPECT_NO_THROW(token.throwIfCancelled());
  source.cancel();
  source.cancel();
  EXPECT_EQ(calls, 1);
  orvek::testing::expectThrowWhat<CancellationError>([&] { token.throwIfCancelled(); },
                                                     "The operation was cancelled.");
  // Registering after cancellation runs the callback at once.
  EXPECT_EQ(token.onCancel([&] { ++calls; }), 0u);
  EXPECT_EQ(calls, 2);
}

// A registration that ends while its callback runs on the cancelling thread must wait for
// the callback: what the callback refers to is destroyed right after. A callback that removes
// its own registration must not wait for itself.
TEST(CancellationTest, EndingARegistrationWaitsForItsRunningCallback) {
  CancellationSource source;
  std::atomic<bool> started{false}, finished{false};
  bool finishedWhenRemoved = false;
  std::thread canceller;
  {
    CancellationRegistration registration(source.token(), [&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
    canceller = std::thread([&] { source.cancel(); });
    while (!started) std::this_thread::yield();
    // Leaving the scope ends the registration while the callback sleeps.
  }
  finishedWhenRemoved = finished;
  canceller.join();
  EXPECT_TRUE(finishedWhenRemoved);

  CancellationSource self;
  std::uint64_t id = 0;
  auto token = self.token();
  id = token.onCancel([&] { token.removeCallback(id); });
  self.cancel();  // returns: removing itself from inside the callback does not wait
  SUCCEED();
}

TEST(CancellationTest, ScopeSetsAndRestoresTheCurrentToken) {
  CancellationSource outer, inner;
  EXPECT_FALSE(isCancelled());
  {
    CancellationScope a(outer.token());
    {
      CancellationScope b(inner.token());
      inner.cancel();
      EXPECT_TRUE(isCancelled());
    }
    EXPECT_FALSE(isCancelled());
  }
  EXPECT_FALSE(isCancelled());
}

// The process-wide pool's loops run on ORVEK_THREADS threads, the caller included, and no more;
// at 1 the caller runs them alone while submitted jobs still run.
TEST(WorkerPoolTest, SharedPoolLoopsRunOnTheThreadsAsked) {
  WorkerPool& pool = WorkerPool::shared();
  const std::size_t width = pool.size() + 1;
  if (const char* env = std::getenv("ORVEK_THREADS")) {
    EXPECT_EQ(width, std::stoul(env));
  }
  std::mutex mutex;
  std::set<std::thread::id> seen;
  parallelFor(0, 256, 1, [&](size_t, size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(mutex);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_LE(seen.size(), width);
  if (width == 1) {
    EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(WorkerPoolTest, OrvekThreadsSetsTheLoopWidth) {
  for (const char* threads : {"1", "3"}) {
    orvek::testing::Subprocess child("/proc/self/exe",
                                     {"--gtest_filter=WorkerPoolTest.SharedPoolLoopsRunOnTheThreadsAsked"},
                                     {{"ORVEK_THREADS", threads}});
    child.closeInput();
    child.readAllLines();
    EXPECT_EQ(child.wait(), 0) << "ORVEK_THREADS=" << threads << "\n" << child.standardError();
  }
}

// With ORVEK_POOL_STATS the loops still run as asked, and the timings of each loop shape reach
// stderr at exit.
TEST(WorkerPoolTest, LoopTimingsArePrintedAtExit) {
  orvek::testing::Subprocess child("/proc/self/exe",
                                   {"--gtest_filter=WorkerPoolTest.SharedPoolLoopsRunOnTheThreadsAsked"},
                                   {{"ORVEK_THREADS", "4"}, {"ORVEK_POOL_STATS", "1"}});
  child.closeInput();
  child.readAllLines();
  const int status = child.wait();
  const std::string err = child.standardError();
  EXPECT_EQ(status, 0) << err;
  EXPECT_NE(err.find("pool loops (us per loop):"), std::string::npos) << err;
  EXPECT_NE(err.find("n=256 grain=1 max=1 "), std::string::npos) << err;
}

TEST(WorkerPoolTest, FuturesCarryResultsAndExceptions) {
  WorkerPool pool(3);
  auto ok = pool.submit([] { return 42; });
  auto bad = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(ok.get(), 42);
  EXPECT_THROW(bad.get(), std::runtime_error);
}

TEST(WorkerPoolTest, ParallelForCoversEveryIndexOnceEvenWhenNested) {
  WorkerPool pool(4);
  std::vector<std::atomic<int>> hits(10007);
  parallelFor(0, hits.size(), 7, [&](size_t lo, size_t hi) {
    // Nested loops run on the same pool without deadlock.
    parallelFor(lo, hi, 1, [&](size_t a, size_t b) {
      for (size_t i = a; i < b; ++i) hits[i]++;
    }, pool);
  }, pool);
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_THROW(parallelFor(0, 100, 1, [](size_t, size_t) { throw std::logic_error("x"); }, pool),
               std::logic_error);
}

TEST(WorkerPoolTest, ConcurrentAndBackToBackLoopsEachSeeEveryIndexOnce) {
  // Several threads start loops at once (one gets the broadcast slot, the rest go through the
  // queue), thousands of short loops follow each other, and pauses let the workers fall
  // asleep between bursts; every loop must still cover its range exactly once.
  WorkerPool pool(4);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      std::vector<int> hits(97);
      for (int round = 0; round < 2000; ++round) {
        if (round % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::fill(hits.begin(), hits.end(), 0);
        parallelFor(0, hits.size(), 1 + (round + t) % 5, [&](size_t lo, size_t hi) {
          for (size_t i = lo; i < hi; ++i) hits[i]++;
        }, pool);
        for (int h : hits) {
          if (h != 1) wrong++;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPoolTest, OtherThreadsTakeOverTheRestOfAStalledThreadsPart) {
  // The piece holding index 0 (the first of a part) stalls, and every other piece waits for
  // the stall to begin; the other threads must then finish the whole rest of the range,
  // the stalled part's rest included, in pieces never smaller than the grain, each index
  // exactly once.
  WorkerPool pool(3);
  constexpr std::size_t n = 4000, grain = 10;
  std::vector<std::atomic<int>> hits(n);
  std::atomic<std::size_t> doneWhileStalled{0}, stalledLength{0};
  std::atomic<bool> started{false}, stalled{false};
  std::atomic<int> shortPieces{0};
  parallelFor(0, n, grain, [&](std::size_t lo, std::size_t hi) {
    if (hi - lo < grain) shortPieces++;
    if (lo == 0) {
      stalledLength = hi - lo;
      stalled = true;
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stalled = false;
    } else {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (stalled) doneWhileStalled += hi - lo;
    }
    for (std::size_t i = lo; i < hi; ++i) hits[i]++;
  }, pool);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  EXPECT_EQ(doneWhileStalled.load(), n - stalledLength.load());
  EXPECT_EQ(shortPieces.load(), 0);
}

TEST(WorkerPoolTest, RangesBeyondThirtyTwoBitsAreCoveredOnce) {
  WorkerPool pool(3);
  const std::size_t begin = std::size_t{1} << 40, n = (std::size_t{1} << 33) + 12345;
  std::atomic<std::size_t> total{0};
  std::atomic<bool> outside{false};
  parallelFor(begin, begin + n, std::size_t{1} << 28, [&](std::size_t lo, std::size_t hi) {
    if (lo < begin || hi > begin + n || lo >= hi) outside = true;
    total += hi - lo;
  }, pool);
  EXPECT_FALSE(outside.load());
  EXPECT_EQ(total.load(), n);
}

TEST(WorkerPoolTest, RangesAroundTheLargestUnitCountAreCoveredOnce) {
  // Lengths on both sides of the powers of two where a loop starts counting in units of
  // several items; the pieces must tile the range.
  WorkerPool pool(3);
  constexpr std::size_t k23 = std::size_t{1} << 23, k24 = std::size_t{1} << 24;
  for (std::size_t n : {k23 - 1, k23, k23 + 1, k24 - 1, k24, k24 + 1, 4 * k23 + 7}) {
    SCOPED_TRACE(n);
    const std::size_t begin = 1000;
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    parallelFor(begin, begin + n, std::size_t{1} << 13, [&](std::size_t lo, std::size_t hi) {
      std::lock_guard lock(mutex);
      pieces.emplace_back(lo, hi);
    }, pool);
    std::sort(pieces.begin(), pieces.end());
    std::size_t next = begin;
    for (const auto& [lo, hi] : pieces) {
      ASSERT_EQ(lo, next);
      ASSERT_LT(lo, hi);
      next = hi;
    }
    EXPECT_EQ(next, begin + n);
  }
}

TEST(WorkerPoolTest, LoopsLongAfterAPartWasLastUsedStillCoverTheirRange) {
  // A wide loop (a part per thread) first and again after 2^16 and 2^17 loops, narrow ones
  // (two parts) between them: the wide loops' other parts are untouched for a whole cycle of
  // the loops' numbering and must still be read as unclaimed.
  WorkerPool pool(3);
  std::vector<int> hits(64);
  int wrong = 0;
  for (std::size_t loop = 0; loop <= std::size_t{1} << 17; ++loop) {
    const std::size_t n = loop % (std::size_t{1} << 16) == 0 ? hits.size() : 2;
    std::fill(hits.begin(), hits.begin() + n, 0);
    parallelFor(0, n, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) hits[i]++;
    }, pool);
    for (std::size_t i = 0; i < n; ++i) wrong += hits[i] != 1;
  }
  EXPECT_EQ(wrong, 0);
}

// A loop returns only once its slowest piece has ended, whichever thread holds it and wherever
// it lies in the range, and rethrows what that piece throws late; the loop right after it
// still covers its range once. The piece's write is a plain one: read after the loop returns,
// it must be there (and ThreadSanitizer sees the order).
TEST(WorkerPoolTest, ALoopReturnsOnlyAfterItsSlowestPieceHasEnded) {
  struct Case {
    std::size_t workers, slow;
    bool throws;
  };
  const Case cases[] = {{1, 0, false}, {3, 0, false}, {3, 250, false}, {3, 499, false},
                        {7, 123, false}, {7, 499, true}, {3, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, piece " << c.slow << (c.throws ? ", throwing" : ""));
    WorkerPool pool(c.workers);
    for (int round = 0; round < 3; ++round) {
      bool ended = false;
      auto body = [&](std::size_t lo, std::size_t hi) {
        if (c.slow < lo || c.slow >= hi) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = true;
        if (c.throws) throw std::runtime_error("late");
      };
      if (c.throws) {
        EXPECT_THROW(parallelFor(0, 500, 1, body, pool), std::runtime_error);
      } else {
        parallelFor(0, 500, 1, body, pool);
      }
      EXPECT_TRUE(ended);
      std::vector<int> hits(500);
      parallelFor(0, hits.size(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) hits[i]++;
      }, pool);
      EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 500);
    }
  }
}

// A tapering loop covers every index once in pieces of at least the grain and below twice the
// largest piece (a part's last piece takes what is left), large while parts are long and down
// to the grain at their ends.
TEST(WorkerPoolTest, TaperingLoopsShrinkTheirPiecesWithinTheirBounds) {
  WorkerPool pool(3);
  // No more than 32 pieces per thread's part, so the grain is not raised.
  const std::size_t n = 12800, grain = 100, maxPiece = 800;
  std::vector<std::atomic<int>> seen(n);
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  parallelForTapering(0, n, grain, maxPiece, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) seen[i]++;
    std::lock_guard lock(mutex);
    sizes.push_back(hi - lo);
  }, pool);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  const auto [smallest, largest] = std::minmax_element(sizes.begin(), sizes.end());
  EXPECT_GE(*smallest, grain);
  EXPECT_LT(*smallest, 2 * grain);
  EXPECT_GT(*largest, 2 * grain);
  EXPECT_LT(*largest, 2 * maxPiece);
}

// A loop that names the loop after it has its workers bring in their part of that loop's
// memory afterwards. Neither loop's work changes, whatever the naming holds: spans of odd
// item sizes, empty or null ones, items in groups far apart, items far larger than a worker
// asks for between polls, more spans than are kept, memory freed (unmapped) right after the
// loop returned, a named loop that never comes or that is run on the calling thread alone.
TEST(WorkerPoolTest, LoopsNamingTheNextLoopStillCoverEveryIndexOnce) {
  WorkerPool pool(4);
  const std::size_t n = 4099;
  std::vector<char> rows(n * 13), scales(n * 3);
  std::vector<PrefetchSpan> spans(NextLoop::kMaxSpans + 4);
  spans[0] = {rows.data(), 13, 0, n};
  spans[1] = {scales.data(), 3, 100, n - 100};
  spans[2] = {nullptr, 64, 0, n};
  spans[3] = {rows.data(), 0, 0, n};
  for (std::size_t s = 4; s < spans.size(); ++s) spans[s] = {rows.data(), 13, 0, n};
  // Items in groups of 3, each group 1 MiB past the last (beyond the buffer: never read).
  spans[4] = {rows.data(), 5, 0, n, 3, std::size_t{1} << 20};
  std::vector<char> large(std::size_t{4} << 20);
  const PrefetchSpan wide[] = {{large.data(), large.size() / 16, 0, 16},
                               {large.data(), 100000, 0, 16, 2, large.size() / 8}};
  const NextLoop named[] = {
      {0, 16, 1, 1, wide, 2, std::size_t{4} << 20},                      // 256 KiB items
      {0, n, 7, 56, spans.data(), spans.size(), std::size_t{1} << 20},  // the loop run next
      {0, n, 7, 56, spans.data(), 2, 100},                              // a small budget
      {5, 6, 7, 56, spans.data(), 2, std::size_t{1} << 20},             // runs inline
      {0, n, 7, 56, nullptr, 0, 0},                                     // drops what was named
  };
  std::vector<std::atomic<int>> hits(n);
  auto loop = [&](const NextLoop* next) {
    for (auto& h : hits) h = 0;
    parallelForTapering(0, n, 7, 56, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) hits[i]++;
    }, pool, next);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  };
  for (int round = 0; round < 50; ++round) {
    for (const NextLoop& next : named) {
      loop(&next);
      loop(nullptr);
    }
    // Memory named and freed at once: a prefetch of it must not fault.
    auto gone = std::make_unique<std::vector<char>>(std::size_t{16} << 20);
    const PrefetchSpan freed{gone->data(), 4096, 0, gone->size() / 4096};
    const NextLoop later{0, freed.count, 1, 8, &freed, 1, std::size_t{8} << 20};
    loop(&later);
    gone.reset();
    std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 50));
  }
}

TEST(SerialQueueTest, RunsJobsInOrderOneAtATime) {
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    SerialQueue queue;
    for (int i = 0; i < 50; ++i) {
      queue.async([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
    queue.drain();
    EXPECT_EQ(order.size(), 50u);
  }
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
}
