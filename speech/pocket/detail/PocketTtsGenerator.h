#pragma once
// The frame loop of one chunk, shared by streaming, batch synthesis and sessions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tasks/Cancellation.h"
#include "speech/pocket/PocketTtsSynthesizer.h"

namespace kelmora::pocket::detail {

// What one stream, batch call or session generates with. The Mimi state and the noise carry
// from chunk to chunk.
struct Generator {
  std::shared_ptr<const PocketTtsConstantsBundle> constants;
  PocketTtsVoiceData voiceData;
  PocketTtsSynthesizer::Model condModel, stepModel, flowModel, mimiModel;
  PocketTtsSynthesizer::MimiState mimiState;
  PocketTtsSynthesizer::Array bosEmb;
  SeededRNG rng;
  float temperature = 0.0f;
};

enum class LogStyle { batch, stream, session };

// Called with each frame's 1,920 samples and its step.
using FrameSink = std::function<void(std::vector<float> samples, std::int64_t step)>;

// The frames a chunk may generate: its budget, capped (with a warning) at the cache positions
// left after `prefilled` voice and text positions. A prefill beyond the cache fails with
// processingFailed. `chunkNumber` counts from 1.
std::int64_t framesWithinCache(std::int64_t prefilled, std::int64_t maxFrames, std::size_t chunkNumber);

// Normalises, tokenises and prefills one chunk (from `voiceSnapshot` when given, else from an
// empty cache and the voice prompt), then runs its steps until end of speech plus the
// allowed frames, its budget, or a cancellation of `token`. Returns the end-of-speech step.
std::optional<std::int64_t> generateChunk(Generator& g, const std::string& chunk, std::size_t index, std::size_t count,
                                          LogStyle style, const tasks::CancellationToken* token, const FrameSink& sink,
                                          const PocketTtsSynthesizer::KVCacheState* voiceSnapshot = nullptr);

}  // namespace kelmora::pocket::detail
