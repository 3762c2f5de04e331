#pragma once
// One line describing the machine, logged once per process the first time models load, and
// the process's resident memory.
//
//   SystemInfo::logOnce(logger);   // "Host environment: Linux 6.1.0 (Debian GNU/Linux 12), ..."
//
// The line: "Linux <kernel release> (<distribution>)", ", arch=<machine>", ", chip=<cpu model
// name, else board product name, else UnknownChip>", ", cores=<online>/<configured>",
// ", mem=<physical memory, 1024-based, e.g. 16 GB>", ", rosetta=<true when translated>".

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

struct SystemInfo {
  // The architecture the package is built for.
  static constexpr bool isAppleSilicon =
#if defined(__aarch64__)
      true;
#else
      false;
#endif
  static constexpr bool isIntelMac =
#if defined(__x86_64__)
      true;
#else
      false;
#endif

  static std::string summary();
  static void logOnce(const AppLogger& logger);
  static std::optional<std::uint64_t> currentResidentMemoryBytes();
  static std::optional<std::uint64_t> peakResidentMemoryBytes();

  // "16 GB", "15.61 GB", "512 MB", "1 byte": 1024-based units, up to two decimals for GB and
  // above, one for MB, none below, trailing zeros dropped.
  static std::string formatMemory(std::uint64_t bytes);
};

// Remembers that the host line was written.
class SystemInfoReporter {
 public:
  static SystemInfoReporter& shared();
  // Logs "Host environment: " + summary() at info level the first time; true when it did.
  bool logIfNeeded(const AppLogger& logger);

 private:
  std::mutex lock_;
  bool didLog_ = false;
};

}  // namespace kelmora
