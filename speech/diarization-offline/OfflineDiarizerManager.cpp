/*
 * Turns audio samples into speaker-labelled segments. Two worker threads share a chunk stream: one
 * segments the audio and yields chunks, the other computes embeddings from them. The calling
 * thread waits for both, clusters the finite embeddings, refines that partition with VBx, reduces
 * it to centroids and gives every embedding its closest one. Those assignments, laid out by chunk
 * and speaker, feed the reconstruction of segments and the speaker database. Models must be
 * present before the workers start, so process() loads them on demand.
 */
#include "speech/diarization-offline/OfflineDiarizerManager.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "platform/tasks/Cancellation.h"
#include "speech/diarization-offline/AHCClustering.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/OfflineEmbeddingExtractor.h"
#include "speech/diarization-offline/OfflineReconstruction.h"
#include "speech/diarization-offline/OfflineSegmentationProcessor.h"
#include "speech/diarization-offline/PLDATransform.h"
#include "speech/diarization-offline/detail/Text.h"
#include "speech/infrastructure/AudioSourceFactory.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/ZeroCopyFeatureProvider.h"

namespace kelmora {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using offline_detail::doubleText;

namespace {

// Clock is the steady clock, so changes to the system time do not distort the timings.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Text beyond 63 characters is cut off, since snprintf never writes past the buffer.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// An empty vector counts as finite.
bool allFinite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

void normalise(std::vector<double>& v) {
  double squared = 0;
  for (double x : v) squared += x * x;
  // A zero vector, or one whose squared sum is NaN, is left as it is; dividing by a zero norm
  // would turn zeros into NaN.
  if (!(squared > 0)) return;
  const double norm = std::sqrt(squared);
  for (double& x : v) x /= norm;
}

// A JSON number, or null for NaN and infinities.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

// Stores the configuration unchecked; process() validates it at the start of each run.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& base) const {
  // Only the repository folder itself, and never through a link.
  const fs::path folder = base / "speaker-diarization";
  // Inspects the folder entry itself. A plain status() would follow a link and report its target,
  // and the link test below would never match.
  const auto status = fs::symlink_status(folder);
  // Nothing cached is a normal case, not an error.
  if (status.type() == fs::file_type::not_found) return;
  if (status.type() == fs::file_type::symlink)
    throw std::runtime_error(folder.string() + " is a link; not removed");
  fs::remove_all(folder);
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<coreml::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
  // Models already held win over the arguments: without forceRedownload, a different directory or
  // configuration has no effect here.
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  const fs::path base = (directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt))
                            .lexically_normal();
  if (forceRedownload) {
    // A failed purge is only logged, and loading then goes ahead with whatever is still in the
    // folder.
    try {
      purgeDiarizerRepo(base);
    } catch (const std::exception& e) {
      logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + e.what());
    }
  }
  // First attempt. The models are stored before the prewarm, which swallows standard exceptions,
  // so a failed prewarm does not trigger the fallback.
  try {
    auto loaded = OfflineDiarizerModels::load(base, configuration);
    initialize(loaded);
    prewarmModelsIfNeeded(loaded);
    logger_.info("Offline diarizer models loaded from " + base.string());
    return;
  } catch (const std::exception& e) {
    logger_.error(std::string("Initial offline diarizer model load failed: ") + e.what());
    logger_.info("Attempting fallback download and compilation");
  }
  // Clears the cached folder so that the second load does not meet the same files again. Failure
  // to do so is logged and the load is tried anyway.
  try {
    purgeDiarizerRepo(base);
  } catch (const std::exception& e) {
    logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + e.what());
  }
  try {
    auto loaded = OfflineDiarizerModels::load(base, configuration);
    initialize(loaded);
    prewarmModelsIfNeeded(loaded);
    logger_.info("Fallback download + compile completed in " + fixed(loaded.compilationDuration, 2) + "s at " +
                 base.string());
  } catch (const std::exception& e) {
    logger_.error(std::string("Fallback offline diarizer model load failed: ") + e.what());
    // Only the second load failure reaches the caller. When load() itself throws, initialize() has
    // not run, so models_ keeps its earlier content.
    throw;
  }
}

