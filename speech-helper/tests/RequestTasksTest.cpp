/*
 * Checks that RequestTasks runs submitted operations one after another in order, and that
 * cancelling by id drops a waiting operation but only signals a running one. The tests steer the
 * timing with promises: an operation announces that it has started and then blocks on a gate, so
 * the cancel lands in a known state. Operations capture the test's locals by reference, so each
 * test calls waitForAll before it reads results or returns.
 */
#include "speech-helper/RequestTasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace orvek {
namespace {

// A gate that a request waits on, so the test decides when it ends.
struct Gate {
  // Must be declared before `opened`, whose initialiser takes the future from it.
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
};

TEST(RequestTasksTest, RunsInOrderOneAtATime) {
  RequestTasks queue;
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> running{0}, maxRunning{0};
  for (int i = 0; i < 50; ++i)
    queue.submit(std::to_string(i), [&, i] {
      int now = ++running;
      maxRunning = std::max(maxRunning.load(), now);
      // Holds the slot for a moment, so that two operations running at once would overlap and
      // raise the maximum above 1.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard guard(lock);
        order.push_back(i);
      }
      --running;
    });
  queue.waitForAll();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(maxRunning, 1);
}

TEST(RequestTasksTest, CancelSkipsAWaitingRequestAndSignalsARunningOne) {
  RequestTasks queue;
  Gate gate;
  std::promise<void> started;
  std::atomic<bool> sawCancel{false}, skippedRan{false}, nextRan{false};
  queue.submit("long", [&] {
    started.set_value();
    gate.opened.wait();
    sawCancel = tasks::isCancelled();
  });
  queue.submit("waiting", [&] { skippedRan = true; });
  queue.submit("next", [&] { nextRan = true; });
  // From here "long" is known to be running, and the other two are stuck behind it.
  started.get_future().wait();
  queue.cancel("waiting");
  queue.cancel("long");
  queue.cancel("nobody");
  // Opened only after the cancels, so the flag is read once the signal has been given.
  gate.open.set_value();
  queue.waitForAll();
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(skippedRan);
  EXPECT_TRUE(nextRan);
}

TEST(RequestTasksTest, ASharedIdIsReachableOnlyThroughTheLaterRequest) {
  RequestTasks queue;
  Gate first, second;
  std::promise<void> firstStarted, secondStarted;
  std::atomic<bool> firstCancelled{false}, secondCancelled{false};
  queue.submit("x", [&] {
    firstStarted.set_value();
    first.opened.wait();
    firstCancelled = tasks::isCancelled();
  });
  queue.submit("x", [&] {
    secondStarted.set_value();
    second.opened.wait();
    secondCancelled = tasks::isCancelled();
  });
  firstStarted.get_future().wait();
  first.open.set_value();
  // As operations run one at a time, the second having started means the first has ended.
  secondStarted.get_future().wait();
  // The earlier "x" has ended and removed nothing of the later one's: cancel still reaches it.
  queue.cancel("x");
  second.open.set_value();
  queue.waitForAll();
  EXPECT_FALSE(firstCancelled);
  EXPECT_TRUE(secondCancelled);
}

TEST(RequestTasksTest, AThrowingOperationDoesNotStopTheQueue) {
  RequestTasks queue;
  std::atomic<bool> ran{false};
  queue.submit("a", [] { throw std::runtime_error("boom"); });
  // Runs only if the exception from "a" was contained by the queue.
  queue.submit("b", [&] { ran = true; });
  queue.waitForAll();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvek
