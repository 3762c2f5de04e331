/*
 * Folds the result of each model call into the streaming state and returns the new speaker
 * predictions. New core frames enter a FIFO; when it overflows, its oldest frames update the
 * average silence embedding and move to the speaker cache. When the cache overflows in turn, its
 * frames are scored per speaker and it is rebuilt at a fixed length from the best ones plus
 * silence filler. Embeddings, predictions and lengths in the state describe the same frames, so
 * they have to change together.
 */
#include "speech/diarization-streaming/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "speech/diarization-streaming/SortformerModels.h"

namespace kelmora {

namespace {
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// A bounded list of the best (value, index) pairs in descending value order; an equal value
// never displaces one held before it.
struct TopK {
  std::size_t k;
  std::vector<std::pair<float, std::int64_t>> held;
  void offer(float value, std::int64_t index) {
    // Needed because a full list of size 0 would otherwise be asked for its last element.
    if (k == 0) return;
    if (held.size() == k && !(value > held.back().first)) return;
    // Finds the first held value strictly below the new one, so equal values keep their order of
    // arrival. Offering 4 to 5, 3, 3 with k = 3 gives 5, 4, 3, 3, and the later 3 drops out.
    auto at = std::upper_bound(held.begin(), held.end(), value,
                               [](float v, const std::pair<float, std::int64_t>& h) { return v > h.first; });
    held.insert(at, {value, index});
    if (held.size() > k) held.pop_back();
  }
};
}  // namespace

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(std::size_t(config.preEncoderDims), 0.0f) {
  // Both buffers briefly exceed their limit, the cache by the frames moved in and the FIFO by a
  // new chunk, before they are cut back. The extra capacity avoids reallocation in the usual case.
  spkcache.reserve(std::size_t(config.spkcacheLen + config.spkcacheUpdatePeriod) * std::size_t(config.preEncoderDims));
  fifo.reserve(std::size_t(config.fifoLen + config.chunkLen) * std::size_t(config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
  spkcache.clear();
  fifo.clear();
  meanSilenceEmbedding.clear();
  spkcacheLength = fifoLength = silenceFrameCount = 0;
  spkcachePreds.reset();
  fifoPreds.reset();
}

// The predictions hold S values per frame, in the order cache (C), FIFO (F), chunk (T). The chunk
// splits into L left context frames, K core frames and the right context. With C = 188, F = 40, L
// = 1, T = 14 and a right context of 7, K is 6; frames 229 to 234 are confirmed and 235 to 241 are
// tentative.
StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t L,
                                                              std::int64_t rightContext) const {
  const std::int64_t S = config.numSpeakers, D = config.preEncoderDims;
  // Taken before the state changes, because they locate the slices in preds even after frames have
  // moved.
  const std::int64_t C = state.spkcacheLength, F = state.fifoLength;
  const auto count = std::int64_t(preds.size());
  if (F > 0) {
    const std::int64_t need = S * (C + F);
    if (count < need)
      throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                     std::to_string(need) + " > " + std::to_string(count));
    // The model has just predicted the FIFO frames again with newer context, so these values
    // replace the stored ones.
    state.fifoPreds = std::vector<float>(preds.begin() + S * C, preds.begin() + need);
  }
  if (D == 0) throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: 0 > 0");
  const std::int64_t T = std::int64_t(chunk.size()) / D;
  // A chunk with no frames beyond its contexts gives K = 0: nothing is confirmed or stored, and
  // the frames after the left context are only tentative.
  const std::int64_t K = std::max<std::int64_t>(0, T - L - rightContext);
  if (std::int64_t(chunk.size()) < (L + K) * D)
    throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                   std::to_string((L + K) * D) + " > " + std::to_string(chunk.size()));
  // T is at least L + K here, so this one test covers both slices below. The inner test only
  // chooses which shortage to report.
  if (count < S * (C + F + T)) {
    if (count >= S * (C + F + L + K))
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for tentative predictions in streaming update: " + std::to_string(S * (C + F + T)) +
          " > " + std::to_string(count));
    throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                   std::to_string(S * (C + F + L + K)) + " > " + std::to_string(count));
  }
  StreamingUpdateResult result;
  result.numSpeakers = S;
  result.confirmed.assign(preds.begin() + S * (C + F + L), preds.begin() + S * (C + F + L + K));
  result.tentative.assign(preds.begin() + S * (C + F + L + K), preds.begin() + S * (C + F + T));

  // Only core frames are stored. Context frames are left out, so overlapping chunks do not put the
  // same frame into the FIFO twice.
  state.fifo.insert(state.fifo.end(), chunk.begin() + L * D, chunk.begin() + (L + K) * D);
  state.fifoLength += K;
  if (!state.fifoPreds) state.fifoPreds.emplace();
  state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

  if (state.fifoLength > config.fifoLen) {
    // Moves at least a whole update period, so that compression does not run for every chunk. With
    // a fifoLen of 40 and a period of 30, 46 frames move 30 and leave 16, while 75 frames move 35
    // and leave 40.
    const std::int64_t P =
        std::min<std::int64_t>(state.fifoLength, std::max<std::int64_t>(config.spkcacheUpdatePeriod,
                                                                        state.fifoLength - config.fifoLen));
    const std::vector<float> movedEmbs(state.fifo.begin(), state.fifo.begin() + P * D);
    const std::int64_t predRows = std::min<std::int64_t>(P, std::int64_t(state.fifoPreds->size()) / S);
    const std::vector<float> movedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + predRows * S);
    // Must run before compression, which uses the mean silence embedding as filler. A frame is
    // counted here once, as it leaves the FIFO.
    updateSilenceProfile(state, movedEmbs, movedPreds, P);
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + P * D);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + predRows * S);
    state.fifoLength -= P;
    state.spkcache.insert(state.spkcache.end(), movedEmbs.begin(), movedEmbs.end());
    state.spkcacheLength += P;
    // Once the cache has stored predictions, they are extended rather than refreshed from the
    // model output.
    if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), movedPreds.begin(), movedPreds.end());
    if (state.spkcacheLength > config.spkcacheLen) {
      // Before the first compression the cache has no stored predictions. They are built from this
      // call's output for the C old frames, followed by the moved ones, in the same order as the
      // embeddings.
      if (!state.spkcachePreds) {
        std::vector<float> p;
        if (C >= 1) p.assign(preds.begin(), preds.begin() + S * C);
        p.insert(p.end(), movedPreds.begin(), movedPreds.end());
        state.spkcachePreds = std::move(p);
      }
      compressSpkcache(state);
    }
  }
  return result;
}

