#include "accessibility-helper/VideoComposer.h"

#include <iostream>

namespace orvek {

int runVideoComposer(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3) {
    std::cerr << "Usage: --compose-video OUTPUT INPUT...\n";
    return 2;
  }
  std::cerr << "No usable recording segments were found.\n";
  return 5;
}

}  // namespace orvek
