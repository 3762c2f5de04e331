// A model folder's config.json, loaded through the text-model factory beside a small weights
// file (a two-layer Qwen3 folder of the fixture writer: width 64, 96 tokens): the sizes it
// implies are checked, the architecture it names is built, and the weights are loaded into
// it. The tokenizer loader refuses, so an accepted configuration ends there.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "fuzz/FuzzInput.h"
#include "lm/common/Tokenizer.h"
#include "lm/models/LLMModelFactory.h"
#include "tools/lm/ModelFolderWriter.h"

namespace {

class NoTokenizer : public lm::TokenizerLoader {
 public:
  std::shared_ptr<const lm::Tokenizer> load(const std::filesystem::path&) const override {
    throw std::runtime_error("no tokenizer");
  }
};

struct Folder {
  orvek::fuzz::Scratch scratch;
  std::filesystem::path path = scratch.path() / "model";
  Folder() { lm::fixtures::writeModelFolder(path, lm::fixtures::TinyModelSpec::qwen3()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Folder folder;
  folder.scratch.write("model/config.json", data, size);
  try {
    lm::LLMModelFactory::shared()->_load(lm::ResolvedModelConfiguration::fromDirectory(folder.path), NoTokenizer());
  } catch (const std::exception&) {
  }
  return 0;
}
