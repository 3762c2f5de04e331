/*
 * Opens private D-Bus connections, makes blocking method calls on them, and applies the time-out
 * and stall rules to calls to applications. The session connection must be open first, since it
 * supplies the address for opening the accessibility bus. Call and Calls work apart from these
 * connections: a Call takes its time-out from the shared Calls when constructed and records a
 * stall there on failure or destruction.
 */
#include "platform/desktop/detail/linux/Bus.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <cmath>

#include "platform/desktop/detail/LinuxMapping.h"

namespace desktop::detail::linux_backend {

Bus::~Bus() {
  if (c) {
    // A private connection has to be closed by its owner before the last reference goes; libdbus
    // does not do it on unref.
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
}

bool Bus::open(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  c = dbus_connection_open_private(address.c_str(), &err);
  if (!c) {
    dbus_error_free(&err);
    return false;
  }
  // With this flag on, libdbus would end the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  // A connection opened by address must register before the bus routes its messages. If that
  // fails, `c` stays set and the destructor closes it.
  if (!dbus_bus_register(c, &err)) {
    dbus_error_free(&err);
    return false;
  }
  return true;
}

DBusMessage* Bus::call(DBusMessage* m, int timeoutMs) {
  // The message is used up on every path, here too, so callers must not unref it afterwards. Error
  // replies and time-outs both come back as null.
  if (!c) {
    dbus_message_unref(m);
    return nullptr;
  }
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* r = dbus_connection_send_with_reply_and_block(c, m, timeoutMs, &err);
  dbus_message_unref(m);
  dbus_error_free(&err);
  return r;
}

std::optional<std::string> accessibilityAddress(Bus& session) {
  DBusMessage* m =
      dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  DBusMessage* r = session.call(m, kProbeTimeoutMs);
  if (!r) return std::nullopt;
  const char* address = nullptr;
  std::optional<std::string> out;
  // The string belongs to the reply, so it is copied before the unref. An empty address counts as
  // none.
  if (dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address &&
      *address)
    out = address;
  dbus_message_unref(r);
  return out;
}

bool registryAnswers(Bus& bus) {
  DBusMessage* m = dbus_message_new_method_call(
      "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
      "org.freedesktop.DBus.Properties", "Get");
  const char* iface = "org.a11y.atspi.Accessible";
  const char* prop = "ChildCount";
  dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop,
                           DBUS_TYPE_INVALID);
  DBusMessage* r = bus.call(m, kProbeTimeoutMs);
  if (!r) return false;
  // The count itself is not read; a normal reply is proof enough.
  bool ok = dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
  dbus_message_unref(r);
  return ok;
}

void enableAccessibility(Bus& session) {
  DBusMessage* m = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                "org.freedesktop.DBus.Properties", "Set");
  const char* iface = "org.a11y.Status";
  const char* prop = "IsEnabled";
  dbus_bool_t on = TRUE;
  DBusMessageIter it, variant;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &prop);
  // Properties.Set takes its value as a variant, so the boolean is wrapped, and the container
  // closed, before sending.
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &on);
  dbus_message_iter_close_container(&it, &variant);
  if (DBusMessage* r = session.call(m, kProbeTimeoutMs)) dbus_message_unref(r);
}

void Calls::setTimeout(bool system, pid_t pid, float seconds) {
  float value = seconds == 0 ? kDefaultTimeoutSeconds : seconds;
  if (system) systemTimeout_ = value;
  else timeouts_[pid] = value;
}

Call::Call(Calls& calls, pid_t pid, std::optional<int> timeoutMs) : calls_(calls), pid_(pid) {
  float seconds = calls.systemTimeout_;
  if (auto it = calls.timeouts_.find(pid); it != calls.timeouts_.end()) seconds = it->second;
  // 0.25 seconds gives 250 ms; a time that rounds to 0 is raised to 1.
  ms_ = timeoutMs.value_or(std::max(1, static_cast<int>(std::lround(seconds * 1000))));
  marks_ = !timeoutMs;
  // The library keeps one setting for the process, so each Call sets it again before its request.
  atspi_set_timeout(ms_, ms_);
  start_ = std::chrono::steady_clock::now();
}

Call::~Call() {
  auto took = std::chrono::steady_clock::now() - start_;
  // A tenth is allowed for imprecise timing: with 6000 ms, a call of 5400 ms or more counts as
  // timed out.
  if (marks_ && took >= std::chrono::milliseconds(ms_ * 9 / 10)) calls_.stalled_.insert(pid_);
}

AXError Call::failed(const Error& e) {
  AXError mapped = linux_map::error(e.e);
  if (mapped == kAXErrorCannotComplete) calls_.stalled_.insert(pid_);
  // Tells the code holding this Call that the element no longer exists, beyond the error code
  // returned.
  if (mapped == kAXErrorInvalidUIElement) dead = true;
  return mapped;
}

}  // namespace desktop::detail::linux_backend
