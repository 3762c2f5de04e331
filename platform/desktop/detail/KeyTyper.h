#pragma once
// Typing any Unicode text on an X display with XTest. Printable ASCII, Return and Tab are typed
// on the keyboard's own keys (with Shift for the second level) while no modifier, lock or other
// layout group is in effect; every other character is put on a spare key code (one without
// symbols) as the keysym 0x1000000 + its code point, and that code is pressed. A locked Caps
// Lock is released while the text is typed, so that it changes no letter.
//
//   KeyTyper typer(display);
//   typer.type("café 😀");   // the codes keep their characters for the next text
//   typer.restore();          // the spare codes are empty again
//
// A client translates a key code with the mapping it fetches after the server announces a
// change, which may be later than the press; so a code keeps its character while it may still be
// translated. Between restores a code keeps its character until the spare codes run out, so
// typing text whose characters are already mapped changes nothing and costs no wait; a code is
// reassigned (the least recently used one) or emptied only once kTranslationMs have passed since
// the server took its last press. Typing itself makes no round trip for that: the presses are
// counted from a round trip made when their code is needed again, which is later.
//
// Not thread-safe; the display belongs to the caller.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace desktop::detail {

class KeyTyper {
 public:
  explicit KeyTyper(Display* display) : d_(display) {}
  ~KeyTyper() = default;
  KeyTyper(const KeyTyper&) = delete;
  KeyTyper& operator=(const KeyTyper&) = delete;

  // Presses the text's characters in order (line feed as Return, tab as Tab); false when it is
  // not well-formed UTF-8, holds NUL, or the keyboard has no spare code.
  bool type(const std::string& text);
  // Empties the codes this typer filled, once their last presses can have been translated.
  void restore();
  // Every event read from the display passes here: the keyboard state is followed through its
  // change events, so typing asks the server for it only when its own changes may not have come
  // back yet.
  void noteEvent(const XEvent& e);

  // How long a client may take to translate a press: a busy client that has not caught up
  // within it receives the wrong character.
  static constexpr int kTranslationMs = 250;

 private:
  using Clock = std::chrono::steady_clock;
  struct Code {
    int code = 0;
    char32_t scalar = 0;  // 0: empty
    Clock::time_point lastPress{};  // when the server had taken its last press, unless unsynced
    bool unsynced = false;          // pressed since: the server may not have taken the press yet
    std::uint64_t lastUse = 0;
  };

  struct Direct {
    int code = 0;
    bool shifted = false;
  };

  bool findSpareCodes();
  // The keyboard state: the one followed when the server has answered past this typer's own last
  // change (the events before an answer arrive before it), else asked for.
  bool keyboardState(XkbStateRec& out);
  // Puts each scalar without a code on one, reassigning none of `needed`.
  void assign(const std::vector<char32_t>& needed);
  // Sends the mapping of the given spare codes (indexes into codes_) in one change.
  void apply(std::vector<std::size_t> changed);
  // Makes a round trip, after which the server has taken every press so far.
  void syncPresses();
  void waitUntilTranslated(Code& c);

  Display* d_;
  bool searched_ = false;
  int perCode_ = 0;
  std::vector<Code> codes_;                   // the spare codes, in code order
  std::map<char32_t, std::size_t> byScalar_;  // index into codes_
  std::uint64_t uses_ = 0;
  std::map<KeySym, Direct> direct_;  // the keyboard's own keys, by keysym
  KeyCode shift_ = 0;
  int xkbEvent_ = -1;  // the keyboard extension's event code once its state events are selected
  bool followed_ = false;
  XkbStateRec state_{};
  unsigned long ownChanges_ = 0;  // the request that made this typer's last change
};

}  // namespace desktop::detail
