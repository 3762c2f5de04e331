#pragma once
// Input: synthesised key, button, wheel and pointer events (XTest), text typed on spare key codes
// (KeyTyper.h), the pointer's place, and the keyboard-grab check that stands for secure input.
// Events go to the display as a whole: X has no posting to one process, and the callers have
// checked that their target is still in front.
//
// Owns the typer (whose key codes keep their characters until restoreKeys()) and the time of the
// last synthesised button release. Never reads windows, selections, elements or /proc.

#include <X11/Xlib.h>

#include <chrono>
#include <string>

#include "platform/desktop/Events.h"
#include "platform/desktop/detail/KeyTyper.h"
#include "platform/desktop/detail/linux/XDisplay.h"

namespace desktop::detail::linux_backend {

class Input {
 public:
  explicit Input(XDisplay& x);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  void post(const CGEvent& e);
  CGPoint pointer();
  void warp(CGPoint p) { motion(p); }
  // True when another client holds a keyboard grab.
  bool keyboardGrabbed();
  // Empties the key codes typing filled.
  void restoreKeys() { typer_.restore(); }

 private:
  static constexpr int kReleaseSettleMs = 100;

  void motion(CGPoint p);
  void button(unsigned number, bool down);
  void key(KeyCode code, bool down);
  KeyCode keycode(unsigned long sym);
  bool type(const std::string& text);

  XDisplay& x_;
  Display* d_;
  KeyTyper typer_{d_};
  std::chrono::steady_clock::time_point lastRelease_;
};

}  // namespace desktop::detail::linux_backend
