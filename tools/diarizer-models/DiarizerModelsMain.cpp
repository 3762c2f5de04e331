// diarizer-models DIR [--offline]: writes the synthetic diarizer model set (with --offline, the
// offline pipeline's set) into DIR/speaker-diarization.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

int main(int argc, char** argv) {
  const bool offline = argc == 3 && std::string(argv[2]) == "--offline";
  if (argc != 2 && !offline) {
    std::fprintf(stderr, "usage: diarizer-models DIR [--offline]\n");
    return 2;
  }
  try {
    const auto folder = std::filesystem::path(argv[1]) / "speaker-diarization";
    if (offline) {
      kelmora::tools::SyntheticDiarizerModelSet::writeOffline(folder);
    } else {
      kelmora::tools::SyntheticDiarizerModelSet::write(folder);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "diarizer-models: %s\n", error.what());
    return 1;
  }
  return 0;
}
