// Greedy TDT decoding against scripted prediction and joint networks: each case scripts the
// joint's decision from (encoder frame value, last token the decoder saw) and checks the
// hand-traced tokens, frames, durations and what the state carries to the next window.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/recognition/ASRError.h"
#include "speech/recognition/TdtDecoderV3.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using orvek::testing::expectThrowWhat;

// Handed to the decoder through tdt() and used by the scripts as the blank token. It is also what
// the joint sees as the previous token before anything has been emitted, so scripts compare
// against it to recognise a fresh start.
constexpr std::int64_t kBlank = 8192;

// What the scripted joint answers for one step. durationBin is an index into the config's duration
// bins, not a frame count, though with the bins 0 to 4 in tdt() the two are equal.
struct Decision {
  std::int64_t token;
  float probability;
  std::int64_t durationBin;
};
// (frame value from encoder channel 0, token the decoder last ran on) -> joint decision.
using Script = std::function<Decision(std::int64_t frame, std::int64_t previous)>;

// The registered network functions capture nothing and read this slot at prediction time, so
// models loaded once per suite can follow a different script in each test. Assign it before
// decoding; it keeps its value until the next assignment.
Script& currentScript() {
  static Script script;
  return script;
}

// The shape [1, 1, 1] matches what the joint bundles declare for token_id, token_prob and
// duration.
std::shared_ptr<MLMultiArray> scalar(MLMultiArrayDataType type, double value) {
  auto a = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, type);
  a->setValue(value, 0);
  return a;
}

