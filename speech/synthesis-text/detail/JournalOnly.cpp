/*
 * Writes a warning to the system journal under the logger's subsystem and category once that
 * priority proves enabled, and swallows whatever is thrown meanwhile.
 */
#include "speech/synthesis-text/detail/JournalOnly.h"

#include "platform/log/SystemLog.h"

namespace kelmora::tts::detail {

void journalWarning(const AppLogger& logger, const std::string& message) {
  try {
    using platformlog::Priority;
    if (platformlog::journalEnabled(Priority::warning))
      platformlog::journalWrite(Priority::warning, logger.subsystem(), logger.category(), message);
  } catch (...) {
    // Logging never stops the caller.
  }
}

}  // namespace kelmora::tts::detail
