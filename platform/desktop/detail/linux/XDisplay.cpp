/*
 * Wraps one X connection: it reads window properties into plain values, sends requests to the
 * window manager and pumps the event queue. Window descriptions start from the root's window list
 * and rest on two property readers that turn a failed read into an empty result. The atoms
 * interned at construction serve every later lookup by enum index. Draining and waiting both pass
 * each event they take to the listeners and the active-window count, so waiting for one event does
 * not hide the others.
 */
#include "platform/desktop/detail/linux/XDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cmath>

#include "platform/desktop/detail/linux/Processes.h"
#include "platform/desktop/detail/linux/Text.h"

namespace desktop::detail::linux_backend {

namespace {

int xErrors = 0;
// Stands in for Xlib's default handler, which ends the process: a window destroyed between being
// listed and being read then costs a failed call. Xlib keeps one handler per process, so errors on
// other connections count too.
int onXError(Display*, XErrorEvent*) {
  ++xErrors;
  return 0;
}

}  // namespace

XDisplay::XDisplay(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
  XSetErrorHandler(onXError);
  // The order must match the enum Atom_, whose last entry kAtoms is the count passed below; a name
  // added to one needs its place in the other.
  const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_PID",
                         "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_WINDOW_TYPE",
                         "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
                         "_NET_FRAME_EXTENTS", "_NET_ACTIVE_WINDOW", "_NET_WM_STATE",
                         "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
                         "_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"};
  XInternAtoms(d_, const_cast<char**>(names), kAtoms, False, atoms_);
  // The root's property changes tell when the window manager names another active window.
  XSelectInput(d_, root_, PropertyChangeMask);
  // Waits until the server has handled the selection above, so active-window changes from here on
  // are reported.
  XSync(d_, False);
}

XDisplay::~XDisplay() { XCloseDisplay(d_); }

int XDisplay::errors() { return xErrors; }

// Xlib hands over format-32 data as an array of longs, even where a long has 64 bits, hence the
// cast. A missing property, another type or another format gives an empty list. At most 65536
// values are read.
std::vector<unsigned long> XDisplay::cardinals(Window w, Atom property, Atom type) {
  std::vector<unsigned long> out;
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d_, w, property, 0, 1 << 16, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

// Takes any property type as long as its items are bytes, so both older and UTF-8 strings pass.
// The length is counted in 32-bit units, which caps the text at 262144 bytes; it also ends at the
// first NUL.
std::optional<std::string> XDisplay::text(Window w, Atom property) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(d_, w, property, 0, 1 << 16, False, AnyPropertyType, &actual, &format,
                         &count, &after, &data) == Success &&
      data && format == 8)
    out = clean(std::string(reinterpret_cast<char*>(data), count).c_str());
  if (data) XFree(data);
  return out;
}

std::vector<Window> XDisplay::stacking() {
  auto list = cardinals(root_, atoms_[kStacking], XA_WINDOW);
  if (list.empty()) list = cardinals(root_, atoms_[kClientList], XA_WINDOW);
  std::vector<Window> out(list.begin(), list.end());
  if (out.empty()) {
    Window r, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d_, root_, &r, &parent, &kids, &n)) out.assign(kids, kids + n);
    if (kids) XFree(kids);
  }
  // The stacking property and XQueryTree list windows bottom to top, so A, B, C becomes C, B, A
  // with the front window first.
  std::reverse(out.begin(), out.end());
  return out;
}

pid_t XDisplay::ownerPid(Window w) {
  auto pid = cardinals(w, atoms_[kPid], XA_CARDINAL);
  if (!pid.empty() && pid[0] > 0) return static_cast<pid_t>(pid[0]);
  return clientPid(d_, w);
}

// None for a window that is gone or that bypasses the window manager (override-redirect, as menus
// and tooltips do). A positive `owner` saves looking up the process.
std::optional<XWindow> XDisplay::describe(Window w, bool full, pid_t owner) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d_, w, &a) || a.override_redirect) return std::nullopt;
  XWindow out;
  out.id = w;
  out.pid = owner > 0 ? owner : ownerPid(w);
  if (!full) {
  } else if (auto n = text(w, atoms_[kName])) out.name = *n;
  else if (auto n2 = text(w, XA_WM_NAME)) out.name = *n2;
  auto types = cardinals(w, atoms_[kType], XA_ATOM);
  // A window that states no type counts as normal; otherwise its first type decides.
  out.normal = types.empty() || types[0] == atoms_[kTypeNormal] || types[0] == atoms_[kTypeDialog];
  out.viewable = a.map_state == IsViewable;
  for (auto s : cardinals(w, atoms_[kState], XA_ATOM)) {
    if (s == atoms_[kStateHidden]) out.hidden = true;
    if (s == atoms_[kStateFullscreen]) out.fullscreen = true;
  }
  if (!full) return out;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child);
  auto ext = cardinals(w, atoms_[kFrameExtents], XA_CARDINAL);
  double l = 0, r = 0, t = 0, b = 0;
  if (ext.size() == 4) l = ext[0], r = ext[1], t = ext[2], b = ext[3];
  // Extents come as left, right, top, bottom. A client of 800 x 600 at (110, 140) with extents 1,
  // 1, 30, 1 gives a frame at (109, 110) of 802 x 631.
  out.frame = {{x - l, y - t}, {a.width + l + r, a.height + t + b}};
  return out;
}