// Builds the scripted bundles once per suite and shares the loaded models between tests. What
// differs from test to test is the script, the config and the decoder state.
class TdtDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using coreml::tools::ScriptedFeature;
    dir_ = new orvek::testing::TempDir();
    // Decoder: "decoder" holds the target token in every channel; h_out = h_in + 1.
    coreml::registerScriptedFunction("tdt-test-decoder", [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
      const double token = in.featureValue("targets")->multiArrayValue()->valueAt(0);
      auto projection = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 640, 1}, MLMultiArrayDataType::float32);
      // Every channel carries the token, so the joint can recover it from element 0 of
      // decoder_step. That is how a script learns which token the prediction network last ran on.
      for (int i = 0; i < 640; ++i) projection->setValue(token, i);
      const auto& h = *in.featureValue("h_in")->multiArrayValue();
      auto hOut = std::make_shared<MLMultiArray>(h.shape(), MLMultiArrayDataType::float32);
      // Adding 1 per run turns the hidden state into a run counter: from a zeroed state, a value
      // of 3 means three predictions. StateCarriesToTheNextWindow relies on this.
      for (std::int64_t i = 0; i < h.count(); ++i) hOut->setValue(h.valueAt(i) + 1, i);
      return std::map<std::string, MLFeatureValue>{{"decoder", MLFeatureValue(projection)},
                                                   {"h_out", MLFeatureValue(hOut)},
                                                   {"c_out", in.featureValue("c_in").value()}};
    });
    coreml::registerScriptedFunction("tdt-test-joint", [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
      // Element 0 is channel 0 of the encoder frame, which encoder() fills with base + frame
      // index. Rounding turns the float back into the integer the scripts match on.
      const auto frame = std::llround(in.featureValue("encoder_step")->multiArrayValue()->valueAt(0));
      const auto previous = std::llround(in.featureValue("decoder_step")->multiArrayValue()->valueAt(0));
      const Decision d = currentScript()(frame, previous);
      return std::map<std::string, MLFeatureValue>{
          {"token_id", MLFeatureValue(scalar(MLMultiArrayDataType::int32, double(d.token)))},
          {"token_prob", MLFeatureValue(scalar(MLMultiArrayDataType::float32, d.probability))},
          {"duration", MLFeatureValue(scalar(MLMultiArrayDataType::int32, double(d.durationBin)))}};
    });
    coreml::tools::writeScriptedBundle(dir_->path() / "Decoder.mlmodelc", "tdt-test-decoder",
                                       {{"targets", "Int32", {1, 1}}, {"target_length", "Int32", {1}},
                                        {"h_in", "Float32", {2, 1, 640}}, {"c_in", "Float32", {2, 1, 640}}},
                                       {{"decoder", "Float32", {1, 640, 1}}, {"h_out", "Float32", {2, 1, 640}},
                                        {"c_out", "Float32", {2, 1, 640}}});
    coreml::tools::writeScriptedBundle(dir_->path() / "Joint.mlmodelc", "tdt-test-joint",
                                       {{"encoder_step", "Float32", {1, 1024, 1}}, {"decoder_step", "Float32", {1, 640, 1}}},
                                       {{"token_id", "Int32", {1, 1, 1}}, {"token_prob", "Float32", {1, 1, 1}},
                                        {"duration", "Int32", {1, 1, 1}}});
    // The same joint with a top-2 list: the decided token first, then token 10.
    coreml::registerScriptedFunction("tdt-test-joint-topk", [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
      const auto frame = std::llround(in.featureValue("encoder_step")->multiArrayValue()->valueAt(0));
      const auto previous = std::llround(in.featureValue("decoder_step")->multiArrayValue()->valueAt(0));
      const Decision d = currentScript()(frame, previous);
      auto ids = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 2}, MLMultiArrayDataType::int32);
      auto logits = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 2}, MLMultiArrayDataType::float32);
      // The first candidate repeats the decision and the second is fixed at token 10, so a
      // language filter has exactly one alternative to fall back on.
      ids->setValue(double(d.token), 0);
      ids->setValue(10, 1);
      // A softmax over 2 and 1 gives about 0.73 and 0.27. The second share is well below the
      // scripted probability of 0.9, so a test can tell which of the two became the confidence.
      logits->setValue(2.0, 0);
      logits->setValue(1.0, 1);
      return std::map<std::string, MLFeatureValue>{
          {"token_id", MLFeatureValue(scalar(MLMultiArrayDataType::int32, double(d.token)))},
          {"token_prob", MLFeatureValue(scalar(MLMultiArrayDataType::float32, d.probability))},
          {"duration", MLFeatureValue(scalar(MLMultiArrayDataType::int32, double(d.durationBin)))},
          {"top_k_ids", MLFeatureValue(ids)},
          {"top_k_logits", MLFeatureValue(logits)}};
    });
    coreml::tools::writeScriptedBundle(dir_->path() / "JointTopK.mlmodelc", "tdt-test-joint-topk",
                                       {{"encoder_step", "Float32", {1, 1024, 1}}, {"decoder_step", "Float32", {1, 640, 1}}},
                                       {{"token_id", "Int32", {1, 1, 1}}, {"token_prob", "Float32", {1, 1, 1}},
                                        {"duration", "Int32", {1, 1, 1}}, {"top_k_ids", "Int32", {1, 1, 2}},
                                        {"top_k_logits", "Float32", {1, 1, 2}}});
    // Loading comes after all three bundles are written, because it reads them from the directory.
    jointTopK_ = new std::shared_ptr<coreml::MLModel>(coreml::MLModel::load(dir_->path() / "JointTopK.mlmodelc"));
    decoder_ = new std::shared_ptr<coreml::MLModel>(coreml::MLModel::load(dir_->path() / "Decoder.mlmodelc"));
    joint_ = new std::shared_ptr<coreml::MLModel>(coreml::MLModel::load(dir_->path() / "Joint.mlmodelc"));
  }
  // The function names live in a registry outside this class, so they are withdrawn here. The
  // models are released before the directory they were loaded from.
  static void TearDownTestSuite() {
    coreml::unregisterScriptedFunction("tdt-test-decoder");
    coreml::unregisterScriptedFunction("tdt-test-joint");
    coreml::unregisterScriptedFunction("tdt-test-joint-topk");
    delete jointTopK_;
    delete decoder_;
    delete joint_;
    delete dir_;
  }

  // [1, 1024, frames] whose channel 0 holds base + frame index.
  static std::shared_ptr<MLMultiArray> encoder(std::int64_t frames, std::int64_t base = 0) {
    auto a = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1024, frames}, MLMultiArrayDataType::float32);
    // Only channel 0 is filled. The scripted joints read nothing else of a frame, so the other
    // 1023 channels do not affect a result.
    for (std::int64_t f = 0; f < frames; ++f) a->setValue(double(base + f), {0, 0, f});
    return a;
  }

  // The bins 0 to 4 map each index to itself, so a scripted durationBin reads directly as frames
  // to advance. The two parameters are the limits the table test lowers to 1 symbol per step and 2
  // tokens per window.
  static TdtConfig tdt(std::int64_t maxSymbols = 10, std::int64_t maxTokens = 150) {
    return {true, maxSymbols, {0, 1, 2, 3, 4}, kBlank, 20, maxTokens, 5};
  }

  static TdtHypothesis decode(const Script& script, TdtDecoderState& state, std::int64_t frames, bool isLast,
                              const TdtConfig& config = tdt(), std::int64_t contextFrames = 0,
                              std::int64_t offset = 0, std::int64_t base = 0) {
    // The script has to be in place before the call below, since the joint consults it at every
    // step.
    currentScript() = script;
    TdtDecoderV3 decoder(ASRConfig(16000, config, 1024, 4, true, 480000));
    // base and offset are independent: base changes the frame values the script sees, offset is
    // added to the reported timestamps. With no language and no vocabulary, no token is replaced
    // for its script.
    return decoder.decodeWithTimings(encoder(frames, base), frames, frames, **decoder_, **joint_, state, contextFrames,
                                     isLast, offset, std::nullopt, nullptr);
  }

  // Static because the suite-level hooks have no fixture object. The shared pointers are
  // themselves on the heap so that TearDownTestSuite decides when the models are released.
  static orvek::testing::TempDir* dir_;
  static std::shared_ptr<coreml::MLModel>* decoder_;
  static std::shared_ptr<coreml::MLModel>* joint_;
  static std::shared_ptr<coreml::MLModel>* jointTopK_;
};
orvek::testing::TempDir* TdtDecoderTest::dir_ = nullptr;
std::shared_ptr<coreml::MLModel>* TdtDecoderTest::decoder_ = nullptr;
std::shared_ptr<coreml::MLModel>* TdtDecoderTest::joint_ = nullptr;
std::shared_ptr<coreml::MLModel>* TdtDecoderTest::jointTopK_ = nullptr;