// Works on each element alone: 0 gives 0.5, and a very negative input gives 0 because the
// exponential overflows to infinity.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
  return out;
}

// Keeps a running mean without storing past frames. With 3 silent frames averaging 2 in one
// dimension, a new value of 6 gives (2 * 3 + 6) / 4 = 3.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
  const std::int64_t S = config.numSpeakers, D = config.preEncoderDims;
  for (std::int64_t i = 0; i < frameCount; ++i) {
    float sum = 0;
    for (std::int64_t s = 0; s < S; ++s)
      if (std::size_t(i * S + s) < preds.size()) sum += preds[std::size_t(i * S + s)];
    // A frame is silent when its speakers' summed activity is below the threshold. Written this
    // way, the test also skips a frame whose sum is NaN, which would otherwise spoil the mean for
    // good.
    if (!(config.silenceThreshold > sum)) continue;
    const float n = float(state.silenceFrameCount);
    for (std::int64_t j = 0; j < D && std::size_t(i * D + j) < embs.size(); ++j) {
      float& m = state.meanSilenceEmbedding[std::size_t(j)];
      m = (m * n + embs[std::size_t(i * D + j)]) / (n + 1);
    }
    // Raised only after the whole row, so that each dimension is averaged with the same weight.
    state.silenceFrameCount += 1;
  }
}

