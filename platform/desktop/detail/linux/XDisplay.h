#pragma once
// The X display: the connection, the managed top-level windows as the window manager describes
// them (EWMH properties: stacking, owners, names, types, states, frame extents), the requests a
// pager sends it (activate, iconify, full screen, move and resize), the application id a window
// names, and the count of active-window changes, which the root window's property changes tell
// without a round trip.
//
// Owns the connection (closed with it) and the X error count. It reads every event the server
// sends and hands each to the listeners the other parts register (typing, the selections); it
// never types, owns or serves a selection, or reads elements or /proc.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Values.h"

namespace desktop::detail::linux_backend {

// A managed window; without a full description, neither its name nor its frame.
struct XWindow {
  Window id = 0;
  pid_t pid = 0;
  std::string name;
  CGRect frame;
  bool normal = true;
  bool viewable = false;
  bool hidden = false;
  bool fullscreen = false;
};

class XDisplay {
 public:
  explicit XDisplay(Display* d);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* display() const { return d_; }
  Window root() const { return root_; }
  // X errors so far (a failed request answers as if it had succeeded).
  static int errors();

  // The managed top-level windows, front to back (the root's stacking without a manager).
  std::vector<Window> stacking();
  // The process of a window: its _NET_WM_PID, else the X client's (X-Resource).
  pid_t ownerPid(Window w);
  // A managed window; without `full`, neither its name nor its frame (for the state of an
  // application, which needs neither). `owner`: its process when already known.
  std::optional<XWindow> describe(Window w, bool full = true, pid_t owner = 0);
  std::vector<XWindow> windows();
  Window activeWindow();
  // Changes of the active window the server has sent so far, without a round trip: an answer
  // read after this count stays current while the count stays the same.
  long activeChanges();

  void activate(Window w);
  void iconify(Window w);
  void setFullScreen(Window w, bool on);
  // Places the window's outer frame (the manager keeps the frame's size out of the client's).
  void moveResize(Window w, const CGRect& outer);

  // The application id a window names: the toolkit's, the desktop file's, else its class.
  std::optional<std::string> applicationId(Window w);

  // ---- events ----

  // Sees every event read from the display, in the order of registration.
  void listen(std::function<void(const XEvent&)> listener);
  // Handles what the server has sent so far, without waiting.
  void drain();
  // Waits for an event the predicate accepts, handling all on the way; false at the deadline.
  bool waitFor(XEvent& out, const std::function<bool(const XEvent&)>& accept,
               std::chrono::steady_clock::time_point deadline);
  int descriptor() const { return ConnectionNumber(d_); }

 private:
  enum Atom_ { kStacking, kClientList, kPid, kName, kUtf8, kType, kTypeNormal, kTypeDialog,
               kFrameExtents, kActive, kState, kStateHidden, kStateFullscreen, kGtkAppId,
               kKdeDesktopFile, kAtoms };

  std::vector<unsigned long> cardinals(Window w, Atom property, Atom type);
  std::optional<std::string> text(Window w, Atom property);
  // Sends an EWMH request about a window to the window manager (as a pager would).
  void request(Window w, Atom type, long a0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0);
  void noteEvent(const XEvent& e);

  Display* d_;
  Window root_;
  Atom atoms_[kAtoms];
  long activeChanges_ = 0;
  std::vector<std::function<void(const XEvent&)>> listeners_;
};

}  // namespace desktop::detail::linux_backend
