#pragma once
// The buses: the private D-Bus connections the backend's own checks use (the session bus, for the
// accessibility bus's address and its switch, and the accessibility bus, for its registry), and
// the rule every accessibility call runs under. A call runs with the messaging time-out of its
// element's application (the system-wide one by default). Once an application has let a call time
// out, further calls to it fail at once until the current answer is published, so a stopped
// application costs one time-out per answer.
//
// Owns the connections, the time-outs set and the applications that timed out in this answer.
// Never reads elements, the X display or /proc.

#include <dbus/dbus.h>
#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/desktop/Accessibility.h"

namespace desktop::detail::linux_backend {

constexpr float kDefaultTimeoutSeconds = 6.0f;
// Calls the backend makes for itself: probing a bus, finding an application on it.
constexpr int kProbeTimeoutMs = 1500;
// Names in listings are asked briefly: one that does not come is taken from the windows instead.
constexpr int kListingTimeoutMs = 250;

// Owns a GError and maps it.
struct Error {
  GError* e = nullptr;
  ~Error() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
  explicit operator bool() const { return e != nullptr; }
};

// A private bus connection for the checks the backend makes itself.
struct Bus {
  DBusConnection* c = nullptr;
  ~Bus();
  bool open(const std::string& address);
  // A method call; the reply (to unref) or none.
  DBusMessage* call(DBusMessage* m, int timeoutMs);
};

// The accessibility bus's address, asked of the session bus.
std::optional<std::string> accessibilityAddress(Bus& session);
// True when the registry on the accessibility bus answers.
bool registryAnswers(Bus& accessibility);
// Turns the session's accessibility switch on, for toolkits that build their trees on demand.
void enableAccessibility(Bus& session);

// The messaging time-outs and the applications that let a call time out in this answer.
class Calls {
 public:
  // `seconds` 0 restores the default; `system`: the system-wide time-out, else `pid`'s.
  void setTimeout(bool system, pid_t pid, float seconds);
  bool stalled(pid_t pid) const { return stalled_.count(pid) > 0; }
  // An answer read from an application that let a call time out meanwhile is not trusted.
  AXError settled(bool system, pid_t pid, AXError err) const {
    return !system && stalled(pid) ? kAXErrorCannotComplete : err;
  }
  // The answer was published: applications that timed out get asked again.
  void answerPublished() { stalled_.clear(); }

 private:
  friend class Call;
  std::map<pid_t, float> timeouts_;
  float systemTimeout_ = kDefaultTimeoutSeconds;
  std::set<pid_t> stalled_;
};

// Runs one bus call to an application with its time-out (or `timeoutMs`, which marks no stall);
// notes an application that let it pass.
class Call {
 public:
  Call(Calls& calls, pid_t pid, std::optional<int> timeoutMs = std::nullopt);
  // The library does not always report a time-out as an error: a call that took the whole
  // time-out is one.
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool refused() const { return calls_.stalled(pid_); }
  AXError failed(const Error& e);

  bool dead = false;  // the element is gone

 private:
  Calls& calls_;
  pid_t pid_;
  int ms_ = 0;
  bool marks_ = true;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace desktop::detail::linux_backend
