#pragma once
// The Sortformer model's memory between chunks: a FIFO of the latest pre-encoder embeddings
// and a score-selected speaker cache of older ones, with a running mean silence embedding.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/SortformerConfig.h"

namespace kelmora {

struct SortformerStreamingState {
  std::vector<float> spkcache;
  std::int64_t spkcacheLength = 0;
  std::optional<std::vector<float>> spkcachePreds;
  std::vector<float> fifo;
  std::int64_t fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;
  std::vector<float> meanSilenceEmbedding;
  std::int64_t silenceFrameCount = 0;

  explicit SortformerStreamingState(const SortformerConfig& config);
  void cleanup();
};

struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t numSpeakers = 1;

  std::int64_t confirmedFrameCount() const { return std::int64_t(confirmed.size()) / numSpeakers; }
  std::int64_t tentativeFrameCount() const { return std::int64_t(tentative.size()) / numSpeakers; }
};

struct SortformerStateUpdater {
  AppLogger logger{"SortformerStateUpdater"};
  SortformerConfig config;

  explicit SortformerStateUpdater(const SortformerConfig& config) : config(config) {}

  // Appends the chunk's core frames to the FIFO, moves overflow into the cache (compressing
  // it when it overflows) and returns the core and right-context predictions.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                        std::span<const float> preds, std::int64_t leftContext,
                                        std::int64_t rightContext) const;
  static std::vector<float> applySigmoid(std::span<const float> values);

  // The steps of an update, open for tests.
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs, std::span<const float> preds,
                            std::int64_t frameCount) const;
  void compressSpkcache(SortformerStreamingState& state) const;
  std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
  void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                        std::int64_t minPosScores) const;
  void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;
  std::pair<std::vector<std::int64_t>, std::vector<bool>> getTopKIndices(std::span<const float> scores,
                                                                         std::int64_t frameCount,
                                                                         std::int64_t k) const;
};

}  // namespace kelmora
