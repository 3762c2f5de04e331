#pragma once
// The selections: CLIPBOARD as the pasteboard and the PRIMARY selection's text. CLIPBOARD is read
// with its owner's targets (INCR pieces, a time-out per target and for the whole, a size cap) as
// one item; written, it is owned and served to the clients that ask (large content in INCR
// pieces) in every wait and while idle, and handed to a clipboard manager at the end. Its change
// count is the number of owner changes XFixes has reported.
//
// Owns the window that receives selections, what it serves, the transfers under way and the
// change count. Never reads windows, elements or /proc, and sends no input.

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/detail/linux/XDisplay.h"

namespace desktop::detail::linux_backend {

class Selections {
 public:
  explicit Selections(XDisplay& x);
  ~Selections();
  Selections(const Selections&) = delete;
  Selections& operator=(const Selections&) = delete;

  // Owner changes of CLIPBOARD seen so far (ours included).
  long changes();
  // CLIPBOARD as one item; no item when it has no owner or cannot be read.
  std::vector<NSPasteboardItem> items();
  // Takes CLIPBOARD with nothing on it; the change count after.
  long clear();
  // One item at most (CLIPBOARD holds one); writing nothing leaves CLIPBOARD without an owner.
  bool write(const std::vector<NSPasteboardItem>& items);
  // The text of the PRIMARY selection as UTF-8 (UTF8_STRING, else the UTF-8 plain-text target);
  // none when nobody owns it, it is not text, or it cannot be read in time or is too large.
  std::optional<std::string> primaryText();

  // Handles what the display sent (requests for our content among it) without waiting.
  void handleEvents() { changes(); }
  // Serves requests for up to `d`.
  void serveFor(std::chrono::nanoseconds d);

 private:
  static constexpr std::size_t kClipboardCap = 64u << 20;
  static constexpr std::size_t kPiece = 64 * 1024;
  static constexpr int kTypeTimeoutMs = 1000;
  static constexpr int kTotalTimeoutMs = 5000;

  struct Transfer {
    Window requestor;
    Atom property, type;
    std::string data;
    std::size_t sent = 0;
  };

  bool owns();
  // Takes CLIPBOARD with the given content (nothing: no targets at all); false when the server
  // did not give it to us.
  bool own(const std::vector<NSPasteboardItem>& items,
           const std::vector<std::pair<std::string, std::string>>& targets);
  // Gives CLIPBOARD up: nobody owns it afterwards.
  void release();
  // Hands our content to a clipboard manager, when one runs, before we go.
  void handOver();
  // The current owner's content: one item of (target name, data) in the owner's order of
  // TARGETS; none when nobody owns it, and none when it cannot be read in time or is too large.
  std::optional<std::vector<std::pair<std::string, std::string>>> readClipboard();
  // Counts owner changes and serves our own content to the clients that ask for it.
  void noteEvent(const XEvent& e);
  void serve(const XSelectionRequestEvent& r);
  // The whole of a property of our window, removed after reading; its type in `type`.
  std::optional<std::string> takeProperty(Atom property, Atom& type);
  // One target of a selection (CLIPBOARD unless named), received whole (also in INCR pieces)
  // within the time-out.
  std::optional<std::string> convert(Atom target, std::chrono::steady_clock::time_point total,
                                     Atom selection = 0);

  XDisplay& x_;
  Display* d_;
  Window window_ = 0;
  Atom clipboard_ = 0;
  int fixesEvent_ = -1;
  long changes_ = 0;
  bool owned_ = false;
  std::vector<std::pair<Atom, std::string>> served_;
  std::vector<NSPasteboardItem> ownItems_;
  std::vector<Transfer> transfers_;
};

}  // namespace desktop::detail::linux_backend
