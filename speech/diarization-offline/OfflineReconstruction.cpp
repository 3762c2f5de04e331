/*
 * Turns per-window speaker activity and cluster assignments into one timeline of speaker segments,
 * and averages segment embeddings into one vector per speaker. Activity is first pooled on a
 * global frame grid, then each frame gets a speaker count and its strongest clusters, and runs of
 * frames become segments. Those pass through merging, then length filtering, then optional overlap
 * removal, and each stage relies on the start order set by the one before. The speaker database is
 * built separately, from whatever finished segments the caller passes in.
 */
#include "speech/diarization-offline/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>

namespace kelmora {

namespace {

// Strict comparison on start alone; with the stable sorts below, segments that start together keep
// their incoming order.
bool byStart(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) { return a.startTimeSeconds < b.startTimeSeconds; }

}  // namespace

// The window loop fills per-frame totals, the next loops derive mean scores and speaker counts
// from them, and the last sweep opens, extends and closes one run per active cluster.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& seg, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
  // The negated test also rejects a NaN frame duration, which every later division depends on.
  if (seg.numChunks < 1 || seg.numFrames < 1 || !(seg.frameDuration > 0)) return {};
  const double fd = seg.frameDuration;
  // At least one cluster column exists even without centroids, so assignments to cluster 0 still
  // yield segments, with an empty embedding.
  const std::int64_t C = std::max<std::int64_t>(1, static_cast<std::int64_t>(centroids.size()));
  // Windows without a stored offset are laid end to end: with 10 s windows, window 3 starts at 30
  // s.
  auto offsetOf = [&](std::int64_t j) {
    return j < static_cast<std::int64_t>(seg.chunkOffsets.size()) ? seg.chunkOffsets[j]
                                                                   : double(j) * config.segmentation.windowDurationSeconds;
  };
  double end = 0;
  for (std::int64_t j = 0; j < seg.numChunks; ++j) end = std::max(end, offsetOf(j) + double(seg.numFrames) * fd);
  const double frames = std::ceil(end / fd);
  // The cap is tested before the cast, since converting an out-of-range double to an integer is
  // undefined.
  const std::int64_t G = std::max<std::int64_t>(1, frames < 1e9 ? static_cast<std::int64_t>(frames) : 1000000000);
  // The activity arrays are flat, with frame g and cluster c at g * C + c.
  std::vector<double> speakerSum(G, 0), cover(G, 0), activitySum(G * C, 0), activityCount(G * C, 0);
  for (std::int64_t j = 0; j < seg.numChunks && j < static_cast<std::int64_t>(seg.speakerWeights.size()); ++j) {
    const auto& window = seg.speakerWeights[j];
    if (window.empty()) continue;
    // Any negative index marks a local speaker without a cluster; the range check below skips it.
    const std::vector<std::int64_t> unassigned(static_cast<std::size_t>(std::max<std::int64_t>(seg.numSpeakers, 0)), -2);
    const auto& clusters = j < static_cast<std::int64_t>(hardClusters.size()) ? hardClusters[j] : unassigned;
    const double offset = offsetOf(j);
    std::vector<double> activity(C);
    for (std::size_t k = 0; k < window.size(); ++k) {
      const auto& weights = window[k];
      // Snaps the window's frame to the nearest grid frame: with fd 0.5, offset 1.25 and k 3, 2.75
      // / 0.5 = 5.5 goes to frame 6.
      double position = std::round((offset + double(k) * fd) / fd);
      const std::int64_t g = std::clamp<std::int64_t>(
          std::isfinite(position) ? static_cast<std::int64_t>(std::clamp(position, -1.0, double(G))) : 0, 0, G - 1);
      std::fill(activity.begin(), activity.end(), 0.0);
      const std::size_t speakers = std::min(clusters.size(), weights.size());
      for (std::size_t s = 0; s < speakers; ++s) {
        const auto c = clusters[s];
        // Local speakers sharing a cluster contribute their maximum, not their sum: 0.6 and 0.3
        // give 0.6, so a split speaker isn't counted twice.
        if (c >= 0 && c < C) activity[c] = std::max(activity[c], double(weights[s]));
      }
      // Sums all local speakers, including unassigned ones, because the speaker count is estimated
      // independently of clustering.
      double sum = 0;
      for (float w : weights) sum += w;
      speakerSum[g] += sum;
      cover[g] += 1;
      // Only windows where the cluster is active are counted, so the mean below isn't diluted by
      // silent windows: 0.8 in one of two windows stays 0.8.
      for (std::int64_t c = 0; c < C; ++c)
        if (activity[c] > 0) activitySum[g * C + c] += activity[c], activityCount[g * C + c] += 1;
    }
  }
  std::vector<double> mean(G * C, 0);
  for (std::int64_t i = 0; i < G * C; ++i) mean[i] = activityCount[i] > 0 ? activitySum[i] / activityCount[i] : 0;
  const std::int64_t maxCount = std::min<std::int64_t>(seg.numSpeakers, C);
  std::vector<std::int64_t> count(G, 0);
  std::map<std::int64_t, std::int64_t> histogram;
  for (std::int64_t g = 0; g < G; ++g) {
    if (!(cover[g] > 0)) continue;
    // Average simultaneous speakers over the covering windows: a sum of 3 over 2 windows gives
    // 1.5, hence 2, while 5 over 2 gives 2.5, also 2.
    const double v = std::nearbyint(speakerSum[g] / cover[g]);  // halves to even
    count[g] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::max(v, 0.0)), 0, std::max<std::int64_t>(maxCount, 0));
    ++histogram[count[g]];
  }
  std::string items;
  for (const auto& [n, frames] : histogram) items += (items.empty() ? "" : ", ") + std::to_string(n) + ":" + std::to_string(frames);
  logger.debug("Speaker-count histogram " + items);

  struct Accumulator {
    double start, end, scoreSum;
    std::int64_t frameCount;
  };
  const std::vector<float> zeroEmbedding(centroids.empty() ? 0 : centroids[0].size(), 0.0f);
  std::vector<TimedSpeakerSegment> segments;
  auto emit = [&](std::int64_t c, const Accumulator& a) {
    std::vector<float> embedding = zeroEmbedding;
    if (c < static_cast<std::int64_t>(centroids.size())) embedding.assign(centroids[c].begin(), centroids[c].end());
    // A run is created with frameCount 1, so the division is never by zero.
    const double q = std::clamp(a.scoreSum / double(a.frameCount), 0.0, 1.0);
    segments.emplace_back("S" + std::to_string(c + 1), std::move(embedding), static_cast<float>(a.start),
                          static_cast<float>(a.end), static_cast<float>(q));
  };
  std::map<std::int64_t, Accumulator> open;  // ascending cluster index
  std::vector<std::int64_t> order(C);
  for (std::int64_t g = 0; g < G; ++g) {
    const double t = double(g) * fd;
    std::vector<std::int64_t> active;
    if (count[g] > 0) {
      for (std::int64_t c = 0; c < C; ++c) order[c] = c;
      // Ranking uses the summed activity, which favours clusters supported by more windows; the
      // mean only feeds the quality score. Ties go to the lower cluster index.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::int64_t a, std::int64_t b) { return activitySum[g * C + a] > activitySum[g * C + b]; });
      active.assign(order.begin(), order.begin() + std::min<std::int64_t>(count[g], C));
    }
    // Runs whose cluster dropped out end at this frame's start and must be closed before the
    // active ones are extended, so a later return opens a new run.
    for (auto it = open.begin(); it != open.end();) {
      if (std::find(active.begin(), active.end(), it->first) == active.end()) {
        if (it->second.start < t) {
          Accumulator closed = it->second;
          closed.end = t;
          emit(it->first, closed);
        }
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    for (auto c : active) {
      const double m = mean[g * C + c];
      auto it = open.find(c);
      if (it != open.end()) {
        it->second.end = t + fd, it->second.scoreSum += m, ++it->second.frameCount;
      } else {
        open.emplace(c, Accumulator{t, t + fd, m, 1});
      }
    }
  }
  for (const auto& [c, a] : open)
    if (a.start < a.end) emit(c, a);
  // Merging comes before the length filter so that short pieces separated by small gaps can join
  // and survive it.
  return sanitize(mergeSegments(std::move(segments),
                                std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff)));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
  if (segments.empty()) return {};
  std::stable_sort(segments.begin(), segments.end(), byStart);
  std::vector<TimedSpeakerSegment> out;
  TimedSpeakerSegment current = segments[0];
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto& next = segments[i];
    // Overlapping segments give a negative gap, which also passes a threshold of zero or more.
    if (next.speakerId == current.speakerId &&
        double(next.startTimeSeconds) - double(current.endTimeSeconds) <= gapThreshold) {
      const float d1 = current.endTimeSeconds - current.startTimeSeconds;
      const float d2 = next.endTimeSeconds - next.startTimeSeconds;
      // Quality is weighted by duration: 2 s at 0.9 and 1 s at 0.6 give 2.4 / 3 = 0.8. Two
      // zero-length segments fall back to the plain mean.
      double q = double(d1) + double(d2) > 0
                     ? (double(d1) * current.qualityScore + double(d2) * next.qualityScore) / (double(d1) + double(d2))
                     : (double(current.qualityScore) + next.qualityScore) / 2;
      current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                    std::max(current.endTimeSeconds, next.endTimeSeconds),
                                    static_cast<float>(std::clamp(q, 0.0, 1.0)));
    } else {
      out.push_back(current);
      current = next;
    }
  }
  out.push_back(current);
  return out;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  std::stable_sort(segments.begin(), segments.end(), byStart);
  // The stricter of the two minimum durations applies.
  const float minimum = std::max(static_cast<float>(config.segmentation.minDurationOn),
                                 static_cast<float>(config.embedding.minSegmentDurationSeconds));
  std::vector<TimedSpeakerSegment> kept;
  for (auto& s : segments)
    if (s.endTimeSeconds - s.startTimeSeconds >= minimum) kept.push_back(std::move(s));
  return config.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Needs input sorted by start. The earlier kept segment wins the overlap and the later one loses