// Bin 1 moves on by one frame, so a script that returns blank() everywhere visits each frame once.
Decision blank(std::int64_t bin = 1) { return {kBlank, 0.9f, bin}; }

// A token at each listed frame (once: blank when the decoder last ran on it), blank elsewhere.
Script tokensAt(std::map<std::int64_t, Decision> tokens, std::int64_t blankBin = 1) {
  // The map is captured by value because the script outlives this call in currentScript().
  return [tokens, blankBin](std::int64_t frame, std::int64_t previous) {
    auto it = tokens.find(frame);
    // Comparing with the previous token stops a listed frame from emitting again if the decoder is
    // still there after running on that token.
    if (it == tokens.end() || it->second.token == previous) return blank(blankBin);
    return it->second;
  };
}

// In the first row the blank at 0 leads to frame 1, token 10 with duration 2 leads to 3, token 11
// leads to 4, and blanks at 4 and 5 end at 6. In the second, blanks step 0, 3, 6, 9, so frame 2 is
// never visited.
TEST_F(TdtDecoderTest, ScriptedDecisionsGiveTheHandTracedTokens) {
  struct Case {
    const char* name;
    Script script;
    std::int64_t frames;
    bool isLast;
    TdtConfig config;
    std::vector<std::int64_t> tokens, timestamps, durations;
    // The final position minus the window's frames. Blanks of 3 over 7 frames end at 9, giving 2;
    // the token limit stops the loop at position 3 of 6, giving -3. It is empty after the last
    // window, which has no successor.
    std::optional<std::int64_t> timeJump;
  } cases[] = {
      {"tokens and blanks advance by their durations", tokensAt({{1, {10, 1, 2}}, {3, {11, 1, 1}}}), 6, false, tdt(),
       {10, 11}, {1, 3}, {2, 1}, 0},
      {"a blank of duration 3 skips the token between", tokensAt({{2, {10, 1, 1}}}, 3), 7, false, tdt(), {}, {}, {}, 2},
      {"duration 0 stays on the frame, the second token there moves on",
       [](std::int64_t frame, std::int64_t previous) {
         // On a fresh state the previous token is kBlank, so token 20 comes first. Duration 0
         // keeps the decoder on frame 2, where the next step sees 20 as the previous token.
         if (frame == 2 && previous == kBlank) return Decision{20, 1, 0};
         // This also asks for duration 0, yet the expected duration is 1: a second zero-length
         // token on the same frame is made to advance, which keeps the loop from standing still.
         if (frame == 2 && previous == 20) return Decision{21, 1, 0};
         return blank();
       },
       5, false, tdt(), {20, 21}, {2, 2}, {0, 1}, 0},
      {"the token whose step reaches the end is dropped", tokensAt({{4, {30, 1, 1}}}), 5, false, tdt(), {}, {}, {}, 0},
      {"the last window's flush emits it", tokensAt({{4, {30, 1, 1}}}), 5, true, tdt(), {30}, {4}, {1}, std::nullopt},
      {"the 3rd token over a limit of 2 stops the loop",
       [](std::int64_t frame, std::int64_t) { return Decision{100 + frame, 1, 1}; }, 6, false, tdt(10, 2), {100, 101},
       {0, 1}, {1, 1}, -3},
      {"one symbol per step forces one frame beyond",
       [](std::int64_t frame, std::int64_t) { return Decision{100 + frame, 1, 1}; }, 6, false, tdt(1), {100, 102, 104},
       {0, 2, 4}, {1, 1, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two layers give the hidden and cell arrays the shape [2, 1, 640] that the decoder bundle
    // declares. A new state per row keeps one row's timeJump out of the next.
    TdtDecoderState state(2);
    auto h = decode(c.script, state, c.frames, c.isLast, c.config);
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(h.timestamps, c.timestamps);
    EXPECT_EQ(h.tokenDurations, c.durations);
    EXPECT_EQ(h.tokenConfidences.size(), c.tokens.size());
    EXPECT_EQ(state.timeJump, c.timeJump);
    // back() needs a non-empty list, so rows that expect no tokens skip this check.
    if (!c.tokens.empty()) {
      EXPECT_EQ(state.lastToken, c.tokens.back());
    }
    // The cached prediction output serves a following window, so it must be gone once the last one
    // is done.
    if (c.isLast) {
      EXPECT_EQ(state.predictorOutput, nullptr);
    }
  }
}

TEST_F(TdtDecoderTest, ALanguageKeepsTokensInItsScript) {
  // Entry 11 is Latin text and entry 10 is the Cyrillic one, so each language accepts a different
  // candidate of the joint's top 2.
  const Vocabulary vocabulary{{10, "\xE2\x96\x81\xD0\xBC\xD0\xB8\xD1\x80"}, {11, "\xE2\x96\x81world"}};
  currentScript() = tokensAt({{1, {11, 0.9f, 1}}});
  // The default config stands in for tdt() here, so its blank id has to equal kBlank; otherwise
  // the scripted blanks would come back as tokens.
  TdtDecoderV3 decoder(ASRConfig::defaultConfig());
  // Each run starts from a fresh state, so the three languages see the same window under the same
  // conditions.
  auto run = [&](std::optional<Language> language) {
    TdtDecoderState state(2);
    return decoder.decodeWithTimings(encoder(4), 4, 4, **decoder_, **jointTopK_, state, 0, false, 0, language,
                                     &vocabulary);
  };
  // A Latin token under a Cyrillic language becomes the best Cyrillic candidate of the top K.
  auto russian = run(Language::russian);
  EXPECT_EQ(russian.ySequence, (std::vector<std::int64_t>{10}));
  EXPECT_LT(russian.tokenConfidences[0], 0.5f);  // its probability within the top K
  EXPECT_EQ(run(Language::english).ySequence, (std::vector<std::int64_t>{11}));
  // Without a language the vocabulary alone changes nothing, and the joint's own token 11 stays.
  EXPECT_EQ(run(std::nullopt).ySequence, (std::vector<std::int64_t>{11}));
}

TEST_F(TdtDecoderTest, StateCarriesToTheNextWindow) {
  // Frame values of the second window are 1000 + frame, so its tokens differ from the first's.
  auto script = [](std::int64_t v, std::int64_t previous) {
    // Frames 10 and 26 are listed for both windows under different values, so a token's id shows
    // which window it came from.
    const std::map<std::int64_t, std::int64_t> tokens{{10, 110}, {26, 126}, {1010, 210}, {1026, 226}};
    auto it = tokens.find(v);
    return it == tokens.end() || it->second == previous ? blank() : Decision{it->second, 0.5f, 1};
  };
  TdtDecoderState state(2);
  auto first = decode(script, state, 30, false);
  EXPECT_EQ(first.ySequence, (std::vector<std::int64_t>{110, 126}));
  EXPECT_EQ(state.timeJump, 0);
  // The score adds up the token probabilities: 0.5 + 0.5.
  EXPECT_FLOAT_EQ(first.score, 1.0f);
  // Priming and two tokens ran the prediction network three times.
  EXPECT_EQ(state.hiddenState->valueAt(0), 3);
  // timeJump 0 without context: the next window starts at frame 25, skipping its frame 10.
  auto second = decode(script, state, 30, false, tdt(), 0, 100, 1000);
  EXPECT_EQ(second.ySequence, (std::vector<std::int64_t>{226}));
  // Frame 26 of the window plus the offset of 100. The base of 1000 affects the script's input and
  // not the timestamp.
  EXPECT_EQ(second.timestamps, (std::vector<std::int64_t>{126}));
  // One run more than before, for token 226. The cached prediction output spared the second window
  // a new priming run.
  EXPECT_EQ(state.hiddenState->valueAt(0), 4);
  EXPECT_EQ(state.lastToken, 226);
}

TEST_F(TdtDecoderTest, WindowsThatDecodeNothingLeaveTheStateAlone) {
  TdtDecoderState state(2);
  // Seven frames into a window of five leaves nothing to decode, so the call has to return before
  // it touches the state.
  state.timeJump = 7;
  auto h = decode(tokensAt({{0, {5, 1, 1}}}), state, 5, false);  // starts at frame 7 of 5
  EXPECT_TRUE(h.ySequence.empty());
  EXPECT_FALSE(h.lastToken);
  EXPECT_EQ(state.timeJump, 7);
  // Still zero, so not even the priming run took place.
  EXPECT_EQ(state.hiddenState->valueAt(0), 0);
  currentScript() = tokensAt({});
  TdtDecoderV3 decoder(ASRConfig::defaultConfig());
  auto none = decoder.decodeWithTimings(encoder(5), 1, 5, **decoder_, **joint_, state, 0, true, 0, std::nullopt, nullptr);
  EXPECT_TRUE(none.ySequence.empty());
  // The jump survives although isLast is true, whereas a last window that does decode ends with an
  // empty timeJump.
  EXPECT_EQ(state.timeJump, 7);
  // timeJump 3 with adjustment -5 starts at frame 0.
  state.timeJump = 3;
  // 3 - 5 is -2, which is raised to 0. Token 5 is scripted on frame 0 alone, so finding it proves
  // where decoding started.
  auto h2 = decode(tokensAt({{0, {5, 1, 1}}}), state, 5, false, tdt(), -5);
  EXPECT_EQ(h2.ySequence, (std::vector<std::int64_t>{5}));
}

// A reported length past the array's frames decodes the frames there are (the last frame
// included), and reads nothing beyond them.
TEST_F(TdtDecoderTest, AReportedLengthPastTheFramesDecodesTheFramesThereAre) {
  TdtDecoderState state(2);
  currentScript() = tokensAt({{4, {5, 1, 1}}});
  TdtDecoderV3 decoder(ASRConfig(16000, tdt(), 1024, 4, true, 480000));
  // isLast has to be true here: token 5 steps from frame 4 to the end at 5, and a window that is
  // not the last would drop it, as the table test shows.
  auto h = decoder.decodeWithTimings(encoder(5), 6, 6, **decoder_, **joint_, state, 0, true, 0, std::nullopt, nullptr);
  EXPECT_EQ(h.ySequence, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(h.timestamps, (std::vector<std::int64_t>{4}));
}

TEST_F(TdtDecoderTest, FailuresNameTheProblem) {
  TdtDecoderState state(2);
  // With no timeJump in the state the adjustment itself becomes the start frame, and a negative
  // one is an error. It is not raised to 0 as the sum with a timeJump is.
  expectThrowWhat<ASRError>([&] { decode(tokensAt({}), state, 5, false, tdt(), -2); },
                            "ASR processing failed: Encoder frame index out of range: -2");
  TdtDecoderState fresh(2);
  // Five bins have the indices 0 to 4, so 5 is the first one out of range.
  expectThrowWhat<ASRError>([&] { decode([](std::int64_t, std::int64_t) { return Decision{kBlank, 1, 5}; }, fresh, 5, false); },
                            "ASR processing failed: Duration bin index out of range: 5");
  TdtDecoderState nan(2);
  // The check on p makes token 9 appear once: after the decoder has run on it, frame 1 answers
  // blank.
  auto h = decode([](std::int64_t f, std::int64_t p) { return f == 1 && p != 9 ? Decision{9, NAN, 1} : blank(); }, nan, 4,
                  false);
  // A NaN probability is reported as confidence 0, and the token itself is kept.
  EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.0f}));
  expectThrowWhat<ASRError>([] { TdtDurationMapping::mapDurationBin(-1, {0, 1, 2, 3, 4}); },
                            "ASR processing failed: Duration bin index out of range: -1");
  EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, {0, 1, 2, 3, 4}), 4);
}

