/*
 * Callers append jobs under one mutex and a single thread takes them from the front, running each
 * with the mutex released so that jobs can add more.
 */
#include "platform/tasks/SerialQueue.h"

namespace tasks {

SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SerialQueue::async(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void SerialQueue::drain() {
  std::unique_lock lock(mutex_);
  // The job being run has already left jobs_, so running_ must be checked too.
  changed_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Empty here implies stopping_, so queued jobs run before the thread ends.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    job();
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace tasks
