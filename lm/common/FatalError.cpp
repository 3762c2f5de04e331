/*
 * Writes one prefixed line to standard error, then aborts, so no destructors or exit handlers run.
 */
#include "lm/common/FatalError.h"

#include <cstdlib>
#include <string>

#include "platform/log/SystemLog.h"

namespace lm {

void fatalError(std::string_view message) {
  std::string line = "Fatal error: ";
  line += message;
  line += '\n';
  platformlog::writeStandardError(line);
  std::abort();
}

}  // namespace lm
