/*
 * Checks the conversion of PCM bytes to floats, the errors of an engine that has no speech
 * backend, and how environment variables choose the model folder.
 */
#include "speech-helper/SpeechEngine.h"

#include <gtest/gtest.h>

#include "platform/testing/ExpectThrow.h"
#include "speech-helper/HelperError.h"

namespace orvek {
namespace {

TEST(SpeechEngineTest, Pcm16BecomesFloatsDividedBy32768) {
  // Little-endian pairs: 00 80 is -32768 and gives -1.0, FF 7F is 32767, and 00 40 is 16384 and
  // gives 0.5. All quotients are exact in a float, so they can be compared with ==.
  const unsigned char bytes[] = {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x40};
  auto samples = pcm16ToFloat(bytes, sizeof bytes);
  EXPECT_EQ(samples, (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f, -1.0f / 32768.0f, 0.5f}));
  testing::expectThrowWhat<HelperError>([&] { pcm16ToFloat(bytes, 3); },
                                        "The local audio format is invalid.");
}

TEST(SpeechEngineTest, WithoutModelsEveryModelOperationIsUnavailable) {
  SpeechEngine engine(SpeechBackend::unavailable());
  testing::expectThrowWhat<HelperError>([&] { engine.preload(); },
                                        "The local speech model is unavailable.");
  // The missing model is reported before the missing file.
  testing::expectThrowWhat<HelperError>([&] { engine.transcribe("/nonexistent", 16000); },
                                        "The local speech model is unavailable.");
  EXPECT_FALSE(engine.hasRecognizer());
  // Unloading with nothing loaded must not throw.
  engine.unload();
}

TEST(SpeechEngineTest, ModelDirectoryFollowsTheEnvironment) {
  const char* oldHome = getenv("HOME");
  // Copied, because a later setenv may invalidate the pointer from getenv.
  std::string home = oldHome ? oldHome : "";
  setenv("ORVEK_SPEECH_MODEL_DIR", "/somewhere/speech", 1);
  EXPECT_EQ(SpeechEngine::managedModelDirectory(), "/somewhere/speech");
  // An empty value counts as not set, so the data folder decides.
  setenv("ORVEK_SPEECH_MODEL_DIR", "", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(SpeechEngine::managedModelDirectory(), "/data/Kelmora/Models/parakeet-tdt-0.6b-v3");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(SpeechEngine::managedModelDirectory(),
            "/home/u/.local/share/Kelmora/Models/parakeet-tdt-0.6b-v3");
  unsetenv("ORVEK_SPEECH_MODEL_DIR");
  if (oldHome) setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace orvek
