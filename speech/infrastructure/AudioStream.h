#pragma once
// Collects live audio arriving in pieces of any size and hands it out as overlapping chunks of
// `chunkDuration` seconds every `chunkSkip` seconds, each with its start time on the stream's
// clock (seconds).
//
//   AudioStream stream({.chunkDuration = 1.0, .chunkSkip = 0.5});
//   stream.bind([](const std::vector<float>& chunk, double start) { ... });
//   stream.write(samples);                       // delivers every chunk that became complete
//
// Incoming PCM buffers are converted to mono float at the stream's rate. A write may name the
// stream time at which its samples end; a gap before them is filled with silence and an
// overlap makes them overwrite the newest buffered audio. Memory is one buffer of fixed
// capacity: when it would overflow the oldest audio is dropped. With `useFixedSkip` chunks
// start exactly `skipSize` samples apart; with `useMostRecent` each chunk is the newest
// `chunkSize` samples and audio the consumer did not take in time is dropped. The startup
// strategy decides how the first chunks are formed.
//
// Thread-safe: readers share a lock, changes take it alone. Chunks are delivered on the
// writer's thread outside the lock, so a callback may call readChunkIfAvailable() or unbind().
// Each chunk handed out is a fresh copy. Media sample buffers of the original platform have no
// counterpart here, so there is no write for them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/AudioPcmBuffer.h"

namespace kelmora {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

// Equal when the cases are equal; what() is the case's name.
class AudioStreamError : public std::runtime_error {
 public:
  enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
  static AudioStreamError bufferTooSmall();
  static AudioStreamError invalidChunkSkip();
  static AudioStreamError invalidChunkDuration();
  Case errorCase() const { return case_; }
  bool operator==(const AudioStreamError& other) const { return case_ == other.case_; }

 private:
  AudioStreamError(Case c, const char* name) : std::runtime_error(name), case_(c) {}
  Case case_;
};

class AudioStream {
 public:
  struct Configuration {
    double chunkDuration = 1.0;               // seconds
    std::optional<double> chunkSkip = std::nullopt;  // seconds; absent: the chunk duration
    double streamStartTime = 0.0;             // seconds
    AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip;
    AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk;
    double sampleRate = 16000.0;              // Hz
    std::optional<double> bufferCapacitySeconds = std::nullopt;  // absent: duration + skip
  };
  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime;
  };
  // May throw; a throw ends the write that delivered the chunk.
  using Callback = std::function<void(const std::vector<float>& samples, double startTime)>;

  // Throws AudioStreamError: invalidChunkDuration, invalidChunkSkip, bufferTooSmall, checked
  // in that order.
  explicit AudioStream(const Configuration& configuration);

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  std::int64_t chunkSize() const { return chunkSize_; }
  std::int64_t skipSize() const { return skipSize_; }
  std::int64_t capacity() const { return std::int64_t(buffer_.size()); }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
  bool hasNewChunk() const;
  // Stream time of the oldest buffered sample, and the count of buffered samples.
  double bufferStartTime() const;
  std::int64_t writeIndex() const;

  void bind(Callback callback);
  // Each chunk is turned into a `C` (any collection constructible from two float iterators).
  template <class C>
  void bindCollection(std::function<void(const C&, double)> consumer) {
    bind([consumer = std::move(consumer)](const std::vector<float>& s, double t) {
      consumer(C(s.begin(), s.end()), t);
    });
  }
  // Each chunk starts a task on the shared worker pool and the write goes on at once; the
  // tasks are not ordered among themselves. A task's failure is logged and dropped. The
  // priority is accepted for callers that pass one; the pool runs every task alike.
  void bindAsync(std::function<void(std::vector<float>, double)> consumer,
                 std::optional<int> priority = std::nullopt);
  template <class C>
  void bindAsyncCollection(std::function<void(C, double)> consumer,
                           std::optional<int> priority = std::nullopt) {
    bindAsync([consumer = std::move(consumer)](std::vector<float> s, double t) {
      consumer(C(s.begin(), s.end()), t);
    }, priority);
  }
  void unbind();

  // Converts the buffer to mono float at the stream's rate (AudioConverterError passes
  // through, and nothing is written then), then writes it. `atTime` is the stream time at which
  // the written samples end.
  void write(const AudioPcmBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  // Any other collection of floats is copied into contiguous storage first.
  template <class C>
  void writeCollection(const C& samples, std::optional<double> atTime = std::nullopt) {
    const std::vector<float> copy(samples.begin(), samples.end());
    write(std::span<const float>(copy), atTime);
  }

  std::optional<Chunk> readChunkIfAvailable();
  template <class F>
  auto withChunkIfAvailable(F&& f)
      -> std::optional<std::invoke_result_t<F, const std::vector<float>&, double>> {
    auto chunk = readChunkIfAvailable();
    if (!chunk) return std::nullopt;
    return std::forward<F>(f)(chunk->chunk, chunk->chunkStartTime);
  }

 private:
  // All below run with mutex_ held exclusively.
  void forget(std::int64_t k);
  std::int64_t prepareToAppend(std::int64_t n, std::int64_t cap, std::int64_t target);
  void append(const float* samples, std::int64_t n);
  void appendZeros(std::int64_t z, std::int64_t m);
  std::int64_t shiftTarget() const;
  std::optional<Chunk> takeChunkLocked();
  void deliver();

  double sampleRate_, chunkDuration_, chunkSkip_;
  std::int64_t chunkSize_, skipSize_;
  AudioStreamChunkingStrategy chunkingStrategy_;
  mutable std::shared_mutex mutex_;
  std::int64_t writeIndex_ = 0;
  std::shared_ptr<const Callback> callback_;
  std::int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0.0;
  std::vector<float> buffer_;
  AudioConverter converter_;
};

}  // namespace kelmora
