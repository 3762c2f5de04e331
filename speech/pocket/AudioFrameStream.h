#pragma once
// A stream of Pocket audio frames fed by a generator running on a thread of its own. The
// buffer is unbounded, so the generator never waits for the reader. The stream ends normally
// or with the generator's error; dropping the stream cancels the generator (it notices at its
// next cancellation check) and waits for its thread.
//
//   auto stream = AudioFrameStream::start([&](AudioFrameStream::Producer& out,
//                                             const tasks::CancellationToken& token) { ... });
//   while (auto frame = stream->next()) play(frame->samples);   // rethrows a generator error

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/tasks/Cancellation.h"
#include "speech/pocket/PocketTtsSynthesizer.h"

namespace kelmora {

class AudioFrameStream {
 public:
  using AudioFrame = PocketTtsSynthesizer::AudioFrame;

  // The generator's side. Thread-safe.
  class Producer {
   public:
    void yield(AudioFrame frame);

   private:
    friend class AudioFrameStream;
    struct Channel;
    explicit Producer(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<Channel> channel_;
  };

  // Runs `generate` on a new thread. Returning ends the stream normally, throwing ends it with
  // that error (a cancellation error thrown after a cancel ends it normally).
  using Generator = std::function<void(Producer&, const tasks::CancellationToken&)>;
  static std::unique_ptr<AudioFrameStream> start(Generator generate);

  ~AudioFrameStream();
  AudioFrameStream(const AudioFrameStream&) = delete;
  AudioFrameStream& operator=(const AudioFrameStream&) = delete;

  // The next frame, waiting for it; none once the stream has ended normally. An error the
  // generator ended with is thrown once every frame before it has been read.
  std::optional<AudioFrame> next();
  // Asks the generator to stop; frames already made can still be read.
  void cancel() { source_.cancel(); }
  // Cancels and waits until the generator has ended (the stream has then ended too).
  void cancelAndWait();

 private:
  AudioFrameStream() = default;
  std::shared_ptr<Producer::Channel> channel_;
  tasks::CancellationSource source_;
  std::mutex joinMutex_;
  std::thread thread_;
};

}  // namespace kelmora
