/*
 * Owns, serves and reads the X clipboard through one unmapped window, and reads the primary
 * selection the same way. Writing stores the content per target and claims the selection; other
 * clients' requests then arrive as events, which noteEvent passes to serve, so content is only
 * delivered while the display's events are being handled. Reading goes the other way: convert asks
 * the owner for one target and takeProperty collects the reply from the window. Both directions
 * split large content with the INCR protocol, paced by property deletions.
 */
#include "platform/desktop/detail/linux/Selections.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <set>

#include "platform/desktop/detail/LinuxMapping.h"
#include "platform/desktop/detail/linux/Text.h"

namespace desktop::detail::linux_backend {

Selections::Selections(XDisplay& x) : x_(x), d_(x.display()) {
  // An unmapped window receives the clipboard's content and its owner changes.
  window_ = XCreateSimpleWindow(d_, x.root(), 0, 0, 1, 1, 0, 0, 0);
  // convert needs these events on its own window: each new piece of an INCR reply is announced
  // only by a PropertyNotify.
  XSelectInput(d_, window_, PropertyChangeMask);
  clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
  int error = 0;
  if (XFixesQueryExtension(d_, &fixesEvent_, &error))
    XFixesSelectSelectionInput(d_, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  else
    fixesEvent_ = -1;
  XSync(d_, False);
  x_.listen([this](const XEvent& e) { noteEvent(e); });
}

Selections::~Selections() {
  // The window must still exist here, since a clipboard manager fetches the content from its
  // owner; destroying the window gives up the selection.
  handOver();
  XDestroyWindow(d_, window_);
}

long Selections::changes() {
  // The round trip brings in events the server has already sent, so the count includes changes
  // made just before the call.
  XSync(d_, False);
  x_.drain();
  return changes_;
}

void Selections::serveFor(std::chrono::nanoseconds d) {
  XEvent e;
  // The condition never matches, so the wait lasts the full time while requests from other clients
  // are answered through noteEvent.
  x_.waitFor(e, [](const XEvent&) { return false; }, std::chrono::steady_clock::now() + d);
}

std::vector<NSPasteboardItem> Selections::items() {
  // Own content is returned as it was written, without a conversion through the server. For a
  // foreign owner, an unreadable clipboard and an empty one both give an empty list.
  if (owns()) return ownItems_;
  auto content = readClipboard();
  if (!content || content->empty()) return {};
  NSPasteboardItem item;
  for (auto& [target, data] : *content)
    item.types.push_back({linux_map::pasteboardType(target), std::move(data)});
  return {item};
}

long Selections::clear() {
  // Clearing takes ownership with nothing to serve instead of leaving the selection ownerless, so
  // a following write() adds to an empty own clipboard.
  own({}, {});
  return changes();
}

bool Selections::write(const std::vector<NSPasteboardItem>& items) {
  // Writing appends to what is already owned, but the clipboard holds one item: a second write
  // without a clear() between them makes two and is refused, leaving the first in place.
  std::vector<NSPasteboardItem> all = owns() ? ownItems_ : std::vector<NSPasteboardItem>{};
  all.insert(all.end(), items.begin(), items.end());
  if (all.size() > 1) return false;
  if (all.empty() || all[0].types.empty()) {
    release();
    return true;
  }
  // Each type's own target, then the extra targets it adds unless the item lists them itself:
  // a snapshot of another owner's targets is served back as it was read.
  std::set<std::string> listed;
  for (const auto& [type, data] : all[0].types)
    listed.insert(linux_map::clipboardTargets(type, data).front().first);
  // If type A also adds target B and the item lists B itself, A's extra is skipped and B is served
  // with its own data. Among equal targets the first one wins.
  std::vector<std::pair<std::string, std::string>> targets;
  std::set<std::string> added;
  for (const auto& [type, data] : all[0].types) {
    auto served = linux_map::clipboardTargets(type, data);
    for (std::size_t i = 0; i < served.size(); ++i)
      if ((i == 0 || !listed.count(served[i].first)) && added.insert(served[i].first).second)
        targets.push_back(served[i]);
  }
  return own(all, targets);
}

// owned_ falls only once a SelectionClear has been handled, so the server is asked as well.
// Testing the flag first saves that round trip when nothing was claimed.
bool Selections::owns() { return owned_ && XGetSelectionOwner(d_, clipboard_) == window_; }

bool Selections::own(const std::vector<NSPasteboardItem>& items,
                     const std::vector<std::pair<std::string, std::string>>& targets) {
  served_.clear();
  for (auto& [name, data] : targets) served_.push_back({XInternAtom(d_, name.c_str(), False), data});
  ownItems_ = items;
  transfers_.clear();
  XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
  XSync(d_, False);
  // Claiming a selection has no reply of its own; only reading the owner back tells whether it
  // succeeded.
  owned_ = XGetSelectionOwner(d_, clipboard_) == window_;
  if (!owned_) {
    served_.clear();
    ownItems_.clear();
  }
  changes();
  return owned_;
}

void Selections::release() {
  if (owns()) XSetSelectionOwner(d_, clipboard_, None, CurrentTime);
  owned_ = false;
  served_.clear();
  ownItems_.clear();
  // Takes in the SelectionClear that giving up the selection causes, so that it can't wipe the
  // content of a later own().
  changes();
}

void Selections::handOver() {
  if (!owns() || served_.empty()) return;
  Atom manager = XInternAtom(d_, "CLIPBOARD_MANAGER", False);
  if (XGetSelectionOwner(d_, manager) == None) return;
  // SAVE_TARGETS asks the manager to copy the content. It does so by sending requests back here,
  // which are served during the wait below; its SelectionNotify ends the wait, or two seconds
  // pass.
  XConvertSelection(d_, manager, XInternAtom(d_, "SAVE_TARGETS", False), None, window_,
                    CurrentTime);
  XFlush(d_);
  XEvent e;
  x_.waitFor(e, [&](const XEvent& ev) {
    return ev.type == SelectionNotify && ev.xselection.selection == manager;
  }, std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

std::optional<std::vector<std::pair<std::string, std::string>>> Selections::readClipboard() {
  std::vector<std::pair<std::string, std::string>> out;
  // No owner gives an empty list, which differs from none: none means there is an owner whose
  // content couldn't be read in full.
  if (XGetSelectionOwner(d_, clipboard_) == None) return out;
  // An owner that answers slowly, or lists more than can be read in time, is unreadable.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTotalTimeoutMs);
  auto targets = convert(XInternAtom(d_, "TARGETS", False), until);
  if (!targets) return std::nullopt;
  const auto* atoms = reinterpret_cast<const unsigned long*>(targets->data());
  // Xlib hands out 32-bit property items as longs, so where a long has 8 bytes a reply of 24 bytes
  // lists 3 atoms.
  std::size_t count = targets->size() / sizeof(unsigned long);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Atom target = atoms[i];
    char* raw = XGetAtomName(d_, target);
    if (!raw) continue;
    std::string name = raw;
    XFree(raw);
    // These targets belong to the selection protocol and carry no content.
    if (name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS")
      continue;
    auto data = convert(target, until);
    // One failed target fails the whole read, so a partial clipboard is never returned as if
    // complete.
    if (!data) return std::nullopt;
    total += data->size();
    if (total > kClipboardCap) return std::nullopt;
    out.push_back({clean(name.c_str()), std::move(*data)});
  }
  return out;
}

std::optional<std::string> Selections::primaryText() {
  if (XGetSelectionOwner(d_, XA_PRIMARY) == None) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTotalTimeoutMs);
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"})
    if (auto data = convert(XInternAtom(d_, target, False), until, XA_PRIMARY))
      return utf8::isValid(*data) ? *data : utf8::repair(*data);
  return std::nullopt;
}

void Selections::noteEvent(const XEvent& e) {
  if (fixesEvent_ >= 0 && e.type == fixesEvent_ + XFixesSelectionNotify) ++changes_;
  if (e.type == SelectionClear && e.xselectionclear.selection == clipboard_) {
    served_.clear();
    ownItems_.clear();
    owned_ = false;
  }
  if (e.type == SelectionRequest) serve(e.xselectionrequest);
  // The client deleting the property means it has taken the last piece. Content of kPiece + 10
  // bytes goes out as kPiece, then 10, then 0 bytes; the empty piece tells the client that it is
  // complete, and the transfer ends.
  if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != e.xproperty.window || it->property != e.xproperty.atom) continue;
      std::size_t n = std::min(kPiece, it->data.size() - it->sent);
      XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->sent),
                      static_cast<int>(n));
      it->sent += n;
      if (n == 0) transfers_.erase(it);
      XFlush(d_);
      break;
    }
  }
}

