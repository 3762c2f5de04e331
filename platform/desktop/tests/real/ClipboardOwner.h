/*
 * Claims the selection in the constructor, then leaves the X connection to one thread that answers
 * conversion requests from the stored types. Small values go out in a single property write, while
 * larger ones become transfers that advance each time the requestor deletes the property. The
 * connection passes from the constructor to the thread and, after the join, to the destructor, so
 * it is used without a lock.
 */
#pragma once
// Another X client owning CLIPBOARD with the given targets, served from a thread of its own until
// it is destroyed; data beyond 64 KiB goes in INCR pieces. Include after the test headers: the X
// headers define macros (None, Bool) that clash with them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvek::testing {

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
    // Read back once, before the thread starts: it tells whether the claim succeeded, not whether
    // the selection is still held later.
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
      // XPending comes before poll because events already in Xlib's queue no longer make the
      // socket readable. The 20 ms limit bounds how long an idle thread takes to notice stop_.
      if (!XPending(d_)) {
        pollfd fd{ConnectionNumber(d_), POLLIN, 0};
        poll(&fd, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == SelectionRequest) {
        XSelectionRequestEvent& r = e.xselectionrequest;
        // The property starts as None, which means refusal, and is filled in only when a target
        // matches.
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
            // Format 32 data is passed to Xlib as longs, whatever their width.
            long size = static_cast<long>(data.size());
            // Selected before the INCR marker is written, so that the requestor's deletion of it,
            // which calls for the first piece, is not missed.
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
          // 150 KiB goes out as 64, 64 and 22 KiB, then as an empty write that marks the end; only
          // then is the transfer dropped.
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

}  // namespace orvek::testing