// Runs each model once on silent input, so that first-use costs are paid here and not in the first
// real run. The two halves have separate try blocks, so a failure in one does not skip the other.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  // The configuration may not be validated yet, and a zero or NaN window duration yields 0
  // samples; the array needs at least one.
  const std::int64_t window = std::max<std::int64_t>(1, config_.samplesPerWindow());
  auto start = Clock::now();
  try {
    auto input = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, window},
                                                        coreml::MLMultiArrayDataType::float32);
    compatPrediction(*models.segmentationModel,
                     std::make_shared<ZeroCopyDiarizerFeatureProvider>(
                         std::map<std::string, coreml::MLFeatureValue>{{"audio", coreml::MLFeatureValue(input)}}));
    logger_.debug("Segmentation model prewarmed in " + fixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& e) {
    logger_.debug(std::string("Segmentation prewarm skipped: ") + e.what());
  }
  start = Clock::now();
  try {
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    // The smallest usable segmentation: one chunk, one frame, one speaker with full weight. The
    // single frame lasts the whole window, so it covers the silent buffer passed below, and the
    // floor of 0.001 keeps its duration above zero.
    SegmentationOutput one;
    one.logProbs = {{{0.0f}}};
    one.speakerWeights = {{{1.0f}}};
    one.numChunks = one.numFrames = one.numSpeakers = 1;
    one.chunkOffsets = {0.0};
    one.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(window), 0.0f), one);
    logger_.debug("Embedding stack prewarmed in " + fixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& e) {
    logger_.debug(std::string("Embedding prewarm skipped: ") + e.what());
  }
}

