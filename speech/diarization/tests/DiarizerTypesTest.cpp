// The diarizer's configuration, audio and embedding checks, timings and error texts.

#include <gtest/gtest.h>

#include "speech/diarization/DiarizerTypes.h"
#include "speech/infrastructure/DiarizerError.h"

namespace kelmora {
namespace {

// Checks the plain value types around the diarizer: default settings, stage timings and their JSON
// form, the checks on audio and embeddings, and error texts. The tests share no state, and each
// builds its input by hand and compares exact results. Stored JSON and message texts are compared
// word for word, so a change in wording or key order fails here.
TEST(DiarizerTypesTest, DefaultConfiguration) {
  const auto c = DiarizerConfig::defaultConfig();
  EXPECT_EQ(c.clusteringThreshold, 0.7f);
  EXPECT_EQ(c.minSpeechDuration, 1.0f);
  EXPECT_EQ(c.minEmbeddingUpdateDuration, 2.0f);
  EXPECT_EQ(c.minSilenceGap, 0.5f);
  EXPECT_EQ(c.numClusters, -1);
  EXPECT_EQ(c.minActiveFramesCount, 10.0f);
  EXPECT_FALSE(c.debugMode);
  EXPECT_EQ(c.chunkDuration, 10.0f);
  EXPECT_EQ(c.chunkOverlap, 0.0f);
}

TEST(DiarizerTypesTest, Timings) {
  // Inference covers the three middle stages, 3 + 4 + 5 = 12, while processing sums all six to 21.
  const PipelineTimings t(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(t.totalInferenceSeconds, 12);
  EXPECT_EQ(t.totalProcessingSeconds, 21);
  EXPECT_EQ(t.bottleneckStage(), "Post Processing");
  EXPECT_NEAR(t.stagePercentages().at("Segmentation"), 300.0 / 21.0, 1e-9);
  // With a total of 0 there is nothing to divide by, so the percentages are empty. When all stages
  // tie, the first one is the bottleneck.
  const PipelineTimings zero(0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(zero.stagePercentages().empty());
  EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");
  // The keys come out in stage order, not alphabetically, so toJson() must keep insertion order.
  EXPECT_EQ(t.toJson().dump(),
            R"({"modelCompilationSeconds":1.0,"audioLoadingSeconds":2.0,"segmentationSeconds":3.0,)"
            R"("embeddingExtractionSeconds":4.0,"speakerClusteringSeconds":5.0,"postProcessingSeconds":6.0,)"
            R"("totalInferenceSeconds":12.0,"totalProcessingSeconds":21.0})");
  auto stored = nlohmann::json::parse(t.toJson().dump());
  // The stored total is read as it stands, not summed again, and unknown keys are ignored. A
  // missing stage is an error, not a zero.
  stored["totalProcessingSeconds"] = 99;
  stored["extra"] = true;
  EXPECT_EQ(PipelineTimings::fromJson(stored).totalProcessingSeconds, 99);
  stored.erase("audioLoadingSeconds");
  EXPECT_THROW(PipelineTimings::fromJson(stored), nlohmann::json::exception);
}

TEST(DiarizerTypesTest, AudioAndEmbeddingValidation) {
  // 8000 samples count as 0.5 s, so the rate is 16000 per second. Exactly 16000 samples, used
  // below, are long enough.
  const auto shortAudio = AudioValidation::validateAudio(std::vector<float>(8000, 0.5f));
  EXPECT_FALSE(shortAudio.isValid);
  EXPECT_EQ(shortAudio.durationSeconds, 0.5f);
  EXPECT_EQ(shortAudio.issues, (std::vector<std::string>{"Audio too short (minimum 1 second)"}));
  const auto quiet = AudioValidation::validateAudio(std::vector<float>(16000, 0.005f));
  EXPECT_EQ(quiet.issues, (std::vector<std::string>{"Audio too quiet or silent"}));
  // The checks do not stop at the first problem: empty input collects all three messages, in this
  // order.
  const auto empty = AudioValidation::validateAudio({});
  EXPECT_EQ(empty.issues, (std::vector<std::string>{"Audio too short (minimum 1 second)", "No audio data",
                                                    "Audio too quiet or silent"}));
  EXPECT_TRUE(AudioValidation::validateAudio(std::vector<float>(16000, 0.5f)).isValid);
  // 256 equal values of 0.01 have a vector length of 16 * 0.01 = 0.16 and pass, while 0.001 gives
  // 0.016 and fails.
  EXPECT_TRUE(AudioValidation::validateEmbedding(std::vector<float>(256, 0.01f)));
  EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>(256, 0.001f)));
  auto withNan = std::vector<float>(256, 1.0f);
  withNan[7] = std::nanf("");
  EXPECT_FALSE(AudioValidation::validateEmbedding(withNan));
  EXPECT_FALSE(AudioValidation::validateEmbedding({}));
}

TEST(DiarizerTypesTest, ErrorTexts) {
  EXPECT_STREQ(DiarizerError::processingFailed("x").what(), "Processing failed: x");
  EXPECT_STREQ(DiarizerError::notInitialized().what(), "Diarization system not initialized. Call initialize() first.");
  EXPECT_STREQ(DiarizerError::embeddingExtractionFailed().what(), "Failed to extract speaker embedding from audio.");
  EXPECT_STREQ(DiarizerError::modelDownloadFailed().what(), "Failed to download required models.");
  const TimedSpeakerSegment s("1", {}, 1.5f, 4.0f, 0.5f);
  EXPECT_EQ(s.durationSeconds(), 2.5f);
  // Equal contents still give different ids, so an id marks one segment object and not its values.
  EXPECT_NE(s.id, TimedSpeakerSegment("1", {}, 1.5f, 4.0f, 0.5f).id);
}

}  // namespace
}  // namespace kelmora
