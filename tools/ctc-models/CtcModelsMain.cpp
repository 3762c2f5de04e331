// ctc-models FOLDER [--variant ctc110m|ctc06b] [--audio-fp16-1d] [--rank4]: writes the
// synthetic CTC model set into FOLDER.

#include <cstdio>
#include <cstring>
#include <exception>

#include "tools/ctc-models/SyntheticCtcModelSet.h"

int main(int argc, char** argv) {
  kelmora::tools::SyntheticCtcModelSet::Options options;
  const char* folder = nullptr;
  for (int i = 1; i < argc; ++i) {
    // As the last argument, --variant has no value to take and falls through to the usage error.
    if (std::strcmp(argv[i], "--variant") == 0 && i + 1 < argc) {
      options.variant = argv[++i];
    } else if (std::strcmp(argv[i], "--audio-fp16-1d") == 0) {
      options.audioFp16OneDimensional = true;
    } else if (std::strcmp(argv[i], "--rank4") == 0) {
      options.rank4 = true;
    } else if (!folder && argv[i][0] != '-') {
      folder = argv[i];
    } else {
      // Clearing the folder sends an unknown option or a second folder to the usage message, even
      // when a valid folder came earlier.
      folder = nullptr;
      break;
    }
  }
  if (!folder) {
    std::fprintf(stderr, "usage: ctc-models FOLDER [--variant ctc110m|ctc06b] [--audio-fp16-1d] [--rank4]\n");
    // Status 2 means a wrong command line, 1 a failed write.
    return 2;
  }
  try {
    kelmora::tools::SyntheticCtcModelSet::write(folder, options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ctc-models: %s\n", error.what());
    return 1;
  }
  return 0;
}
