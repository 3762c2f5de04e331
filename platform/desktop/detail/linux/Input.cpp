#include "platform/desktop/detail/linux/Input.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/desktop/detail/LinuxMapping.h"

namespace desktop::detail::linux_backend {

Input::Input(XDisplay& x) : x_(x), d_(x.display()) {
  x_.listen([this](const XEvent& e) { typer_.noteEvent(e); });
}

Input::~Input() { typer_.restore(); }

void Input::motion(CGPoint p) {
  XTestFakeMotionEvent(d_, DefaultScreen(d_), static_cast<int>(std::lround(p.x)),
                       static_cast<int>(std::lround(p.y)), CurrentTime);
  XFlush(d_);
}

void Input::button(unsigned number, bool down) {
  XTestFakeButtonEvent(d_, number, down, CurrentTime);
  XFlush(d_);
}

void Input::key(KeyCode code, bool down) {
  XTestFakeKeyEvent(d_, code, down, CurrentTime);
  XFlush(d_);
}

KeyCode Input::keycode(unsigned long sym) { return XKeysymToKeycode(d_, static_cast<KeySym>(sym)); }

// Types text on spare key codes; the codes keep their characters until restoreKeys().
bool Input::type(const std::string& text) {
  // The keyboard state's changes read so far reach the typer first.
  x_.drain();
  return typer_.type(text);
}

// A grab of our own fails while another client holds one (and is released at once when it
// succeeds). The grab is made on the window that has the focus. A grab elsewhere tells the focused
// client that its focus went to the grab window and came back, which a toolkit takes for its
// window losing and regaining the focus: until it has handled both, its focused element reads as
// unfocused, and a focus check made meanwhile would find no field. A grab on the focus window
// itself moves no focus. The root serves when nothing has the focus or the focus window cannot be
// grabbed (unmapped or gone meanwhile).
bool Input::keyboardGrabbed() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d_, &focus, &revert);
  int errors = XDisplay::errors();
  int status = GrabNotViewable;
  if (focus != None && focus != PointerRoot)
    status = XGrabKeyboard(d_, focus, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  // A failed request answers as if it had succeeded.
  if (status == GrabNotViewable || XDisplay::errors() != errors)
    status = XGrabKeyboard(d_, x_.root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  // The server releases it before anything asked of it later.
  if (status == GrabSuccess) XUngrabKeyboard(d_, CurrentTime);
  XFlush(d_);
  return status == AlreadyGrabbed || status == GrabFrozen;
}

CGPoint Input::pointer() {
  Window r, c;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &mask);
  return {static_cast<double>(rx), static_cast<double>(ry)};
}

void Input::post(const CGEvent& e) {
  switch (e.type) {
    case CGEventType::keyDown:
    case CGEventType::keyUp: {
      bool down = e.type == CGEventType::keyDown;
      if (!e.unicodeString.empty()) {
        if (down) type(e.unicodeString);
        return;
      }
      unsigned long sym = linux_map::keysym(e.keyCode);
      if (!sym) return;
      std::vector<KeyCode> mods;
      if (e.flags & (kCGEventFlagMaskCommand | kCGEventFlagMaskControl)) mods.push_back(keycode(XK_Control_L));
      if (e.flags & kCGEventFlagMaskShift) mods.push_back(keycode(XK_Shift_L));
      if (e.flags & kCGEventFlagMaskAlternate) mods.push_back(keycode(XK_Alt_L));
      KeyCode code = keycode(sym);
      if (!code) return;
      if (down) {
        for (KeyCode m : mods) key(m, true);
        key(code, true);
      } else {
        key(code, false);
        for (auto it = mods.rbegin(); it != mods.rend(); ++it) key(*it, false);
      }
      return;
    }
    case CGEventType::leftMouseDown:
    case CGEventType::rightMouseDown:
    case CGEventType::leftMouseUp:
    case CGEventType::rightMouseUp: {
      bool down = e.type == CGEventType::leftMouseDown || e.type == CGEventType::rightMouseDown;
      bool right = e.type == CGEventType::rightMouseDown || e.type == CGEventType::rightMouseUp;
      motion(e.location);
      button(right ? 3 : 1, down);
      if (!down) lastRelease_ = std::chrono::steady_clock::now();
      return;
    }
    case CGEventType::mouseMoved:
    case CGEventType::leftMouseDragged: {
      // A toolkit judges a click by where the pointer is when it reads the release: a move
      // straight after a synthesised release would take the click out of the control before
      // the application has seen it, so the pointer stays put for a moment first.
      auto settled = lastRelease_ + std::chrono::milliseconds(kReleaseSettleMs);
      if (std::chrono::steady_clock::now() < settled) std::this_thread::sleep_until(settled);
      motion(e.location);
      return;
    }
    case CGEventType::scrollWheel: {
      // Positive steps scroll up (or left); a pixel step is a tenth of a line.
      auto steps = [&](std::int32_t v) {
        long n = e.units == CGScrollEventUnit::line ? std::labs(v) : (std::labs(v) + 9) / 10;
        return std::min(n, 1000L);
      };
      for (long i = 0; i < steps(e.wheel1); ++i) {
        button(e.wheel1 > 0 ? 4 : 5, true);
        button(e.wheel1 > 0 ? 4 : 5, false);
      }
      for (long i = 0; i < steps(e.wheel2); ++i) {
        button(e.wheel2 > 0 ? 6 : 7, true);
        button(e.wheel2 > 0 ? 6 : 7, false);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace desktop::detail::linux_backend
