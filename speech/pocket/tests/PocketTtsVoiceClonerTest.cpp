/*
 * Tests voice cloning with a scripted encoder in place of a trained one. The fixture registers a
 * function, writes a bundle that names it and loads that bundle as a model; the tests then choose
 * the shape and element type of the next answer through fixture members. This covers both the
 * copying of good outputs and the errors for bad ones, and the last case checks audio loading on
 * its own.
 */
#include "speech/pocket/PocketTtsVoiceCloner.h"

#include <gtest/gtest.h>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;

// An encoder answering with a chosen "conditioning" output.
class PocketTtsVoiceClonerTest : public ::testing::Test {
 protected:
  PocketTtsVoiceClonerTest() {
    // The function captures this and reads shape and type on each prediction, so a test can change
    // them between calls without reloading the model. With no shape set, the answer has no
    // "conditioning" entry at all.
    coreml::registerScriptedFunction("pocket_encoder", [this](const coreml::MLFeatureProvider&, coreml::MLState*) {
      std::map<std::string, coreml::MLFeatureValue> out;
      if (shape) {
        auto a = std::make_shared<coreml::MLMultiArray>(*shape, type);
        // Values run 0 to 6 and repeat. Such small integers are exact in 16-bit floats too, so
        // results can be compared with no tolerance.
        for (std::int64_t i = 0; i < a->count(); ++i) a->setValue(static_cast<double>(i % 7), i);
        out["conditioning"] = coreml::MLFeatureValue(a);
      }
      return out;
    });
    coreml::tools::writeScriptedBundle(dir / "encoder.mlmodelc", "pocket_encoder", {}, {});
    encoder = coreml::MLModel::load(dir / "encoder.mlmodelc");
  }
  // The registered function holds a pointer to this fixture, so it must be removed before the
  // fixture goes away.
  ~PocketTtsVoiceClonerTest() override { coreml::unregisterScriptedFunction("pocket_encoder"); }

  orvek::testing::TempDir dir;
  std::optional<std::vector<std::int64_t>> shape;
  coreml::MLMultiArrayDataType type = coreml::MLMultiArrayDataType::float32;
  std::shared_ptr<coreml::MLModel> encoder;
};

TEST_F(PocketTtsVoiceClonerTest, KeepsUpTo250FramesOfAWellFormedOutput) {
  const std::vector<float> audio(48000, 0.1f);
  // 300 frames are over the limit, so the prompt is cut to 250 instead of being refused.
  shape = {1, 300, 1024};
  EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(audio, *encoder).promptLength, 250);
  shape = {1, 40, 1024};
  type = coreml::MLMultiArrayDataType::float16;
  const auto voice = PocketTtsVoiceCloner::cloneVoice(audio, *encoder);
  EXPECT_EQ(voice.promptLength, 40);
  EXPECT_EQ(voice.audioPrompt.size(), 40u * 1024);
  // Index 1027 is value 3 of the second frame; 1027 % 7 = 5. A wrong stride or a misread 16-bit
  // value would show here.
  EXPECT_EQ(voice.audioPrompt[1024 + 3], static_cast<float>((1024 + 3) % 7));
}

TEST_F(PocketTtsVoiceClonerTest, RefusesOutputsItCannotRead) {
  const std::vector<float> audio(48000, 0.1f);
  // This must come before the table, while shape is still unset. GoogleTest builds a new fixture
  // for each test, so the shapes set above do not carry over.
  expectThrowWhat<PocketTTSError>([&] { PocketTtsVoiceCloner::cloneVoice(audio, *encoder); },
                                  "Processing failed: Failed to get conditioning output from encoder");
  const struct {
    // Each row breaks one condition: the number of dimensions, the width of 1024, at least one
    // frame, and a float element type. The int32 row has a valid shape, so only its type can cause
    // the refusal.
    std::vector<std::int64_t> shape;
    coreml::MLMultiArrayDataType type;
    const char* text;
  } cases[] = {
      {{40, 1024}, coreml::MLMultiArrayDataType::float32, "[40, 1024]"},
      {{1, 40, 512}, coreml::MLMultiArrayDataType::float32, "[1, 40, 512]"},
      {{1, 0, 1024}, coreml::MLMultiArrayDataType::float32, "[1, 0, 1024]"},
      {{1, 4, 1024}, coreml::MLMultiArrayDataType::int32, "[1, 4, 1024]"},
  };
  for (const auto& c : cases) {
    shape = c.shape;
    type = c.type;
    expectThrowWhat<PocketTTSError>([&] { PocketTtsVoiceCloner::cloneVoice(audio, *encoder); },
                                    std::string("Processing failed: Unexpected conditioning output from encoder: shape ") +
                                        c.text + ", expected [1, frames, 1024] of 32- or 16-bit floats");
  }
  orvek::testing::writeFile(dir / "empty.wav", "");
  try {
    PocketTtsVoiceCloner::loadAudio(dir / "empty.wav");
    ADD_FAILURE() << "no error";
  } catch (const PocketTTSError& e) {
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // reason after it open.
    EXPECT_EQ(std::string(e.what()).rfind("Processing failed: Failed to load audio file: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace kelmora
