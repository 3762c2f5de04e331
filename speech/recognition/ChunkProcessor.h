#pragma once
// Long-audio chunking: cuts a recording into overlapping windows of at most 240,000 samples,
// decodes them in parallel on a pool of recognizers that share one loaded model set, joins
// the chunks' tokens and builds one result.
//
//   ChunkProcessor chunker(source, source->sampleCount());
//   ASRResult result = chunker.process(manager, startTime, onProgress, std::nullopt);
//
// Chunk span 238,080 samples (186 frames), overlap 32,000 (2 s), hop 206,080; every chunk but
// the first also reads 1,280 samples of left context. Each chunk decodes with a fresh decoder
// state; timestamps are global encoder frames. Cancellation of the calling thread's token is
// checked before each chunk is read and before each wait; running chunks are then cancelled
// and awaited, and the first error (or the cancellation) is rethrown. Chunk tasks run on
// threads of their own, one per chunk in flight (at most the pool size).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioSampleSource.h"
#include "speech/infrastructure/TokenLanguageFilter.h"
#include "speech/recognition/ASRResult.h"

namespace kelmora {

class AsrManager;

// One decoded token on the recording's time line.
struct ChunkToken {
  std::int64_t token;
  std::int64_t timestamp;  // encoder frame
  float confidence;
  std::int64_t duration;   // frames
  bool operator==(const ChunkToken&) const = default;
};

// Where one chunk reads and how it is decoded.
struct ChunkPlanEntry {
  std::int64_t start;              // first own sample
  std::int64_t readStart;          // start minus the left context
  std::int64_t readEnd;            // min(start + span, totalSamples)
  std::int64_t contextFrames;      // 0 for the first chunk, 1 otherwise
  std::int64_t globalFrameOffset;  // start / 1280
  std::int64_t actualAudioFrames;  // ceil((readEnd - start) / 1280)
  bool isLastChunk;
  std::optional<double> progress;  // reported when handed out; none for the last chunk
};

class ChunkProcessor {
 public:
  using ProgressHandler = std::function<void(double)>;
  using Clock = std::chrono::steady_clock;

  ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                 double overlapSeconds = 2.0, std::int64_t melContextSamples = 1280);

  ASRResult process(AsrManager& manager, Clock::time_point startTime, const ProgressHandler& progressHandler,
                    const std::optional<Language>& language) const;

  // The chunks of the recording, in order.
  std::vector<ChunkPlanEntry> plan() const;
  std::int64_t chunkSpan() const;
  std::int64_t overlapSamples() const;
  std::int64_t hopSamples() const;

  // Joins the tokens so far with the next chunk's tokens, keeping one copy of the overlap.
  static std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left,
                                             const std::vector<ChunkToken>& right, double overlapSeconds);

 private:
  std::shared_ptr<const AudioSampleSource> sampleSource_;
  std::int64_t totalSamples_;
  AppLogger logger_{"ChunkProcessor"};
  double overlapSeconds_;
  std::int64_t melContextSamples_;
};

}  // namespace kelmora
