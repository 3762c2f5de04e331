/*
 * Checks the offline diarizer's settings without models, audio or files. A table feeds validate()
 * one altered default configuration per row and compares the exact message and error kind, which
 * also fixes which check comes first when two values are wrong. The remaining tests cover what
 * validate() does not: sample counts derived from extreme values, speaker limits that replace one
 * another, and the flat constructor and accessors that reach the same nested fields. The last one
 * pins the prefixes of the error texts, which users of the command line tool get to see.
 */
#include "speech/diarization-offline/OfflineDiarizerConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/testing/ExpectThrow.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;
using Config = OfflineDiarizerConfig;
// Every ordered comparison with NaN is false, so a check written as "reject if x <= 0" would let
// it through. The rows using it require checks that accept only values proved to be in range.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(OfflineDiarizerConfigTest, DefaultPassesWithItsSampleCounts) {
  const Config c = Config::defaultConfig();
  EXPECT_NO_THROW(c.validate());
  // 10 s at 16000 Hz is 160000 samples; the step of 32000 is a fifth of that, so neighbouring
  // windows share 8 s.
  EXPECT_EQ(c.samplesPerWindow(), 160000);
  EXPECT_EQ(c.samplesPerStep(), 32000);
  EXPECT_EQ(c.clustering.threshold, 0.6);
  EXPECT_EQ(c.embedding.batchSize, 32);
  EXPECT_FALSE(c.export_.embeddingsPath);
}

