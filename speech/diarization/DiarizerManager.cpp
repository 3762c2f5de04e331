/*
 * Cuts a 16 kHz recording into windows and turns each into timed speaker segments. Within a
 * window, segmentation yields activity per frame and slot, masks built from it select the audio
 * for one embedding per slot, and the speaker manager maps each embedding to an id. That manager
 * keeps its speakers between windows and calls, which is what gives a voice the same id
 * throughout. The models must be set through initialize before any audio is processed.
 */
#include "speech/diarization/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "speech/infrastructure/DiarizerError.h"

namespace kelmora {

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Whole seconds (halves away from zero) times the rate, or none when it does not fit.
std::optional<std::int64_t> samplesOf(float secondsValue, std::int64_t sampleRate) {
  // Rounding comes before the multiplication: 2.5 s becomes 3 s, or 48000 samples at 16 kHz. NaN
  // and infinity pass through round and are caught on the next line.
  const double whole = std::round(double(secondsValue));
  // The bound lies below 2^53, so the conversion to an integer is exact and cannot overflow; the
  // product can, and is checked separately.
  if (!std::isfinite(whole) || std::fabs(whole) > 9.0e15) return std::nullopt;
  const auto w = static_cast<std::int64_t>(whole);
  std::int64_t product;
  if (__builtin_mul_overflow(w, sampleRate, &product)) return std::nullopt;
  return product;
}

constexpr float otherSpeakerLevel = 0.3f;
constexpr float aloneLevel = 0.3f;
constexpr float overlapLevel = 0.15f;

}  // namespace

