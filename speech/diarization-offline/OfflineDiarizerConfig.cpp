/*
 * Builds, copies and checks the pipeline settings. The constructors and withSpeakers() store
 * values unchecked, and validate() is the one place that rejects them, so it has to run before the
 * derived sample counts are relied on. Those counts are computed from the current fields at each
 * call, so they follow later edits to the groups.
 */
#include "speech/diarization-offline/OfflineDiarizerConfig.h"

#include <cmath>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/detail/Text.h"

namespace kelmora {

using offline_detail::doubleText;
using offline_detail::floatText;

// A nested struct is still incomplete inside its own body, so a static member of its own type has
// to be defined outside it. The empty braces take the field defaults from the header.
const OfflineDiarizerConfig::Segmentation OfflineDiarizerConfig::Segmentation::community{};
const OfflineDiarizerConfig::Embedding OfflineDiarizerConfig::Embedding::community{};
const OfflineDiarizerConfig::Clustering OfflineDiarizerConfig::Clustering::community{};
const OfflineDiarizerConfig::VBx OfflineDiarizerConfig::VBx::community{};
const OfflineDiarizerConfig::PostProcessing OfflineDiarizerConfig::PostProcessing::community{};
const OfflineDiarizerConfig::Export OfflineDiarizerConfig::Export::none{};

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, Export export_)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      export_(std::move(export_)) {}

// The group braces are positional and must follow the field order in the header, which differs
// from the argument order: the step ratio arrives before the minimum durations but is stored after
// them. Two swapped doubles would still compile.
OfflineDiarizerConfig::OfflineDiarizerConfig(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, std::int64_t sampleRate,
    double segmentationStepRatio, std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
    double segmentationMinDurationOn, double segmentationMinDurationOff, std::int64_t maxVBxIterations,
    double convergenceTolerance, std::optional<std::string> embeddingExportPath)
    : segmentation{windowDuration,   sampleRate,           segmentationMinDurationOn, segmentationMinDurationOff,
                   segmentationStepRatio, speechOnsetThreshold, speechOffsetThreshold},
      embedding{embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration, embeddingSkipStrategy},
      clustering{clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt},
      vbx{maxVBxIterations, convergenceTolerance},
      postProcessing{minGapDuration, exclusiveSegments},
      export_{std::move(embeddingExportPath)} {}

// Clears the exact count, which would otherwise override the new bounds. Passing nullopt twice
// removes every speaker setting.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers = std::nullopt;
  return copy;
}

// Drops both bounds, so no earlier range lingers beside the exact count.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = std::nullopt;
  copy.clustering.maxSpeakers = std::nullopt;
  copy.clustering.numSpeakers = exactly;
  return copy;
}

namespace {

// trunc(value) within [0, 2^63 - 1]; NaN gives 0.
std::int64_t clampedCount(double value) {
  // The negated test sends NaN here together with zero and negative values.
  if (!(value > 0)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit. Converting such
  // a value to an integer is undefined behaviour, so it is caught before the cast.
  if (value >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<std::int64_t>(value);
}

}  // namespace

// The defaults give 10.0 * 16000 = 160000 samples.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  return clampedCount(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
  // The defaults give 0.2 * 160000 = 32000 samples. The floor of 1 matters for tiny ratios: a step
  // of 0 would never move a window forward.
  const std::int64_t step = clampedCount(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
  return step < 1 ? 1 : step;
}

// Each rule is the negation of the accepted range, because comparisons with NaN are false; a test
// such as x <= 0 would let NaN through. Rules run in order and only the first failure is reported.
void OfflineDiarizerConfig::validate() const {
  using E = OfflineDiarizationError;
  const auto& c = clustering;
  if (!(c.threshold > 0 && c.threshold <= 1.4142135623730951))
    throw E::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " + doubleText(c.threshold));
  if (!(c.warmStartFa > 0 && c.warmStartFb > 0))
    throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" + doubleText(c.warmStartFa) +
                                  ", Fb=" + doubleText(c.warmStartFb) + ")");
  const auto& s = segmentation;
  if (!(s.windowDurationSeconds > 0))
    throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                  doubleText(s.windowDurationSeconds));
  if (!(s.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
  // Buffers of the segmentation and the embedding stages are sized from the window.
  const double windowSamples = s.windowDurationSeconds * static_cast<double>(s.sampleRate);
  // Compared as a double, before any integer conversion, so a huge window cannot overflow. The
  // limit of 2^24 is 16777216 samples, about 1048 seconds at 16000 per second.
  if (!(windowSamples <= static_cast<double>(maxSamplesPerWindow)))
    throw E::invalidConfiguration("segmentation window must be at most " + std::to_string(maxSamplesPerWindow) +
                                  " samples, got " + doubleText(windowSamples));
  // At a ratio of 1 the windows sit end to end; anything larger would leave samples between them
  // uncovered.
  if (!(s.stepRatio > 0 && s.stepRatio <= 1))
    throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " + doubleText(s.stepRatio));
  // Batch size failures carry a kind of their own, so callers can tell them from the other rules.
  if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
  if (!(embedding.batchSize <= 32)) throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  if (!(vbx.maxIterations >= 1))
    throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
  // Zero is accepted for this and the next three durations, unlike the strictly positive tolerance
  // above.
  if (!(embedding.minSegmentDurationSeconds >= 0))
    throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
  if (!(postProcessing.minGapDurationSeconds >= 0)) throw E::invalidConfiguration("minGapDuration must be >= 0");
  if (!(s.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
  if (!(s.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
  if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1))
    throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                  floatText(s.speechOnsetThreshold));
  // Relies on the onset having passed its own range check just before. Equal values are allowed,
  // as in the defaults of 0.5 and 0.5.
  if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold))
    throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                  floatText(s.speechOffsetThreshold));
}

}  // namespace kelmora
