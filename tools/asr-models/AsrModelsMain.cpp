// asr-models FOLDER: writes the synthetic transducer model set into FOLDER.

#include <cstdio>
#include <exception>

#include "tools/asr-models/SyntheticAsrModelSet.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: asr-models FOLDER\n");
    return 2;
  }
  try {
    kelmora::tools::SyntheticAsrModelSet::write(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "asr-models: %s\n", error.what());
    return 1;
  }
  return 0;
}
