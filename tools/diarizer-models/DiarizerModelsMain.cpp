// diarizer-models DIR: writes the synthetic diarizer model set into DIR/speaker-diarization.

#include <cstdio>
#include <exception>
#include <filesystem>

#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

// A wrong argument count returns 2 before anything is written. An exception while writing, such as
// a folder that cannot be created, becomes one standard-error line and status 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: diarizer-models DIR\n");
    return 2;
  }
  try {
    kelmora::tools::SyntheticDiarizerModelSet::write(std::filesystem::path(argv[1]) / "speaker-diarization");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "diarizer-models: %s\n", error.what());
    return 1;
  }
  return 0;
}
