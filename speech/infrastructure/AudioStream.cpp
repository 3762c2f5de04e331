/*
 * Buffers incoming samples under a lock and cuts them into chunks that a bound callback receives
 * or a reader polls. A write first settles the stream time by rewinding or padding the buffer,
 * then appends, and hands out ready chunks once the lock is released. The sample at index i lies
 * at bufferStartTime_ + i / sampleRate_, so the index and the start time must change together.
 * writeIndex_ may turn negative inside a write but not beyond it.
 */
#include "speech/infrastructure/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/tasks/WorkerPool.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

AudioStreamError AudioStreamError::bufferTooSmall() { return {Case::bufferTooSmall, "bufferTooSmall"}; }
AudioStreamError AudioStreamError::invalidChunkSkip() {
  return {Case::invalidChunkSkip, "invalidChunkSkip"};
}
AudioStreamError AudioStreamError::invalidChunkDuration() {
  return {Case::invalidChunkDuration, "invalidChunkDuration"};
}

namespace {

// Rounds half away from zero; a value that is not a finite count becomes 0.
std::int64_t roundCount(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 9e15) return 0;
  return std::int64_t(std::llround(v));
}

// Runs in the first member initialiser, so a bad configuration throws before the buffer is sized.
// With 1.0 s chunks, a 0.5 s skip and 16,000 Hz it compares 16,000, 8,000 and a capacity of 24,000
// samples.
AudioStream::Configuration checked(const AudioStream::Configuration& c) {
  const double skip = c.chunkSkip.value_or(c.chunkDuration);
  const std::int64_t chunk = roundCount(c.chunkDuration * c.sampleRate);
  const std::int64_t skipSize = roundCount(skip * c.sampleRate);
  if (chunk < 1) throw AudioStreamError::invalidChunkDuration();
  if (skipSize < 1 || skipSize > chunk) throw AudioStreamError::invalidChunkSkip();
  const std::int64_t capacity =
      roundCount(c.sampleRate * c.bufferCapacitySeconds.value_or(c.chunkDuration + skip));
  if (capacity < chunk) throw AudioStreamError::bufferTooSmall();
  return c;
}

}  // namespace

