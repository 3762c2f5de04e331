/*
 * Threads contend for a value guarded by an AsyncMutex, and the tests check service order, release
 * after an exception and reads that work on a copy. A one-shot box must end the process when
 * consumed twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lm/common/SerialAccess.h"

namespace lm {
namespace {

void waitForWaiters(const AsyncMutex& m, std::size_t n) {
  while (m.waiterCount() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SerialAccessTest, WaitersAreServedInArrivalOrder) {
  SerialAccessContainer<std::vector<int>> container({});
  // Holding the lock here makes all three threads queue.
  container.lock().lock();  // a fourth party holds the container
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { container.update([&](std::vector<int>& v) { v.push_back(i); }); });
    // Waiting until thread i is queued before starting the next fixes the arrival order.
    waitForWaiters(container.lock(), static_cast<std::size_t>(i + 1));
  }
  container.lock().unlock();
  for (auto& t : threads) t.join();
  auto seen = container.read([](std::vector<int>& v) { return v; });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(container.lock().isLocked());
}

TEST(SerialAccessTest, AThrowingBodyReleasesTheLockAndKeepsItsChanges) {
  SerialAccessContainer<int> container(1);
  EXPECT_THROW(container.update([](int& v) {
    v = 5;
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  EXPECT_EQ(container.read([](int& v) { return v; }), 5);
  // The body changes its own copy, so the stored 5 stays.
  container.read([](int& copy) { copy = 9; });
  EXPECT_EQ(container.read([](int& v) { return v; }), 5);
}

TEST(SerialAccessTest, UnlockOnAFreeMutexLeavesItFree) {
  AsyncMutex m;
  m.unlock();
  EXPECT_FALSE(m.isLocked());
  m.lock();
  EXPECT_TRUE(m.isLocked());
  m.unlock();
  EXPECT_FALSE(m.isLocked());
}

TEST(SerialAccessDeathTest, SecondConsumeStopsTheProcess) {
  SendableBox<int> box(3);
  EXPECT_EQ(box.consume(), 3);
  // EXPECT_DEATH runs the second call in a child process, so the test itself survives.
  EXPECT_DEATH(box.consume(), "value already consumed");
}

}  // namespace
}  // namespace lm