TEST(OfflineDiarizerConfigTest, ValidateTable) {
  // One row of the table. change edits a default configuration, and kind has a default, so only
  // the batch size rows need to name theirs.
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* description;  // empty: passes
    OfflineDiarizationError::Kind kind = OfflineDiarizationError::Kind::invalidConfiguration;
  };
  using K = OfflineDiarizationError::Kind;
  // Some rows depend on a bound or on a default. 1.4142135623730951 is the double nearest to the
  // square root of 2 and must pass, as the upper bound is inclusive. A window of 1e9 s is 1e9 ×
  // 16000 = 1.6e13 samples, far over 16777216; an infinite one is positive, so it is this limit
  // that stops it. "offset above onset" lowers only the onset, to 0.4, and the default offset of
  // 0.5 is then too high. "threshold wins over batch" breaks two settings and expects the error
  // for the threshold.
  const std::vector<Case> cases = {
      {"sqrt2 threshold", [](Config& c) { c.clustering.threshold = 1.4142135623730951; }, ""},
      {"zero threshold", [](Config& c) { c.clustering.threshold = 0; },
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {"negative threshold", [](Config& c) { c.clustering.threshold = -0.25; },
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got -0.25"},
      {"1.5 threshold", [](Config& c) { c.clustering.threshold = 1.5; },
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.5"},
      {"nan threshold", [](Config& c) { c.clustering.threshold = nan; },
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
      {"Fa zero", [](Config& c) { c.clustering.warmStartFa = 0; },
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
      {"threshold wins over batch", [](Config& c) { c.clustering.threshold = 0, c.embedding.batchSize = 0; },
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {"window", [](Config& c) { c.segmentation.windowDurationSeconds = -1; },
       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -1.0"},
      {"rate", [](Config& c) { c.segmentation.sampleRate = 0; }, "Invalid configuration: sampleRate must be positive"},
      {"window too long", [](Config& c) { c.segmentation.windowDurationSeconds = 1e9; },
       "Invalid configuration: segmentation window must be at most 16777216 samples, got 1.6e+13"},
      {"window infinite", [](Config& c) { c.segmentation.windowDurationSeconds = INFINITY; },
       "Invalid configuration: segmentation window must be at most 16777216 samples, got inf"},
      {"step 1.0", [](Config& c) { c.segmentation.stepRatio = 1.0; }, ""},
      {"step 0", [](Config& c) { c.segmentation.stepRatio = 0.0; },
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
      {"step above 1", [](Config& c) { c.segmentation.stepRatio = 1.0000001; },
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.0000001"},
      {"batch 0", [](Config& c) { c.embedding.batchSize = 0; }, "Invalid batch size: embeddingBatchSize must be > 0",
       K::invalidBatchSize},
      {"batch 33", [](Config& c) { c.embedding.batchSize = 33; },
       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits", K::invalidBatchSize},
      {"iterations 0", [](Config& c) { c.vbx.maxIterations = 0; },
       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
      {"tolerance", [](Config& c) { c.vbx.convergenceTolerance = nan; },
       "Invalid configuration: convergenceTolerance must be positive"},
      {"min segment", [](Config& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
       "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
      {"min gap", [](Config& c) { c.postProcessing.minGapDurationSeconds = -1; },
       "Invalid configuration: minGapDuration must be >= 0"},
      {"min on", [](Config& c) { c.segmentation.minDurationOn = -1; },
       "Invalid configuration: segmentation.minDurationOn must be >= 0"},
      {"min off", [](Config& c) { c.segmentation.minDurationOff = nan; },
       "Invalid configuration: segmentation.minDurationOff must be >= 0"},
      {"onset", [](Config& c) { c.segmentation.speechOnsetThreshold = 1.5f; },
       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"offset above onset", [](Config& c) { c.segmentation.speechOnsetThreshold = 0.4f; },
       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.5"},
      {"onset 1 offset 0",
       [](Config& c) { c.segmentation.speechOnsetThreshold = 1.0f, c.segmentation.speechOffsetThreshold = 0.0f; }, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each row starts from a new default, so no change carries over to the next.
    Config c;
    test.change(c);
    if (std::string(test.description).empty()) {
      EXPECT_NO_THROW(c.validate());
      continue;
    }
    expectThrowWhat<OfflineDiarizationError>([&] { c.validate(); }, test.description);
    // The second call is there to read the kind, as the helper above is given only the type and
    // the text. Should nothing be thrown, the helper has already reported it.
    try {
      c.validate();
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), test.kind);
    }
  }
}

// validate() is not called here: the counts must be usable even for settings it would refuse.
TEST(OfflineDiarizerConfigTest, SampleCountsStayInRange) {
  Config c;
  c.segmentation.windowDurationSeconds = 1.0;
  c.segmentation.stepRatio = 0.00001;
  // 1 s is 16000 samples, and 16000 × 0.00001 is 0.16, which would become 0 as an integer. The
  // step is held at 1 at least, because a loop stepping by 0 would never move on.
  EXPECT_EQ(c.samplesPerStep(), 1);
  c.segmentation.windowDurationSeconds = nan;
  // Converting NaN to an integer is undefined behaviour in C++, so it has to be caught before the
  // cast; the count is then 0.
  EXPECT_EQ(c.samplesPerWindow(), 0);
  c.segmentation.windowDurationSeconds = 1e300;
  // 1e300 s lies far beyond the 64-bit range, where a plain cast would be undefined too, so the
  // count stops at the largest value.
  EXPECT_EQ(c.samplesPerWindow(), INT64_MAX);
  EXPECT_GE(c.samplesPerStep(), 1);
}

TEST(OfflineDiarizerConfigTest, SpeakersAndFlatForms) {
  // The later call wins completely: asking for exactly 3 clears the earlier range of 2 to 5. The
  // reverse is checked below, where a range clears the exact count.
  Config c = Config::defaultConfig().withSpeakers(2, 5).withSpeakers(3);
  EXPECT_FALSE(c.clustering.minSpeakers);
  EXPECT_FALSE(c.clustering.maxSpeakers);
  EXPECT_EQ(c.clustering.numSpeakers, 3);
  Config crossed = c.withSpeakers(4, 2);
  // A minimum above the maximum is stored as given, neither swapped nor refused at this point.
  EXPECT_EQ(crossed.clustering.minSpeakers, 4);
  EXPECT_EQ(crossed.clustering.maxSpeakers, 2);
  EXPECT_FALSE(crossed.clustering.numSpeakers);

  // The arguments are positional and mostly plain numbers, so two in the wrong order would still
  // compile. Neighbouring numbers differ here, so that swapping two of them makes a check below
  // fail.
  Config flat(0.7, 0.1, 0.9, 5.0, 8000, 0.5, 16, false, Config::EmbeddingSkipStrategy::maskSimilarity(0.9f), 0.5,
              0.2, false, 0.6f, 0.4f, 0.1, 0.2, 10, 0.001, std::string("/tmp/x.json"));
  EXPECT_EQ(flat.clusteringThreshold(), 0.7);
  EXPECT_EQ(flat.Fa(), 0.1);
  EXPECT_EQ(flat.Fb(), 0.9);
  EXPECT_EQ(flat.windowDuration(), 5.0);
  EXPECT_EQ(flat.sampleRate(), 8000);
  EXPECT_EQ(flat.segmentationStepRatio(), 0.5);
  EXPECT_EQ(flat.embeddingBatchSize(), 16);
  EXPECT_FALSE(flat.embeddingExcludeOverlap());
  EXPECT_EQ(flat.embeddingSkipStrategy(), Config::EmbeddingSkipStrategy::maskSimilarity(0.9f));
  EXPECT_EQ(flat.minSegmentDuration(), 0.5);
  EXPECT_EQ(flat.minGapDuration(), 0.2);
  EXPECT_FALSE(flat.exclusiveSegments());
  // The thresholds are floats, so the f suffix matters: 0.6f and the double 0.6 are not equal.
  EXPECT_EQ(flat.speechOnsetThreshold(), 0.6f);
  EXPECT_EQ(flat.speechOffsetThreshold(), 0.4f);
  EXPECT_EQ(flat.segmentationMinDurationOn(), 0.1);
  EXPECT_EQ(flat.segmentationMinDurationOff(), 0.2);
  EXPECT_EQ(flat.maxVBxIterations(), 10);
  EXPECT_EQ(flat.convergenceTolerance(), 0.001);
  EXPECT_EQ(flat.embeddingExportPath(), "/tmp/x.json");
  EXPECT_FALSE(flat.clustering.numSpeakers);
  // The accessor returns a reference into the nested settings, not a copy, so a write through the
  // flat name must show up in clustering.
  flat.Fa() = 0.2;
  EXPECT_EQ(flat.clustering.warmStartFa, 0.2);
}

TEST(OfflineDiarizerConfigTest, ErrorDescriptions) {
  using E = OfflineDiarizationError;
  // The argument is appended to a fixed prefix for each kind; noSpeechDetected takes none and has
  // a fixed text.
  EXPECT_EQ(E::noSpeechDetected().errorDescription(), "No speech detected in audio");
  EXPECT_EQ(E::modelNotLoaded("x").errorDescription(), "Model not loaded: x");
  EXPECT_EQ(E::processingFailed("x").errorDescription(), "Processing failed: x");
  EXPECT_EQ(E::exportFailed("x").errorDescription(), "Failed to export data: x");
  EXPECT_EQ(E::invalidBatchSize("x").kind(), E::Kind::invalidBatchSize);
}

}  // namespace
}  // namespace kelmora
