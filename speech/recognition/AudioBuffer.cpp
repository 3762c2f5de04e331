/*
 * Holds audio in a fixed-size ring: append() writes at one index, take() reads at another, and
 * both wrap at the capacity. The two indices are equal both when the ring is empty and when it is
 * full, so count_ tells these cases apart. Public calls hold the one mutex while they touch this
 * state, and take() relies on its caller for that.
 */
#include "speech/recognition/AudioBuffer.h"

#include <algorithm>

#include "speech/recognition/ASRError.h"

namespace kelmora {

AudioBuffer::AudioBuffer(std::int64_t capacity)
    : buffer_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0))),
      capacity_(std::max<std::int64_t>(capacity, 0)) {}

void AudioBuffer::append(const std::vector<float>& samples) {
  std::lock_guard guard(lock_);
  auto n = static_cast<std::int64_t>(samples.size());
  // Checked before the first write, so samples that do not fit leave the ring unchanged. With
  // capacity 0 it also keeps the modulo below from dividing by zero.
  if (n > capacity_ - count_) {
    logger_.warning("Audio buffer overflow: " + std::to_string(n) + " samples do not fit");
    throw ASRError::processingFailed("Audio buffer overflow");
  }
  for (float s : samples) {
    buffer_[static_cast<std::size_t>(writePosition_)] = s;
    writePosition_ = (writePosition_ + 1) % capacity_;
  }
  count_ += n;
}

// The caller must hold lock_ and pass an n of at most count_.
std::vector<float> AudioBuffer::take(std::int64_t n) {
  std::vector<float> out(static_cast<std::size_t>(n));
  for (auto& s : out) {
    s = buffer_[static_cast<std::size_t>(readPosition_)];
    readPosition_ = (readPosition_ + 1) % capacity_;
  }
  count_ -= n;
  // The range is half open: two takes of 4000 record 0 to 4000, then 4000 to 8000.
  processedChunks_.push_back({taken_, taken_ + n, std::chrono::system_clock::now()});
  taken_ += n;
  return out;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(std::int64_t size) {
  return getChunkWithPartial(size, false);
}

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(std::int64_t requestedSize,
                                                                   bool allowPartial) {
  std::lock_guard guard(lock_);
  if (requestedSize <= 0) return std::nullopt;
  if (count_ >= requestedSize) return take(requestedSize);
  if (allowPartial && count_ > 0) return take(count_);
  return std::nullopt;
}

std::vector<float> AudioBuffer::peekAvailable() {
  std::lock_guard guard(lock_);
  std::vector<float> out(static_cast<std::size_t>(count_));
  for (std::int64_t i = 0; i < count_; ++i)
    out[static_cast<std::size_t>(i)] =
        buffer_[static_cast<std::size_t>((readPosition_ + i) % capacity_)];
  return out;
}

std::int64_t AudioBuffer::availableSamples() {
  std::lock_guard guard(lock_);
  return count_;
}

void AudioBuffer::clear() {
  std::lock_guard guard(lock_);
  // taken_ keeps its value, so chunks recorded after a clear continue the old numbering.
  writePosition_ = readPosition_ = count_ = 0;
  processedChunks_.clear();
}

float AudioBuffer::utilization() {
  std::lock_guard guard(lock_);
  if (capacity_ == 0) return 0;
  return static_cast<float>(count_) / static_cast<float>(capacity_);
}

std::vector<AudioBuffer::ChunkInfo> AudioBuffer::processedChunks() {
  std::lock_guard guard(lock_);
  return processedChunks_;
}

}  // namespace kelmora
