#pragma once
// Shared by the vocabulary tests: hub isolation, publishing a folder on the loopback hub, and
// 32-bit float WAV files (levels survive exactly, unlike peak-normalised 16-bit files).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "speech/infrastructure/tests/FakeHub.h"

namespace kelmora::testing {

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

inline void publish(FakeHub& hub, const std::string& repo, const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    hub.addFile(repo, std::filesystem::relative(entry.path(), folder).generic_string(),
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
}

inline void writeFloatWav(const std::filesystem::path& path, const std::vector<float>& samples) {
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
  std::string out = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(3) + u16(1) + u32(16000) + u32(64000) +
                    u16(4) + u16(32) + "data" + u32(bytes);
  out.append(reinterpret_cast<const char*>(samples.data()), bytes);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace kelmora::testing
