/*
 * Sends each message to the system journal and repeats the serious ones on standard error. The two
 * outputs are decided separately: the journal is asked whether it takes the priority, while
 * standard error depends on the level alone. Both happen inside one try block, so an exception
 * from the journal also skips the console line.
 */
#include "speech/infrastructure/AppLogger.h"

#include "platform/log/SystemLog.h"

namespace kelmora {

std::string AppLogger::defaultSubsystem = "com.tavrenic";

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
  // The enumerators run from 0 to 5 without gaps, so a range check is enough before the cast.
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<Level>(rawValue);
}

const char* AppLogger::levelName(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  // Reached when the value matches none of the enumerators.
  return "";
}

// Copies the default at construction, so changing it later does not affect loggers that already
// exist.
AppLogger::AppLogger(std::string category)
    : subsystem_(defaultSubsystem), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string AppLogger::consoleLine(Level level, const std::string& category,
                                   const std::string& message) {
  return "[" + platformlog::timeOfDayMillis() + "] [" + levelName(level) + "] [Kelmora." +
         category + "] " + message + "\n";
}

void AppLogger::log(Level level, const std::string& message) const {
  // The journal has no warning type of its own here either: warnings land as errors.
  using platformlog::Priority;
  Priority priority = Priority::debug;
  switch (level) {
    case Level::debug: priority = Priority::debug; break;
    case Level::info: priority = Priority::info; break;
    case Level::notice: priority = Priority::notice; break;
    case Level::warning:
    case Level::error: priority = Priority::error; break;
    case Level::fault: priority = Priority::critical; break;
  }
  try {
    if (platformlog::journalEnabled(priority))
      platformlog::journalWrite(priority, subsystem_, category_, message);
    // Relies on the numeric order of the levels; a new level's value decides whether it reaches
    // the console.
    if (level >= Level::warning)
      platformlog::writeStandardError(consoleLine(level, category_, message));
  } catch (...) {
    // Logging never stops the caller.
  }
}

}  // namespace kelmora
