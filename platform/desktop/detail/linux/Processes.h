#pragma once
// Processes: what /proc tells of a process (its start time and executable) and the process
// behind an X client (X-Resource).
//
// Holds no state. Reads /proc and asks the X server about clients only; never reads window
// properties, the buses or elements.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace desktop::detail::linux_backend {

// Start time of a process in clock ticks since boot; none when it is gone or a zombie.
std::optional<unsigned long long> processStart(pid_t pid);
std::optional<std::string> executable(pid_t pid);
// The process of the X client that made the window (0: unknown).
pid_t clientPid(Display* d, Window w);

}  // namespace desktop::detail::linux_backend