// The samples are already in memory, so the loading time is reported as zero.
DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio) {
  return process(ArrayAudioSampleSource(audio), 0.0);
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& file) {
  auto made = AudioSourceFactory().makeDiskBackedSource(file, static_cast<int>(config_.segmentation.sampleRate));
  // Ties cleanup() to scope exit, so it runs whether process() returns or throws. The guard is
  // declared after `made` and is therefore destroyed first, while the source still exists.
  struct Cleanup {
    const DiskBackedAudioSampleSource& source;
    ~Cleanup() { source.cleanup(); }
  } cleanup{made.source};
  return process(made.source, made.loadDuration);
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& source, double audioLoadingSeconds) {
  // Checked before models are loaded or threads started, so a bad setting fails early and cheaply.
  config_.validate();
  if (!models_) prepareModels();
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  // A local copy: the worker lambdas refer to this object, not to the member.
  const OfflineDiarizerModels models = *models_;
  const auto runStart = Clock::now();

  // Everything from here to the futures is used by the workers through references, so it must stay
  // alive until both threads are joined.
  SegmentationChunkStream stream;
  tasks::CancellationSource cancel;
  // Each promise carries a stage's output with its duration, or the exception that ended it.
  std::promise<std::pair<SegmentationOutput, double>> segmentationPromise;
  std::promise<std::pair<std::vector<TimedEmbedding>, double>> embeddingPromise;
  auto segmentationResult = segmentationPromise.get_future();
  auto embeddingResult = embeddingPromise.get_future();
  std::thread segmentationWorker([&, token = cancel.token()] {
    tasks::CancellationScope scope(token);
    try {
      OfflineSegmentationProcessor processor;
      const auto start = Clock::now();
      auto output = processor.process(source, *models.segmentationModel, config_, [&](const SegmentationChunk& chunk) {
        stream.yield(chunk);
        return SegmentationChunkContinuation::proceed;
      });
      // Marks the end of the chunks for the embedding worker before the result is published.
      // Without it the consumer would have no sign that the stream is complete.
      stream.finish();
      segmentationPromise.set_value({std::move(output), secondsSince(start)});
    } catch (...) {
      // The failure goes two ways: into the stream, so the embedding worker does not wait for more
      // chunks, and into the promise for the calling thread.
      stream.finish(std::current_exception());
      segmentationPromise.set_exception(std::current_exception());
    }
  });
  std::thread embeddingWorker([&, token = cancel.token()] {
    tasks::CancellationScope scope(token);
    try {
      // Built inside the try block, so a constructor failure also travels through the promise. An
      // exception escaping a thread function would terminate the process.
      const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
      const auto start = Clock::now();
      auto embeddings = extractor.extractEmbeddings(source, stream);
      embeddingPromise.set_value({std::move(embeddings), secondsSince(start)});
    } catch (...) {
      embeddingPromise.set_exception(std::current_exception());
    }
  });
  std::pair<SegmentationOutput, double> segmentation;
  std::pair<std::vector<TimedEmbedding>, double> extracted;
  std::exception_ptr failure;
  try {
    // Segmentation is awaited first, so if both stages fail its error is the one rethrown.
    segmentation = segmentationResult.get();
    extracted = embeddingResult.get();
  } catch (...) {
    failure = std::current_exception();
    // Signals both workers to stop and closes the stream, so that the joins below can complete.
    cancel.cancel();
    stream.finish(failure);
  }
  // Both joins come before the rethrow. Destroying a joinable std::thread terminates the process,
  // and the workers still refer to locals of this function.
  segmentationWorker.join();
  embeddingWorker.join();
  if (failure) std::rethrow_exception(failure);
  const auto& [output, segmentationSeconds] = segmentation;
  const auto& timed = extracted.first;
  const double embeddingSeconds = extracted.second;
  logger_.debug("Segmentation completed in " + doubleText(segmentationSeconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(timed.size()) + " vectors in " +
                doubleText(embeddingSeconds) + "s (async)");
  const PLDATransform vbxPlda(models.pldaRhoModel, models.pldaPsi);
  // No embeddings means there is nobody to cluster, which is reported as its own error kind.
  if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

  std::vector<std::vector<double>> embeddings, rho;
  for (const auto& t : timed) {
    embeddings.emplace_back(t.embedding256.begin(), t.embedding256.end());
    rho.push_back(t.rho128);
  }
  const auto clusteringStart = Clock::now();
  // Indices of the embeddings that may shape the clusters. One NaN would make the linkage fail,
  // and cluster() would then put every embedding in a cluster of its own.
  std::vector<std::size_t> training;
  for (std::size_t i = 0; i < timed.size(); ++i)
    if (allFinite(timed[i].embedding256)) training.push_back(i);
  // If none is finite, all are used, so the later steps still have input.
  if (training.empty())
    for (std::size_t i = 0; i < timed.size(); ++i) training.push_back(i);
  std::vector<std::vector<double>> trainingEmbeddings, trainingRho;
  for (auto i : training) trainingEmbeddings.push_back(embeddings[i]), trainingRho.push_back(rho[i]);
  logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timed.size()) +
                " embeddings (NaN filtered)");
  std::vector<std::int64_t> initial;
  // Linkage needs at least a pair; a lone embedding is simply cluster 0.
  if (trainingEmbeddings.size() >= 2) {
    initial = AHCClustering().cluster(trainingEmbeddings, config_.clustering.threshold);
  } else if (trainingEmbeddings.size() == 1) {
    initial = {0};
  }
  VBxOutput vbx;
  if (!trainingRho.empty() && !initial.empty()) {
    // Stays empty when no speaker setting is given, leaving the refinement without a count
    // constraint.
    std::optional<SpeakerCountConstraints> constraints;
    const auto& c = config_.clustering;
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers)
      constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingEmbeddings.size()), c.numSpeakers,
                                                     c.minSpeakers, c.maxSpeakers);
    vbx = VBxClustering(config_, vbxPlda.psi).refineWithConstraints(trainingRho, trainingEmbeddings, initial, constraints,
                                                                    kmeansSeed);
  } else {
    vbx.hardClusters = {initial};
    std::int64_t most = -1;
    for (auto label : initial) most = std::max(most, label);
    vbx.numClusters = most + 1;
  }
  auto centroids = computeCentroids(trainingEmbeddings, vbx, initial);
  if (centroids.empty()) {
    std::vector<double> mean(embeddings.empty() ? 0 : embeddings[0].size(), 0.0);
    for (const auto& e : embeddings)
      for (std::size_t k = 0; k < mean.size() && k < e.size(); ++k) mean[k] += e[k];
    for (double& v : mean) v /= double(embeddings.size());
    centroids = {mean};
  }
  // Covers all embeddings, including those kept out of training, so the result lines up with
  // `timed` index by index.
  const auto assignments = assignEmbeddings(embeddings, centroids);
  const auto chunkAssignments =
      buildChunkAssignments(output, timed, assignments, static_cast<std::int64_t>(centroids.size()));
  const double clusteringSeconds = secondsSince(clusteringStart);
  if (!assignments.empty()) {
    std::map<std::int64_t, std::int64_t> histogram;
    for (auto a : assignments) ++histogram[a];
    std::string items;
    for (const auto& [k, n] : histogram) items += (items.empty() ? "" : ", ") + std::to_string(k) + ": " + std::to_string(n);
    logger_.debug("Clustering completed in " + doubleText(clusteringSeconds) + "s with " +
                  std::to_string(centroids.size()) + " centroids (assignment histogram: [" + items + "])");
  } else {
    logger_.debug("Clustering completed in " + doubleText(clusteringSeconds) + "s with no assignments");
  }
  const OfflineReconstruction reconstruction{config_};
  DiarizationResult result;
  // Segments come first because the speaker database is built from them.
  result.segments = reconstruction.buildSegments(output, chunkAssignments, centroids);
  result.speakerDatabase = reconstruction.buildSpeakerDatabase(result.segments);
  if (config_.export_.embeddingsPath) exportEmbeddings(timed, assignments, *config_.export_.embeddingsPath);
  const double elapsed = secondsSince(runStart);
  // The two worker stages overlap in time, so their sum can exceed the elapsed time. With 10 s
  // elapsed, 7 s and 8 s in the workers and 1 s of clustering, the remainder is -6 and is reported
  // as 0.
  const double post = std::max(0.0, elapsed - segmentationSeconds - embeddingSeconds - clusteringSeconds);
  result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                                   embeddingSeconds, clusteringSeconds, post);
  return result;
}

