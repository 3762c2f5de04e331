// The segmentation stage on the synthetic offline Segmentation model (tone A is slot 0, tone B
// slot 1) and on scripted models for malformed outputs.

#include "speech/diarization-offline/OfflineSegmentationProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

namespace kelmora {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using tools::SyntheticDiarizerModelSet;

// The synthetic model is written and loaded once for the suite, while run builds a new processor
// and a default configuration for each call, so results compared between calls cannot depend on
// state left in a processor.
class SegmentationProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    SyntheticDiarizerModelSet::writeOffline(dir_->path() / "set");
    model_ = coreml::MLModel::load(dir_->path() / "set" / "Segmentation.mlmodelc");
  }
  static void TearDownTestSuite() {
    // The model is released before the folder it was loaded from.
    model_.reset();
    delete dir_;
  }
  // Without a handler argument an empty function is passed, which the processor accepts as having
  // nobody to notify.
  static SegmentationOutput run(const std::vector<float>& samples,
                                const OfflineSegmentationProcessor::ChunkHandler& handler = {}) {
    OfflineSegmentationProcessor processor;
    return processor.process(ArrayAudioSampleSource(samples), *model_, OfflineDiarizerConfig{}, handler);
  }
  static inline TempDir* dir_ = nullptr;
  static inline std::shared_ptr<coreml::MLModel> model_;
};

