#pragma once
// The cleanup model folder in the standard layout, for the end-to-end tests and the cleanup
// benchmark: a random-weight model folder of `spec`, the tokenizer files of `tokenizerFolder`
// with the template of its configuration as its own file, the weight index and the ready marker.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/testing/TempDir.h"
#include "speech-helper/LocalCleanupEngine.h"
#include "tools/lm/ModelFolderWriter.h"

namespace orvek::testing {

// `bfloat16`: the float tensors stored as bfloat16, as in the real folders.
inline void writeCleanupModelFolder(const std::filesystem::path& folder, const lm::fixtures::TinyModelSpec& spec,
                                    const std::filesystem::path& tokenizerFolder, bool bfloat16 = false) {
  lm::fixtures::writeModelFolder(folder, spec);
  if (bfloat16) lm::fixtures::storeFloatTensorsAsBfloat16(folder);
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
    std::filesystem::copy_file(tokenizerFolder / name, folder / name);
  }
  std::ifstream in(tokenizerFolder / "tokenizer_config.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  writeFile(folder / "chat_template.jinja",
            nlohmann::json::parse(text.str()).at("chat_template").get<std::string>());
  nlohmann::json index{{"metadata", nlohmann::json::object()}, {"weight_map", nlohmann::json::object()}};
  for (const auto& [name, array] : lm::fixtures::readWeights(folder)) index["weight_map"][name] = "model.safetensors";
  writeFile(folder / "model.safetensors.index.json", index.dump(2) + "\n");
  writeFile(folder / ".orvek-ready", sha256OfFile(folder / "model.safetensors").value());
}

}  // namespace orvek::testing