// its beginning; segments dropped here don't trim their successors.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const {
  const float minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> out;
  for (const auto& s : segments) {
    float start = s.startTimeSeconds;
    if (!out.empty() && out.back().endTimeSeconds > start) start = out.back().endTimeSeconds;
    if (!(s.endTimeSeconds > start) || s.endTimeSeconds - start < minimum) continue;
    const float full = s.endTimeSeconds - s.startTimeSeconds;
    // Quality shrinks with the share that remains: 4–8 s at 0.8 after a segment ending at 5 s
    // becomes 5–8 s at 0.8 * 3 / 4 = 0.6.
    float q = full > 0 ? s.qualityScore * (s.endTimeSeconds - start) / full : s.qualityScore;
    q = std::max(std::min(q, 1.0f), 0.0f);
    out.emplace_back(s.speakerId, s.embedding, start, s.endTimeSeconds, q);
  }
  return out;
}

// Plain mean per speaker, where each segment counts equally whatever its duration. A speaker's
// first segment fixes the expected embedding length.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::map<std::string, std::vector<float>> sums;
  std::map<std::string, int> counts;
  for (const auto& s : segments) {
    auto it = sums.find(s.speakerId);
    if (it == sums.end()) {
      sums.emplace(s.speakerId, s.embedding);
    } else if (it->second.size() != s.embedding.size()) {
      logger.warning("Embedding of " + s.speakerId + " has " + std::to_string(s.embedding.size()) + " values, expected " +
                     std::to_string(it->second.size()) + "; left out of the speaker database");
      // Skips the count as well as the sum, so the divisor matches the embeddings actually added.
      continue;
    } else {
      for (std::size_t k = 0; k < s.embedding.size(); ++k) it->second[k] += s.embedding[k];
    }
    ++counts[s.speakerId];
  }
  for (auto& [id, sum] : sums) {
    const float scale = 1.0f / static_cast<float>(counts[id]);
    for (float& v : sum) v *= scale;
  }
  return sums;
}

}  // namespace kelmora
