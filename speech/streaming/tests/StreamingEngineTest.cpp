// The cache-aware streaming engines on the synthetic end-of-utterance and Nemotron sets:
// transcripts, partials, end-of-utterance debounce, finishing, failures part-way and the model
// cache; the chunk-size, variant and metadata tables.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/recognition/ASRError.h"
#include "speech/streaming/SlidingWindowAsrSession.h"
#include "speech/streaming/StreamingModelVariant.h"
#include "speech/streaming/StreamingNemotronAsrManager.h"
#include "speech/streaming/tests/StreamingTestSupport.h"
#include "speech/vocabulary/tests/VocabularyTestSupport.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/streaming-models/SyntheticStreamingModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using kelmora::testing::bufferOf;
using orvek::testing::TempDir;
using Asr = tools::SyntheticAsrModelSet;
using Set = tools::SyntheticStreamingModelSet;

// Runs the end-of-utterance streaming engine on small synthetic model bundles and compares its
// text with Asr::transcript of the same tone bursts. A test writes a bundle into a temporary
// directory, loads it with loadModelsFrom, then feeds audio through process or through appendAudio
// and processBufferedAudio; finish() flushes the rest and returns the text. Partials and
// confirmations arrive through callbacks while audio is being processed. Audio is described as
// pairs of frame and symbol with 1,280-sample frames, so the {10, 1} below puts symbol 1 at sample
// 12,800. The last test checks the chunk-size table those runs depend on.
const std::vector<std::pair<std::int64_t, int>> bursts{{10, 1}, {30, 2}, {50, 3}, {70, 5}};

TEST(StreamingEouAsrManagerTest, EachChunkSizeTranscribesWithGrowingPartials) {
  TempDir dir;
  // The last burst is at frame 70 of 120, which leaves 49 frames or 3,920 ms of silence, well
  // beyond the 1,280 ms debounce, so eouDetected() holds at the end.
  const auto samples = Asr::toneBursts(bursts, 120 * 1280);
  for (auto [size, ms] : std::vector<std::pair<StreamingChunkSize, int>>{
           {StreamingChunkSize::ms160, 160}, {StreamingChunkSize::ms320, 320}, {StreamingChunkSize::ms1280, 1280}}) {
    Set::writeEou(dir / std::to_string(ms), ms);
    StreamingEouAsrManager eou({}, size);
    eou.loadModelsFrom(dir / std::to_string(ms));
    std::vector<std::string> partials;
    eou.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // Steps of 1,600 samples (100 ms) match none of the chunk sizes, so the engine has to carry
    // leftovers from call to call. process() returns an empty string throughout; text comes from
    // the callback and finish().
    for (std::size_t at = 0; at < samples.size(); at += 1600)
      EXPECT_EQ(eou.process(bufferOf({samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(std::min(at + 1600, samples.size()))})), "");
    const auto text = eou.finish();
    EXPECT_EQ(text, Asr::transcript(bursts)) << ms;
    // One partial per burst, each holding the text so far, so the first has one symbol and the
    // last equals the final text.
    ASSERT_EQ(partials.size(), 4u) << ms;
    EXPECT_EQ(partials[0], Asr::transcript({{10, 1}}));
    EXPECT_EQ(partials.back(), text);
    EXPECT_TRUE(eou.eouDetected());
  }
}

