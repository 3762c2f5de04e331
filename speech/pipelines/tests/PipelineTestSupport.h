#pragma once
// Shared pieces of the pipeline tests: no test reaches beyond the loopback interface, recordings
// are written as WAV files, model folders are published on the loopback hub, and the built
// asr-pipeline is run as a user runs it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/Subprocess.h"
#include "speech/infrastructure/tests/FakeHub.h"

namespace kelmora::pipelinetests {

namespace fs = std::filesystem;

class HubIsolation : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(name);
  }
};

// 16-bit mono PCM at 16 kHz, samples as they are (no peak normalisation: the tiny Mandarin
// models read absolute levels).
inline void writeWav(const fs::path& path, const std::vector<float>& samples) {
  std::string bytes;
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes += char((v >> (8 * i)) & 0xFF);
  };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  bytes += "RIFF";
  put(36 + data, 4);
  bytes += "WAVEfmt ";
  put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
  bytes += "data";
  put(data, 4);
  for (float s : samples) {
    const long v = std::lround(std::max(-1.0f, std::min(1.0f, s)) * 32767.0f);
    put(static_cast<std::uint32_t>(static_cast<std::int16_t>(v)) & 0xFFFF, 2);
  }
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Serves every regular file below `folder` as `prefix` + its relative path, except `skip`.
inline void publish(testing::FakeHub& hub, const std::string& repo, const fs::path& folder, const std::string& prefix = "",
                    const std::string& skip = "") {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = fs::relative(entry.path(), folder).generic_string();
    if (!skip.empty() && relative == skip) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    hub.addFile(repo, prefix + relative, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
}

struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string standardError;
};

inline ToolRun runTool(const std::vector<std::string>& arguments, const orvek::testing::Subprocess::Environment& environment = {}) {
  orvek::testing::Subprocess tool(ASR_PIPELINE_PATH, arguments, environment);
  tool.closeInput();
  ToolRun run;
  run.lines = tool.readAllLines(std::chrono::seconds(300));
  run.status = tool.wait();
  run.standardError = tool.standardError();
  return run;
}

}  // namespace kelmora::pipelinetests
