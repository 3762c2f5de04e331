#pragma once
// A ring buffer of float samples with a record of the chunks taken from it. Public operations
// take one lock, so the buffer may be shared between threads.
//
//   AudioBuffer buffer(16000);
//   buffer.append(samples);                       // throws ASRError when it would overflow
//   auto chunk = buffer.getChunk(4000);            // none until 4000 samples are buffered

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

class AudioBuffer {
 public:
  struct ChunkInfo {
    std::int64_t startSample;  // in samples taken since creation
    std::int64_t endSample;
    std::chrono::system_clock::time_point timestamp;
  };

  explicit AudioBuffer(std::int64_t capacity);

  // Adds samples; throws ASRError::processingFailed when they do not fit.
  void append(const std::vector<float>& samples);
  // Takes the oldest `size` samples, or none when fewer are buffered.
  std::optional<std::vector<float>> getChunk(std::int64_t size);
  // As getChunk(), but with `allowPartial` gives what is there (none when empty).
  std::optional<std::vector<float>> getChunkWithPartial(std::int64_t requestedSize,
                                                        bool allowPartial);
  // Every buffered sample, oldest first, without taking them.
  std::vector<float> peekAvailable();
  std::int64_t availableSamples();
  void clear();
  // Buffered samples as a fraction of the capacity, 0 to 1.
  float utilization();
  std::vector<ChunkInfo> processedChunks();

 private:
  std::vector<float> take(std::int64_t count);

  std::mutex lock_;
  AppLogger logger_{"AudioBuffer"};
  std::vector<float> buffer_;
  std::int64_t capacity_;
  std::int64_t writePosition_ = 0;
  std::int64_t readPosition_ = 0;
  std::int64_t count_ = 0;
  std::int64_t taken_ = 0;
  std::vector<ChunkInfo> processedChunks_;
};

}  // namespace kelmora