std::vector<XWindow> XDisplay::windows() {
  std::vector<XWindow> out;
  for (Window w : stacking())
    if (auto d = describe(w)) out.push_back(*d);
  return out;
}

Window XDisplay::activeWindow() {
  auto a = cardinals(root_, atoms_[kActive], XA_WINDOW);
  return a.empty() ? 0 : a[0];
}

long XDisplay::activeChanges() {
  drain();
  return activeChanges_;
}

// Sent to the root with the substructure masks, which is where a window manager listens. Nothing
// is awaited: the state may still be the old one on return.
void XDisplay::request(Window w, Atom type, long a0, long a1, long a2, long a3, long a4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  long data[5] = {a0, a1, a2, a3, a4};
  for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d_);
}

void XDisplay::activate(Window w) { request(w, atoms_[kActive], 2, CurrentTime, 0); }

void XDisplay::iconify(Window w) {
  XIconifyWindow(d_, w, DefaultScreen(d_));
  XFlush(d_);
}

void XDisplay::setFullScreen(Window w, bool on) {
  // 1 adds the state and 0 removes it; the 0 after the atom means no second state, and the final 2
  // names a pager as the source.
  request(w, atoms_[kState], on ? 1 : 0, static_cast<long>(atoms_[kStateFullscreen]), 0, 2);
}

void XDisplay::moveResize(Window w, const CGRect& outer) {
  auto ext = cardinals(w, atoms_[kFrameExtents], XA_CARDINAL);
  long l = 0, r = 0, t = 0, b = 0;
  if (ext.size() == 4) l = static_cast<long>(ext[0]), r = static_cast<long>(ext[1]),
                       t = static_cast<long>(ext[2]), b = static_cast<long>(ext[3]);
  // Bits 8 to 11 mark x, y, width and height as present, and the 2 at bit 12 names a pager as the
  // source. North-west gravity makes x and y the frame's corner, so only the size is reduced by
  // the extents below.
  long flags = NorthWestGravity | (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11) | (2 << 12);
  request(w, XInternAtom(d_, "_NET_MOVERESIZE_WINDOW", False), flags,
          std::lround(outer.origin.x), std::lround(outer.origin.y),
          std::max(1L, std::lround(outer.size.width) - l - r),
          std::max(1L, std::lround(outer.size.height) - t - b));
}

std::optional<std::string> XDisplay::applicationId(Window w) {
  if (auto id = text(w, atoms_[kGtkAppId]); id && !id->empty()) return id;
  if (auto id = text(w, atoms_[kKdeDesktopFile]); id && !id->empty()) return id;
  XClassHint hint{};
  std::optional<std::string> out;
  if (XGetClassHint(d_, w, &hint)) {
    if (hint.res_class) out = clean(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return out;
}

void XDisplay::listen(std::function<void(const XEvent&)> listener) {
  listeners_.push_back(std::move(listener));
}

void XDisplay::noteEvent(const XEvent& e) {
  // Listeners run inside this loop, so one must not register another: growing the vector would
  // invalidate the iteration.
  for (const auto& listener : listeners_) listener(e);
  if (e.type == PropertyNotify && e.xproperty.window == root_ &&
      e.xproperty.atom == atoms_[kActive])
    ++activeChanges_;
}

void XDisplay::drain() {
  while (XPending(d_)) {
    XEvent e;
    XNextEvent(d_, &e);
    noteEvent(e);
  }
}

bool XDisplay::waitFor(XEvent& out, const std::function<bool(const XEvent&)>& accept,
                       std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Empties Xlib's own queue before looking at the clock or polling: events already read from
    // the socket would not wake poll, and one that has arrived is still accepted at a passed
    // deadline.
    while (XPending(d_)) {
      XNextEvent(d_, &out);
      noteEvent(out);
      if (accept(out)) return true;
    }
    // Rounded up: a wait never ends before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(d_), POLLIN, 0};
    // Sleeps at most 50 ms at a time; the result is not needed, since the loop checks queue and
    // deadline again.
    poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

}  // namespace desktop::detail::linux_backend
