/*
 * Supplies the streaming tests with models and a recording, and points the process environment
 * away from the network before the first test runs.
 */
#include "speech/diarization-streaming/tests/StreamingTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing/TempDir.h"

namespace kelmora::streaming_test {

namespace {
// No test of this library may reach beyond the loopback interface.
class HubIsolation : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(name);
  }
};
// GoogleTest takes ownership of the environment; registering it during static initialization puts
// its SetUp ahead of the tests.
[[maybe_unused]] auto* const hubIsolation = ::testing::AddGlobalTestEnvironment(new HubIsolation);
}  // namespace

std::filesystem::path models() {
  static const orvek::testing::TempDir dir;
  // The comma expression makes the write part of a static initializer, so it runs once, after dir
  // exists.
  static const bool written = (tools::SyntheticStreamingDiarizerModels::write(dir.path()), true);
  (void)written;
  return dir.path();
}

const std::vector<tools::SyntheticStreamingDiarizerModels::Span>& fourToneSpans() {
  // Half a second of silence separates the tones, so no two slots overlap.
  static const std::vector<tools::SyntheticStreamingDiarizerModels::Span> spans{
      {2.0, 3.5, 0}, {4.0, 5.5, 1}, {6.0, 7.5, 2}, {8.0, 9.5, 3}};
  return spans;
}

std::vector<float> fourTones(double sampleRate) {
  return tools::SyntheticStreamingDiarizerModels::render(fourToneSpans(), 10.5, sampleRate);
}

}  // namespace kelmora::streaming_test
