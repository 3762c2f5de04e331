#pragma once
// Drives a built speech helper as the host does, for the protocol tests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"

namespace orvek::testing {

inline const char* kHelper = ORVEK_LOCAL_SPEECH_PATH;
inline const char* kFixtureHelper = ORVEK_LOCAL_SPEECH_FIXTURE_PATH;

// A model hub address on the loopback interface where nothing listens.
inline const char* kUnreachableHub = "http://127.0.0.1:9";

// Environment that keeps a test away from the user's folders and the network: no cleanup
// model configured, speech models below `scratch`, the model hub at `hub` (by default an
// address where nothing listens) and no proxy or hub token.
inline Subprocess::Environment isolatedEnvironment(const TempDir& scratch,
                                                   const std::string& hub = kUnreachableHub) {
  return {{"ORVEK_CLEANUP_MODEL_DIR", std::nullopt},
          {"ORVEK_V4_PREVIEW_LAYOUT", std::nullopt},
          {"REGISTRY_URL", hub},
          {"MODEL_REGISTRY_URL", std::nullopt},
          {"HF_TOKEN", std::nullopt},
          {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
          {"HUGGINGFACEHUB_API_TOKEN", std::nullopt},
          {"https_proxy", std::nullopt},
          {"http_proxy", std::nullopt},
          {"HTTPS_PROXY", std::nullopt},
          {"HTTP_PROXY", std::nullopt},
          {"ALL_PROXY", std::nullopt},
          {"all_proxy", std::nullopt},
          {"ORVEK_SPEECH_MODEL_DIR", (scratch.path() / "models" / "speech").string()},
          {"XDG_DATA_HOME", (scratch.path() / "data").string()}};
}

inline nlohmann::json parseObject(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  EXPECT_TRUE(j.is_object()) << "not a JSON object line: " << line;
  return j;
}

// Writes `lines`, closes standard input, and returns every output line; expects exit status 0.
inline std::vector<std::string> runLines(const char* program, const std::vector<std::string>& lines,
                                         const Subprocess::Environment& environment) {
  Subprocess helper(program, {}, environment);
  for (const auto& line : lines) helper.writeLine(line);
  helper.closeInput();
  auto out = helper.readAllLines();
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
  return out;
}

// The output lines whose "id" is `id`.
inline std::vector<nlohmann::json> linesFor(const std::vector<std::string>& lines,
                                            const std::string& id) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines) {
    auto j = parseObject(line);
    if (j.is_object() && j.value("id", std::string("\x01")) == id) out.push_back(j);
  }
  return out;
}

// Writes the six files of the test model folder (their digests are in
// tests/fixture-model.digests) and, unless told otherwise, the ready marker.
inline void writeFixtureModel(const std::filesystem::path& folder, bool marker = true) {
  for (const char* name : {"config.json", "tokenizer_config.json", "tokenizer.json",
                           "chat_template.jinja", "model.safetensors.index.json",
                           "model.safetensors"})
    writeFile(folder / name, std::string("fixture ") + name + "\n");
  if (marker)
    writeFile(folder / ".orvek-ready",
              "12844c5cd2c22d21ee08e23a9056b2b621d19cd82a7ebe10330b801fda77e9e7");
}

}  // namespace orvek::testing
