#pragma once
// The buses: the private D-Bus connections the backend's own checks use (the session bus, for the
// accessibility bus's address and its switch, and the accessibility bus, for its registry).
//
// Owns the connections. Never reads elements, the X display or /proc.

#include <dbus/dbus.h>
#include <glib.h>

#include <optional>
#include <string>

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

}  // namespace desktop::detail::linux_backend
