// streaming-diarizer-models DIR: writes the streaming diarizers' small test models into DIR.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/streaming-diarizer-models/SyntheticStreamingDiarizerModels.h"

// Tells the outcome by exit status: 0 once everything is written, 2 for a wrong number of
// arguments, and 1 when writing throws, with the exception's text on stderr.
int main(int argc, char** argv) {
  using kelmora::tools::SyntheticStreamingDiarizerModels;
  try {
    if (argc == 2) {
      SyntheticStreamingDiarizerModels::write(argv[1]);
      return 0;
    }
    std::fprintf(stderr, "usage: streaming-diarizer-models DIR\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "streaming-diarizer-models: %s\n", error.what());
    return 1;
  }
}
