#pragma once
// The desktop stand-in: what the accessibility helper reads and drives on the user's desktop,
// behind the platform's own nouns (AXUIElement calls, the window list, running applications,
// input events, the pasteboard, the secure-input state, one clock).
//
//   desktop::initialize();                       // once, at start; throws DesktopError
//   auto app = desktop::AXUIElementCreateApplication(pid);
//   desktop::Value title;
//   desktop::AXUIElementCopyAttributeValue(app, "AXTitle", title);
//   desktop::publishState();                     // after each answer
//
// The backend is chosen once from the environment: ORVEK_DESKTOP_SCENE names a scene file (the
// in-memory desktop described in platform/desktop/SCENE.md); without it the stand-in is a
// desktop with nothing running and no accessibility trust. ORVEK_DESKTOP_SCENE_STATE names a
// file the scene rewrites at each publishState(). Everything runs on the calling thread; the
// stand-in is not meant for concurrent callers.
//
// Deliberate divergences from the platform: values are C++ value types rather than retained
// references; the trust prompt is a flag, not an options dictionary; application fields are a
// snapshot (ask withProcessIdentifier again for the current state).

#include <stdexcept>

#include "platform/desktop/Accessibility.h"
#include "platform/desktop/Clock.h"
#include "platform/desktop/Events.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/Values.h"
#include "platform/desktop/Windows.h"
#include "platform/desktop/Workspace.h"

namespace desktop {

// A desktop that cannot be opened (an unreadable or malformed scene file).
class DesktopError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Chooses and opens the backend from the environment; later calls do nothing. Every other call
// opens it on first use as well, so only callers that must report a bad scene call this.
void initialize();
// Lets the backend record its state where the environment asks (the scene's state file).
void publishState();

}  // namespace desktop
