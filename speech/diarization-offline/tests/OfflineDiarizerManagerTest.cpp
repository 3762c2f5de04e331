// The manager's own steps; whole runs are shown through offline-diarize (OfflineDiarizeToolTest).

#include "speech/diarization-offline/OfflineDiarizerManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using M = OfflineDiarizerManager;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The three sources are tried in order: the centroids of an adjusted result, then means weighted
// by gamma, then means over the agglomerative labels.
TEST(OfflineDiarizerManagerTest, CentroidSources) {
  const std::vector<std::vector<double>> training = {{1, 0}, {0, 1}, {1, 0.2}};
  VBxOutput adjusted;
  adjusted.wasAdjusted = true;
  // These values cannot come from the training rows, so getting them back shows that they were
  // passed on without being computed again.
  adjusted.centroids = {{5, 5}, {6, 6}};
  adjusted.gamma = {{1}, {1}, {1}};
  adjusted.pi = {1};
  EXPECT_EQ(M::computeCentroids(training, adjusted, {0, 1, 0}), adjusted.centroids);
  VBxOutput soft;
  soft.gamma = {{1, 0}, {0, 1}, {1, 0}};
  soft.pi = {0.6, 0.4};
  // Column 0 of gamma picks rows 0 and 2, whose mean is ((1 + 1) / 2, (0 + 0.2) / 2) = (1, 0.1);
  // column 1 picks row 1. The 0.6 and 0.4 in pi decide whether a cluster is kept and do not scale
  // its centroid.
  EXPECT_EQ(M::computeCentroids(training, soft, {0, 1, 0}), (std::vector<std::vector<double>>{{1, 0.1}, {0, 1}}));
  // Every weight at or below 1e-7: the agglomerative clusters, in ascending label order.
  soft.pi = {1e-7, 0};
  // Label 2 comes first with row 1, then label 4 with the mean of rows 0 and 2. A centroid's index
  // is therefore the rank of its label, not the label itself.
  EXPECT_EQ(M::computeCentroids(training, soft, {4, 2, 4}), (std::vector<std::vector<double>>{{0, 1}, {1, 0.1}}));
  // Two labels for three rows cannot be matched up, so the result is empty, not a partial mean.
  EXPECT_TRUE(M::computeCentroids(training, soft, {0, 1}).empty());
  EXPECT_TRUE(M::computeCentroids({}, soft, {}).empty());
}

TEST(OfflineDiarizerManagerTest, AssignmentsAndChunkTable) {
  const std::vector<std::vector<double>> centroids = {{1, 0}, {0, 1}};
  // The first two vectors go to the axis they point along. The NaN vector, the tie at {1, 1} and
  // the empty vector all end up at 0, so each embedding gets an index.
  EXPECT_EQ(M::assignEmbeddings({{2, 0.1}, {0.1, 3}, {nan, 1}, {1, 1}, {}}, centroids),
            (std::vector<std::int64_t>{0, 1, 0, 0, 0}));
  // With no centroids at all the answer is still 0, one for each embedding.
  EXPECT_EQ(M::assignEmbeddings({{1, 2}}, {}), (std::vector<std::int64_t>{0}));
  SegmentationOutput s;
  s.numChunks = 2, s.numSpeakers = 3;
  std::vector<TimedEmbedding> timed(4);
  timed[0].chunkIndex = 0, timed[0].speakerIndex = 1;
  timed[1].chunkIndex = 1, timed[1].speakerIndex = 2;
  timed[2].chunkIndex = 5, timed[2].speakerIndex = 0;  // no such window
  timed[3].chunkIndex = 1, timed[3].speakerIndex = 0;
  // -2 marks a slot without a cluster. The first embedding puts 1 at window 0, slot 1, and the
  // second puts 0 at window 1, slot 2. The third names window 5 of 2 and is dropped; the fourth
  // has cluster 7 where only 2 exist, so its slot stays -2.
  EXPECT_EQ(M::buildChunkAssignments(s, timed, {1, 0, 1, 7}, 2),
            (std::vector<std::vector<std::int64_t>>{{-2, 1, -2}, {-2, -2, 0}}));
}