// The score is the log of 2 * p times (1 - q) for each other speaker's q, so it is positive when a
// speaker is probably talking alone. For two speakers, 0.9 and 0.1 give the first ln(1.62), about
// 0.48, while 0.9 and 0.9 give ln(0.18), about -1.71. Limiting the values by the threshold keeps
// the logarithms finite at 0 and 1.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, std::int64_t N) const {
  const std::int64_t S = config.numSpeakers;
  const float t = config.predScoreThreshold;
  std::vector<float> scores(std::size_t(N * S));
  for (std::int64_t i = 0; i < N; ++i) {
    float sumLog1m = 0;
    for (std::int64_t s = 0; s < S; ++s)
      sumLog1m += std::log1p(-std::clamp(preds[std::size_t(i * S + s)], 0.0f, 1.0f - t));
    for (std::int64_t s = 0; s < S; ++s) {
      const float p = preds[std::size_t(i * S + s)];
      scores[std::size_t(i * S + s)] = std::log(std::max(p, t)) - std::log1p(-std::clamp(p, 0.0f, 1.0f - t)) +
                                       float(M_LN2) + sumLog1m;
    }
  }
  return scores;
}

// Rules out frames where the speaker is not active. Active frames with a score of 0 or less,
// typically overlapped speech, go only if that speaker has enough better ones, so a speaker heard
// mainly in overlap keeps candidates.
void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t N, std::int64_t minPosScores) const {
  const std::int64_t S = config.numSpeakers;
  std::vector<std::int64_t> positives(std::size_t(S), 0);
  for (std::int64_t i = 0; i < N; ++i)
    for (std::int64_t s = 0; s < S; ++s) {
      const auto e = std::size_t(i * S + s);
      if (preds[e] > 0.5f && scores[e] > 0) ++positives[std::size_t(s)];
    }
  // A second pass is needed because the decision depends on the speaker's count over all frames.
  for (std::int64_t i = 0; i < N; ++i)
    for (std::int64_t s = 0; s < S; ++s) {
      const auto e = std::size_t(i * S + s);
      if (preds[e] <= 0.5f) scores[e] = minusInfinity;
      else if (scores[e] <= 0 && positives[std::size_t(s)] >= minPosScores) scores[e] = minusInfinity;
    }
}

// Raises the best k frames of each speaker separately, so that a quiet speaker can compete for
// cache slots with a dominant one. Disabled frames are skipped; if fewer than k remain, all of
// those are raised.
void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t N, std::int64_t k,
                                             float scaleFactor) const {
  const std::int64_t S = config.numSpeakers;
  for (std::int64_t s = 0; s < S; ++s) {
    TopK top{std::size_t(std::max<std::int64_t>(0, k)), {}};
    for (std::int64_t i = 0; i < N; ++i) {
      const float v = scores[std::size_t(i * S + s)];
      if (v != minusInfinity) top.offer(v, i);
    }
    for (const auto& [v, i] : top.held) scores[std::size_t(i * S + s)] += scaleFactor;
  }
}