// Tries three sources in order: centroids that VBx adjusted itself, means weighted by gamma, then
// plain means of the initial clusters. The position in the result is the cluster number used from
// here on.
std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& training, const VBxOutput& vbx, const std::vector<std::int64_t>& initial) {
  if (training.empty()) return {};
  if (vbx.wasAdjusted && !vbx.centroids.empty()) return vbx.centroids;
  const std::size_t dim = training[0].size();
  std::vector<std::vector<double>> centroids;
  if (!vbx.gamma.empty() && !vbx.pi.empty()) {
    const std::size_t rows = std::min(training.size(), vbx.gamma.size());
    for (std::size_t k = 0; k < vbx.pi.size(); ++k) {
      // Clusters with negligible weight, or NaN, are dropped and the rest close ranks: pi of {0.7,
      // 0, 0.3} yields centroids 0 and 1, so these indices can differ from the columns of gamma.
      if (!(vbx.pi[k] > 1e-7)) continue;
      std::vector<double> sum(dim, 0.0);
      double weight = 0;
      for (std::size_t t = 0; t < rows; ++t) {
        if (k >= vbx.gamma[t].size()) continue;
        const double g = vbx.gamma[t][k];
        if (!(g > 0)) continue;
        // Weighted sum, divided by the total weight below. Weights 0.9 and 0.1 on values 1.0 and
        // 3.0 give (0.9 + 0.3) / 1.0 = 1.2.
        for (std::size_t d = 0; d < dim && d < training[t].size(); ++d) sum[d] += g * training[t][d];
        weight += g;
      }
      if (weight > 0) {
        for (double& v : sum) v /= weight;
      } else {
        std::fill(sum.begin(), sum.end(), 0.0);
      }
      centroids.push_back(std::move(sum));
    }
    if (!centroids.empty()) return centroids;
  }
  // From the agglomerative clusters, in ascending cluster order.
  if (training.size() != initial.size()) return {};
  // The ordered map is what yields ascending cluster order.
  std::map<std::int64_t, std::pair<std::vector<double>, std::int64_t>> sums;
  for (std::size_t i = 0; i < training.size(); ++i) {
    auto& [sum, count] = sums[initial[i]];
    // A first visit to a label creates an empty sum and a zero count; the sum is sized here.
    if (sum.empty()) sum.assign(dim, 0.0);
    for (std::size_t d = 0; d < dim && d < training[i].size(); ++d) sum[d] += training[i][d];
    ++count;
  }
  for (auto& [label, entry] : sums) {
    // The count is at least 1, because an entry exists only once a row was added to it.
    for (double& v : entry.first) v /= double(entry.second);
    centroids.push_back(entry.first);
  }
  return centroids;
}

