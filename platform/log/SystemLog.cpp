/*
 * Sends records to the systemd journal, formats the local time and writes text to standard error.
 * The check for a running journal is made once and shared by the two journal functions; standard
 * error does not depend on it.
 */
#include "platform/log/SystemLog.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace platformlog {

namespace {
bool journalRunning() {
  // The result is kept for the life of the process, so a journal that starts later goes unnoticed.
  static const bool running = [] {
    struct stat st;
    return ::stat("/run/systemd/journal/socket", &st) == 0;
  }();
  return running;
}
}  // namespace

bool journalEnabled(Priority) { return journalRunning(); }

void journalWrite(Priority priority, std::string_view subsystem, std::string_view category,
                  std::string_view message) {
  if (!journalRunning()) return;
  // The views need not end in a zero byte, so each is passed with its length.
  sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(),
                  "PRIORITY=%d", static_cast<int>(priority), "SUBSYSTEM=%.*s",
                  static_cast<int>(subsystem.size()), subsystem.data(), "CATEGORY=%.*s",
                  static_cast<int>(category.size()), category.data(), nullptr);
}

std::string timeOfDayMillis() {
  auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds come from one clock reading, so they always belong together.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm local;
  localtime_r(&seconds, &local);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis % 1000));
  return buffer;
}

bool writeStandardError(std::string_view line) {
  const char* data = line.data();
  size_t left = line.size();
  // A short write continues with the remaining bytes, and an interrupted one is retried.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platformlog
