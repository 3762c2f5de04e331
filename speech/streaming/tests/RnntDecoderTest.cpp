// Greedy end-of-utterance decoding on scripted decoder and joint models (the joint answers a
// scripted sequence of token ids), the vocabulary file and the streaming helpers.

#include <gtest/gtest.h>

#include <deque>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/TempDir.h"
#include "speech/streaming/RnntDecoder.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using orvek::testing::TempDir;
using orvek::testing::writeFile;

// Checks RnntDecoder against two models whose answers come from C++ functions, then the Tokenizer
// and StreamingAsrUtils on their own. The fixture registers the functions by name, writes model
// bundles that refer to those names and loads them into the decoder. The decoder function echoes
// its token and adds one to the state, the joint function takes the next id from script, and both
// log what they were given. A test fills script, decodes an encoder output whose values are frame
// numbers, and compares the logs with the expected order of runs.
std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape, double value) {
  auto a = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < a->count(); ++i) a->setValue(value, i);
  return a;
}

class RnntDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coreml::registerScriptedFunction("rnnt_decoder", [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
      // Element 0 stands for the whole array, since floats() fills an array with one value.
      const auto token = in.featureValue("targets")->multiArrayValue()->valueAt(0);
      const auto h = in.featureValue("h_in")->multiArrayValue()->valueAt(0);
      decoderCalls.push_back({token, h});
      // With decoderSteps at 3 the shape becomes {1, 640, 3}, while the joint model declares a
      // single step.
      std::map<std::string, MLFeatureValue> out{{"decoder", MLFeatureValue(floats({1, 640, decoderSteps}, token))}};
      if (stateOutputs) {
        // h grows by one per run, so the h seen by the next run counts the tokens whose state the
        // decoder has kept.
        out.emplace("h_out", MLFeatureValue(floats({1, 1, 640}, h + 1)));
        out.emplace("c_out", MLFeatureValue(floats({1, 1, 640}, 0.5)));
      }
      return out;
    });
    coreml::registerScriptedFunction("rnnt_joint", [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
      // encoded() writes the frame number into each value of a frame, so this one value tells
      // which frame the joint was given.
      jointFrames.push_back(in.featureValue("encoder_step")->multiArrayValue()->valueAt(0));
      auto id = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
      // An exhausted script answers blank, so decoding moves through the remaining frames without
      // emitting tokens.
      id->setValue(script.empty() ? RnntDecoder::blankId : script.front(), 0);
      if (!script.empty()) script.pop_front();
      return std::map<std::string, MLFeatureValue>{{"token_id", MLFeatureValue(id)}};
    });
    coreml::tools::writeScriptedBundle(dir_ / "decoder.mlmodelc", "rnnt_decoder",
                                       {{"targets", "Int32", {1, 1}}, {"target_length", "Int32", {1}},
                                        {"h_in", "Float32", {1, 1, 640}}, {"c_in", "Float32", {1, 1, 640}}},
                                       {{"decoder", "Float32", {1, 640, 1}}, {"h_out", "Float32", {1, 1, 640}},
                                        {"c_out", "Float32", {1, 1, 640}}});
    coreml::tools::writeScriptedBundle(dir_ / "joint.mlmodelc", "rnnt_joint",
                                       {{"encoder_step", "Float32", {1, 4, 1}}, {"decoder_step", "Float32", {1, 640, 1}}},
                                       {{"token_id", "Int32", {1, 1, 1}}});
    decoder_ = std::make_unique<RnntDecoder>(coreml::MLModel::load(dir_ / "decoder.mlmodelc"),
                                             coreml::MLModel::load(dir_ / "joint.mlmodelc"));
  }
  void TearDown() override {
    // The registered functions capture this fixture, which gtest destroys after each test. They
    // are unregistered here so that no later call reaches a dead object, and the decoder that
    // could call them goes first.
    decoder_.reset();
    coreml::unregisterScriptedFunction("rnnt_decoder");
    coreml::unregisterScriptedFunction("rnnt_joint");
  }
  // Encoder output [1, 4, frames] whose frame t holds t everywhere.
  static std::shared_ptr<MLMultiArray> encoded(std::int64_t frames) {
    auto a = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 4, frames}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < 4; ++i)
      for (std::int64_t t = 0; t < frames; ++t) a->setValue(double(t), {0, i, t});
    return a;
  }

  TempDir dir_;
  std::unique_ptr<RnntDecoder> decoder_;
  // Ids for the joint to answer, one per run, taken from the front.
  std::deque<std::int64_t> script;
  std::vector<std::pair<double, double>> decoderCalls;  // (token, h[0]) of each decoder run
  std::vector<double> jointFrames;
  std::int64_t decoderSteps = 1;
  // When false, the decoder function leaves out both h_out and c_out.
  bool stateOutputs = true;
};