// Silence after one burst: the end of utterance is confirmed on the 17th, 5th and 2nd
// token-free end-of-utterance chunk (debounce 1,280 ms; chunks advance 80, 320, 1,280 ms), once.
TEST(StreamingEouAsrManagerTest, DebounceConfirmsOnTheExpectedChunk) {
  TempDir dir;
  struct Case {
    StreamingChunkSize size;
    int ms, chunkOfConfirmation;
  };
  // The expected chunk is 1 + 1,280 / advance in ms: 1 + 16 = 17, 1 + 4 = 5 and 1 + 1 = 2.
  for (const auto& c : std::vector<Case>{{StreamingChunkSize::ms160, 160, 17}, {StreamingChunkSize::ms320, 320, 5},
                                         {StreamingChunkSize::ms1280, 1280, 2}}) {
    Set::writeEou(dir / std::to_string(c.ms), c.ms);
    StreamingEouAsrManager eou({}, c.size);
    eou.loadModelsFrom(dir / std::to_string(c.ms));
    const auto& size = chunkSizeInfo(c.size);
    // One chunk of speech (decoded at once), then silence fed one shift at a time.
    eou.appendAudio(bufferOf(Asr::toneBursts({{0, 4}}, size.chunkSamples)));
    eou.processBufferedAudio();
    ASSERT_EQ(eou.getPartialTranscript(), Asr::transcript({{0, 4}}));
    int confirmations = 0, silentChunks = 0, confirmedAt = 0;
    eou.setEouCallback([&](const std::string& text) {
      ++confirmations;
      confirmedAt = silentChunks + 1;  // during the next silent chunk
      EXPECT_EQ(text, Asr::transcript({{0, 4}}));
    });
    // After the first chunk, chunkSamples - shiftSamples stay buffered (4,960 of 10,080 for
    // ms320), so each shift of zeros completes exactly one chunk and silentChunks counts chunks.
    // Forty rounds run well past the latest confirmation, at 17, to show that the callback does
    // not fire again in the same silence.
    for (int i = 0; i < 40; ++i) {
      eou.appendAudio(bufferOf(std::vector<float>(std::size_t(size.shiftSamples), 0.0f)));
      eou.processBufferedAudio();
      ++silentChunks;
    }
    EXPECT_EQ(confirmations, 1) << c.ms;
    EXPECT_EQ(confirmedAt, c.chunkOfConfirmation) << c.ms;
    EXPECT_TRUE(eou.eouDetected());
    eou.reset();
    EXPECT_FALSE(eou.eouDetected());
    EXPECT_EQ(eou.getPartialTranscript(), "");
  }
}

TEST(StreamingEouAsrManagerTest, FinishKeepsEveryBufferedSampleAndLifecycle) {
  TempDir dir;
  Set::writeEou(dir.path(), 160);
  StreamingEouAsrManager eou({}, StreamingChunkSize::ms160);
  // Before loading: appending works, recognizing does not.
  eou.appendAudio(bufferOf(std::vector<float>(2560, 0.0f)));
  EXPECT_THROW(eou.processBufferedAudio(), ASRError);
  // EXPECT_THROW cannot look at the message, hence the try block; FAIL() catches the case where
  // finish() returns normally.
  try {
    eou.finish();
    FAIL();
  } catch (const ASRError& error) {
    EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
  }
  eou.reset();
  eou.loadModelsFrom(dir.path());
  EXPECT_EQ(eou.displayName(), "Parakeet EOU 120M (160ms)");
  // The name shows the chunk's real duration, 10,080 samples or 630 ms, not the 320 ms shift that
  // the enumerator and model subdirectory are named after.
  EXPECT_EQ(StreamingEouAsrManager({}, StreamingChunkSize::ms320).displayName(), "Parakeet EOU 120M (630ms)");
  // Two and a half chunks appended, then finish(): the burst in the last half chunk is kept.
  eou.appendAudio(bufferOf(Asr::toneBursts({{0, 1}, {4, 2}}, 2 * 2560 + 1280)));
  // Frame 4 covers samples 5,120 to 6,399, the very end of the 6,400 appended, so losing any tail
  // would lose symbol 2.
  EXPECT_EQ(eou.finish(), Asr::transcript({{0, 1}, {4, 2}}));
  // The first finish() used up both audio and transcript, so a second one does not repeat the
  // text.
  EXPECT_EQ(eou.finish(), "");
  eou.injectSilence(0.5);
  // A negative duration must be accepted without throwing and add no text.
  eou.injectSilence(-1);
  EXPECT_EQ(eou.finish(), "");
  // The debug dump is written whole.
  StreamingEouAsrManager debug({}, StreamingChunkSize::ms160, 1280, true);
  debug.loadModelsFrom(dir.path());
  debug.appendAudio(bufferOf(std::vector<float>(2560, 0.0f)));
  debug.processBufferedAudio();
  debug.saveDebugFeatures(dir / "features.json");
  const auto dump = nlohmann::json::parse(std::ifstream(dir / "features.json"));
  // One ms160 chunk gives 17 mel frames of 128 values, 2,176 numbers in one flat array.
  EXPECT_EQ(dump["count"], 128 * 17);
  EXPECT_EQ(dump["mel_features"].size(), 128u * 17u);
  eou.cleanup();
  EXPECT_EQ(eou.getPartialTranscript(), "");
  // cleanup() returns the engine to its state before loading: audio can be appended, but
  // recognizing throws.
  eou.appendAudio(bufferOf(std::vector<float>(2560, 0.0f)));
  EXPECT_THROW(eou.processBufferedAudio(), ASRError);
}