// Picks the k best (speaker, frame) pairs and returns their frames grouped by speaker, in time
// order within each. A frame can appear more than once if it was picked for several speakers.
std::pair<std::vector<std::int64_t>, std::vector<bool>> SortformerStateUpdater::getTopKIndices(
    std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const {
  if (k < 1) return {};
  const std::int64_t S = config.numSpeakers, Z = config.spkcacheSilFramesPerSpk;
  TopK top{std::size_t(std::min<std::int64_t>(k, frameCount * S)), {}};
  for (std::int64_t s = 0; s < S; ++s)
    for (std::int64_t i = 0; i < frameCount; ++i) top.offer(scores[std::size_t(i * S + s)], s * frameCount + i);
  // Slots without a usable score keep maxIndex, which has to be larger than any real index so that
  // they sort to the end.
  std::vector<std::int64_t> indices(std::size_t(k), config.maxIndex);
  for (std::size_t j = 0; j < top.held.size(); ++j)
    if (top.held[j].first != minusInfinity) indices[j] = top.held[j].second;
  std::sort(indices.begin(), indices.end());
  std::vector<bool> disabled(std::size_t(k), false);
  for (std::size_t j = 0; j < indices.size(); ++j) {
    if (indices[j] == config.maxIndex) {
      disabled[j] = true;
    } else {
      // Drops the speaker part of the index. With 221 frames per speaker, 450 is speaker 2, frame
      // 8.
      indices[j] %= frameCount;
      // The last Z frames are the silence rows added by compressSpkcache and have no embedding of
      // their own.
      if (indices[j] >= frameCount - Z) disabled[j] = true;
    }
    // The 0 is only a placeholder, so the caller must check the disabled flag before using the
    // index.
    if (disabled[j]) indices[j] = 0;
  }
  return {std::move(indices), std::move(disabled)};
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  if (!state.spkcachePreds) return;
  const std::int64_t S = config.numSpeakers, D = config.preEncoderDims;
  const std::int64_t N = state.spkcacheLength, Z = config.spkcacheSilFramesPerSpk;
  // The number of real frames each speaker gets in an even split. For example, 188 slots, 4
  // speakers and 3 silence frames give 47 - 3 = 44, and a rate of 0.75 then gives 33.
  const std::int64_t B = config.spkcacheLen / S - Z;
  const auto strong = std::int64_t(float(B) * config.strongBoostRate);
  const auto weak = std::int64_t(float(B) * config.weakBoostRate);
  const auto minPos = std::int64_t(float(B) * config.minPosScoresRate);
  const std::vector<float>& preds = *state.spkcachePreds;
  std::vector<float> scores = getLogPredScores(std::span<const float>(preds).first(std::size_t(N * S)), N);
  disableLowScores(preds, scores, N, minPos);
  // Rows past the cache length are the newest, and the bonus favours them over older frames.
  // Disabled scores stay at minus infinity.
  for (std::int64_t i = config.spkcacheLen; i < N; ++i)
    for (std::int64_t s = 0; s < S; ++s) scores[std::size_t(i * S + s)] += config.scoresBoostLatest;
  if (S >= 1 && N >= 1) {
    // The strong picks still lead when the weak pass runs, so if weak is at least as large as
    // strong they receive both boosts, 3 ln 2 in total.
    if (strong >= 1) boostTopKScores(scores, N, std::min(N, strong), 2.0f * float(M_LN2));
    if (weak >= 1) boostTopKScores(scores, N, std::min(N, weak), float(M_LN2));
  }
  // Infinite scores secure Z silence slots per speaker. They are added after the boosts, which
  // would otherwise be spent on them.
  scores.insert(scores.end(), std::size_t(Z * S), std::numeric_limits<float>::infinity());
  const auto [indices, disabled] = getTopKIndices(scores, N + Z, config.spkcacheLen);
  std::vector<float> embs(std::size_t(config.spkcacheLen * D), 0.0f), newPreds(std::size_t(config.spkcacheLen * S), 0.0f);
  for (std::size_t j = 0; j < indices.size(); ++j) {
    // Filler slots get the mean silence embedding and keep predictions of zero, meaning that no
    // speaker is active.
    if (disabled[j]) {
      std::copy_n(state.meanSilenceEmbedding.begin(), std::min<std::size_t>(std::size_t(D), state.meanSilenceEmbedding.size()),
                  embs.begin() + std::ptrdiff_t(j) * D);
      continue;
    }
    const std::int64_t f = indices[j];
    if (f >= N) continue;
    if (std::size_t((f + 1) * D) <= state.spkcache.size())
      std::copy_n(state.spkcache.begin() + f * D, D, embs.begin() + std::ptrdiff_t(j) * D);
    if (std::size_t((f + 1) * S) <= preds.size())
      std::copy_n(preds.begin() + f * S, S, newPreds.begin() + std::ptrdiff_t(j) * S);
  }
  // The old buffers are replaced only now, because the loop above still reads them. The length is
  // the full cache size even when few real frames were chosen.
  state.spkcache = std::move(embs);
  state.spkcacheLength = config.spkcacheLen;
  state.spkcachePreds = std::move(newPreds);
}

}  // namespace kelmora
