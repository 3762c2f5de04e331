#pragma once
// Runs jobs one at a time, in the order they were added, on a thread of its own: the serial
// ("actor") executor for work that must never overlap, such as the requests of one client.
// The destructor runs every job already added, then joins.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tasks {

class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Adds a job; it must not throw.
  void async(std::function<void()> job);
  // Blocks until every job added so far has finished.
  void drain();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tasks