void Selections::serve(const XSelectionRequestEvent& r) {
  // The answer starts with property None, which means refused, and stays so unless a target below
  // matches.
  XSelectionEvent answer{SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target,
                         None, r.time};
  // Older clients may name no property; by convention the target's atom is used then.
  Atom property = r.property == None ? r.target : r.property;
  Atom targets = XInternAtom(d_, "TARGETS", False);
  if (r.selection == clipboard_ && owned_) {
    if (r.target == targets) {
      std::vector<Atom> list{targets};
      for (auto& [atom, data] : served_) list.push_back(atom);
      XChangeProperty(d_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      answer.property = property;
    }
    for (auto& [atom, data] : served_) {
      if (r.target != atom) continue;
      answer.property = property;
      if (data.size() <= kPiece) {
        XChangeProperty(d_, r.requestor, property, atom, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
      } else {
        // Large content goes in pieces, each when the client has taken the last.
        long size = static_cast<long>(data.size());
        // Selected before the INCR announcement is written, or the deletion that asks for the
        // first piece could be missed.
        XSelectInput(d_, r.requestor, PropertyChangeMask);
        XChangeProperty(d_, r.requestor, property, XInternAtom(d_, "INCR", False), 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
        transfers_.push_back({r.requestor, property, atom, data});
      }
      break;
    }
  }
  // Sent last, because the client reads the property as soon as this arrives.
  XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
  XFlush(d_);
}

std::optional<std::string> Selections::takeProperty(Atom property, Atom& type) {
  std::string data;
  long offset = 0;
  while (true) {
    int format;
    unsigned long count, after;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d_, window_, property, offset, 1 << 20, False, AnyPropertyType, &type,
                           &format, &count, &after, &raw) != Success)
      return std::nullopt;
    std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (raw) data.append(reinterpret_cast<char*>(raw), count * unit);
    if (raw) XFree(raw);
    if (after == 0) break;
    offset += static_cast<long>(count * unit / 4);
    if (data.size() > kClipboardCap) return std::nullopt;
  }
  // Deleted only after everything was read. In an INCR transfer this deletion is also the signal
  // for the owner to send the next piece.
  XDeleteProperty(d_, window_, property);
  XFlush(d_);
  return data;
}

std::optional<std::string> Selections::convert(Atom target,
                                               std::chrono::steady_clock::time_point total,
                                               Atom selection) {
  if (!selection) selection = clipboard_;
  Atom property = XInternAtom(d_, "ORVEK_CLIPBOARD", False);
  Atom incr = XInternAtom(d_, "INCR", False);
  // Clears what an earlier conversion that was given up may have left, so it can't be taken for
  // this reply.
  XDeleteProperty(d_, window_, property);
  XConvertSelection(d_, selection, target, property, window_, CurrentTime);
  XFlush(d_);
  // The earlier limit wins: one target gets at most kTypeTimeoutMs, and less when the caller's
  // total is nearly used up. All pieces of an INCR reply share this deadline.
  auto deadline = std::min(total, std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(kTypeTimeoutMs));
  XEvent e;
  if (!x_.waitFor(e, [&](const XEvent& ev) {
        return ev.type == SelectionNotify && ev.xselection.requestor == window_ &&
               ev.xselection.selection == selection;
      }, deadline))
    return std::nullopt;
  // The owner refused this target.
  if (e.xselection.property == None) return std::nullopt;
  Atom type;
  auto data = takeProperty(property, type);
  // An INCR type means the property held only an announcement, and taking it has already asked for
  // the first piece.
  if (!data || type != incr) return data;
  std::string whole;
  while (true) {
    if (!x_.waitFor(e, [&](const XEvent& ev) {
          return ev.type == PropertyNotify && ev.xproperty.window == window_ &&
                 ev.xproperty.atom == property && ev.xproperty.state == PropertyNewValue;
        }, deadline))
      return std::nullopt;
    auto piece = takeProperty(property, type);
    if (!piece) return std::nullopt;
    // An empty piece marks the end of the content.
    if (piece->empty()) return whole;
    whole += *piece;
    if (whole.size() > kClipboardCap) return std::nullopt;
  }
}

}  // namespace desktop::detail::linux_backend
