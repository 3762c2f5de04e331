#pragma once
// The speech package's logger. Each component owns one AppLogger with a category of its own
// ("AsrModels", "DownloadUtils", ...). Every message goes to the system log (the journal)
// under the logger's subsystem and category; warnings, errors and faults are also written at
// once to standard error as one line:
//
//   [HH:mm:ss.SSS] [WARN] [Kelmora.<category>] <message>
//
// Values are immutable and safe to share between threads; logging never throws. Nothing here
// writes to standard output: when the standard-error write itself fails there is nowhere left
// to report it, and the line is dropped.

#include <optional>
#include <string>

namespace kelmora {

class AppLogger {
 public:
  enum class Level { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // The level with this raw value, or none.
  static std::optional<Level> levelFromRawValue(int rawValue);
  // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
  static const char* levelName(Level level);

  // Read when a logger is made with a category only; initially "com.tavrenic".
  static std::string defaultSubsystem;

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(const std::string& message) const { log(Level::debug, message); }
  void info(const std::string& message) const { log(Level::info, message); }
  void notice(const std::string& message) const { log(Level::notice, message); }
  void warning(const std::string& message) const { log(Level::warning, message); }
  void error(const std::string& message) const { log(Level::error, message); }
  void fault(const std::string& message) const { log(Level::fault, message); }

  // The standard-error line for a message, line feed included.
  static std::string consoleLine(Level level, const std::string& category,
                                 const std::string& message);

 private:
  void log(Level level, const std::string& message) const;
  std::string subsystem_;
  std::string category_;
};

}  // namespace kelmora
