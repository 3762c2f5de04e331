// g2p-models FOLDER [--transformer]: writes "g2p_vocab.json" (a to z mapped to themselves) and
// the English and multilingual G2P bundles into FOLDER: the copy models by default, which read a
// word back, or with --transformer an English pair of realistic size with random weights.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tools/g2p-models/G2PModelWriter.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--transformer") != 0)) {
    std::fprintf(stderr, "usage: g2p-models FOLDER [--transformer]\n");
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    std::vector<std::pair<std::string, std::string>> letters;
    for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(std::string(1, c), std::string(1, c));
    letters.emplace_back("'", "'");
    g2p::writeEnglishVocabulary(folder, letters);
    if (argc == 3) g2p::writeEnglishTransformerModels(folder, {});
    else g2p::writeEnglishCopyModels(folder, 64);
    g2p::writeMultilingualCopyModels(folder);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "g2p-models: %s\n", e.what());
    return 1;
  }
}
