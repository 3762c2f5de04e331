// pocket-tts-models: writes the synthetic Pocket repository (see PocketModels.h) into a folder.
//
//   pocket-tts-models DIR [--eos-position N] [--voice NAME:FRAMES]... [--no-encoder]

#include <iostream>
#include <string>

#include "tools/tts-models/pocket/PocketModels.h"

// Turns the command line into a PocketRepositoryOptions and hands it, with DIR, to
// writePocketRepository. The call comes after the loop, so a bad argument ends the run with status
// 1 before the writer has started.
int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::runtime_error("usage: pocket-tts-models DIR [--eos-position N] [--voice NAME:FRAMES]... [--no-encoder]");
    coreml::tools::PocketRepositoryOptions options;
    bool voicesGiven = false;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--eos-position" && i + 1 < argc) {
        options.eosPosition = std::stoi(argv[++i]);
      } else if (a == "--voice" && i + 1 < argc) {
        const std::string v = argv[++i];
        const auto colon = v.find(':');
        if (colon == std::string::npos) throw std::runtime_error("--voice needs NAME:FRAMES");
        // The first --voice clears the built-in alba entry and later ones append, so "--voice a:2
        // --voice b:3" gives exactly a and b. Without --voice, alba with 4 frames stays.
        if (!voicesGiven) options.voices.clear();
        voicesGiven = true;
        options.voices.emplace_back(v.substr(0, colon), std::stoi(v.substr(colon + 1)));
      } else if (a == "--no-encoder") {
        options.mimiEncoder = false;
      } else {
        throw std::runtime_error("unknown argument " + a);
      }
    }
    coreml::tools::writePocketRepository(argv[1], options);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "pocket-tts-models: " << e.what() << "\n";
    return 1;
  }
}
