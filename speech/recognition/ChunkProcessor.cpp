/*
 * Transcribes a long recording by decoding overlapping windows in parallel and stitching their
 * tokens together. process() gets the windows from plan(), reads their samples on the calling
 * thread and hands each to a new thread, which borrows one recognizer from the pool. Threads pass
 * results back through a mutex-guarded queue; the calling thread alone fills the result slots and
 * the list of free workers. When all are in, mergeChunks() folds the token lists in chunk order,
 * and the manager turns the joined tokens into text, timings and confidence.
 */
#include "speech/recognition/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/tasks/Cancellation.h"
#include "speech/infrastructure/ASRConstants.h"
#include "speech/recognition/ASRError.h"
#include "speech/recognition/AsrManager.h"
#include "speech/recognition/SequenceMatcher.h"

namespace kelmora {

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;

std::int64_t floorToFrame(std::int64_t samples) { return samples / frameSamples * frameSamples; }

// A token from the overlap with its position in the full chunk list, which mergeUsingMatches()
// needs to slice the original vectors.
struct IndexedToken {
  std::size_t index;
  ChunkToken token;
  double start;
  double end;
};

double startOf(const ChunkToken& t) { return static_cast<double>(t.timestamp) * frameSeconds; }
double endOf(const ChunkToken& t) { return startOf(t) + frameSeconds; }

// Builds the join from matched pairs, which must ascend in both lists. Left supplies the tokens up
// to the first match and the matched ones, right the tokens after the last match. With left A B X
// C, right B Y Z C D and matches on B and C, the result is A B Y Z C D.
std::vector<ChunkToken> mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                          const std::vector<IndexedToken>& overlapLeft,
                                          const std::vector<IndexedToken>& overlapRight,
                                          const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right) {
  std::vector<ChunkToken> merged;
  if (matches.empty()) return merged;
  std::vector<std::pair<std::size_t, std::size_t>> full;
  for (auto [l, r] : matches) full.push_back({overlapLeft[l].index, overlapRight[r].index});
  merged.insert(merged.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(full.front().first));
  for (std::size_t m = 0; m < full.size(); ++m) {
    merged.push_back(left[full[m].first]);
    if (m + 1 == full.size()) break;
    const auto [l0, r0] = full[m];
    const auto [l1, r1] = full[m + 1];
    const std::size_t leftGap = l1 > l0 + 1 ? l1 - l0 - 1 : 0;
    const std::size_t rightGap = r1 > r0 + 1 ? r1 - r0 - 1 : 0;
    // Between two matches the side with more tokens wins and a tie keeps the left ones. Keeping
    // both gaps would repeat speech that both chunks decoded.
    if (rightGap > leftGap) {
      merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(r0 + 1),
                    right.begin() + static_cast<std::ptrdiff_t>(r1));
    } else if (leftGap > 0) {
      merged.insert(merged.end(), left.begin() + static_cast<std::ptrdiff_t>(l0 + 1),
                    left.begin() + static_cast<std::ptrdiff_t>(l1));
    }
  }
  merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(full.back().second + 1), right.end());
  return merged;
}

// What one chunk task hands back: its tokens or its failure.
struct TaskResult {
  std::size_t index;
  std::vector<ChunkToken> tokens;
  std::size_t workerIndex;
  std::exception_ptr error;
};

}  // namespace

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                               double overlapSeconds, std::int64_t melContextSamples)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples) {}

std::int64_t ChunkProcessor::chunkSpan() const {
  // Leaves room in the model window for the left context and one mel hop. With the default
  // context, rounding down to whole frames gives 186 frames, or 238,080 samples.
  const std::int64_t span = ASRConstants::maxModelSamples - melContextSamples_ - ASRConstants::melHopSize;
  return floorToFrame(std::max(span, frameSamples));
}

std::int64_t ChunkProcessor::overlapSamples() const {
  std::int64_t overlap = static_cast<std::int64_t>(overlapSeconds_ * static_cast<double>(ASRConstants::sampleRate));
  // Capped at half the span, 93 of 186 frames by default, so each hop still moves on by at least
  // half a chunk. The default 2 s is 32,000 samples, exactly 25 frames.
  overlap = std::min(overlap, chunkSpan() / frameSamples * (frameSamples / 2));
  return overlap / frameSamples * frameSamples;
}