AudioStream::AudioStream(const Configuration& configuration)
    : sampleRate_(checked(configuration).sampleRate),
      chunkDuration_(configuration.chunkDuration),
      chunkSkip_(configuration.chunkSkip.value_or(configuration.chunkDuration)),
      chunkSize_(roundCount(chunkDuration_ * sampleRate_)),
      skipSize_(roundCount(chunkSkip_ * sampleRate_)),
      chunkingStrategy_(configuration.chunkingStrategy),
      buffer_(std::size_t(roundCount(
                  sampleRate_ * configuration.bufferCapacitySeconds.value_or(chunkDuration_ +
                                                                             chunkSkip_))),
              0.0f),
      converter_(sampleRate_) {
  const double start = configuration.streamStartTime;
  switch (configuration.startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // With 16,000-sample chunks and a skip of 8,000, the first chunk is ready after 8,000 real
      // samples and starts 0.5 s before the stream does.
      writeIndex_ = chunkSize_ - skipSize_;  // the buffer's zeros count as audio
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = start - (chunkDuration_ - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      // Chunks then grow by one skip at a time: for a skip of 4,000 and a chunk of 16,000 they
      // hold 4,000, 8,000, 12,000 and then 16,000 samples.
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = start;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = start;
      break;
  }
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

double AudioStream::bufferStartTime() const {
  std::shared_lock lock(mutex_);
  return bufferStartTime_;
}

std::int64_t AudioStream::writeIndex() const {
  std::shared_lock lock(mutex_);
  return writeIndex_;
}

void AudioStream::bind(Callback callback) {
  auto shared = std::make_shared<const Callback>(std::move(callback));
  std::unique_lock lock(mutex_);
  callback_ = std::move(shared);
}

void AudioStream::bindAsync(std::function<void(std::vector<float>, double)> consumer,
                            std::optional<int> /*priority*/) {
  bind([consumer = std::move(consumer)](const std::vector<float>& samples, double start) {
    tasks::WorkerPool::shared().post([consumer, samples, start] {
      try {
        consumer(samples, start);
      } catch (const std::exception& e) {
        AppLogger("AudioStream").error(std::string("Chunk consumer failed: ") + e.what());
      } catch (...) {
        AppLogger("AudioStream").error("Chunk consumer failed");
      }
    });
  });
}

void AudioStream::unbind() {
  std::unique_lock lock(mutex_);
  callback_.reset();
}

void AudioStream::forget(std::int64_t k) {
  // k may exceed writeIndex_, which then goes negative: that many samples of the audio still to be
  // appended are dropped as well.
  if (k < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + k, std::size_t(writeIndex_ - k) * sizeof(float));
  }
  writeIndex_ -= k;
  bufferStartTime_ += double(k) / sampleRate_;
}

// Makes room for n samples and returns how many of the newest ones to copy at writeIndex_. With an
// empty buffer, a capacity of 24,000 and 40,000 samples, forget(16,000) leaves the index at
// -16,000; it is reset to 0 and 24,000 is returned, so append() skips the first 16,000.
std::int64_t AudioStream::prepareToAppend(std::int64_t n, std::int64_t cap, std::int64_t target) {
  std::int64_t end = writeIndex_ + n;
  if (end > cap) {
    forget(end - target);
    end = target;
  }
  // No silence fits when the samples after it need the whole buffer. A negative index left here
  // makes the following append() trim its own start.
  if (end <= 0) {
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ >= 0) return n;
  const std::int64_t discarded = -writeIndex_;
  writeIndex_ = 0;
  return n - discarded;
}

std::int64_t AudioStream::shiftTarget() const {
  return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                          : capacity();
}

void AudioStream::append(const float* samples, std::int64_t n) {
  const std::int64_t added = prepareToAppend(n, capacity(), shiftTarget());
  if (added <= 0) return;
  std::memcpy(buffer_.data() + writeIndex_, samples + (n - added), std::size_t(added) * sizeof(float));
  writeIndex_ += added;
}

// m is the number of samples that follow the silence; holding their room back keeps the next
// append() from shifting the buffer again.
void AudioStream::appendZeros(std::int64_t z, std::int64_t m) {
  const std::int64_t added = prepareToAppend(z, capacity() - m, shiftTarget() - m);
  if (added <= 0) return;
  std::fill_n(buffer_.begin() + writeIndex_, added, 0.0f);
  writeIndex_ += added;
}

void AudioStream::write(const AudioPcmBuffer& buffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleBuffer(buffer);
  write(std::span<const float>(samples), atTime);
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  if (samples.empty()) return;
  {
    std::unique_lock lock(mutex_);
    const auto count = std::int64_t(samples.size());
    if (atTime) {
      const std::int64_t start = roundCount(bufferStartTime_ * sampleRate_);
      const std::int64_t target = roundCount(sampleRate_ * *atTime);
      // With 8,000 samples buffered from time 0 at 16,000 Hz, 1,600 samples ending at 1.0 s leave
      // a gap of 6,400. Ending at 0.5 s they give -1,600, so the index steps back and they replace
      // the newest 1,600.
      const std::int64_t gap = target - (start + writeIndex_ + count);
      if (gap > 0) {
        appendZeros(gap, count);
      } else if (gap < 0) {
        writeIndex_ += gap;
        if (writeIndex_ < 0) {
          bufferStartTime_ += double(writeIndex_) / sampleRate_;
          writeIndex_ = 0;
        }
      }
    }
    append(samples.data(), count);
  }
  deliver();
}

// Call without mutex_ held, since it locks for itself and the callback may enter the stream again.
// The callback is fetched anew each round, so unbind() from inside it ends delivery; with none
// bound, chunks stay buffered for polling.
void AudioStream::deliver() {
  for (;;) {
    std::shared_ptr<const Callback> callback;
    {
      std::shared_lock lock(mutex_);
      callback = callback_;
    }
    if (!callback) return;
    std::optional<Chunk> chunk;
    {
      std::unique_lock lock(mutex_);
      chunk = takeChunkLocked();
    }
    if (!chunk) return;
    (*callback)(chunk->chunk, chunk->chunkStartTime);
  }
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  std::unique_lock lock(mutex_);
  return takeChunkLocked();
}

std::optional<AudioStream::Chunk> AudioStream::takeChunkLocked() {
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  const std::int64_t size = temporaryChunkSize_;
  Chunk out;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    out.chunk.assign(buffer_.begin(), buffer_.begin() + size);
    out.chunkStartTime = bufferStartTime_;
    // While chunks are still growing nothing is forgotten, so they share one start time.
    if (size == chunkSize_) forget(skipSize_);
  } else {
    const std::int64_t first = writeIndex_ - size;
    out.chunk.assign(buffer_.begin() + first, buffer_.begin() + writeIndex_);
    out.chunkStartTime = bufferStartTime_ + double(first) / sampleRate_;
    // Only the overlap stays. With 20,000 samples buffered, a chunk of 16,000 and a skip of 8,000,
    // the chunk starts at index 4,000, 12,000 samples are forgotten, and the next chunk needs
    // 8,000 new ones.
    if (size == chunkSize_) forget(writeIndex_ - (chunkSize_ - skipSize_));
  }
  if (size != chunkSize_) temporaryChunkSize_ = std::min(chunkSize_, size + skipSize_);
  return out;
}

}  // namespace kelmora
