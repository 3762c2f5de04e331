// streaming-models vad FOLDER [--output-suffix]: writes the synthetic voice activity model
// into FOLDER (see SyntheticStreamingModelSet.h for its compute).

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "tools/streaming-models/SyntheticStreamingModelSet.h"

int main(int argc, char** argv) {
  const char* usage = "usage: streaming-models vad FOLDER [--output-suffix]\n";
  if (argc < 3 || std::strcmp(argv[1], "vad") != 0) {
    std::fputs(usage, stderr);
    return 2;
  }
  bool suffix = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--output-suffix") == 0) {
      suffix = true;
    } else {
      std::fprintf(stderr, "streaming-models: unknown option %s\n%s", argv[i], usage);
      return 2;
    }
  }
  try {
    kelmora::tools::SyntheticStreamingModelSet::writeVad(argv[2], suffix);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "streaming-models: %s\n", error.what());
    return 1;
  }
  return 0;
}
