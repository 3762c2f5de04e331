#pragma once
// The channel between the segmentation producer and the embedding consumer: an unbounded,
// thread-safe queue of chunks that ends either normally or with an error.
//
//   producer:  stream.yield(chunk); ...; stream.finish();      // or finish(std::current_exception())
//   consumer:  while (auto chunk = stream.next()) { ... }      // rethrows the producer's error

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "speech/diarization-offline/OfflineDiarizerTypes.h"

namespace kelmora {

class SegmentationChunkStream {
 public:
  void yield(SegmentationChunk chunk) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      chunks_.push_back(std::move(chunk));
    }
    ready_.notify_one();
  }
  // Ends the stream; chunks already queued are still delivered before the end or the error.
  void finish(std::exception_ptr error = nullptr) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      error_ = error;
    }
    ready_.notify_all();
  }
  // The next chunk; none at the end. Blocks while the stream is empty and open.
  std::optional<SegmentationChunk> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !chunks_.empty() || finished_; });
    if (!chunks_.empty()) {
      SegmentationChunk chunk = std::move(chunks_.front());
      chunks_.pop_front();
      return chunk;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SegmentationChunk> chunks_;
  bool finished_ = false;
  std::exception_ptr error_;
};

}  // namespace kelmora