std::int64_t ChunkProcessor::hopSamples() const {
  // At least one frame, since plan() advances by this amount and a zero hop would never end its
  // loop.
  return floorToFrame(std::max(chunkSpan() - overlapSamples(), frameSamples));
}

// Starts are multiples of the frame size, so the global frame offsets are exact. With the
// defaults, 480,000 samples give chunks at 0, 206,080 and 412,160, with frame offsets 0, 161 and
// 322; the last one holds 67,840 samples, or 53 frames.
std::vector<ChunkPlanEntry> ChunkProcessor::plan() const {
  std::vector<ChunkPlanEntry> chunks;
  if (totalSamples_ < 1) return chunks;
  const std::int64_t span = chunkSpan(), hop = hopSamples();
  for (std::int64_t start = 0, k = 0; start < totalSamples_; start += hop, ++k) {
    const std::int64_t end = start + span;
    const std::int64_t covered = std::min(end, totalSamples_);
    if (start >= covered) break;
    const std::int64_t context = k == 0 ? 0 : melContextSamples_;
    ChunkPlanEntry entry;
    entry.start = start;
    entry.readStart = start - context;
    entry.readEnd = covered;
    entry.contextFrames = context / frameSamples;
    entry.globalFrameOffset = start / frameSamples;
    entry.actualAudioFrames =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(covered - start) / static_cast<double>(frameSamples)));
    // A chunk that reaches the end closes the plan; going on would add a window holding only audio
    // this one already covers.
    entry.isLastChunk = end >= totalSamples_;
    if (!entry.isLastChunk)
      entry.progress = std::clamp(static_cast<double>(covered) / static_cast<double>(totalSamples_), 0.0, 1.0);
    chunks.push_back(entry);
    if (entry.isLastChunk) break;
  }
  return chunks;
}

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler, const std::optional<Language>& language) const {
  // Worker pool: the manager first, then clones sharing its loaded models.
  const std::int64_t size = std::max<std::int64_t>(1, manager.parallelChunkConcurrency());
  std::vector<AsrManager*> pool{&manager};
  // Keeps the clones alive for the whole call, because pool holds plain pointers.
  std::vector<std::shared_ptr<AsrManager>> clones;
  for (std::int64_t i = 1; i < size; ++i) {
    auto clone = manager.makeWorkerClone();
    // One failed clone drops the others too, and the chunks then run one at a time on the manager
    // itself.
    if (!clone) {
      clones.clear();
      pool.resize(1);
      break;
    }
    clones.push_back(clone);
    pool.push_back(clone.get());
  }
  if (pool.size() == static_cast<std::size_t>(size))
    logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
  const std::int64_t layers = manager.decoderLayerCount();

  // Chunk tasks see a token of their own that the caller's cancellation and the first failure
  // both cancel.
  // The source is shared with the callback, which may still be running on the cancelling
  // thread when this call returns.
  auto groupSource = std::make_shared<tasks::CancellationSource>();
  tasks::CancellationSource& group = *groupSource;
  tasks::CancellationRegistration forward(tasks::currentToken(), [groupSource] { groupSource->cancel(); });

  std::mutex mutex;
  std::condition_variable finished;
  std::deque<TaskResult> done;
  std::vector<std::thread> threads;
  std::vector<std::optional<std::vector<ChunkToken>>> results;
  // Indices into pool that no running task uses. One is taken at launch and returned in collect(),
  // so no recognizer decodes two chunks at once.
  std::deque<std::size_t> freeWorkers;
  for (std::size_t i = 0; i < pool.size(); ++i) freeWorkers.push_back(i);
  std::int64_t inFlight = 0;

  // Waits for one task, whichever finishes first, and stores its tokens under the chunk index, so
  // completion order does not matter. A task's failure is rethrown here, on the calling thread.
  auto collect = [&] {
    if (inFlight == 0) return;
    TaskResult result;
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return !done.empty(); });
      result = std::move(done.front());
      done.pop_front();
    }
    --inFlight;
    if (result.error) std::rethrow_exception(result.error);
    results[result.index] = std::move(result.tokens);
    freeWorkers.push_back(result.workerIndex);
  };

  auto launch = [&](const ChunkPlanEntry& chunk, std::vector<float> samples, std::size_t index, std::size_t worker) {
    // Locals such as mutex, done and pool are captured by reference, so process() must join the
    // threads before it returns or throws. The chunk, indices, samples and token are the task's
    // own.
    threads.emplace_back([&, chunk, index, worker, samples = std::move(samples), token = group.token()]() mutable {
      TaskResult result{index, {}, worker, nullptr};
      try {
        tasks::CancellationScope scope(token);
        TdtDecoderState state(layers);
        state.reset();
        if (!samples.empty()) {
          const auto count = static_cast<std::int64_t>(samples.size());
          // Pads the window with silence to the full model length, while count keeps the number of
          // samples read, context included.
          samples.resize(static_cast<std::size_t>(std::max(count, ASRConstants::maxModelSamples)), 0.0f);
          auto window = pool[worker]->executeMLInferenceWithTimings(samples, count, chunk.actualAudioFrames, state,
                                                                    chunk.contextFrames, chunk.isLastChunk,
                                                                    chunk.globalFrameOffset, language);
          const auto& h = window.hypothesis;
          if (!h.ySequence.empty() && window.encoderSequenceLength != 0) {
            if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size())
              throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
            std::vector<std::int64_t> durations = h.tokenDurations;
            // Durations are optional here: unless there is one for each token, all become 0.
            if (durations.size() != h.ySequence.size()) durations.assign(h.ySequence.size(), 0);
            for (std::size_t i = 0; i < h.ySequence.size(); ++i)
              result.tokens.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], durations[i]});
          }
        }
      } catch (...) {
        // An exception that left the thread function would end the program, so it travels in the
        // result instead.
        result.error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      done.push_back(std::move(result));
      finished.notify_one();
    });
  };

  auto joinAll = [&] {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  };

  try {
    if (totalSamples_ >= 1) {
      tasks::checkCancellation();
      const auto chunks = plan();
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        const auto& chunk = chunks[k];
        std::vector<float> samples(static_cast<std::size_t>(chunk.readEnd - chunk.readStart), 0.0f);
        sampleSource_->copySamples(samples.data(), chunk.readStart, static_cast<std::int64_t>(samples.size()));
        if (freeWorkers.empty()) collect();
        std::size_t worker = 0;
        if (!freeWorkers.empty()) {
          worker = freeWorkers.front();
          freeWorkers.pop_front();
        }
        results.emplace_back();
        launch(chunk, std::move(samples), k, worker);
        ++inFlight;
        if (progressHandler && chunk.progress) progressHandler(*chunk.progress);
        if (chunk.isLastChunk) break;
        // Waits until a worker is free, so the next chunk's samples are read only when they can be
        // decoded at once. With a pool of one, the chunks therefore run strictly in turn.
        if (freeWorkers.empty() && inFlight > 0) collect();
        if (k + 1 < chunks.size()) tasks::checkCancellation();
      }
    }
    while (inFlight > 0) {
      tasks::checkCancellation();
      collect();
    }
  } catch (...) {
    // Cancel first so that running decodes can stop early, then join before the locals they refer
    // to are destroyed.
    group.cancel();
    joinAll();
    throw;
  }
  joinAll();

  // Join the chunks in chunk order.
  std::vector<ChunkToken> merged;
  bool first = true;
  for (auto& tokens : results) {
    if (!tokens) continue;
    merged = first ? std::move(*tokens) : mergeChunks(merged, *tokens, overlapSeconds_);
    first = false;
  }
  // Two chunks can time the same token slightly differently, so a join may leave timestamps out of
  // order. The stable sort keeps the joined order of tokens that share a frame.
  if (merged.size() > 1)
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
  std::vector<std::int64_t> ids, timestamps, durations;
  std::vector<float> confidences;
  for (const auto& t : merged) {
    ids.push_back(t.token);
    timestamps.push_back(t.timestamp);
    confidences.push_back(t.confidence);
    durations.push_back(t.duration);
  }
  const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
  std::string text = manager.convertTokensToText(ids);
  auto timings = manager.createTokenTimings(ids, timestamps, confidences, durations);
  const bool isEmpty = text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  const float confidence = manager.calculateConfidence(static_cast<std::int64_t>(ids.size()), isEmpty, confidences);
  const double duration = static_cast<double>(totalSamples_) / static_cast<double>(manager.config().sampleRate());
  return ASRResult(std::move(text), confidence, duration, processingTime, std::move(timings));
}

