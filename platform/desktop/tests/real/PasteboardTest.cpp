// The pasteboard on a real desktop is CLIPBOARD: another client owns it with several types, one
// of them large enough to come in INCR pieces; desktop-ctl reads them all, and the change count
// of a running process follows each new owner.
#include <atomic>
#include <thread>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/tests/real/RealDesktop.h"
// After the test headers: the X headers define macros (None, Bool) that clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace orvek::testing {
namespace {

using nlohmann::json;

// Another client owning CLIPBOARD and serving its targets until it is destroyed; data beyond
// 64 KiB goes in INCR pieces.
class ClipboardOwner {
 public:
  using Types = std::vector<std::pair<std::string, std::string>>;
  explicit ClipboardOwner(Types types)
      : types_(std::move(types)) {
    d_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XSync(d_, False);
    owned_ = XGetSelectionOwner(d_, clipboard_) == window_;
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  bool owned() const { return owned_; }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  void serve() {
    Atom targets = XInternAtom(d_, "TARGETS", False), incr = XInternAtom(d_, "INCR", False);
    struct Transfer {
      Window requestor;
      Atom property, type;
      std::string data;
      std::size_t sent = 0;
    };
    std::vector<Transfer> transfers;
    while (!stop_) {
      if (!XPending(d_)) {
        pollfd fd{ConnectionNumber(d_), POLLIN, 0};
        poll(&fd, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == SelectionRequest) {
        XSelectionRequestEvent& r = e.xselectionrequest;
        XSelectionEvent answer{SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target,
                               None, r.time};
        Atom property = r.property == None ? r.target : r.property;
        if (r.target == targets) {
          std::vector<Atom> list{targets};
          for (auto& [name, data] : types_) list.push_back(XInternAtom(d_, name.c_str(), False));
          XChangeProperty(d_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
          answer.property = property;
        }
        for (auto& [name, data] : types_) {
          if (r.target != XInternAtom(d_, name.c_str(), False)) continue;
          answer.property = property;
          if (data.size() <= kPiece) {
            XChangeProperty(d_, r.requestor, property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
          } else {
            long size = static_cast<long>(data.size());
            XSelectInput(d_, r.requestor, PropertyChangeMask);
            XChangeProperty(d_, r.requestor, property, incr, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            transfers.push_back({r.requestor, property, r.target, data});
          }
        }
        XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
        XFlush(d_);
      } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
          if (it->requestor != e.xproperty.window || it->property != e.xproperty.atom) continue;
          std::size_t n = std::min(kPiece, it->data.size() - it->sent);
          XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->data.data() + it->sent), static_cast<int>(n));
          it->sent += n;
          if (n == 0) transfers.erase(it);
          XFlush(d_);
          break;
        }
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> types_;
  Display* d_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0;
  bool owned_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RealDesktopPasteboard, ReadsEveryTypeOfTheOwnerAlsoInPieces) {
  std::string big(700 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ClipboardOwner owner({{"UTF8_STRING", "hello \u00e9"}, {"text/html", "<b>hello</b>"},
                        {"application/x-orvek-big", big}});
  ASSERT_TRUE(owner.owned());
  auto answer = ctl({"pasteboard"});
  ASSERT_EQ(answer.size(), 1u);
  json items = answer[0]["items"];
  ASSERT_EQ(items.size(), 1u);
  json expected = json::array({json::array({"public.utf8-plain-text", "hello \u00e9"}),
                               json::array({"text/html", "<b>hello</b>"}),
                               json::array({"application/x-orvek-big", big})});
  EXPECT_EQ(items[0], expected);
}

TEST(RealDesktopPasteboard, TheChangeCountFollowsNewOwners) {
  auto pasteboard = desktop::NSPasteboard::general();
  long start = pasteboard.changeCount();
  {
    ClipboardOwner first(ClipboardOwner::Types{{"UTF8_STRING", "one"}});
    ASSERT_TRUE(first.owned());
    EXPECT_EQ(pasteboard.changeCount(), start + 1);
    EXPECT_EQ(pasteboard.stringForType(desktop::NSPasteboardTypeString), "one");
  }
  // The owner went away (one change), and a second one took over (another).
  long afterFirst = pasteboard.changeCount();
  EXPECT_GE(afterFirst, start + 1);
  ClipboardOwner second(ClipboardOwner::Types{{"UTF8_STRING", "two"}});
  ASSERT_TRUE(second.owned());
  EXPECT_EQ(pasteboard.changeCount(), afterFirst + 1);
  EXPECT_EQ(pasteboard.stringForType(desktop::NSPasteboardTypeString), "two");
}

// Another client's reading of the pasteboard (desktop-ctl), while this process serves it.
json readElsewhere() {
  Subprocess reader(DESKTOP_CTL, {"pasteboard"}, desktopEnvironment());
  std::optional<std::string> line;
  desktop::Clock::runUntil([&] { return (line = reader.readLine(std::chrono::milliseconds(5))).has_value(); },
                           std::chrono::seconds(20));
  reader.wait();
  return line ? json::parse(*line) : json();
}

TEST(RealDesktopPasteboard, WrittenContentIsServedToOtherClients) {
  auto pasteboard = desktop::NSPasteboard::general();
  std::string big(300 * 1024, 'b');
  long start = pasteboard.changeCount();
  long cleared = pasteboard.clearContents();
  EXPECT_EQ(cleared, start + 1);
  ASSERT_TRUE(pasteboard.writeObjects({desktop::NSPasteboardItem{
      {{desktop::NSPasteboardTypeString, "round trip \u00e9"}, {"text/html", "<i>x</i>"},
       {"application/x-orvek-big", big}}}}));
  EXPECT_EQ(pasteboard.changeCount(), start + 2);
  EXPECT_EQ(pasteboard.stringForType(desktop::NSPasteboardTypeString), "round trip \u00e9");
  json seen = readElsewhere();
  ASSERT_TRUE(seen.is_object());
  json expected = json::array({json::array({"public.utf8-plain-text", "round trip \u00e9"}),
                               json::array({"text/plain;charset=utf-8", "round trip \u00e9"}),
                               json::array({"text/html", "<i>x</i>"}),
                               json::array({"application/x-orvek-big", big})});
  ASSERT_EQ(seen["items"].size(), 1u);
  EXPECT_EQ(seen["items"][0], expected);

  // Concealed text carries the password managers' hint; ASCII text is a STRING as well.
  pasteboard.clearContents();
  ASSERT_TRUE(pasteboard.writeObjects({desktop::NSPasteboardItem{
      {{"org.nspasteboard.ConcealedType", ""}, {desktop::NSPasteboardTypeString, "secret words"}}}}));
  json concealed = readElsewhere();
  ASSERT_EQ(concealed["items"].size(), 1u);
  EXPECT_EQ(concealed["items"][0],
            json::array({json::array({"org.nspasteboard.ConcealedType", ""}),
                         json::array({"x-kde-passwordManagerHint", "secret"}),
                         json::array({"public.utf8-plain-text", "secret words"}),
                         json::array({"text/plain;charset=utf-8", "secret words"}),
                         json::array({"STRING", "secret words"})}));

  // An empty snapshot written back leaves nobody owning the clipboard.
  pasteboard.clearContents();
  ASSERT_TRUE(pasteboard.writeObjects({}));
  EXPECT_EQ(readElsewhere()["items"], json::array());
}

TEST(RealDesktopPasteboard, NoOwnerIsAnEmptyPasteboard) {
  auto answer = ctl({"pasteboard"});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["items"], json::array());
}

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
