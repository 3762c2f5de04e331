/*
 * Gathers what /proc and the X server tell of a process and folds it, with what a Seen has
 * collected, into one NSRunningApplication. A fact that can't be read comes back as none or 0
 * rather than as an error, and describeApplication then leaves that part empty or turns to its
 * next source.
 */
#include "platform/desktop/detail/linux/Processes.h"

#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <sstream>

#include "platform/desktop/detail/linux/Text.h"

namespace desktop::detail::linux_backend {

std::optional<unsigned long long> processStart(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last ')': in "7 (a) b) S 1" the state is S.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  rest >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  std::string field;
  for (int i = 4; i <= 22; ++i) rest >> field;  // fields 4..22; the 22nd is the start time
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> executable(pid_t pid) {
  char buf[4096];
  // readlink writes no terminating zero, so the length it returns bounds the string.
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return clean(std::string(buf, static_cast<std::size_t>(n)).c_str());
}

pid_t clientPid(Display* d, Window w) {
  XResClientIdSpec query{w, XRES_CLIENT_ID_PID_MASK};
  long n = 0;
  XResClientIdValue* values = nullptr;
  pid_t out = 0;
  if (XResQueryClientIds(d, 1, &query, &n, &values) == Success) {
    for (long i = 0; i < n; ++i)
      if (XResGetClientPid(&values[i]) > 0) out = XResGetClientPid(&values[i]);
    XResClientIdsDestroy(n, values);
  }
  return out;
}

NSRunningApplication describeApplication(pid_t pid, const Seen& s,
                                         std::optional<unsigned long long> start, pid_t activePid) {
  NSRunningApplication a;
  a.processIdentifier = pid;
  a.isTerminated = !start;
  a.bundleIdentifier = s.id;
  a.localizedName = s.name ? s.name : s.id;
  if (!a.localizedName) {
    std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!comm.empty()) a.localizedName = clean(comm.c_str());
  }
  a.activationPolicy = s.regular ? NSApplicationActivationPolicy::regular
                                 : NSApplicationActivationPolicy::accessory;
  a.isActive = pid == activePid;
  // Hidden needs at least one window and none shown: a process without windows isn't hidden, nor
  // is one with a single shown window among several.
  a.isHidden = s.anyWindow && !s.anyShown;
  a.executableURL = executable(pid);
  a.bundleURL = a.executableURL;
  return a;
}

}  // namespace desktop::detail::linux_backend