// Picks the centroid with the highest cosine similarity, computed as a dot product of unit
// vectors. {3, 4} becomes {0.6, 0.8}; against {1, 0} and {0, 2} the products are 0.6 and 0.8, so
// the index is 1.
std::vector<std::int64_t> OfflineDiarizerManager::assignEmbeddings(const std::vector<std::vector<double>>& features,
                                                                   const std::vector<std::vector<double>>& centroids) {
  if (features.empty()) return {};
  if (centroids.empty()) return std::vector<std::int64_t>(features.size(), 0);
  auto units = centroids;
  for (auto& c : units) normalise(c);
  std::vector<std::int64_t> out;
  // Taken by value on purpose: normalise() changes the copy and leaves the caller's features
  // intact.
  for (auto e : features) {
    normalise(e);
    double best = -std::numeric_limits<double>::infinity();
    std::int64_t index = 0;
    for (std::size_t c = 0; c < units.size(); ++c) {
      double dot = 0;
      if (!e.empty() && e.size() == units[c].size())
        for (std::size_t k = 0; k < e.size(); ++k) dot += e[k] * units[c][k];
      // The strict comparison gives ties to the lowest index. NaN never compares greater, so an
      // embedding containing NaN ends up with index 0.
      if (dot > best) best = dot, index = static_cast<std::int64_t>(c);
    }
    out.push_back(index);
  }
  return out;
}

std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timed,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
  // One row per chunk and one column per speaker. The value -2 stays wherever no embedding was
  // assigned to the slot; negative counts are treated as zero.
  std::vector<std::vector<std::int64_t>> table(
      static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks, 0)),
      std::vector<std::int64_t>(static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0)), -2));
  for (std::size_t i = 0; i < timed.size() && i < assignments.size(); ++i) {
    const auto row = timed[i].chunkIndex, column = timed[i].speakerIndex;
    // Rows and columns outside the table are skipped, since indexing with them would be undefined
    // behaviour.
    if (row < 0 || row >= static_cast<std::int64_t>(table.size())) continue;
    if (column < 0 || column >= static_cast<std::int64_t>(table[row].size())) continue;
    if (assignments[i] < 0 || assignments[i] >= clusterCount) continue;
    // If two embeddings share a chunk and speaker, the later one wins.
    table[row][column] = assignments[i];
  }
  return table;
}

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments, const fs::path& path) const {
  nlohmann::json records = nlohmann::json::array();
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    nlohmann::json embedding = nlohmann::json::array(), rho = nlohmann::json::array();
    for (float v : e.embedding256) embedding.push_back(number(v));
    for (double v : e.rho128) rho.push_back(number(v));
    // The cluster is written as -1 when there is no assignment for the index.
    records.push_back({{"chunkIndex", e.chunkIndex},
                       {"speakerIndex", e.speakerIndex},
                       {"startFrame", e.startFrame},
                       {"endFrame", e.endFrame},
                       {"startTime", number(e.startTime)},
                       {"endTime", number(e.endTime)},
                       {"embedding256", std::move(embedding)},
                       {"rho128", std::move(rho)},
                       {"cluster", i < assignments.size() ? assignments[i] : -1}});
  }
  // The full text exists before the file is opened, so a failure while building it leaves no
  // temporary file behind.
  const std::string text = records.dump();
  // Beside the target, then renamed over it: a failed write never leaves a partial file there.
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes buffered bytes out, so that a write error shows in the stream state tested next. The
    // enclosing block then closes the file before the rename.
    out.flush();
    if (!out) {
      std::error_code ignored;
      // This overload reports through the error code instead of throwing, so the caller receives
      // exportFailed and not a removal error.
      fs::remove(temporary, ignored);
      throw OfflineDiarizationError::exportFailed("cannot write " + temporary.string());
    }
  }
  std::error_code error;
  // Replaces an existing file at the target in one step on POSIX systems.
  fs::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw OfflineDiarizationError::exportFailed("cannot replace " + path.string() + ": " + error.message());
  }
  logger_.info("Exported " + std::to_string(records.size()) + " embeddings to " + path.string());
}

}  // namespace kelmora