// Tries four joins in turn: plain concatenation when the chunks do not overlap in time, one
// unbroken run of equal tokens, a common subsequence that may have gaps, and at last a cut in the
// middle of the overlap. When one side is empty the other is returned unchanged.
std::vector<ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                                                    const std::vector<ChunkToken>& right, double overlapSeconds) {
  if (left.empty()) return right;
  if (right.empty()) return left;
  const double leftEnd = endOf(left.back());
  const double rightStart = startOf(right.front());
  if (rightStart >= leftEnd) {
    std::vector<ChunkToken> joined = left;
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }
  std::vector<IndexedToken> overlapLeft, overlapRight;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (endOf(left[i]) > rightStart - overlapSeconds) overlapLeft.push_back({i, left[i], startOf(left[i]), endOf(left[i])});
  for (std::size_t j = 0; j < right.size(); ++j)
    if (startOf(right[j]) < leftEnd + overlapSeconds)
      overlapRight.push_back({j, right[j], startOf(right[j]), endOf(right[j])});
  // With left ending at 14.72 s and right starting at 12.88 s the cut is at 13.80 s: left keeps
  // frame 172 (13.76 s) and right takes over from frame 173 (13.84 s). A token exactly on the cut
  // comes from the right.
  const double cutTime = (leftEnd + rightStart) / 2;
  auto cut = [&] {
    std::vector<ChunkToken> joined;
    for (const auto& t : left)
      if (startOf(t) < cutTime) joined.push_back(t);
    for (const auto& t : right)
      if (startOf(t) >= cutTime) joined.push_back(t);
    return joined;
  };
  if (overlapLeft.size() < 2 || overlapRight.size() < 2) return cut();

  // Timestamps are global, so equal tokens must also start close together, which keeps a distant
  // repeat of a word from matching. With a 2 s overlap they may be 12 frames (0.96 s) apart but
  // not 13 (1.04 s).
  const double tolerance = overlapSeconds / 2;
  auto matches = [tolerance](const IndexedToken& a, const IndexedToken& b) {
    return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
  };
  std::vector<std::pair<std::size_t, std::size_t>> best;
  for (std::size_t i = 0; i < overlapLeft.size(); ++i)
    for (std::size_t j = 0; j < overlapRight.size(); ++j) {
      if (!matches(overlapLeft[i], overlapRight[j])) continue;
      std::vector<std::pair<std::size_t, std::size_t>> run;
      for (std::size_t n = 0; i + n < overlapLeft.size() && j + n < overlapRight.size() &&
                              matches(overlapLeft[i + n], overlapRight[j + n]);
           ++n)
        run.push_back({i + n, j + n});
      if (run.size() > best.size()) best = std::move(run);
    }
  // The run must cover half of the left overlap, rounded down: 9 tokens need 4. With 3 or fewer,
  // one match is enough.
  const std::size_t minimum = overlapLeft.size() <= 3 ? 1 : overlapLeft.size() / 2;
  if (!best.empty() && best.size() >= minimum) return mergeUsingMatches(best, overlapLeft, overlapRight, left, right);

  auto lcs = SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches);
  if (!lcs.empty()) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (const auto& m : lcs) pairs.push_back({std::size_t(m.leftStartIndex), std::size_t(m.rightStartIndex)});
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
  }
  return cut();
}

}  // namespace kelmora
