#pragma once
// Window placement and activation: "setWindowFrame" puts a saved window of a running application
// back to a position and size, "raiseUrlHandlerWindow" waits for the new e-mail draft of the
// default e-mail application and brings exactly that window forward, "activateApplication" brings
// an application to the front and waits until it is active.
//
// Every wait goes through the desktop clock (a scene runs them in virtual time) and blocks the
// one thread for at most its stated limit: the activation wait 0.8 s, the draft search 1.5 s
// plus one round. Nothing here starts a program or opens an address: the mailto handler is only
// looked up.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/desktop/Desktop.h"

namespace orvek {

// The commands after their permission gate (where they have one): the data objects of the
// answers. Each throws ProtocolFailure with the codes of its own failure table.
nlohmann::json setWindowFrame(const nlohmann::json& request);
nlohmann::json raiseUrlHandlerWindow(const nlohmann::json& request);
nlohmann::json activateApplication(const nlohmann::json& request);

// "applicationPid" as the window and meeting commands read it: a JSON number's integer value,
// saturated to the 32-bit range (so 2^32 + 101 never wraps round to process 101); none when the
// key is missing or not a number.
std::optional<std::int32_t> applicationPid(const nlohmann::json& request);

// The application running as process `pid`; none when there is no pid, no such process or it
// has ended.
std::optional<desktop::NSRunningApplication> runningApplication(const std::optional<std::int32_t>& pid);

// The one activation wait: true once the application is active, checked at once and then after
// each pause of 0.02 s until 0.8 s have passed.
bool waitUntilActive(pid_t processIdentifier);

enum class FrontResult { active, refused, late };
// Brings an application forward for the meeting commands: activated (ignoring other
// applications) unless it already is active, then the activation wait. `refused` when the
// activation request was turned down; `late` when the wait ran out.
FrontResult bringToFront(const desktop::NSRunningApplication& application);

}  // namespace orvek