TEST(OfflineDiarizerManagerTest, ExportWritesNullForNonFiniteAndReplacesAtomically) {
  TempDir dir;
  const fs::path path = dir / "embeddings.json";
  // An older file at the same path must be replaced, not appended to or refused.
  orvek::testing::writeFile(path, "old");
  TimedEmbedding e;
  e.embedding256 = std::vector<float>(256, 0.5f);
  // JSON has no way to write infinity or NaN, so such values are expected as null, with their
  // place in the array kept.
  e.embedding256[3] = std::numeric_limits<float>::infinity();
  e.rho128 = std::vector<double>(128, nan);
  e.startTime = 1.5;
  const M manager;
  // Two embeddings but a single assignment: the second record has no cluster to take and gets -1.
  manager.exportEmbeddings({e, e}, {1}, path);
  const auto records = nlohmann::json::parse(orvek::testing::readFile(path));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0]["embedding256"][3].is_null());
  EXPECT_TRUE(records[0]["rho128"][0].is_null());
  EXPECT_EQ(records[0]["cluster"], 1);
  EXPECT_EQ(records[1]["cluster"], -1);
  EXPECT_EQ(records[0]["startTime"], 1.5);
  // Exactly one entry in the directory means the temporary file is gone after a successful export.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // The message shows the temporary name, a hidden file beside the target ending in the process
  // id. A missing directory is an error and is not created.
  expectThrowWhat<OfflineDiarizationError>([&] { manager.exportEmbeddings({e}, {0}, dir / "missing" / "x.json"); },
                                           "Failed to export data: cannot write " +
                                               (dir / "missing" / ".x.json.tmp-").string() + std::to_string(getpid()));
}

TEST(OfflineDiarizerManagerTest, InvalidConfigurationFailsBeforeAnyModelWork) {
  OfflineDiarizerConfig config;
  config.clustering.threshold = 0;
  M manager(config);
  expectThrowWhat<OfflineDiarizationError>([&] { manager.process(std::vector<float>(16000, 0.1f)); },
                                           "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0");
  // The models are still unset after the failure, so the settings were refused before any were
  // loaded.
  EXPECT_FALSE(manager.models());
}

TEST(OfflineDiarizerManagerTest, PreparationAndPurge) {
  TempDir dir;
  tools::SyntheticDiarizerModelSet::writeOffline(dir / "speaker-diarization");
  M manager;
  manager.prepareModels(dir.path());
  ASSERT_TRUE(manager.models());
  // Kept to compare with later handles: an equal one means the model was not loaded again, a
  // different one that it was.
  const auto first = manager.models()->segmentationModel;
  manager.prepareModels(dir.path());  // already prepared: nothing is loaded
  EXPECT_EQ(manager.models()->segmentationModel, first);
  // A forced reload never deletes through a link: the linked set stays and loads again.
  fs::create_directories(dir / "base");
  // The second base directory reaches the first set through a link, so deleting inside it would
  // destroy files that belong elsewhere.
  fs::create_directory_symlink(dir / "speaker-diarization", dir / "base" / "speaker-diarization");
  manager.prepareModels(dir / "base", std::nullopt, true);
  EXPECT_NE(manager.models()->segmentationModel, first);
  // A file deep within the linked folder is checked, as emptying the target through the link would
  // leave the link itself in place.
  EXPECT_TRUE(fs::exists(dir / "speaker-diarization" / "PldaRho.mlmodelc" / "coremldata.bin"));
}

// Two routes lead to the same error: no samples at all, and 48000 zeros, which are 3 s of silence
// at 16 kHz.
TEST(OfflineDiarizerManagerTest, EmptyAudioHasNoSpeech) {
  TempDir dir;
  tools::SyntheticDiarizerModelSet::writeOffline(dir / "speaker-diarization");
  M manager;
  manager.prepareModels(dir.path());
  expectThrowWhat<OfflineDiarizationError>([&] { manager.process(std::vector<float>{}); }, "No speech detected in audio");
  // Silence: no usable mask anywhere.
  expectThrowWhat<OfflineDiarizationError>([&] { manager.process(std::vector<float>(48000, 0.0f)); },
                                           "No speech detected in audio");
}

}  // namespace
}  // namespace kelmora
