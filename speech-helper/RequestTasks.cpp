#include "speech-helper/RequestTasks.h"

namespace orvek {

RequestTasks::~RequestTasks() { waitForAll(); }

void RequestTasks::submit(const std::string& id, Operation operation) {
  std::lock_guard guard(lock_);
  auto task = std::make_shared<Task>();
  // Queued while the lock is held, so the task cannot remove its entry before it is stored.
  executor_.async([this, id, task, operation = std::move(operation)] {
    if (!task->source.isCancelled()) {
      tasks::CancellationScope scope(task->source.token());
      try {
        operation();
      } catch (...) {
        // The dispatcher answers every failure itself; nothing may stop the queue.
      }
    }
    remove(id, task);
  });
  tasks_[id] = task;
}

void RequestTasks::cancel(const std::string& id) {
  std::shared_ptr<Task> found;
  {
    std::lock_guard guard(lock_);
    auto it = tasks_.find(id);
    if (it != tasks_.end()) found = it->second;
  }
  if (found) found->source.cancel();
}

void RequestTasks::waitForAll() { executor_.drain(); }

void RequestTasks::remove(const std::string& id, const std::shared_ptr<Task>& task) {
  std::lock_guard guard(lock_);
  auto it = tasks_.find(id);
  if (it != tasks_.end() && it->second == task) tasks_.erase(it);
}

}  // namespace orvek