// A joint that fails on a chosen call: the failed chunk changes nothing, so the chunk run again
// gives each token once, as if it had never failed.
TEST(StreamingEouAsrManagerTest, AChunkFailingPartWayCommitsNothing) {
  TempDir dir;
  Set::writeEou(dir.path(), 1280);
  // The real joint is loaded before its bundle is deleted below, because the scripted one forwards
  // its calls to it.
  auto real = coreml::MLModel::load(dir / "joint_decision.mlmodelc");
  int calls = 0, failAt = -1;
  // calls and failAt are captured by reference, so setting failAt later arms the failure. The
  // count keeps rising, so the equality holds for a single call and the repeated chunk gets
  // through. Since the function refers to locals, it is unregistered before the test returns.
  coreml::registerScriptedFunction("failing_joint", [&](const coreml::MLFeatureProvider& in, coreml::MLState*) {
    if (++calls == failAt) throw std::runtime_error("joint failed");
    auto out = real->prediction(in);
    return std::map<std::string, coreml::MLFeatureValue>{{"token_id", *out->featureValue("token_id")}};
  });
  fs::remove_all(dir / "joint_decision.mlmodelc");
  coreml::tools::writeScriptedBundle(dir / "joint_decision.mlmodelc", "failing_joint",
                                     {{"encoder_step", "Float32", {1, 512, 1}}, {"decoder_step", "Float32", {1, 640, 1}}},
                                     {{"token_id", "Int32", {1, 1, 1}}});
  StreamingEouAsrManager eou({}, StreamingChunkSize::ms1280);
  eou.loadModelsFrom(dir.path());
  // 20,480 samples are 16 frames, exactly one ms1280 chunk, so both bursts share the chunk that
  // fails.
  const auto samples = Asr::toneBursts({{2, 1}, {9, 3}}, 20480);
  eou.appendAudio(bufferOf(samples));
  failAt = 12;  // after the first token, before the second
  EXPECT_THROW(eou.processBufferedAudio(), std::runtime_error);
  EXPECT_EQ(eou.getPartialTranscript(), "");
  // Nothing is appended here: the failed chunk must still be in the buffer for this call to decode
  // it.
  eou.processBufferedAudio();
  EXPECT_EQ(eou.getPartialTranscript(), Asr::transcript({{2, 1}, {9, 3}}));
  eou.cleanup();
  coreml::unregisterScriptedFunction("failing_joint");
}

TEST(StreamingChunkSizeTest, Table) {
  struct Row {
    StreamingChunkSize size;
    StreamingChunkSizeInfo info;
    Repo repo;
  };
  // The columns depend on each other: melFrames is chunkSamples / 160 + 1 (10,080 gives 64) and
  // durationMs is chunkSamples / 16 (630). Where shiftSamples is below chunkSamples, consecutive
  // chunks overlap; at ms1280 they do not.
  for (const auto& r : std::vector<Row>{{StreamingChunkSize::ms160, {2560, 17, 160, 2, 1280, 16, "160ms"}, Repo::parakeetEou160},
                                        {StreamingChunkSize::ms320, {10080, 64, 630, 4, 5120, 9, "320ms"}, Repo::parakeetEou320},
                                        {StreamingChunkSize::ms1280, {20480, 129, 1280, 16, 20480, 16, "1280ms"}, Repo::parakeetEou1280}}) {
    const auto& i = chunkSizeInfo(r.size);
    EXPECT_EQ(i.chunkSamples, r.info.chunkSamples);
    EXPECT_EQ(i.melFrames, r.info.melFrames);
    EXPECT_EQ(i.durationMs, r.info.durationMs);
    EXPECT_EQ(i.validOutputLen, r.info.validOutputLen);
    EXPECT_EQ(i.shiftSamples, r.info.shiftSamples);
    EXPECT_EQ(i.preCacheSize, r.info.preCacheSize);
    EXPECT_STREQ(i.modelSubdirectory, r.info.modelSubdirectory);
    EXPECT_EQ(chunkSizeRepo(r.size), r.repo);
  }
}

}  // namespace
}  // namespace kelmora
