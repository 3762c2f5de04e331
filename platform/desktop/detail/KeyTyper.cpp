#include "platform/desktop/detail/KeyTyper.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/text/Utf8.h"

namespace desktop::detail {

namespace {

KeySym keysymOf(char32_t c) {
  if (c == '\n') return XK_Return;
  if (c == '\t') return XK_Tab;
  return 0x1000000 + c;
}

// The keysym a keyboard would carry for the character: its own for printable ASCII and the two
// white-space keys; none for the rest.
KeySym keyboardKeysym(char32_t c) {
  if (c == '\n' || c == '\t') return keysymOf(c);
  return c >= 0x20 && c <= 0x7e ? static_cast<KeySym>(c) : NoSymbol;
}

}  // namespace

bool KeyTyper::findSpareCodes() {
  if (searched_) return !codes_.empty();
  searched_ = true;
  codes_.clear();
  byScalar_.clear();
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(d_, &minCode, &maxCode);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  if (!map) return false;
  perCode_ = perCode;
  direct_.clear();
  for (int code = minCode; code <= maxCode && perCode > 0; ++code) {
    const KeySym* syms = map + (code - minCode) * perCode;
    bool empty = true;
    for (int k = 0; k < perCode; ++k)
      if (syms[k] != NoSymbol) empty = false;
    if (empty) codes_.push_back({code});
    // The first two levels of the first group: unshifted and shifted.
    for (int level = std::min(perCode, 2) - 1; level >= 0; --level)
      if (syms[level] != NoSymbol && (!direct_.count(syms[level]) || level == 0))
        direct_[syms[level]] = {code, level == 1};
  }
  shift_ = XKeysymToKeycode(d_, XK_Shift_L);
  XFree(map);
  return !codes_.empty();
}

bool KeyTyper::keyboardState(XkbStateRec& out) {
  if (xkbEvent_ < 0) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(d_, &opcode, &event, &error, &major, &minor) &&
        XkbSelectEventDetails(d_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                              XkbAllStateComponentsMask))
      xkbEvent_ = event;
  }
  if (followed_ && LastKnownRequestProcessed(d_) >= ownChanges_) {
    out = state_;
    return true;
  }
  // Asked after the selection: no change is missed from here on.
  if (XkbGetState(d_, XkbUseCoreKbd, &out) != Success) return false;
  state_ = out;
  followed_ = xkbEvent_ >= 0;
  return true;
}

void KeyTyper::noteEvent(const XEvent& e) {
  if (xkbEvent_ < 0 || e.type != xkbEvent_) return;
  const auto& any = reinterpret_cast<const XkbAnyEvent&>(e);
  if (any.xkb_type != XkbStateNotify) return;
  const auto& s = reinterpret_cast<const XkbStateNotifyEvent&>(e);
  state_.group = static_cast<unsigned char>(s.group);
  state_.base_group = static_cast<unsigned short>(s.base_group);
  state_.latched_group = static_cast<unsigned short>(s.latched_group);
  state_.locked_group = static_cast<unsigned char>(s.locked_group);
  state_.mods = static_cast<unsigned char>(s.mods);
  state_.base_mods = static_cast<unsigned char>(s.base_mods);
  state_.latched_mods = static_cast<unsigned char>(s.latched_mods);
  state_.locked_mods = static_cast<unsigned char>(s.locked_mods);
  state_.compat_state = static_cast<unsigned char>(s.compat_state);
}

void KeyTyper::syncPresses() {
  XSync(d_, False);
  auto now = Clock::now();
  for (Code& c : codes_)
    if (c.unsynced) c.lastPress = now, c.unsynced = false;
}

void KeyTyper::waitUntilTranslated(Code& c) {
  if (!c.scalar) return;
  if (c.unsynced) syncPresses();
  auto safe = c.lastPress + std::chrono::milliseconds(kTranslationMs);
  if (Clock::now() < safe) std::this_thread::sleep_until(safe);
}

void KeyTyper::assign(const std::vector<char32_t>& needed) {
  std::set<char32_t> keep(needed.begin(), needed.end());
  std::vector<std::size_t> changed;
  for (char32_t c : needed) {
    if (byScalar_.count(c)) continue;
    // An empty code, else the least recently used one that this run does not need.
    std::size_t pick = codes_.size();
    for (std::size_t i = 0; i < codes_.size() && pick == codes_.size(); ++i)
      if (!codes_[i].scalar) pick = i;
    if (pick == codes_.size())
      for (std::size_t i = 0; i < codes_.size(); ++i)
        if (!keep.count(codes_[i].scalar) &&
            (pick == codes_.size() || codes_[i].lastUse < codes_[pick].lastUse))
          pick = i;
    Code& code = codes_[pick];
    waitUntilTranslated(code);
    if (code.scalar) byScalar_.erase(code.scalar);
    code.scalar = c;
    byScalar_[c] = pick;
    changed.push_back(pick);
  }
  if (!changed.empty()) apply(std::move(changed));
}

