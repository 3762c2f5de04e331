// streaming-models eou|nemotron|vad FOLDER [--chunk MS] [--output-suffix]: writes synthetic
// streaming models into FOLDER (see SyntheticStreamingModelSet.h for their compute). With
// --chunk, FOLDER is the one model folder of that chunk size (eou: 160, 320, 1280; nemotron:
// 560, 1120); without, FOLDER receives every size in the repository's own layout, ready to be
// served by a hub. --output-suffix names the voice activity outputs "VAD_OUTPUT_0", ...

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/common/NumberFlag.h"
#include "tools/streaming-models/SyntheticStreamingModelSet.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "streaming-models: %s\nusage: streaming-models eou|nemotron|vad FOLDER [--chunk MS] [--output-suffix]\n",
               problem.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage("give a model kind and a folder");
  const std::string kind = argv[1];
  if (kind != "eou" && kind != "nemotron" && kind != "vad") usage("unknown model kind " + kind);
  bool suffix = false;
  std::optional<int> chunk;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--output-suffix") == 0 && kind == "vad") {
      suffix = true;
    } else if (std::strcmp(argv[i], "--chunk") == 0 && kind != "vad" && i + 1 < argc) {
      chunk = kelmora::tools::parseNumber<int>("--chunk", argv[++i], usage);
    } else {
      usage(std::string("unknown option ") + argv[i]);
    }
  }
  using Set = kelmora::tools::SyntheticStreamingModelSet;
  try {
    if (kind == "vad") Set::writeVad(argv[2], suffix);
    else if (kind == "eou") chunk ? Set::writeEou(argv[2], *chunk) : Set::writeEouRepository(argv[2]);
    else chunk ? Set::writeNemotron(argv[2], *chunk) : Set::writeNemotronRepository(argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "streaming-models: %s\n", error.what());
    return 1;
  }
  return 0;
}