TEST_F(RnntDecoderTest, GreedyDecodingWithEndOfUtterance) {
  // Frame 0 blank; frame 1 two tokens (no third joint run); frame 2 one token; frame 3 EOU.
  script = {RnntDecoder::blankId, 7, 8, 9, RnntDecoder::blankId, RnntDecoder::eouId};
  decoderSteps = 3;  // only the last step of "decoder" is used
  const auto r = decoder_->decodeWithEOU(*encoded(6), 0, 0, std::nullopt);
  // Neither blanks nor the end-of-utterance id appear among the tokens.
  EXPECT_EQ(r.tokenIds, (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_TRUE(r.eouDetected);
  // Frame 1 yields 7 and 8 and reaches the limit of two tokens, so 9 is asked for on frame 2,
  // where the blank then ends the frame. The end of utterance on frame 3 stops decoding: frames 4
  // and 5 are not looked at.
  EXPECT_EQ(jointFrames, (std::vector<double>{0, 1, 1, 2, 2, 3}));
  // The blank keeps the state; after a reset the first run sees 1026 and zeros.
  const std::vector<std::pair<double, double>> calls = {{1026, 0}, {1026, 0}, {7, 1}, {8, 2}, {9, 3}, {9, 3}};
  // Each pair is what one run received. The blank on frame 0 discards the new state, so (1026, 0)
  // comes twice; accepting 7 keeps it and gives (7, 1). After 9 the blank on frame 2 again changes
  // nothing, hence (9, 3) twice.
  EXPECT_EQ(decoderCalls, calls);
  // The end-of-utterance id does not replace the last token.
  EXPECT_EQ(decoder_->lastToken(), 9);
  decoder_->resetState();
  EXPECT_EQ(decoder_->lastToken(), RnntDecoder::blankId);
  EXPECT_EQ(decoder_->hState().valueAt(0), 0.0);
}

TEST_F(RnntDecoderTest, FrameRanges) {
  struct Case {
    std::int64_t skip;
    std::optional<std::int64_t> valid;
    std::vector<double> frames;
  };
  // The script is empty, so each visited frame costs one blank joint run and the log lists the
  // range. A valid length of 10 is cut to the 3 frames present, a length of 0 means no frames
  // while nullopt means all of them, and a skip equal to the frame count gives an empty result,
  // not an error.
  for (const auto& c : std::vector<Case>{{0, std::nullopt, {0, 1, 2}}, {1, 10, {1, 2}}, {0, 0, {}}, {3, std::nullopt, {}},
                                         {0, 2, {0, 1}}}) {
    jointFrames.clear();
    const auto r = decoder_->decodeWithEOU(*encoded(3), 5, c.skip, c.valid);
    EXPECT_TRUE(r.tokenIds.empty());
    EXPECT_FALSE(r.eouDetected);
    EXPECT_EQ(jointFrames, c.frames) << c.skip;
  }
  // An end of utterance as the first id is reported even though no token came before it.
  script = {RnntDecoder::eouId};
  const auto eou = decoder_->decodeWithEOU(*encoded(3), 0, 0, std::nullopt);
  EXPECT_TRUE(eou.eouDetected);
  EXPECT_TRUE(eou.tokenIds.empty());
}

TEST_F(RnntDecoderTest, MissingAndMalformedOutputsAreRefused) {
  stateOutputs = false;
  script = {5};
  try {
    decoder_->decodeWithEOU(*encoded(2), 0, 0, std::nullopt);
    // Reached when nothing was thrown. The try block is used because the message is checked as
    // well as the type.
    ADD_FAILURE();
  } catch (const RnntDecoderError& e) {
    // c_out is missing too, but h_out is the one named.
    EXPECT_STREQ(e.what(), "RNNT decoder missing expected output: h_out");
  }
  // The shape is that of encoded(2); the element type is not.
  auto wrongType = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 4, 2}, MLMultiArrayDataType::int32);
  EXPECT_THROW(decoder_->decodeWithEOU(*wrongType, 0, 0, std::nullopt), RnntDecoderError);
  // Eight floats, as many as {1, 4, 2} holds, but in one dimension.
  auto flat = floats({8}, 0);
  EXPECT_THROW(decoder_->decodeWithEOU(*flat, 0, 0, std::nullopt), RnntDecoderError);
}

