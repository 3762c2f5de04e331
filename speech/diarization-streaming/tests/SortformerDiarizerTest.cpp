/*
 * Drives the Sortformer diarizer from audio to timeline with synthetic models and rendered tones
 * whose slots and times are known. Audio is buffered until a chunk and its right context are
 * complete; each chunk then finalizes its core frames and reports the right context as tentative
 * until later audio or finalizeSession settles it. Enrolment runs a clip through the same path and
 * keeps the model's memory and the name, but not the frames. The later tests cover a model that
 * fails in mid-stream, loading from a fake hub or a package, and the padding of the model's input
 * arrays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/diarization-streaming/SortformerDiarizer.h"
#include "speech/diarization-streaming/tests/StreamingTestSupport.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using tools::SyntheticStreamingDiarizerModels;

class SortformerDiarizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { streaming_test::models(); }
  static fs::path bundle(const std::string& name = "Sortformer_v2.1.mlmodelc") {
    return streaming_test::models() / "sortformer" / name;
  }
  // Loads the model for the diarizer's own configuration, since the input shapes depend on it, and
  // hands back the same object.
  static SortformerDiarizer& ready(SortformerDiarizer& d) {
    d.initialize(SortformerModels::load(d.config(), bundle()));
    return d;
  }
};

using Segments = std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>>;

// Lists finalized segments by speaker index so that two runs compare with ==. The four lists match
// the model's four slots; a higher index would write out of range.
Segments finalizedOf(const DiarizerTimeline& timeline) {
  Segments out(4);
  for (const auto& [index, speaker] : timeline.speakers())
    for (const auto& s : speaker->finalizedSegments()) out[std::size_t(index)].emplace_back(s.startFrame, s.endFrame);
  return out;
}

TEST_F(SortformerDiarizerTest, EachToneLandsOnItsSlotWithinAFrame) {
  SortformerDiarizer d;
  ready(d);
  const auto audio = streaming_test::fourTones(16000);
  d.processComplete(audio, std::nullopt, std::nullopt, true, {});
  const auto segments = finalizedOf(*d.timeline());
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_EQ(segments[k].size(), 1u) << k;
    const auto& span = streaming_test::fourToneSpans()[k];
    // One frame lasts 0.08 s, so both edges may be off by at most one frame.
    EXPECT_NEAR(double(segments[k][0].first) * 0.08, span.startSeconds, 0.08) << k;
    EXPECT_NEAR(double(segments[k][0].second) * 0.08, span.endSeconds, 0.08) << k;
  }
  // A frame covers 1280 samples at 16000 Hz. Adding 1279 rounds up, so a partly filled last frame
  // counts too: 168000 samples (10.5 s) give 132.
  EXPECT_EQ(d.numFramesProcessed(), std::int64_t(audio.size() + 1279) / 1280);
}

TEST_F(SortformerDiarizerTest, PiecesAndRatesAgreeWithTheCompleteRun) {
  SortformerDiarizer whole;
  ready(whole);
  whole.processComplete(streaming_test::fourTones(16000), std::nullopt, std::nullopt, true, {});
  const auto expected = finalizedOf(*whole.timeline());
  struct Case {
    double rate;
    std::size_t piece;
  };
  // The pieces run from a single sample to 1.3 s (20800 samples at 16000 Hz). The 8000 and 44100
  // Hz cases pass through the resampler and must still match the complete run frame for frame.
  for (const Case c : {Case{16000, 1}, Case{16000, 1600}, Case{16000, 20800}, Case{8000, 800}, Case{44100, 4410}}) {
    SortformerDiarizer d;
    ready(d);
    const auto audio = streaming_test::fourTones(c.rate);
    for (std::size_t at = 0; at < audio.size(); at += c.piece)
      d.process(std::span<const float>(audio).subspan(at, std::min(c.piece, audio.size() - at)), c.rate);
    // Without this the last frames would stay tentative and be missing from the finalized
    // segments.
    d.finalizeSession();
    EXPECT_EQ(finalizedOf(*d.timeline()), expected) << c.rate << " Hz in pieces of " << c.piece;
    EXPECT_EQ(d.numFramesProcessed(), whole.numFramesProcessed()) << c.rate << " " << c.piece;
  }
}

TEST_F(SortformerDiarizerTest, StreamingStepsAndCounts) {
  SortformerDiarizer d;
  EXPECT_FALSE(d.isAvailable());
  expectThrowWhat<SortformerError>([&] { d.process(); }, "Sortformer diarizer not initialized. Call initialize() first.");
  ready(d);
  EXPECT_TRUE(d.isAvailable());
  EXPECT_EQ(d.targetSampleRate(), 16000);
  EXPECT_NEAR(*d.modelFrameHz(), 12.5, 1e-4);
  EXPECT_FALSE(d.process());
  const auto audio = streaming_test::fourTones(16000);
  // 104 feature frames centred up to sample 103 × 160 need 16680 samples.
  d.addAudio(std::span<const float>(audio).first(16679));
  // One sample short yields nothing. The first chunk has no left context, so it needs (6 + 7) × 8
  // = 104 feature frames.
  EXPECT_FALSE(d.process());
  d.addAudio(std::span<const float>(audio).subspan(16679, 1));
  const auto first = d.process();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunkResult.startFrame, 0);
  // The six core frames are final at once; the seven of right context are predicted too, but only
  // as tentative.
  EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
  EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);
  EXPECT_EQ(d.numFramesProcessed(), 6);
  EXPECT_FALSE(d.process());
  const auto second = d.process(std::span<const float>(audio).subspan(16680, 16000), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chunkResult.startFrame, 6);
  // 16000 samples add 100 feature frames of 160 samples. Each further chunk takes 48, so two
  // chunks of six frames come out in a single call and 4 feature frames wait.
  EXPECT_EQ(second->chunkResult.finalizedFrameCount, 12);
  // Seven tentative frames stay pending; finalisation confirms them and the rest of the audio.
  const auto last = d.finalizeSession();
  ASSERT_TRUE(last);
  // 32680 samples round up to 26 frames: 18 were final before, and finalization adds 8.
  EXPECT_EQ(d.numFramesProcessed(), (16680 + 16000 + 1279) / 1280);
  EXPECT_EQ(d.timeline()->numTentativeFrames(), 0);
  // reset clears the stream and keeps the model, while cleanup below drops the model as well.
  d.reset();
  EXPECT_TRUE(d.isAvailable());
  EXPECT_EQ(d.numFramesProcessed(), 0);
  EXPECT_TRUE(d.timeline()->speakers().empty());
  // Nothing produced: nothing to confirm.
  EXPECT_FALSE(d.finalizeSession());
  d.cleanup();
  EXPECT_FALSE(d.isAvailable());
  expectThrowWhat<SortformerError>([&] { d.finalizeSession(); }, "Sortformer diarizer not initialized. Call initialize() first.");
}

TEST_F(SortformerDiarizerTest, CompleteRunReportsProgressAndKeepsEnrolledSpeakers) {
  SortformerDiarizer d;
  ready(d);
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> calls;
  d.processComplete(std::vector<float>(32000, 0.0f), std::nullopt, std::nullopt, false,
                    [&](std::int64_t a, std::int64_t b, std::int64_t c) { calls.emplace_back(a, b, c); });
  // Progress comes once for each chunk of 6 × 1280 = 7680 samples. The fifth would reach 38400 and
  // is capped at the 32000 there are, so the last call always reports the full length here.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], std::make_tuple(7680, 32000, 1));
  EXPECT_EQ(calls[2], std::make_tuple(23040, 32000, 3));
  EXPECT_EQ(calls[4], std::make_tuple(32000, 32000, 5));
  // 32000 / 1280 = 25: four chunks of six frames and one frame left over.
  EXPECT_EQ(d.numFramesProcessed(), 25);

  // Enrolled right before: the speaker and its name survive the complete run.
  const auto clip = SyntheticStreamingDiarizerModels::render({{0.0, 2.0, 2}}, 2.0);
  const auto speaker = d.enrollSpeaker(clip, std::nullopt, "Alice", false);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->index(), 2);
  // The clip's frames are not counted, so the audio that follows starts at frame 0.
  EXPECT_EQ(d.numFramesProcessed(), 0);
  d.processComplete(SyntheticStreamingDiarizerModels::render({{1.0, 3.0, 2}}, 4.0), std::nullopt, std::nullopt, true, {});
  auto table = d.timeline()->speakers();
  ASSERT_TRUE(table.count(2));
  EXPECT_EQ(table.at(2)->name(), "Alice");
  EXPECT_TRUE(table.at(2)->hasSegments());
  // With streamed audio still buffered the run starts with no speakers.
  d.addAudio(std::vector<float>(100, 0.0f));
  d.processComplete(std::vector<float>(32000, 0.0f), std::nullopt, std::nullopt, true, {});
  // This includes the enrolled Alice: a name is kept only when the complete run directly follows
  // the enrolment.
  EXPECT_TRUE(d.timeline()->speakers().empty());
}

TEST_F(SortformerDiarizerTest, Enrolment) {
  SortformerDiarizer unloaded;
  EXPECT_FALSE(unloaded.enrollSpeaker({}, std::nullopt, std::nullopt, false));  // even without a model
  SortformerDiarizer d;
  ready(d);
  // One second is 16000 samples, fewer than the 16680 the first chunk needs, so no prediction is
  // made and nobody is enrolled.
  EXPECT_FALSE(d.enrollSpeaker(std::vector<float>(16000, 0.1f), std::nullopt, "Short", false));
  const auto bob = SyntheticStreamingDiarizerModels::render({{0.0, 2.0, 1}}, 2.0);
  const auto alice = SyntheticStreamingDiarizerModels::render({{0.0, 2.0, 0}}, 2.0, 8000);
  ASSERT_TRUE(d.enrollSpeaker(bob, std::nullopt, "Bob", false));
  // Two chunks of the 2.0 s clip stay in the FIFO; the frames of its last 0.1 s lack right context.
  EXPECT_EQ(d.state().fifoLength, 12);
  // Twelve frames fit well within the FIFO's 40, so nothing has overflowed into the speaker cache.
  EXPECT_EQ(d.state().spkcacheLength, 0);
  EXPECT_EQ(d.numFramesProcessed(), 0);
  EXPECT_FALSE(d.timeline()->hasSegments());
  ASSERT_TRUE(d.enrollSpeaker(alice, 8000.0, "Alice", false));
  // A second clip of Bob's voice lands in his named slot.
  EXPECT_FALSE(d.enrollSpeaker(bob, std::nullopt, "Robert", false));
  auto table = d.timeline()->speakers();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(1)->name(), "Bob");
  // With true as the last argument the name in an occupied slot is replaced; the call with false
  // above left it alone and returned nothing.
  const auto renamed = d.enrollSpeaker(bob, std::nullopt, "Robert", true);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name(), "Robert");
  // The names show in the next stream.
  const auto talk = SyntheticStreamingDiarizerModels::render({{0.5, 2.0, 0}, {2.5, 4.0, 1}}, 5.0);
  d.process(talk, std::nullopt);
  d.finalizeSession();
  table = d.timeline()->speakers();
  EXPECT_EQ(table.at(0)->name(), "Alice");
  EXPECT_EQ(table.at(1)->name(), "Robert");
  EXPECT_TRUE(table.at(0)->hasSegments());
  EXPECT_TRUE(table.at(1)->hasSegments());
}

TEST_F(SortformerDiarizerTest, AFailureMidCallKeepsEarlierChunks) {
  // Static, so that the lambda below can use them without a capture.
  static std::shared_ptr<coreml::MLModel> real;
  static std::atomic<int> calls{0};
  real = coreml::MLModel::load(bundle());
  coreml::registerScriptedFunction("sortformer-failing", [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
    // Only the third call fails. The counter then moves past 3, which lets the stream continue
    // afterwards.
    if (++calls == 3) throw std::runtime_error("model broke");
    const auto out = real->prediction(in);
    std::map<std::string, coreml::MLFeatureValue> values;
    for (const auto& name : out->featureNames()) values[name] = *out->featureValue(name);
    return values;
  });
  orvek::testing::TempDir dir;
  // The shapes must match the default configuration: 112 feature frames in, 112 / 8 = 14
  // embeddings out, and predictions for cache, FIFO and chunk together, 188 + 40 + 14 = 242.
  coreml::tools::writeScriptedBundle(dir / "failing.mlmodelc", "sortformer-failing",
                                     {{"chunk", "Float32", {1, 112, 128}}, {"chunk_lengths", "Int32", {1}},
                                      {"spkcache", "Float32", {1, 188, 512}}, {"spkcache_lengths", "Int32", {1}},
                                      {"fifo", "Float32", {1, 40, 512}}, {"fifo_lengths", "Int32", {1}}},
                                     {{"speaker_preds_out", "Float32", {1, 242, 4}},
                                      {"chunk_pre_encoder_embs_out", "Float32", {1, 14, 512}},
                                      {"chunk_pre_encoder_lengths_out", "Int32", {1}}});
  SortformerDiarizer d;
  d.initialize(dir / "failing.mlmodelc");
  expectThrowWhat<std::runtime_error>([&] { d.process(streaming_test::fourTones(16000), std::nullopt); }, "model broke");
  // Two chunks of six frames were done before the third threw. The exception reaches the caller,
  // but the frames already on the timeline stay.
  EXPECT_EQ(d.numFramesProcessed(), 12);
  EXPECT_EQ(d.timeline()->numFinalizedFrames(), 12);
  // Streaming goes on after the failed chunk.
  const auto next = d.process();
  ASSERT_TRUE(next);
  // Numbering continues at 12, so the failed chunk leaves no gap in the frame count.
  EXPECT_EQ(next->chunkResult.startFrame, 12);
  // The script calls through the real model, so it is unregistered before the pointer is cleared.
  coreml::unregisterScriptedFunction("sortformer-failing");
  real.reset();
}

TEST_F(SortformerDiarizerTest, ModelsComeFromTheHubAndFromPackages) {
  testing::FakeHub hub;
  const fs::path published = streaming_test::models();
  // Publishes the regular files under their paths relative to the model folder, with forward
  // slashes on any platform, as the hub expects.
  for (const auto& entry : fs::recursive_directory_iterator(published / "sortformer")) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the model data byte for byte.
    std::ifstream in(entry.path(), std::ios::binary);
    hub.addFile("Tavrenic/diar-streaming-sortformer-coreml", fs::relative(entry.path(), published / "sortformer").generic_string(),
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  orvek::testing::TempDir cache;
  setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  const auto fast = SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2(), cache.path(), coreml::MLComputeUnits::all);
  // Downloading is over. With the refusing address back in place, whatever follows has to work
  // from local files.
  setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
  EXPECT_TRUE(fs::exists(cache / "sortformer" / "Sortformer_v2.mlmodelc" / "coremldata.bin"));
  SortformerConfig none = SortformerConfig::defaultConfig();
  // Without a variant there is no model name to look up, and the error says so instead of
  // reporting a failed connection.
  none.modelVariant.reset();
  expectThrowWhat<SortformerError>([&] { SortformerModels::loadFromHuggingFace(none, cache.path(), coreml::MLComputeUnits::all); },
                                   "Failed to load Sortformer model: Unsupported Sortformer configuration");
  // The half-precision model without "_out" names gives the same timeline.
  const auto audio = streaming_test::fourTones(16000);
  SortformerDiarizer half(SortformerConfig::fastV2());
  half.initialize(fast);
  half.processComplete(audio, std::nullopt, std::nullopt, true, {});
  SortformerDiarizer package;
  package.initialize(streaming_test::models() / "packages" / "Sortformer_v2.1.mlpackage");
  package.processComplete(audio, std::nullopt, std::nullopt, true, {});
  EXPECT_EQ(finalizedOf(*half.timeline()), finalizedOf(*package.timeline()));
  // This makes sure that the comparison above was not between two empty timelines.
  EXPECT_EQ(finalizedOf(*half.timeline())[3].size(), 1u);
}

TEST_F(SortformerDiarizerTest, ModelCallFillsAndCutsItsInputs) {
  const auto models = SortformerModels::load(SortformerConfig::defaultConfig(), bundle());
  // Fifty values more than the 112 × 128 the input array holds.
  std::vector<float> longChunk(112 * 128 + 50, 1.0f);
  const auto out = models.runMainModel(std::vector<float>(104 * 128, 1.0f), 104, {}, 0, {}, 0, SortformerConfig::defaultConfig());
  // Eight feature frames make one embedding, so 104 give 13 valid ones. The output still has its
  // fixed size of 14 × 512, and chunkLength tells how much of it to use.
  EXPECT_EQ(out.chunkLength, 13);
  EXPECT_EQ(out.chunkEmbeddings.size(), std::size_t(14 * 512));
  // The first value behind the 104 given frames is zero: a short chunk is padded up to the array's
  // end.
  EXPECT_EQ(static_cast<const float*>(models.chunkArray->dataPointer())[104 * 128], 0.0f);
  models.runMainModel(longChunk, 112, {}, 0, {}, 0, SortformerConfig::defaultConfig());
  // The same position range was padding after the first call. It now holds the new data up to the
  // last element, and the surplus 50 values are cut off.
  EXPECT_EQ(static_cast<const float*>(models.chunkArray->dataPointer())[112 * 128 - 1], 1.0f);
}

}  // namespace
}  // namespace kelmora
