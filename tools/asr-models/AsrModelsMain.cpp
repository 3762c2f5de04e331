// asr-models FOLDER [--symbol-texts TEXT...]: writes the synthetic transducer model set into
// FOLDER; the texts, when given, replace the vocabulary texts of symbols 1, 2, ... in order.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/asr-models/SyntheticAsrModelSet.h"

int main(int argc, char** argv) {
  const bool texts = argc >= 3 && std::strcmp(argv[2], "--symbol-texts") == 0;
  if (argc < 2 || (argc > 2 && !texts)) {
    std::fprintf(stderr, "usage: asr-models FOLDER [--symbol-texts TEXT...]\n");
    return 2;
  }
  try {
    std::vector<std::string> symbolTexts;
    for (int i = 3; i < argc; ++i) symbolTexts.emplace_back(argv[i]);
    kelmora::tools::SyntheticAsrModelSet::write(argv[1], symbolTexts);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "asr-models: %s\n", error.what());
    return 1;
  }
  return 0;
}