TEST(TokenizerTest, VocabularyFilesAndDecoding) {
  TempDir dir;
  // The three bytes are U+2581, which marks the start of a word. "+2" is read as id 2, while "abc"
  // is no number and gets no id.
  writeFile(dir / "vocab.json", "{\"0\": \"\xE2\x96\x81hello\", \"1\": \"\xE2\x96\x81world\", \"+2\": \"s\", \"abc\": \"x\"}");
  Tokenizer t(dir / "vocab.json");
  // Joining the tokens and turning each marker into a space gives " hello worlds", and the leading
  // space is dropped. The unknown id 99 adds nothing.
  EXPECT_EQ(t.decode({0, 1, 2, 99}), "hello worlds");
  EXPECT_EQ(t.decode({}), "");
  EXPECT_EQ(t.vocab().count("abc"), 1u);
  // Four entries in the file, three of them with numeric keys.
  EXPECT_EQ(t.idToToken().size(), 3u);
  // A list at the top level, a number and an object in place of a token, and text that is not
  // JSON.
  for (const char* bad : {"[1, 2]", "{\"1\": 5}", "{\"1\": {\"a\": \"b\"}}", "not json"}) {
    writeFile(dir / "bad.json", bad);
    EXPECT_ANY_THROW(Tokenizer(dir / "bad.json")) << bad;
  }
  EXPECT_ANY_THROW(Tokenizer(dir / "absent.json"));
}

TEST(StreamingAsrUtilsTest, RemainingAudioIsOnePaddedChunk) {
  std::vector<float> buffer;
  std::vector<std::vector<float>> chunks;
  auto take = [&](const std::vector<float>& c) { chunks.push_back(c); };
  // With nothing left over the callback is not called, which the chunk count of 1 below confirms.
  EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(buffer, 2560, take));
  buffer.assign(100, 0.5f);
  EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 2560, take));
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 2560u);
  // Index 99 is the last of the 100 real samples and index 100 the first zero of the padding.
  EXPECT_EQ(chunks[0][99], 0.5f);
  EXPECT_EQ(chunks[0][100], 0.0f);
  EXPECT_TRUE(buffer.empty());
  std::vector<std::int64_t> tokens{1, 2};
  std::int64_t processed = 3;
  buffer.assign(5, 1.0f);
  // All three are changed in place through references.
  StreamingAsrUtils::resetSharedState(buffer, tokens, processed);
  EXPECT_TRUE(buffer.empty() && tokens.empty() && processed == 0);
}

}  // namespace
}  // namespace kelmora
