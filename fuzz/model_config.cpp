// A model folder's config.json, loaded through the text-model factory beside a small weights
// file (a two-layer Qwen3 folder of the fixture writer: width 64, 96 tokens): the sizes it
// implies are checked, the architecture it names is built, and the weights are loaded into
// it. The tokenizer loader refuses, so an accepted configuration ends there. The implicit random
// key is seeded for every input: each parameter a model is built with draws from it lazily, and
// across a campaign's inputs the chain of unevaluated draws would grow without end (its
// destruction at exit overflowed the stack after 94,000 inputs).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "fuzz/FuzzInput.h"
#include "lm/common/Tokenizer.h"
#include "lm/models/LLMModelFactory.h"
#include "platform/mlx/Random.h"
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
  mx::random::seed(0);
  folder.scratch.write("model/config.json", data, size);
  try {
    lm::LLMModelFactory::shared()->_load(lm::ResolvedModelConfiguration::fromDirectory(folder.path), NoTokenizer());
  } catch (const std::exception&) {
  }
  return 0;
}
