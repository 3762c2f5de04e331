// orvek-accessibility: the protocol service (default), the one-shot inspector (--inspect), the
// video composer (--compose-video OUTPUT INPUT...) and the usage text (--help, -h).
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "accessibility-helper/AccessibilityService.h"
#include "accessibility-helper/VideoComposer.h"
#include "platform/desktop/Desktop.h"

namespace {

bool has(const std::vector<std::string>& arguments, const char* flag) {
  return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

// A desktop that cannot be opened (a bad scene file) ends the run: one line, status 2.
bool openDesktop() {
  try {
    desktop::initialize();
    return true;
  } catch (const desktop::DesktopError& e) {
    std::cerr << "orvek-accessibility: " << e.what() << "\n";
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (has(arguments, "--inspect")) {
    if (!openDesktop()) return 2;
    return orvek::runInspector(arguments);
  }
  if (!arguments.empty() && arguments[0] == "--compose-video")
    return orvek::runVideoComposer(arguments);
  if (has(arguments, "--help") || has(arguments, "-h")) {
    std::string text = std::string(orvek::kUsageText) + "\n";
    std::cout << text << std::flush;
    return 0;
  }
  if (!openDesktop()) return 2;
  std::ios::sync_with_stdio(false);
  orvek::runProtocolService();
  return 0;
}
