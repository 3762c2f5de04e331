// The embedding stage on the synthetic offline set: FBank band energies, the masked mean of
// the tone bands as the embedding (A in values 0-127, B in 128-255), a fixed PLDA map.

#include "speech/diarization-offline/OfflineEmbeddingExtractor.h"

#include <gtest/gtest.h>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/OfflineDiarizerModels.h"
#include "speech/diarization-offline/OfflineSegmentationProcessor.h"
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using tools::SyntheticDiarizerModelSet;

// Writing and loading the models is done once for the suite and shared through the static
// pointers, so a test must treat them as read-only. What varies between tests is the extractor,
// which is built anew on each call of extractor().
class EmbeddingExtractorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    SyntheticDiarizerModelSet::writeOffline(dir_->path() / "speaker-diarization");
    const auto folder = dir_->path() / "speaker-diarization";
    // The four models come from the speaker-diarization folder, but loadPLDAPsi is given its
    // parent, so the folder name must stay as it is here.
    models_ = new OfflineDiarizerModels{coreml::MLModel::load(folder / "Segmentation.mlmodelc"),
                                        coreml::MLModel::load(folder / "FBank.mlmodelc"),
                                        coreml::MLModel::load(folder / "Embedding.mlmodelc"),
                                        coreml::MLModel::load(folder / "PldaRho.mlmodelc"),
                                        OfflineDiarizerModels::loadPLDAPsi(dir_->path()), 0.0};
  }
  static void TearDownTestSuite() {
    // The models go first, while the directory they were loaded from still exists.
    delete models_;
    delete dir_;
  }
  static OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config = {}) {
    return OfflineEmbeddingExtractor(models_->fbankModel, models_->embeddingModel,
                                     PLDATransform(models_->pldaRhoModel, models_->pldaPsi), config);
  }
  static inline TempDir* dir_ = nullptr;
  static inline OfflineDiarizerModels* models_ = nullptr;
};

TEST_F(EmbeddingExtractorTest, ToneSpeakersGiveSeparateEmbeddings) {
  const auto audio = SyntheticDiarizerModelSet::render({{0, 5, true, false}, {5, 12, false, true}}, 12.0);
  OfflineSegmentationProcessor segmentation;
  const auto output = segmentation.process(ArrayAudioSampleSource(audio), *models_->segmentationModel, {});
  const auto embeddings = extractor().extractEmbeddings(audio, output);
  ASSERT_FALSE(embeddings.empty());
  for (const auto& e : embeddings) {
    ASSERT_EQ(e.embedding256.size(), 256u);
    ASSERT_EQ(e.rho128.size(), 128u);
    ASSERT_EQ(e.frameWeights.size(), 589u);
    // Slot 0 is expected to be tone A in each window the run yields. Index 5 lies in A's half of
    // the vector and index 200 in B's, so each embedding must be high in its own half and near
    // zero in the other.
    const bool a = e.speakerIndex == 0;
    EXPECT_GT(e.embedding256[a ? 5 : 200], 0.9f) << e.chunkIndex << "/" << e.speakerIndex;
    EXPECT_LT(e.embedding256[a ? 200 : 5], 0.1f);
    // startFrame counts from the start of the window, not of the recording, so the window's offset
    // is added. B starts 5 s into window 0, near frame 294.5 (5 × 589 / 10), which gives about 5.0
    // s; the 0.05 s allowed below is about three frames.
    EXPECT_NEAR(e.startTime, output.chunkOffsets[e.chunkIndex] + e.startFrame * output.frameDuration, 1e-9);
  }
  // Window 0 (0-10 s) holds A for 5 s and B for 5 s: both slots, in slot order.
  EXPECT_EQ(embeddings[0].chunkIndex, 0);
  EXPECT_EQ(embeddings[0].speakerIndex, 0);
  EXPECT_EQ(embeddings[1].speakerIndex, 1);
  EXPECT_NEAR(embeddings[1].startTime, 5.0, 0.05);
}

