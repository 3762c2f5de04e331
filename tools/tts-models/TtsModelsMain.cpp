// tts-models FOLDER: writes the synthetic Kokoro repository (KokoroRepositoryWriter.h) into FOLDER.
#include <cstdio>
#include <exception>

#include "tools/tts-models/KokoroRepositoryWriter.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tts-models FOLDER\n");
    return 2;
  }
  try {
    ttsmodels::writeKokoroRepository(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