TEST(TdtDecoderStateTest, FreshAndResetStatesAreZeroWithNothingCached) {
  TdtDecoderState state(1);
  EXPECT_EQ(state.hiddenState->shape(), (std::vector<std::int64_t>{1, 1, 640}));
  EXPECT_EQ(state.cellState->dataType(), MLMultiArrayDataType::float32);
  // A second reference to the same array, which shows below whether reset() clears it in place or
  // replaces it.
  auto h = state.hiddenState;
  h->setValue(3, 5);
  state.lastToken = 4;
  state.timeJump = 2;
  state.predictorOutput = h;
  state.reset();
  // The array object is the same and its contents are zero again, so other holders of the pointer
  // see the reset too.
  EXPECT_EQ(state.hiddenState, h);
  EXPECT_EQ(h->valueAt(5), 0);
  // Tests presence and not value: a timeJump holding 0 would still count as set.
  EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);
  auto replacement = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 640}, MLMultiArrayDataType::float32);
  // The provider offers h_out alone, so the hidden state takes the new array itself, without a
  // copy, and the cell state must not pick it up.
  state.update(coreml::MLDictionaryFeatureProvider({{"h_out", MLFeatureValue(replacement)}}));
  EXPECT_EQ(state.hiddenState, replacement);
  EXPECT_NE(state.cellState, replacement);
  // The V2 decoder reports a blank id of 1024 even when built from the default config, which the
  // tests above use with kBlank.
  EXPECT_EQ(TdtDecoderV2(ASRConfig::defaultConfig()).config().tdtConfig().blankId, 1024);
  EXPECT_EQ(TdtDecoderV2(ASRConfig::defaultConfig()).config().tdtConfig().maxTokensPerChunk, 150);
}

}  // namespace
}  // namespace kelmora