// The segmentation output is built by hand, so the mask lengths are exact and no segmentation
// model takes part. The limit is 0.2 × 589 = 117.8 frames, which 100 misses and 120 passes.
TEST_F(EmbeddingExtractorTest, AMaskMustCoverAFifthOfTheWindow) {
  // Slot 0 active in 100 of 589 frames (below 0.2 × 589), slot 1 in 120: only slot 1 counts.
  SegmentationOutput output;
  output.numChunks = 1, output.numFrames = 589, output.numSpeakers = 3;
  output.chunkOffsets = {0.0};
  output.frameDuration = 10.0 / 589;
  // Weights are indexed by frame, then by speaker slot; speakerWeights adds the window as the
  // outermost index.
  std::vector<std::vector<float>> weights(589, std::vector<float>(3, 0.0f));
  for (int f = 0; f < 100; ++f) weights[f][0] = 1;
  for (int f = 200; f < 320; ++f) weights[f][1] = 1;
  output.speakerWeights = {weights};
  // Tone B runs from 3.4 to 5.5 s, and frames 200 to 319 cover about 3.40 to 5.43 s, so the mask
  // of slot 1 lies on the tone.
  const auto audio = SyntheticDiarizerModelSet::render({{3.4, 5.5, false, true}}, 10.0);
  const auto embeddings = extractor().extractEmbeddings(audio, output);
  ASSERT_EQ(embeddings.size(), 1u);
  EXPECT_EQ(embeddings[0].speakerIndex, 1);
  EXPECT_EQ(embeddings[0].startFrame, 200);
  // endFrame is the last active frame, not one past it: the loop above sets 200 up to 319.
  EXPECT_EQ(embeddings[0].endFrame, 319);
  // With reuse at threshold 0.99 the same mask in the next window of one batch reuses it.
  output.numChunks = 2;
  // Both windows start at 0.0 and carry equal masks, so the second is a match for the first at a
  // threshold as high as 0.99. A reused window still gets its own entry, which is why two are
  // expected.
  output.chunkOffsets = {0.0, 0.0};
  output.speakerWeights = {weights, weights};
  OfflineDiarizerConfig config;
  config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.99f);
  const auto reused = extractor(config).extractEmbeddings(audio, output);
  ASSERT_EQ(reused.size(), 2u);
  EXPECT_EQ(reused[0].embedding256, reused[1].embedding256);
}

TEST_F(EmbeddingExtractorTest, InterpolationAndConstructionErrors) {
  using WeightInterpolation::InterpolationCoefficients;
  // The expected values fit sampling at frame centres: output i sits at (i + 0.5) × 2 / 4 - 0.5,
  // giving -0.25, 0.25, 0.75 and 1.25. The two outer positions are clamped to the ends, 0 and 1.
  const InterpolationCoefficients up(2, 4);
  EXPECT_EQ(up.interpolate({0.0f, 1.0f}), (std::vector<float>{0.0f, 0.25f, 0.75f, 1.0f}));
  // Empty input gives empty output; a non-empty input of the wrong length throws instead.
  EXPECT_TRUE(up.interpolate({}).empty());
  expectThrowWhat<OfflineDiarizationError>([&] { up.interpolate({1.0f}); },
                                           "Processing failed: Weight interpolation needs 2 input frames, got 1");
  expectThrowWhat<OfflineDiarizationError>([] { InterpolationCoefficients(0, 4); },
                                           "Processing failed: Weight interpolation needs positive lengths (input 0, output 4)");
  const PLDATransform plda(models_->pldaRhoModel, models_->pldaPsi);
  expectThrowWhat<OfflineDiarizationError>(
      [&] { OfflineEmbeddingExtractor(models_->embeddingModel, models_->embeddingModel, plda, {}); },
      "Processing failed: FBANK model is missing `audio` multiarray input; required for offline pipeline");
  // The segmentation model gets past the `audio` input check that stopped the embedding model
  // above, so this call reaches the check on the output.
  expectThrowWhat<OfflineDiarizationError>(
      [&] { OfflineEmbeddingExtractor(models_->segmentationModel, models_->embeddingModel, plda, {}); },
      "Processing failed: FBANK model missing `fbank_features` multiarray output");
  // The FBank model has `fbank_features` as an output, not an input, so in the embedding role it
  // fails on the input of that name.
  expectThrowWhat<OfflineDiarizationError>(
      [&] { OfflineEmbeddingExtractor(models_->fbankModel, models_->fbankModel, plda, {}); },
      "Processing failed: Embedding model missing `fbank_features` multiarray input");
  const auto e = extractor();
  // 160000 samples are 10 s at 16 kHz, and 589 is the number of mask frames over that window.
  EXPECT_EQ(e.audioSampleCount, 160000);
  EXPECT_EQ(e.weightFrameCount, 589);
  EXPECT_EQ(e.fbankInputShape, (std::vector<std::int64_t>{1, 1, 160000}));
}

}  // namespace
}  // namespace kelmora
