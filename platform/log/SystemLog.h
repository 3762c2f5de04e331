#pragma once
// The system log: records go to the systemd journal (fields SYSLOG_IDENTIFIER, SUBSYSTEM and
// CATEGORY) when a journal is running, and are dropped otherwise. Nothing here ever writes to
// standard output, which the speech helper keeps for protocol lines.

#include <string>
#include <string_view>

namespace platformlog {

// Journal priorities, as syslog numbers them.
enum class Priority { emergency = 0, alert, critical, error, warning, notice, info, debug };

// Whether the journal keeps records of this priority (false when no journal runs).
bool journalEnabled(Priority priority);
void journalWrite(Priority priority, std::string_view subsystem, std::string_view category,
                  std::string_view message);

// The local time of day as "HH:mm:ss.SSS".
std::string timeOfDayMillis();

// Writes `line` to standard error in one write call; returns false (with errno set) when the
// write fails.
bool writeStandardError(std::string_view line);

}  // namespace platformlog
