#pragma once
// The first-in-first-out request queue. Every queued request runs on one serial executor, so
// at most one request operation runs at a time and requests run in the order they were
// submitted. Each request has its own cancellation source; "cancel" looks the target up by id.
//
//   RequestTasks queue;
//   queue.submit("a", [] { ...; tasks::checkCancellation(); ... });
//   queue.cancel("a");          // skipped if still waiting, cooperative if running
//   queue.waitForAll();         // at end of input
//
// A request cancelled before its turn is skipped without running. The operation runs with the
// request's token as the thread's current token (tasks::checkCancellation()). An entry is
// removed by the request it names when that request ends; a later request with the same id
// replaces the entry, so "cancel" then reaches only the later one.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/tasks/Cancellation.h"
#include "platform/tasks/SerialQueue.h"

namespace orvek {

class RequestTasks {
 public:
  using Operation = std::function<void()>;

  RequestTasks() = default;
  ~RequestTasks();
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;

  // Queues `operation` under `id` and returns at once. The operation must not throw; anything
  // it throws is swallowed so the next request still runs.
  void submit(const std::string& id, Operation operation);
  // Requests cancellation of the request now registered under `id`, if any.
  void cancel(const std::string& id);
  // Blocks until every request submitted so far has ended.
  void waitForAll();

 private:
  struct Task {
    tasks::CancellationSource source;
  };
  void remove(const std::string& id, const std::shared_ptr<Task>& task);

  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<Task>> tasks_;
  tasks::SerialQueue executor_;
};

}  // namespace orvek
