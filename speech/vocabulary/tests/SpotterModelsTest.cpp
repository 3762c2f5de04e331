// The spotter's checks of what the two models give: missing features, a mel length below 1,
// and CTC outputs of the wrong rank or element type; and the trimming of short audio.

#include <gtest/gtest.h>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/recognition/ASRError.h"
#include "speech/vocabulary/CtcKeywordSpotter.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora {
namespace {

using coreml::tools::MilBuilder;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;

// A mel model: 188 levels from the first 188 samples, and the given mel length.
std::shared_ptr<coreml::MLModel> melModel(const TempDir& dir, const std::string& name, const std::string& featureName,
                                          int melLength) {
  // The bundle takes the audio at a fixed 240000 samples, and its length as a second input that no
  // operation reads.
  MilBuilder b;
  b.input("audio", "fp32", {1, 240000});
  b.input("audio_length", "int32", {1});
  b.constInts("begin", {0, 0});
  b.constInts("end", {1, 188});
  // Only the first 188 samples reach the output, so a recording that starts with a constant gives
  // 188 equal levels.
  b.op("slice_by_index", {{"fp32", {1, 188}, "head"}}, {{"begin", "begin"}, {"end", "end"}, {"x", "audio"}});
  b.constInts("shape", {1, 1, 188});
  b.op("reshape", {{"fp32", {1, 1, 188}, featureName}}, {{"shape", "shape"}, {"x", "head"}});
  // The reported length is baked in as a constant, whatever the audio, so a test can ask for 0
  // while the features themselves stay well-formed.
  b.constant("length", "int32", {1}, {double(melLength)});
  b.op("identity", {{"int32", {1}, "mel_length"}}, {{"x", "length"}});
  b.output(featureName);
  b.output("mel_length");
  // The name becomes the bundle's folder, so models that share a directory need different names.
  b.save(dir / (name + ".mlmodelc"));
  return coreml::MLModel::load(dir / (name + ".mlmodelc"));
}

// An encoder whose one output repeats the mel frames over `tokens` columns, in the given form.
std::shared_ptr<coreml::MLModel> encoderModel(const TempDir& dir, const std::string& name, const std::string& output,
                                              const std::vector<std::int64_t>& shape, const std::string& dtype = "fp32") {
  MilBuilder b;
  // Both input names are those melModel gives its outputs by default; mel_length is accepted but
  // does not affect the result.
  b.input("melspectrogram_features", "fp32", {1, 1, 188});
  b.input("mel_length", "int32", {1});
  // The element count has to be a multiple of 188, since the column is tiled count / 188 times:
  // {1, 188, 3} and {188, 3} both hold 564 values, hence 3 copies.
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  b.constInts("flat", {1, 188, 1});
  b.op("reshape", {{"fp32", {1, 188, 1}, "column"}}, {{"shape", "flat"}, {"x", "melspectrogram_features"}});
  b.constInts("reps", {1, 1, count / 188});
  b.op("tile", {{"fp32", {1, 188, count / 188}, "tiled"}}, {{"reps", "reps"}, {"x", "column"}});
  b.constInts("out_shape", shape);
  // The last operation has to carry the output's name. With a cast to follow, the reshape
  // therefore writes to an intermediate name and the cast takes the real one.
  const std::string reshaped = dtype == "fp32" ? output : "reshaped";
  b.op("reshape", {{"fp32", shape, reshaped}}, {{"shape", "out_shape"}, {"x", "tiled"}});
  if (dtype != "fp32") {
    b.constString("to", dtype);
    b.op("cast", {{dtype, shape, output}}, {{"dtype", "to"}, {"x", reshaped}});
  }
  b.output(output);
  b.save(dir / (name + ".mlmodelc"));
  return coreml::MLModel::load(dir / (name + ".mlmodelc"));
}

CtcKeywordSpotter spotter(std::shared_ptr<coreml::MLModel> mel, std::shared_ptr<coreml::MLModel> encoder) {
  // 2 is the index of the last of the three columns the encoder models here produce, as 1024 is
  // for the 1025-column matrices of the rescorer tests.
  return CtcKeywordSpotter(CtcModels{std::move(mel), std::move(encoder), {}, {}, CtcModelVariant::ctc110m}, 2);
}

TEST(SpotterModelsTest, ModelOutputsAreChecked) {
  TempDir dir;
  const auto mel = melModel(dir, "mel", "melspectrogram_features", 188);
  const std::vector<float> audio(16000, 0.5f);
  const std::string prefix = "ASR processing failed: ";
  // The mel model also fills the encoder's place here and in the next case, because the expected
  // error concerns the first model's outputs.
  expectThrowWhat<ASRError>(
      [&] { spotter(melModel(dir, "nomel", "features", 188), mel).computeWithStagedModels(audio); },
      prefix + "Missing melspectrogram_features from CTC MelSpectrogram model");
  expectThrowWhat<ASRError>(
      [&] { spotter(melModel(dir, "zero", "melspectrogram_features", 0), mel).computeWithStagedModels(audio); },
      prefix + "Invalid mel_length for CTC encoder input");
  // The shape and type are acceptable, so the output's name is the only thing that can be refused.
  expectThrowWhat<ASRError>(
      [&] { spotter(mel, encoderModel(dir, "nohead", "logits", {1, 188, 3})).computeWithStagedModels(audio); },
      prefix + "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  // The same 564 values without the leading batch dimension; the message has to quote the shape.
  expectThrowWhat<ASRError>(
      [&] { spotter(mel, encoderModel(dir, "rank2", "ctc_head_output", {188, 3})).computeWithStagedModels(audio); },
      prefix + "Unexpected CTC output rank: [188, 3]");
  expectThrowWhat<ASRError>(
      [&] { spotter(mel, encoderModel(dir, "int", "ctc_head_output", {1, 188, 3}, "int32")).computeWithStagedModels(audio); },
      prefix + "Unexpected CTC output type: Int32");
  // "ctc_head_output" alone goes through the same log-softmax; one second keeps 13 of 188 frames.
  const auto r = spotter(mel, encoderModel(dir, "head", "ctc_head_output", {1, 188, 3})).computeWithStagedModels(audio);
  // 188 frames stand for 240000 samples, about 1276.6 each; 16000 samples make 12.53 frames,
  // rounded up to 13.
  ASSERT_EQ(r.logProbs.size(), 13u);
  // Each frame has three equal columns, so the softmax gives 1/3 to each, whatever the level: -ln
  // 3, about -1.0986.
  EXPECT_NEAR(r.logProbs[0][0], -std::log(3.0f), 1e-6);
  // The duration comes from the kept frames, 1 s / 13 or about 0.0769 s, so that 13 frames span
  // the recording exactly.
  EXPECT_DOUBLE_EQ(r.frameDuration, 16000.0 / 13.0 / 16000.0);
  EXPECT_EQ(r.audioSamplesUsed, 16000);
}

}  // namespace
}  // namespace kelmora
