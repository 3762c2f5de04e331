/*
 * Passes a warning to the test observer, if one is set, then to the system journal when that takes
 * warnings. One mutex guards the observer and stays locked while it runs, so the observer must not
 * call either function here.
 */
#include "speech/synthesis-text/TtsJournal.h"

#include <mutex>

#include "platform/log/SystemLog.h"

namespace kelmora::tts {

namespace {
std::mutex observerMutex;
JournalObserver observerFunction;
}  // namespace

void setJournalObserver(JournalObserver observer) {
  std::lock_guard lock(observerMutex);
  observerFunction = std::move(observer);
}

void journalWarning(const AppLogger& logger, const std::string& message) {
  try {
    {
      std::lock_guard lock(observerMutex);
      if (observerFunction) observerFunction(logger.category(), message);
    }
    using platformlog::Priority;
    if (platformlog::journalEnabled(Priority::warning))
      platformlog::journalWrite(Priority::warning, logger.subsystem(), logger.category(), message);
  } catch (...) {
    // Logging never stops the caller.
  }
}

}  // namespace kelmora::tts