// Windows are 160000 samples (10 s at 16 kHz) and start every 32000 samples (2 s) while the start
// lies inside the audio. So 160000 samples give starts at 0, 2, 4, 6 and 8 s, and one sample more
// adds a sixth window at 10 s holding just that sample.
TEST_F(SegmentationProcessorTest, WindowCounts) {
  for (auto [samples, windows] : {std::pair<std::size_t, std::int64_t>{1, 1}, {160000, 5}, {160001, 6}}) {
    const auto out = run(std::vector<float>(samples, 0.0f));
    EXPECT_EQ(out.numChunks, windows) << samples;
    EXPECT_EQ(out.numFrames, 589);
    EXPECT_EQ(out.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(out.frameDuration, 10.0 / 589);
    // The modulo keeps the index valid: with one window it reads offset 0, otherwise it reads the
    // second offset, one 2 s step in.
    EXPECT_EQ(out.chunkOffsets[1 % windows], windows > 1 ? 2.0 : 0.0);
  }
  EXPECT_EQ(run(std::vector<float>(160000, 0.0f)).chunkOffsets, (std::vector<double>{0, 2, 4, 6, 8}));
  expectThrowWhat<OfflineDiarizationError>([] { run({}); }, "No speech detected in audio");
}

TEST_F(SegmentationProcessorTest, ThirtyThreeWindowsMatchWindowsSegmentedAlone) {
  // 33 windows: batches of 32 and 1; the incremental fill runs across the batch boundary.
  const auto audio = SyntheticDiarizerModelSet::render(
      {{0, 5, true, false}, {5, 12, false, true}, {12, 20, true, false}, {30, 40, true, true}, {55, 66, false, true}},
      64.0 + 1.0 / 16000);
  // Collects the window indexes as they are handed over; the checks below need 33 calls, with
  // window 32 last.
  std::vector<std::int64_t> delivered;
  const auto out = run(audio, [&](const SegmentationChunk& chunk) {
    delivered.push_back(chunk.chunkIndex);
    return SegmentationChunkContinuation::proceed;
  });
  ASSERT_EQ(out.numChunks, 33);
  EXPECT_EQ(delivered.size(), 33u);
  EXPECT_EQ(delivered.back(), 32);
  // The picks cover the start, the middle, the last two windows of the first batch and the single
  // window of the second.
  for (std::int64_t w : {0, 1, 15, 30, 31, 32}) {
    const auto begin = audio.begin() + w * 32000;
    // Cuts one window's samples, clipped at the end of the audio: window 32 starts at sample
    // 1024000 and has one sample left. A full cut of 160000 samples gives five windows when run
    // alone, so only its first is compared. The comparison is exact, so batching may not change a
    // single weight.
    const std::vector<float> alone(begin, audio.begin() + std::min<std::int64_t>(audio.size(), w * 32000 + 160000));
    const auto single = run(alone);
    EXPECT_EQ(single.speakerWeights[0], out.speakerWeights[w]) << "window " << w;
  }
  // Window 15 (30-40 s) hears both tones: class 4, weights [1, 1, 0].
  EXPECT_EQ(out.speakerWeights[15][300], (std::vector<float>{1, 1, 0}));
  // Frame 100 lies about 1.7 s into its window. In window 0 that is inside tone A's 0-5 s; window
  // 3 starts at 6 s, so there it is about 7.7 s, inside tone B's 5-12 s.
  EXPECT_EQ(out.speakerWeights[0][100], (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(out.speakerWeights[3][100], (std::vector<float>{0, 1, 0}));
}

TEST_F(SegmentationProcessorTest, HandlerStopAndNoHandlerGiveTheSameOutput) {
  const auto audio = SyntheticDiarizerModelSet::render({{1, 6, true, false}, {6, 9, false, true}}, 14.0);
  int calls = 0;
  // Stopping ends the handler calls, not the segmentation: after one call the output still has the
  // 7 windows that 14 s of audio gives, equal to a run without a handler.
  const auto stopped = run(audio, [&](const SegmentationChunk&) {
    ++calls;
    return SegmentationChunkContinuation::stop;
  });
  EXPECT_EQ(calls, 1);
  const auto plain = run(audio);
  EXPECT_EQ(stopped.numChunks, 7);
  EXPECT_EQ(stopped.speakerWeights, plain.speakerWeights);
  EXPECT_EQ(stopped.logProbs, plain.logProbs);
  // Log-probabilities are normalised, and class 0 wins a silent frame.
  const auto& row = plain.logProbs[6][500];
  // Window 6 starts at 12 s and frame 500 is about 8.5 s later, past the end of the 14 s audio, so
  // this row describes padding. The exponentials of its log-probabilities must add up to 1.
  double total = 0;
  for (float v : row) total += std::exp(v);
  EXPECT_NEAR(total, 1.0, 1e-5);
  EXPECT_EQ(std::max_element(row.begin(), row.end()) - row.begin(), 0);
}

// A scripted model taking two windows and answering with a given output.
TEST_F(SegmentationProcessorTest, MalformedOutputsFail) {
  struct Case {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType type;
    std::string name;
    std::string error;  // empty: decodes
  };
  // The good cases differ in output name and float width, so neither is fixed. A two-dimensional
  // output counts as one window and fails against the two requested. The four-dimensional one is
  // named "other" yet reports its shape, so the array was found despite the name.
  const std::vector<Case> cases = {
      {{2, 589, 7}, MLMultiArrayDataType::float32, "segments", ""},
      {{2, 589, 7}, MLMultiArrayDataType::float16, "log_probs", ""},
      {{1, 589, 7}, MLMultiArrayDataType::float32, "segments",
       "Processing failed: Segmentation output [1, 589, 7] holds 1 windows, expected 2"},
      {{589, 7}, MLMultiArrayDataType::float32, "segments",
       "Processing failed: Segmentation output [589, 7] holds 1 windows, expected 2"},
      {{2, 589, 7, 1}, MLMultiArrayDataType::float32, "other",
       "Processing failed: Unexpected segmentation output shape [2, 589, 7, 1]"},
      {{2, 589, 7}, MLMultiArrayDataType::int32, "segments",
       "Processing failed: Segmentation output has element type Int32, expected floating point"},
  };
  TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::string function = "offline-segmentation-test-" + std::to_string(i);
    // The case is captured by value, so the registered function owns its shape, type and name
    // instead of referring to the loop's data.
    coreml::registerScriptedFunction(function, [c](const coreml::MLFeatureProvider&, coreml::MLState*) {
      auto out = std::make_shared<MLMultiArray>(c.shape, c.type);
      // Each run of 7 values is one frame's scores, so stepping by 7 writes the first class of
      // each frame. For [2, 589, 7] that is 1178 writes among 8246 values.
      for (std::int64_t k = 0; k < out->count(); k += 7) out->setValue(1.0, k);  // class 0 everywhere
      return std::map<std::string, MLFeatureValue>{{c.name, MLFeatureValue(out)}};
    });
    const auto bundle = dir.path() / (function + ".mlmodelc");
    // The input takes two windows at once, matching the two that 40000 samples give, so one
    // prediction covers the source. The output is declared Float32 in each case, even where the
    // function returns another type; the Int32 error therefore reflects the returned array.
    coreml::tools::writeScriptedBundle(bundle, function, {{"audio", "Float32", {2, 1, 160000}}},
                                       {{c.name, "Float32", c.shape}});
    const auto model = coreml::MLModel::load(bundle);
    OfflineSegmentationProcessor processor;
    const ArrayAudioSampleSource source(std::vector<float>(40000, 0.0f));  // two windows
    if (c.error.empty()) {
      const auto out = processor.process(source, *model, OfflineDiarizerConfig{});
      EXPECT_EQ(out.numChunks, 2);
      // Class 0 stands for no active speaker, so the weights of all three slots are zero.
      EXPECT_EQ(out.speakerWeights[1][5], (std::vector<float>{0, 0, 0}));
    } else {
      expectThrowWhat<OfflineDiarizationError>([&] { processor.process(source, *model, OfflineDiarizerConfig{}); },
                                               c.error);
    }
    // Function names are registered globally, so each case removes its own once its model has been
    // used.
    coreml::unregisterScriptedFunction(function);
  }
}

}  // namespace
}  // namespace kelmora
