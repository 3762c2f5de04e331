/*
 * Passes audio frames from a generator thread to a reader through one queue, guarded by a mutex
 * and owned jointly by both sides. start() launches the thread, yield() appends a frame and wakes
 * the reader, and next() takes frames from the front. The end flag and the error count only once
 * the queue is empty, so no frame is lost. Cancelling merely signals the token; the destructor
 * also joins the thread.
 */
#include "speech/pocket/AudioFrameStream.h"

#include <utility>

namespace kelmora {

struct AudioFrameStream::Producer::Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AudioFrame> frames;
  bool ended = false;
  std::exception_ptr error;
};

void AudioFrameStream::Producer::yield(AudioFrame frame) {
  {
    std::lock_guard lock(channel_->mutex);
    // A producer used after the end has its frames dropped.
    if (channel_->ended) return;
    channel_->frames.push_back(std::move(frame));
  }
  channel_->ready.notify_one();
}

std::unique_ptr<AudioFrameStream> AudioFrameStream::start(Generator generate) {
  std::unique_ptr<AudioFrameStream> stream(new AudioFrameStream);
  stream->channel_ = std::make_shared<Producer::Channel>();
  stream->thread_ = std::thread([channel = stream->channel_, token = stream->source_.token(),
                                 generate = std::move(generate)] {
    std::exception_ptr error;
    try {
      tasks::CancellationScope scope(token);
      Producer producer(channel);
      generate(producer, token);
    } catch (const tasks::CancellationError&) {
      // Without a cancel on this stream, a cancellation error is a failure like others and reaches
      // the reader.
      if (!token.isCancelled()) error = std::current_exception();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(channel->mutex);
      // Set together under the lock, so the reader cannot see the end without its error.
      channel->ended = true;
      channel->error = error;
    }
    channel->ready.notify_all();
  });
  return stream;
}

AudioFrameStream::~AudioFrameStream() { cancelAndWait(); }

void AudioFrameStream::cancelAndWait() {
  source_.cancel();
  std::lock_guard lock(joinMutex_);
  // A thread cannot join itself; the lock keeps two callers from joining at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<AudioFrameStream::AudioFrame> AudioFrameStream::next() {
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, [&] { return !channel_->frames.empty() || channel_->ended; });
  if (!channel_->frames.empty()) {
    AudioFrame frame = std::move(channel_->frames.front());
    channel_->frames.pop_front();
    return frame;
  }
  // Taking the error out makes it throw once; later calls return none.
  if (channel_->error) std::rethrow_exception(std::exchange(channel_->error, nullptr));
  return std::nullopt;
}

}  // namespace kelmora