void KeyTyper::apply(std::vector<std::size_t> changed) {
  // One change from the lowest to the highest code, the codes between as they are now: every
  // change makes each client fetch the keyboard mapping again (a window manager also grabs its
  // keys again), so a run of characters costs one change, not one per code.
  auto [low, high] = std::minmax_element(changed.begin(), changed.end());
  int first = codes_[*low].code, last = codes_[*high].code;
  // The server answers as many levels as the asked codes need, which may be fewer than the
  // whole keyboard's.
  int perCode = 0, count = last - first + 1;
  KeySym* now = XGetKeyboardMapping(d_, static_cast<KeyCode>(first), count, &perCode);
  if (!now) return;
  int width = std::max(perCode, perCode_);
  std::vector<KeySym> rows(static_cast<std::size_t>(count * width), NoSymbol);
  for (int c = 0; c < count; ++c)
    for (int level = 0; level < perCode; ++level) rows[c * width + level] = now[c * perCode + level];
  XFree(now);
  for (std::size_t i : changed)
    for (int level = 0; level < width; ++level)
      rows[(codes_[i].code - first) * width + level] =
          codes_[i].scalar && level < 2 ? keysymOf(codes_[i].scalar) : NoSymbol;
  XChangeKeyboardMapping(d_, first, width, rows.data(), count);
}

bool KeyTyper::type(const std::string& text) {
  std::vector<char32_t> scalars;
  for (std::size_t i = 0; i < text.size();) {
    auto c = utf8::next(text, i);
    if (!c || *c == 0) return false;
    scalars.push_back(*c);
  }
  if (scalars.empty()) return true;
  if (!findSpareCodes()) return false;
  // Caps Lock would change the case of every letter typed: it is released for the text and
  // locked again after it (clients see the state each key was pressed in).
  XkbStateRec state{};
  bool haveState = keyboardState(state);
  bool capsLocked = haveState && (state.locked_mods & LockMask);
  unsigned mods = haveState ? state.mods : 0;
  if (capsLocked) {
    XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, 0);
    if (!(state.base_mods & LockMask) && !(state.latched_mods & LockMask)) mods &= ~LockMask;
  }
  // The keyboard's own keys type their characters only while no modifier, lock or other group
  // is in effect; otherwise every character goes on a spare code, whose levels are all alike.
  bool plain = haveState && state.group == 0 &&
               (mods & (ShiftMask | LockMask | ControlMask | Mod1Mask)) == 0 && shift_;
  auto directKey = [&](char32_t c) -> const Direct* {
    if (!plain) return nullptr;
    auto it = direct_.find(keyboardKeysym(c));
    return keyboardKeysym(c) != NoSymbol && it != direct_.end() ? &it->second : nullptr;
  };
  auto press = [&](int code) {
    XTestFakeKeyEvent(d_, static_cast<unsigned>(code), True, CurrentTime);
    XTestFakeKeyEvent(d_, static_cast<unsigned>(code), False, CurrentTime);
  };
  for (std::size_t at = 0; at < scalars.size();) {
    // The longest run from `at` whose distinct characters without a key fit on the spare codes.
    std::vector<char32_t> needed;
    std::set<char32_t> distinct;
    std::size_t next = at;
    for (; next < scalars.size(); ++next) {
      if (directKey(scalars[next]) || !distinct.insert(scalars[next]).second) continue;
      if (distinct.size() > codes_.size()) break;
      needed.push_back(scalars[next]);
    }
    assign(needed);
    std::vector<std::size_t> used;
    for (std::size_t k = at; k < next; ++k) {
      if (const Direct* key = directKey(scalars[k])) {
        if (key->shifted) XTestFakeKeyEvent(d_, shift_, True, CurrentTime);
        press(key->code);
        if (key->shifted) XTestFakeKeyEvent(d_, shift_, False, CurrentTime);
        continue;
      }
      std::size_t i = byScalar_.at(scalars[k]);
      press(codes_[i].code);
      codes_[i].lastUse = ++uses_;
      used.push_back(i);
    }
    // A spare code's time is counted from when the server has taken its presses, which a round
    // trip tells once the code is needed again (none is made for it now).
    XFlush(d_);
    for (std::size_t i : used) codes_[i].unsynced = true;
    at = next;
  }
  if (capsLocked) {
    XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, LockMask);
    XFlush(d_);
  }
  ownChanges_ = NextRequest(d_) - 1;
  return true;
}

void KeyTyper::restore() {
  std::vector<std::size_t> filled;
  for (std::size_t i = 0; i < codes_.size(); ++i)
    if (codes_[i].scalar) filled.push_back(i);
  if (!filled.empty()) {
    for (std::size_t i : filled) waitUntilTranslated(codes_[i]);
    for (std::size_t i : filled) codes_[i].scalar = 0;
    apply(filled);
    XSync(d_, False);
  }
  codes_.clear();
  byScalar_.clear();
  searched_ = false;
}

}  // namespace desktop::detail