// The first two limits bracket the configured threshold: 0.7 gives 0.84 and 0.56. Both are fixed
// here, so a later change of the threshold would not reach the speaker manager.
DiarizerManager::DiarizerManager(const DiarizerConfig& config)
    : config_(config),
      speakerManager_(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

// Null before initialize and again after cleanup.
std::shared_ptr<coreml::MLModel> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

// The extractor is built first and models_ set last. If the extractor's constructor throws, the
// manager keeps its earlier state.
void DiarizerManager::initialize(const DiarizerModels& models) {
  logger_.info("Initializing diarization system");
  embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = models;
}

// Drops just the models. Known speakers and the extractor remain, so a later initialize continues
// with the same speaker ids.
void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
  return AudioValidation::validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(const std::vector<float>& embedding) const {
  return AudioValidation::validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
  speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
  if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
  const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
  auto it = outputs.find("segments");
  // The mask below needs one value per segmentation frame, and that count is read from the second
  // dimension of the model's declared output; a shape of {1, 589, 7} gives 589.
  if (it == outputs.end() || !it->second.multiArrayConstraint || it->second.multiArrayConstraint->shape.size() < 2 ||
      it->second.multiArrayConstraint->shape[1] < 1)
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  const auto frames = static_cast<std::size_t>(it->second.multiArrayConstraint->shape[1]);
  // A single mask of ones treats the whole recording as one speaker, so exactly the first
  // embedding is of interest.
  auto embeddings = embeddingExtractor_->getEmbeddings(samples, {std::vector<float>(frames, 1.0f)}, 10.0f);
  if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
  return embeddings.front();
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime) {
  if (!models_) throw DiarizerError::notInitialized();
  // The models take 16 kHz; another rate would give wrong times and speakers.
  if (sampleRate != modelSampleRate)
    throw DiarizerError::processingFailed("Sample rate must be 16000 Hz, got " + std::to_string(sampleRate));
  const auto chunk = samplesOf(config_.chunkDuration, sampleRate);
  const auto overlap = samplesOf(config_.chunkOverlap, sampleRate);
  if (!chunk || !overlap) throw DiarizerError::processingFailed("Chunk length or overlap is out of range");
  const std::int64_t C = *chunk, O = *overlap;
  std::int64_t S;
  // The step is chunk minus overlap: 10 s with 2 s of overlap advances by 128000 samples. A step
  // below 1 would keep the loop from moving forward.
  if (__builtin_sub_overflow(C, O, &S) || S < 1)
    throw DiarizerError::processingFailed("Chunk step must be at least one sample (chunk " + std::to_string(C) +
                                          ", overlap " + std::to_string(O) + ")");
  if (C > segmentationInputLength)
    throw DiarizerError::processingFailed("Chunk of " + std::to_string(C) +
                                          " samples is longer than the models' window of 160000 samples");

  // A local copy holds the same models for every window of this run.
  const DiarizerModels models = *models_;
  std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(C, 1)), 0.0f);
  ChunkTimes totals;
  std::vector<TimedSpeakerSegment> all;
  const auto total = static_cast<std::int64_t>(samples.size());
  // With 10 s windows and no overlap, 400000 samples start windows at 0, 160000 and 320000; the
  // last has 80000 samples and is padded with zeros later.
  for (std::int64_t s = 0; s < total; s += S) {
    const std::int64_t length = std::min(C, total - s);
    const double offset = atTime + double(s) / double(sampleRate);
    ChunkTimes times;
    auto segments = processChunkWithSpeakerTracking(samples.subspan(static_cast<std::size_t>(s), static_cast<std::size_t>(length)),
                                                    offset, models, C, buffer, times);
    // Segments are sorted within a window but not merged across windows, so speech that crosses a
    // boundary, or lies in an overlap, can appear as two segments.
    all.insert(all.end(), std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
    totals.segmentation += times.segmentation;
    totals.embedding += times.embedding;
    totals.clustering += times.clustering;
    // Comparing with the remainder ends the loop before s += S could pass the end, and so overflow
    // for a very large step.
    if (S > total - s) break;
  }
  const auto postStart = Clock::now();
  const double post = seconds(postStart, Clock::now());
  DiarizationResult result{std::move(all), std::nullopt, std::nullopt};
  // The speaker database and timings are filled in debug mode alone; otherwise both stay empty.
  if (!config_.debugMode) return result;
  std::map<std::string, std::vector<float>> database;
  for (const auto& [id, speaker] : speakerManager_.speakerDatabase()) database[id] = speaker.currentEmbedding;
  result.speakerDatabase = std::move(database);
  result.timings = PipelineTimings(models.compilationDuration, 0, totals.segmentation, totals.embedding,
                                   totals.clustering, post);
  return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::processChunkWithSpeakerTracking(
    std::span<const float> chunk, double chunkOffset, const DiarizerModels& models, std::int64_t chunkSize,
    std::vector<float>& buffer, ChunkTimes& times) {
  auto t0 = Clock::now();
  if (static_cast<std::int64_t>(buffer.size()) != chunkSize) buffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
  // The buffer is reused between windows. Without the clearing, a short last window would be
  // followed by audio of the one before it.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  std::copy(chunk.begin(), chunk.begin() + std::min<std::ptrdiff_t>(chunkSize, static_cast<std::ptrdiff_t>(chunk.size())),
            buffer.begin());
  const std::span<const float> audio(buffer.data(), static_cast<std::size_t>(chunkSize));
  auto segmentation = segmentationProcessor_.getSegments(audio, *models.segmentationModel, segmentationInputLength).segments;
  auto t1 = Clock::now();
  times.segmentation = seconds(t0, t1);

  if (!embeddingExtractor_) throw DiarizerError::notInitialized();
  const auto& rows = segmentation.front();
  const std::size_t slots = SegmentationProcessor::speakerSlots;
  // Segmentation rows are ordered by frame and then slot, the masks by slot and then frame.
  std::vector<std::vector<float>> masks(slots, std::vector<float>(rows.size(), 0.0f));
  for (std::size_t f = 0; f < rows.size(); ++f) {
    const float sum = rows[f][0] + rows[f][1] + rows[f][2];
    // Frames where two or more slots are fully active stay zero in all masks, so an embedding is
    // not drawn from mixed voices: activity 1, 1, 0 sums to 2 and is dropped, 1, 0, 0 is kept.
    if (sum < 2.0f)
      for (std::size_t i = 0; i < slots; ++i) masks[i][f] = rows[f][i];
  }
  auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, config_.minActiveFramesCount);
  auto t2 = Clock::now();
  times.embedding = seconds(t1, t2);

  // Activity is summed from the unmasked rows, so overlapped speech counts here although the
  // embeddings leave it out.
  std::vector<float> activities(slots, 0.0f);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < slots; ++i) activities[i] += row[i];
  std::vector<std::string> speakerIds(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    // The negated comparison also turns away NaN. A slot skipped here keeps an empty id, and
    // createTimedSegments then emits nothing for it.
    if (!(activities[i] > config_.minActiveFramesCount) || i >= embeddings.size() || !validateEmbedding(embeddings[i]))
      continue;
    // Summed activity times the frame step gives the slot's speaking time in seconds.
    auto speaker = speakerManager_.assignSpeaker(embeddings[i], static_cast<float>(activities[i] * frameStepSeconds));
    if (speaker) speakerIds[i] = speaker->id();
  }
  times.clustering = seconds(t2, Clock::now());
  return createTimedSegments(segmentation, chunkOffset, embeddings, speakerIds, activities);
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(const Segmentation& segmentation, double windowStart,
                                                                      const std::vector<std::vector<float>>& embeddings,
                                                                      const std::vector<std::string>& speakerIds,
                                                                      const std::vector<float>& activities) const {
  std::vector<TimedSpeakerSegment> out;
  const auto& rows = segmentation.front();
  const auto frames = static_cast<std::int64_t>(rows.size());
  for (std::size_t i = 0; i < speakerIds.size(); ++i) {
    if (!(activities[i] >= config_.minActiveFramesCount)) continue;
    // The end frame is exclusive. Runs without a speaker id or shorter than the minimum duration
    // are dropped, not joined to a neighbour.
    auto close = [&](std::int64_t start, std::int64_t end) {
      if (speakerIds[i].empty() || i >= embeddings.size()) return;
      const double startTime = windowStart + frameStepSeconds * double(start);
      const double endTime = windowStart + frameStepSeconds * double(end);
      if (!(static_cast<float>(endTime - startTime) >= config_.minSpeechDuration)) return;
      float norm = 0;
      for (float v : embeddings[i]) norm += v * v;
      norm = std::sqrt(norm);
      // The norm factor grows up to a norm of 10 and then stays at 1; an embedding of norm 5
      // halves the quality.
      const float quality = (activities[i] / static_cast<float>(end - start)) * std::min(norm / 10.0f, 1.0f);
      out.emplace_back(speakerIds[i], embeddings[i], static_cast<float>(startTime), static_cast<float>(endTime), quality);
    };
    std::int64_t runStart = -1;  // no open run
    for (std::int64_t f = 0; f < frames; ++f) {
      const auto& row = rows[static_cast<std::size_t>(f)];
      const float v = row[i];
      // A NaN frame neither opens nor ends a run, so a run continues across it.
      if (std::isnan(v)) continue;
      bool otherActive = false;
      for (std::size_t k = 0; k < row.size(); ++k)
        if (k != i && row[k] > otherSpeakerLevel) otherActive = true;
      // The cutoff falls while another slot is above 0.3: a value of 0.2 counts as active beside a
      // slot at 0.9, but not alone.
      const bool active = v > (otherActive ? overlapLevel : aloneLevel);
      if (active && runStart < 0) runStart = f;
      else if (!active && runStart >= 0) {
        close(runStart, f);
        runStart = -1;
      }
    }
    // A run still open at the last frame ends at the window's edge; without this, speech lasting
    // to the end would be lost.
    if (runStart >= 0) close(runStart, frames);
  }
  // Segments were collected slot by slot; the stable sort orders them by start time and leaves
  // equal starts in slot order.
  std::stable_sort(out.begin(), out.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
  return out;
}

}  // namespace kelmora
