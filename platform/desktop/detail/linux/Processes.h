#pragma once
// Processes: what /proc tells of a process (its start time, executable and command name), the
// process behind an X client (X-Resource), and a running application described from what its
// windows and the accessibility bus told of it.
//
// Holds no state. Reads /proc and asks the X server about clients only; never reads window
// properties, the buses or elements.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/desktop/Workspace.h"

namespace desktop::detail::linux_backend {

// Start time of a process in clock ticks since boot; none when it is gone or a zombie.
std::optional<unsigned long long> processStart(pid_t pid);
std::optional<std::string> executable(pid_t pid);
// The process of the X client that made the window (0: unknown).
pid_t clientPid(Display* d, Window w);

// What the windows and the bus tell of one process.
struct Seen {
  std::optional<std::string> name, id;
  bool regular = false, anyShown = false, anyWindow = false;
  void addWindow(bool normal, bool shown) {
    anyWindow = true;
    if (normal) regular = true;
    if (shown) anyShown = true;
  }
};

// The application as the workspace describes it; `start` none: it has ended.
NSRunningApplication describeApplication(pid_t pid, const Seen& s,
                                         std::optional<unsigned long long> start, pid_t activePid);

}  // namespace desktop::detail::linux_backend
