/*
 * Runs the LS-EEND pipeline from the bottom up: audio to feature rows, rows through a stateful
 * session to probabilities, and probabilities to speaker segments on a timeline. Synthetic models
 * and rendered tones give known answers, so the tests can compare whole and piecewise runs and
 * check segment times in seconds. A session holds back frames until later ones arrive, which is
 * why the streaming tests finalize before they compare complete results. The last test swaps in a
 * scripted model that fails at a chosen step, to see what survives the failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/diarization-streaming/LSEENDDiarizer.h"
#include "speech/diarization-streaming/tests/StreamingTestSupport.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using ModelNames::LSEEND::Variant;
using orvek::testing::expectThrowWhat;
using tools::SyntheticStreamingDiarizerModels;

LSEENDModelDescriptor descriptor(Variant v = Variant::ami) {
  const fs::path repo = streaming_test::models() / "ls-eend";
  return LSEENDModelDescriptor(v, repo / ModelNames::LSEEND::modelFile(v), repo / ModelNames::LSEEND::configFile(v));
}

// Built on the first call and then shared by the tests that ask for it, which saves loading the
// model again. Streaming state must therefore live in the session or diarizer and not in the
// helper.
std::shared_ptr<LSEENDInferenceHelper> engine() {
  static const auto e = LSEENDInferenceHelper::make(descriptor(), coreml::MLComputeUnits::all);
  return e;
}

using Segments = std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>>;
// Gives the finalized segments as start and end frames, listed by speaker index so that two runs
// compare with ==. There are four lists because the model reports four speakers; an index of 4 or
// more would write past the end.
Segments finalizedOf(const DiarizerTimeline& timeline) {
  Segments out(4);
  for (const auto& [index, speaker] : timeline.speakers())
    for (const auto& s : speaker->finalizedSegments()) out[std::size_t(index)].emplace_back(s.startFrame, s.endFrame);
  return out;
}

TEST(LSEENDFeaturesTest, OfflineAndStreamingFrames) {
  const auto metadata = LSEENDModelMetadata::decode(SyntheticStreamingDiarizerModels::lseendMetadata());
  std::vector<float> audio(1599);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.3f * float(i));
  const LSEENDOfflineFeatureExtractor offline(metadata);
  const auto rows = offline.extractFeatures(audio);
  // At 8000 Hz and 10 frames a second a row stands for 800 samples. 1599 samples hold one whole
  // row offline, and the 799 samples further down hold none. The 345 columns are 15 frames of 23
  // values: 7 before, the centre and 7 after.
  EXPECT_EQ(rows.rows, 1);
  EXPECT_EQ(rows.columns, 345);
  for (std::int64_t j = 0; j < 7 * 23; ++j) ASSERT_EQ(rows(0, j), 0.0f);    // before the signal
  for (std::int64_t j = 0; j < 23; ++j) ASSERT_EQ(rows(0, 7 * 23 + j), 0.0f);  // frame 0 against itself
  LSEENDStreamingFeatureExtractor whole(metadata);
  const auto pushed = whole.pushAudio(audio);
  // The stream yields one row more than the offline extractor for the same audio, so the two row
  // counts must not be taken as interchangeable.
  EXPECT_EQ(pushed.rows, 2);
  EXPECT_EQ(whole.finalize().rows, 0);
  LSEENDStreamingFeatureExtractor bySample(metadata);
  LSEENDMatrix collected = LSEENDMatrix::empty(345);
  EXPECT_EQ(bySample.pushAudio({}).rows, 0);
  for (float s : audio) collected = collected.appendingRows(bySample.pushAudio(std::span<const float>(&s, 1)));
  // This is an exact comparison: neither the single-sample pushes nor the empty push before them
  // may change a bit of the result.
  EXPECT_EQ(collected, pushed);
  EXPECT_EQ(offline.extractFeatures(std::vector<float>(799, 0.1f)).rows, 0);
  LSEENDStreamingFeatureExtractor shortOne(metadata);
  shortOne.pushAudio(std::vector<float>(700, 0.1f));
  EXPECT_EQ(shortOne.finalize().rows, 0);
}

TEST(LSEENDEngineTest, DelayFlushAndSnapshot) {
  const auto e = engine();
  EXPECT_EQ(e->targetSampleRate(), 8000);
  EXPECT_EQ(e->decodeMaxSpeakers(), 6);
  auto session = e->createSession(8000);
  // A session does not resample. Audio at another rate has to go through infer, which is given
  // 16000 Hz below.
  expectThrowWhat<LSEENDError>([&] { e->createSession(16000); },
                               "Unsupported LS-EEND audio input: Stateful LS-EEND streaming expects 8000 Hz audio, received 16000 Hz.");
  // 0.25 s: the model's delay holds back two of the frames fed; the preview shows them.
  const auto first = session->pushAudio(std::vector<float>(2000, 0.0f));
  ASSERT_TRUE(first);
  EXPECT_EQ(session->totalFeatureFrames() - session->emittedFrames(), 2);
  EXPECT_EQ(first->previewStartFrame, session->emittedFrames());
  EXPECT_EQ(first->previewProbabilities.rows, 2);
  const auto last = session->finalize();
  ASSERT_TRUE(last);
  // Finalizing flushes the frames held back by the delay, so the emitted count catches up with the
  // frames fed.
  EXPECT_EQ(session->emittedFrames(), session->totalFeatureFrames());
  EXPECT_EQ(session->snapshot().fullLogits.rows, session->totalFeatureFrames());
  // A second finalize returns nothing, whereas pushing more audio into a finished session throws.
  EXPECT_FALSE(session->finalize());
  expectThrowWhat<LSEENDError>([&] { session->pushAudio(std::vector<float>(10, 0.0f)); },
                               "Unsupported LS-EEND audio input: Streaming session already finalized.");
  const auto none = e->infer({}, 8000);
  EXPECT_EQ(none.logits.rows, 0);
  EXPECT_EQ(none.frameHz, 10.0);
  const auto inferred = e->infer(streaming_test::fourTones(16000), 16000);
  // The decoder has 6 tracks, but the probabilities carry only the 4 real speakers.
  EXPECT_EQ(inferred.probabilities.columns, 4);
  EXPECT_EQ(inferred.probabilities.rows, 105);  // 10.5 s at 10 frames a second
}

TEST(LSEENDDiarizerTest, TonesPiecesAndRates) {
  LSEENDDiarizer fresh;
  EXPECT_FALSE(fresh.isAvailable());
  EXPECT_FALSE(fresh.targetSampleRate());
  EXPECT_FALSE(fresh.streamingLatencySeconds());
  expectThrowWhat<LSEENDError>([&] { fresh.process(); },
                               "LS-EEND CoreML prediction failed: LS-EEND processor not initialized. Call initialize() first.");
  LSEENDDiarizer whole;
  whole.initialize(descriptor());
  EXPECT_EQ(whole.timeline()->config().numSpeakers, 4);
  EXPECT_FLOAT_EQ(whole.timeline()->config().frameDurationSeconds, 0.1f);
  whole.processComplete(streaming_test::fourTones(8000), std::nullopt, std::nullopt, true, {});
  const auto expected = finalizedOf(*whole.timeline());
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_EQ(expected[k].size(), 1u) << k;
    // The tolerance is one 0.1 s frame plus a little slack, since an error of exactly one frame
    // can come out just above 0.1 in floating point.
    EXPECT_NEAR(double(expected[k][0].first) * 0.1, streaming_test::fourToneSpans()[k].startSeconds, 0.1001) << k;
    EXPECT_NEAR(double(expected[k][0].second) * 0.1, streaming_test::fourToneSpans()[k].endSeconds, 0.1001) << k;
  }
  struct Case {
    double rate;
    std::size_t piece;
  };
  // The pieces run from a single sample to 1.3 s (10400 samples at 8000 Hz). The two other rates
  // use 0.1 s pieces and exercise the resampler across piece borders.
  for (const Case c : {Case{8000, 1}, Case{8000, 800}, Case{8000, 10400}, Case{16000, 1600}, Case{44100, 4410}}) {
    LSEENDDiarizer d;
    d.initialize(engine());
    const auto audio = streaming_test::fourTones(c.rate);
    for (std::size_t at = 0; at < audio.size(); at += c.piece)
      d.process(std::span<const float>(audio).subspan(at, std::min(c.piece, audio.size() - at)), c.rate);
    d.finalizeSession();
    // At the model's own rate any piecing gives the same frames; resampled audio may move a
    // segment edge by one frame.
    const auto got = finalizedOf(*d.timeline());
    if (c.rate == 8000) {
      EXPECT_EQ(got, expected) << c.piece;
    } else {
      for (std::size_t k = 0; k < 4; ++k) {
        ASSERT_EQ(got[k].size(), 1u) << c.rate << " " << k;
        EXPECT_LE(std::abs(got[k][0].first - expected[k][0].first), 1) << c.rate << " " << k;
        EXPECT_LE(std::abs(got[k][0].second - expected[k][0].second), 1) << c.rate << " " << k;
      }
    }
    EXPECT_FALSE(d.finalizeSession());
  }
  whole.cleanup();
  EXPECT_FALSE(whole.isAvailable());
  // Initializing again after cleanup starts an empty timeline, so the speakers of the earlier run
  // do not carry over.
  whole.initialize(engine());
  EXPECT_TRUE(whole.timeline()->speakers().empty());
}

TEST(LSEENDDiarizerTest, EnrolmentHidesTheClip) {
  LSEENDDiarizer d;
  d.initialize(engine());
  EXPECT_FALSE(d.enrollSpeaker({}, std::nullopt, "Nobody", false));
  // 100 samples at 8000 Hz are 12.5 ms, far less than one 100 ms frame, so there is nothing to
  // match a speaker with.
  EXPECT_FALSE(d.enrollSpeaker(std::vector<float>(100, 0.0f), std::nullopt, "Short", false));
  const auto clip = SyntheticStreamingDiarizerModels::render({{0.5, 3.0, 1}}, 3.0, 8000);  // after silence: the features are relative to their running mean
  const auto bob = d.enrollSpeaker(clip, 8000.0, "Bob", false);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->index(), 1);
  // The clip lands on slot 1 again. With false as the last argument a name already there is kept
  // and the call returns nothing.
  EXPECT_FALSE(d.enrollSpeaker(clip, 8000.0, "Robert", false));
  EXPECT_EQ(d.timeline()->speakers().at(1)->name(), "Bob");
  const auto talk = SyntheticStreamingDiarizerModels::render({{0.5, 2.0, 1}, {2.5, 4.0, 0}}, 5.0, 8000);
  const auto first = d.process(talk, 8000.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunkResult.startFrame, 0);
  d.finalizeSession();
  const auto table = d.timeline()->speakers();
  EXPECT_EQ(table.at(1)->name(), "Bob");
  // The clip's last three frames (the model's delay and the splice's look-ahead), still
  // uncommitted when it ended, open the new stream, so the stream shows 0.3 s late.
  const auto segments = table.at(1)->finalizedSegments();
  ASSERT_FALSE(segments.empty());
  // The clip speaks right up to its end at 3.0 s, so the three carried frames are speech and slot
  // 1 is active from frame 0.
  EXPECT_EQ(segments.front().startFrame, 0);
  // Slot 1 stops at 2.0 s in the new audio; the 0.3 s carried over puts that end at 2.3 s.
  EXPECT_NEAR(double(segments.back().endFrame) * 0.1, 2.3, 0.1001);
}

TEST(LSEENDDiarizerTest, AFailedStepKeepsCommittedFramesAndBadModelsAreRefused) {
  // Both are static so that the lambda below can use them without a capture.
  static std::shared_ptr<coreml::MLModel> real;
  static std::atomic<int> calls{0};
  real = coreml::MLModel::load(descriptor().modelURL);
  coreml::registerScriptedFunction("lseend-failing", [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
    // Only the sixth call fails. The others pass through to the real model, so the steps before
    // the failure give genuine output.
    if (++calls == 6) throw std::runtime_error("step broke");
    const auto out = real->prediction(in);
    std::map<std::string, coreml::MLFeatureValue> values;
    for (const auto& name : out->featureNames()) values[name] = *out->featureValue(name);
    return values;
  });
  orvek::testing::TempDir dir;
  std::vector<coreml::tools::ScriptedFeature> inputs{{"frame", "Float32", {1, 1, 345}}, {"ingest", "Float32", {1}},
                                                     {"decode", "Float32", {1}}};
  std::vector<coreml::tools::ScriptedFeature> outputs{{"full_logits", "Float32", {1, 6}}};
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> states{
      {"enc_ret_kv", {1, 1, 2, 2}}, {"enc_ret_scale", {1, 2}}, {"enc_conv_cache", {1, 4, 3}},
      {"dec_ret_kv", {1, 1, 2, 2}}, {"dec_ret_scale", {1, 2}}, {"top_buffer", {1, 2, 6}}};
  for (const auto& [name, shape] : states) {
    // Each state tensor goes in under its own name and comes back with "_out" added, in the same
    // shape, ready to feed the next step.
    inputs.push_back({name, "Float32", shape});
    outputs.push_back({name + "_out", "Float32", shape});
  }
  coreml::tools::writeScriptedBundle(dir / "failing.mlmodelc", "lseend-failing", inputs, outputs);
  std::ofstream(dir / "failing.json") << SyntheticStreamingDiarizerModels::lseendMetadata();
  const auto failing = LSEENDInferenceHelper::make(LSEENDModelDescriptor(Variant::ami, dir / "failing.mlmodelc", dir / "failing.json"),
                                                   coreml::MLComputeUnits::all);
  auto session = failing->createSession(8000);
  expectThrowWhat<std::runtime_error>([&] { session->pushAudio(std::vector<float>(8000, 0.0f)); }, "step broke");
  // Five steps succeeded before the sixth threw. The model's delay of two frames leaves 5 - 2 = 3
  // committed, and the snapshot keeps those three rows.
  EXPECT_EQ(session->emittedFrames(), 3);
  EXPECT_EQ(session->snapshot().fullLogits.rows, 3);
  // The script calls through the real model, so it is unregistered before that pointer is cleared.
  coreml::unregisterScriptedFunction("lseend-failing");
  real.reset();

  // A model whose inputs do not fit the metadata.
  std::string other = SyntheticStreamingDiarizerModels::lseendMetadata();
  // The 20 characters are the exact length of the text searched for, which relies on JSON without
  // spaces. If the text were absent, find would give npos and replace would throw instead of
  // leaving the metadata valid.
  other.replace(other.find("\"top_buffer\":[1,2,6]"), 20, "\"top_buffer\":[1,3,6]");
  std::ofstream(dir / "other.json") << other;
  expectThrowWhat<LSEENDError>(
      [&] { LSEENDInferenceHelper::make(LSEENDModelDescriptor(Variant::ami, descriptor().modelURL, dir / "other.json"), coreml::MLComputeUnits::all); },
      "Invalid LS-EEND metadata: the model's input \"top_buffer\" does not match the metadata");
}

}  // namespace
}  // namespace kelmora
