/*
 * Gathers facts about the machine and the process from uname, sysconf and text files under /proc,
 * /sys and /etc. A source that cannot be read yields an empty or missing value, and summary() puts
 * a placeholder or the next source in its place. The reporter guards the one-time log line with a
 * mutex and a flag.
 */
#include "speech/infrastructure/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace kelmora {

namespace {

// A file that cannot be opened gives an empty string, the same as an empty first line, and
// summary() then moves on to its next fallback.
std::string firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string distribution() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=". One pair of matching quotes is stripped next, so
    // "Debian" in quotes becomes the bare word.
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// Takes the first entry with a non-blank value. Many ARM kernels list no such line, which is why
// summary() has a second source.
std::string cpuModelName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) return line.substr(start);
  }
  return {};
}

// The colon in the prefix keeps a longer key with the same beginning from matching. sscanf skips
// the padding before the number, so "VmRSS:   5120 kB" gives 5120 * 1024 = 5242880 bytes.
std::optional<std::uint64_t> statusKilobytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str() + prefix.size(), "%llu", &kb) == 1) return kb * 1024ull;
  }
  return std::nullopt;
}

}  // namespace

std::string SystemInfo::formatMemory(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Stopping at unit 5 keeps the index inside `units`; the largest 64-bit count is about 16 EB, so
  // no higher unit is needed.
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string number = buffer;
  // Zeros are dropped only after a decimal point: "16.00" becomes "16", but a whole "10" KB must
  // not shrink to "1".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + units[unit];
}

std::string SystemInfo::summary() {
  struct utsname names {};
  std::string release = "unknown", machine = "unknown";
  if (::uname(&names) == 0) {
    release = names.release;
    machine = names.machine;
  }
  std::string os = "Linux " + release;
  if (auto distro = distribution(); !distro.empty()) os += " (" + distro + ")";

  std::string chip = cpuModelName();
  if (chip.empty()) chip = firstLine("/sys/devices/virtual/dmi/id/product_name");
  if (chip.empty()) chip = "UnknownChip";

  long online = ::sysconf(_SC_NPROCESSORS_ONLN), configured = ::sysconf(_SC_NPROCESSORS_CONF);
  long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which would turn into a huge number when cast to unsigned.
  // Memory is then 0 and prints as "Zero KB".
  std::uint64_t memory =
      pages > 0 && pageSize > 0
          ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
          : 0;
  // Linux runs no translated processes of its own.
  return os + ", arch=" + machine + ", chip=" + chip + ", cores=" + std::to_string(online) +
         "/" + std::to_string(configured) + ", mem=" + formatMemory(memory) + ", rosetta=false";
}

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
  return statusKilobytes("VmRSS");
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
  return statusKilobytes("VmHWM");
}

SystemInfoReporter& SystemInfoReporter::shared() {
  static SystemInfoReporter reporter;
  return reporter;
}

bool SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
  // The lock is held until the line is written, so a concurrent caller waits and then gets false.
  // The logger must not call back into this method, because std::mutex is not recursive.
  std::lock_guard guard(lock_);
  if (didLog_) return false;
  // Set before logging, so an exception from summary() or the logger does not lead to a second
  // attempt.
  didLog_ = true;
  logger.info("Host environment: " + SystemInfo::summary());
  return true;
}

}  // namespace kelmora
