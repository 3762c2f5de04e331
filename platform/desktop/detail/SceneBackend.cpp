// The scene desktop: an in-memory desktop loaded from a JSON scene file (platform/desktop/
// SCENE.md). Time is virtual; waits and slow elements advance it and fire the scene's schedule.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/detail/Backend.h"
#include "platform/desktop/detail/TypedJson.h"
#include "platform/text/Utf8.h"

namespace desktop::detail {

namespace {

using nlohmann::json;

// Simulates a desktop from one JSON scene. Loading takes the element ids first, then the elements,
// applications and windows; afterwards the element vector keeps its size, so a handle is an index
// plus a hash. Reads, writes and actions on an element go through enter, which may move the
// virtual clock. Moving the clock runs the scheduled effects that have come due, through the same
// run that serves actions, writes and keys. Posted input is logged, then edits the focused field
// or clicks what lies under the point. publishState writes the outcome as JSON.
constexpr std::uint64_t kSystemWideToken = 1;
// An element's token is this plus its index in elements_, so the third element has token 18; the
// system-wide token stays below the range.
constexpr std::uint64_t kFirstElementToken = 16;
// The bit lies above the 32 bits of the pid, so the low half gives the pid back and one bit test
// tells such a handle from an element's much smaller token.
constexpr std::uint64_t kBareApplicationToken = 1ull << 40;  // | pid: an application without an element
constexpr double kDefaultTimeoutSeconds = 6.0;

// Virtual milliseconds from the scene (any double) as nanoseconds: negative and NaN are 0, and
// larger values than 2^62 ns (about 146 years) stop there, so that sums of them stay in range.
std::uint64_t msToNs(double ms) {
  constexpr double kMaxNs = 4611686018427387904.0;
  const double ns = ms * 1e6;
  // Negated so that NaN, which fails the comparison, also ends here as 0; with ns <= 0 it would
  // reach the cast, where its conversion is undefined.
  if (!(ns > 0)) return 0;
  // The cap is applied while the number is still a double, because converting one too large for 64
  // bits is undefined. 1.5 ms gives 1500000.
  return static_cast<std::uint64_t>(std::min(ns, kMaxNs));
}

// Relies on unsigned arithmetic wrapping around. The same token gives the same hash in each run,
// so a scene without hashes of its own stays reproducible.
std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser: default hashes of elements
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// While loading, the exception leaves the constructor, so no half-loaded backend comes into being;
// when an effect causes it, run catches it. where is a path into the scene, such as
// elements/ok/pid.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw DesktopError("scene " + where + ": " + what);
}

// One accessible object. An entry in errors wins over an attribute of the same name, and an
// attribute holding null is present but answers kAXErrorNoValue to a single read. The effect maps
// are keyed by action name, attribute name and decimal key code. reads and copiedChildren feed
// only the counters in the state file.
struct Element {
  std::string id;
  pid_t pid = 0;
  // Set when the scene states a pid or propagatePids hands one down; it tells an unknown owner
  // from a stated 0.
  bool hasPid = false;
  bool dead = false;
  std::map<std::string, Value, std::less<>> attributes;
  std::set<std::string, std::less<>> settable;
  std::vector<std::string> actions;
  std::map<std::string, int, std::less<>> errors;
  bool batchFails = false, countFails = false, rangeFails = false;
  double readDelayMs = 0;
  std::set<std::string, std::less<>> slowAttributes;  // empty: every attribute is slow
  std::uint64_t hash = 0;
  std::map<std::string, json, std::less<>> onAction, onSet, onKey;
  long reads = 0, copiedChildren = 0;
};

// element is the index of the application's root. Without one, application() gives out a bare
// handle and posted keys find no focused field.
struct App {
  NSRunningApplication info;
  std::string activation = "succeeds";  // "succeeds", "fails" or "delayed"
  double activationDelayMs = 0;
  std::optional<std::size_t> element;
  std::vector<std::string> schemes;
};

// order breaks ties, so entries due at the same moment run in the order in which they were
// scheduled.
struct Scheduled {
  std::uint64_t atNs;
  std::uint64_t order;
  json ops;
};

// After load, elements_ and apps_ gain and lose no entries, which is why calls may keep pointers
// into them while effects run. windows_, pasteboard_ and schedule_ do change at run time, so
// references into those must not be kept across run or advance.
class SceneBackend : public Backend {
 public:
  SceneBackend(const std::string& path, std::optional<std::string> statePath)
      : statePath_(std::move(statePath)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DesktopError("cannot read the scene file " + path);
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns parse exceptions off: bad text gives a discarded value, and the
    // error thrown below can name the file.
    json j = json::parse(text.str(), nullptr, false);
    if (j.is_discarded()) throw DesktopError("the scene file " + path + " is not valid JSON");
    if (!j.is_object()) throw DesktopError("the scene file " + path + " is not a JSON object");
    load(j);
  }

  // ---- accessibility ----
  AXUIElement systemWide() override { return AXUIElement(kSystemWideToken, mix(kSystemWideToken)); }
  // Makes a handle without checking that the process exists; enter finds that out when the handle
  // is used. The detour through uint32_t keeps a negative pid from spreading its sign over the
  // marker bit.
  AXUIElement application(pid_t pid) override {
    if (auto* a = app(pid); a && a->element) return handle(*a->element);
    std::uint64_t t = kBareApplicationToken | static_cast<std::uint32_t>(pid);
    return AXUIElement(t, mix(t));
  }

  // The order of the checks decides the answer: life and delay in enter, then a scripted error, a
  // missing attribute, and a null value. A read that ends in one of the last three has still been
  // counted. out is written on success only.
  AXError copyAttribute(const AXUIElement& e, std::string_view name, Value& out) override {
    if (e.token() == kSystemWideToken) return systemWideAttribute(name, out);
    Element* el = nullptr;
    if (AXError err = enter(e, &el, {name}); err != kAXErrorSuccess) return err;
    ++el->reads;
    if (auto it = el->errors.find(name); it != el->errors.end()) return AXError(it->second);
    auto it = el->attributes.find(name);
    if (it == el->attributes.end()) return kAXErrorAttributeUnsupported;
    if (it->second.isNull()) return kAXErrorNoValue;
    // Counts the elements handed over and not the calls: a full copy of 500 children adds 500, a
    // page of 20 through copyRange adds 20.
    if (name == "AXChildren") el->copiedChildren += static_cast<long>(it->second.array().size());
    out = it->second;
    return kAXErrorSuccess;
  }

  AXError attributeNames(const AXUIElement& e, std::vector<std::string>& out) override {
    if (e.token() == kSystemWideToken) {
      out = {"AXRole", "AXFocusedApplication", "AXFocusedUIElement"};
      return kAXErrorSuccess;
    }
    Element* el = nullptr;
    if (AXError err = enter(e, &el, {"*names"}); err != kAXErrorSuccess) return err;
    out.clear();
    for (const auto& [name, _] : el->attributes) out.push_back(name);
    // A name that only has a scripted error is listed too, since reading it gives that error and
    // not "unsupported"; the test below keeps a name found in both maps from appearing twice.
    for (const auto& [name, _] : el->errors)
      if (!el->attributes.count(name)) out.push_back(name);
    return kAXErrorSuccess;
  }

  // enter runs once for the whole batch, so a slow element costs its delay once: three attributes
  // at 200 ms take 200 ms here and 600 ms through copyAttribute. There is one result per name, in
  // the order asked, with a failure as an error value in its slot, so callers can match by index.
  AXError copyMultiple(const AXUIElement& e, const std::vector<std::string>& names,
                       std::vector<Value>& out) override {
    if (e.token() == kSystemWideToken) {
      out.clear();
      for (const auto& n : names) {
        Value v;
        // A system-wide name that fails becomes a null value, where an element would give an error
        // value, but it still fills its slot.
        out.push_back(systemWideAttribute(n, v) == kAXErrorSuccess ? v : Value());
      }
      return kAXErrorSuccess;
    }
    Element* el = nullptr;
    std::vector<std::string_view> views(names.begin(), names.end());
    if (AXError err = enter(e, &el, views); err != kAXErrorSuccess) return err;
    ++el->reads;
    // Checked after the count, so the failed batch shows in the counters and a caller's fallback
    // to single reads can be seen there.
    if (el->batchFails) return kAXErrorFailure;
    out.clear();
    out.reserve(names.size());
    for (const auto& n : names) {
      if (auto it = el->errors.find(n); it != el->errors.end()) {
        out.push_back(Value::axError(it->second));
        continue;
      }
      auto it = el->attributes.find(n);
      if (it == el->attributes.end()) {
        out.push_back(Value::axError(kAXErrorAttributeUnsupported));
        continue;
      }
      if (n == "AXChildren") el->copiedChildren += static_cast<long>(it->second.array().size());
      out.push_back(it->second);
    }
    return kAXErrorSuccess;
  }

  // Tells the length of an array without adding to copiedChildren. An attribute that is not an
  // array is an illegal argument, not an unsupported one.
  AXError attributeCount(const AXUIElement& e, std::string_view name, long& count) override {
    Element* el = nullptr;
    if (AXError err = enter(e, &el, {name}); err != kAXErrorSuccess) return err;
    ++el->reads;
    if (el->countFails) return kAXErrorFailure;
    if (auto it = el->errors.find(name); it != el->errors.end()) return AXError(it->second);
    auto it = el->attributes.find(name);
    if (it == el->attributes.end()) return kAXErrorAttributeUnsupported;
    if (it->second.kind() != CFTypeKind::array) return kAXErrorIllegalArgument;
    count = static_cast<long>(it->second.array().size());
    return kAXErrorSuccess;
  }

  AXError copyRange(const AXUIElement& e, std::string_view name, long index, long max,
                    std::vector<Value>& out) override {
    Element* el = nullptr;
    if (AXError err = enter(e, &el, {name}); err != kAXErrorSuccess) return err;
    ++el->reads;
    if (el->rangeFails) return kAXErrorFailure;
    if (auto it = el->errors.find(name); it != el->errors.end()) return AXError(it->second);
    auto it = el->attributes.find(name);
    if (it == el->attributes.end()) return kAXErrorAttributeUnsupported;
    const auto& all = it->second.array();
    if (it->second.kind() != CFTypeKind::array || index > static_cast<long>(all.size()))
      return kAXErrorIllegalArgument;
    // Cuts the page at the end of the array: with 10 children, index 8 and max 5 give the last 2.
    // Index 10 gives an empty page, and index 11 was refused above.
    long n = std::min<long>(max, static_cast<long>(all.size()) - index);
    out.assign(all.begin() + index, all.begin() + index + n);
    if (name == "AXChildren") el->copiedChildren += n;
    return kAXErrorSuccess;
  }

  AXError isSettable(const AXUIElement& e, std::string_view name, bool& settable) override {
    Element* el = nullptr;
    if (AXError err = enter(e, &el, {name}); err != kAXErrorSuccess) return err;
    if (auto it = el->errors.find(name); it != el->errors.end()) return AXError(it->second);
    // Looks only at the settable list, so a name the element lacks answers success with false, and
    // an attribute may be settable before it has a value.
    settable = el->settable.count(name) > 0;
    return kAXErrorSuccess;
  }

  // Stores the value first and runs onSet afterwards, so an effect on the same attribute has the
  // last word. Effects write through assign and not through this method, so a write made by onSet
  // does not set off another onSet.
  AXError setAttribute(const AXUIElement& e, std::string_view name, const Value& v) override {
    Element* el = nullptr;
    if (AXError err = enter(e, &el, {name}); err != kAXErrorSuccess) return err;
    if (auto it = el->errors.find(name); it != el->errors.end()) return AXError(it->second);
    if (!el->settable.count(name)) return kAXErrorAttributeUnsupported;
    log({{"event", "set"}, {"element", el->id}, {"attribute", std::string(name)},
         {"value", typedJson(v, namer())}});
    // focus, assign and run address elements by index, and the distance from the start of the
    // vector gives it back.
    std::size_t index = static_cast<std::size_t>(el - elements_.data());
    // Only a boolean true moves the focus, which touches other elements as well; any other value
    // is stored like a plain attribute.
    if (name == "AXFocused" && v.kind() == CFTypeKind::boolean && v.booleanValue())
      focus(index);
    else
      assign(index, std::string(name), v);
    if (auto it = el->onSet.find(name); it != el->onSet.end()) run(it->second, index);
    return kAXErrorSuccess;
  }

  AXError actionNames(const AXUIElement& e, std::vector<std::string>& out) override {
    Element* el = nullptr;
    if (AXError err = enter(e, &el, {"*actions"}); err != kAXErrorSuccess) return err;
    out = el->actions;
    return kAXErrorSuccess;
  }

  // Being listed is enough for an action to succeed: one without effects is logged and changes
  // nothing else, while an unlisted one is refused and leaves no log entry.
  AXError performAction(const AXUIElement& e, std::string_view action) override {
    Element* el = nullptr;
    if (AXError err = enter(e, &el, {"*actions"}); err != kAXErrorSuccess) return err;
    if (std::find(el->actions.begin(), el->actions.end(), action) == el->actions.end())
      return kAXErrorActionUnsupported;
    log({{"event", "action"}, {"element", el->id}, {"action", std::string(action)}});
    std::size_t index = static_cast<std::size_t>(el - elements_.data());
    if (auto it = el->onAction.find(action); it != el->onAction.end()) run(it->second, index);
    return kAXErrorSuccess;
  }

  // Finds the deepest element under the point. From the system-wide handle, the first window in
  // list order that holds the point and whose owner has a root element supplies the one root; from
  // an element, the search stays within its subtree.
  AXError elementAtPosition(const AXUIElement& root, CGPoint p, AXUIElement& out) override {
    std::vector<std::size_t> roots;
    if (root.token() == kSystemWideToken) {
      for (const auto& w : windows_) {
        const Value* owner = w.find(kCGWindowOwnerPID);
        CGRect r;
        const Value* b = w.find(kCGWindowBounds);
        if (!owner || !b || !CGRectMakeWithDictionaryRepresentation(*b, r) ||
            !CGRectContainsPoint(r, p))
          continue;
        // A window whose owner is not listed or has no root element is passed over, and the next
        // window gets its chance.
        if (auto* a = app(static_cast<pid_t>(owner->integerValue())); a && a->element) {
          roots.push_back(*a->element);
          break;
        }
      }
    } else {
      Element* el = nullptr;
      if (AXError err = enter(root, &el, {"*position"}); err != kAXErrorSuccess) return err;
      roots.push_back(static_cast<std::size_t>(el - elements_.data()));
    }
    std::optional<std::size_t> best;
    int bestDepth = -1;
    std::set<std::size_t> seen;
    std::vector<std::pair<std::size_t, int>> stack;
    for (auto r : roots) stack.push_back({r, 0});
    while (!stack.empty()) {
      auto [i, depth] = stack.back();
      stack.pop_back();
      // Stops at an element met before, so a cycle among the children ends, and at a dead one, so
      // nothing is found beneath it along this path.
      if (!seen.insert(i).second || elements_[i].dead) continue;
      CGRect frame;
      // Only a strictly deeper hit replaces the best one, so the first visited wins at equal
      // depth. A miss does not prune: children are still walked, and one that reaches outside its
      // parent's frame can be hit.
      if (depth > bestDepth && frameOf(i, frame) && CGRectContainsPoint(frame, p)) {
        best = i;
        bestDepth = depth;
      }
      auto c = elements_[i].attributes.find("AXChildren");
      if (c == elements_[i].attributes.end()) continue;
      const auto& kids = c->second.array();
      // Pushed in reverse because the stack returns the last one first; the first child is thus
      // visited first and wins a tie.
      for (auto k = kids.rbegin(); k != kids.rend(); ++k)
        if (auto idx = indexOf(k->element())) stack.push_back({*idx, depth + 1});
    }
    if (!best) return kAXErrorNoValue;
    out = handle(*best);
    return kAXErrorSuccess;
  }

  // Skips enter, so it spends no virtual time and still answers for an element whose application
  // has terminated.
  AXError pid(const AXUIElement& e, pid_t& out) override {
    if (e.token() == kSystemWideToken) return kAXErrorIllegalArgument;
    if (e.token() & kBareApplicationToken) {
      out = static_cast<pid_t>(e.token() & 0xffffffffu);
      return kAXErrorSuccess;
    }
    auto i = indexOf(e);
    if (!i) return kAXErrorInvalidUIElement;
    if (elements_[*i].dead) return kAXErrorInvalidUIElement;
    out = elements_[*i].pid;
    return kAXErrorSuccess;
  }

  // The limit is kept per process: set on one element, it holds for the others with the same pid.
  // The system-wide handle changes the default, which applies to processes without an entry of
  // their own.
  AXError setMessagingTimeout(const AXUIElement& e, float seconds) override {
    if (e.token() == kSystemWideToken) {
      defaultTimeout_ = seconds;
      return kAXErrorSuccess;
    }
    pid_t p = 0;
    if (AXError err = pid(e, p); err != kAXErrorSuccess) return err;
    timeouts_[p] = seconds;
    return kAXErrorSuccess;
  }

  // Returns the answer from before the prompt. With trusted false and trustedAfterPrompt true, the
  // first prompting call answers false and the next call true.
  bool trusted(bool prompt) override {
    bool answer = trusted_;
    if (prompt) {
      log({{"event", "trustPrompt"}, {"trusted", answer}});
      if (!trusted_ && trustedAfterPrompt_) trusted_ = true;
    }
    return answer;
  }

  std::string elementName(const AXUIElement& e) override {
    if (e.token() == kSystemWideToken) return "system-wide";
    if (e.token() & kBareApplicationToken) return "app:" + std::to_string(e.token() & 0xffffffffu);
    if (auto i = indexOf(e)) return elements_[*i].id;
    return "unknown";
  }
  std::optional<AXUIElement> elementNamed(const std::string& name) override {
    // The reserved names are matched before the scene's ids, so an element whose id is system-wide
    // or begins with app: cannot be found by name here.
    if (name == "system-wide") return systemWide();
    if (name.rfind("app:", 0) == 0) {
      try {
        // stol throws on text without a leading number and on one out of range; both become
        // nullopt.
        return application(static_cast<pid_t>(std::stol(name.substr(4))));
      } catch (...) {
        return std::nullopt;
      }
    }
    auto it = ids_.find(name);
    if (it == ids_.end()) return std::nullopt;
    return handle(it->second);
  }

  // ---- windows and workspace ----
  std::optional<std::vector<Value>> windowList(std::uint32_t option) override {
    // nullopt means that the list cannot be had, which callers can tell from a desktop without
    // windows.
    if (!windowListAvailable_) return std::nullopt;
    std::vector<Value> out;
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      if ((option & kCGWindowListOptionOnScreenOnly) && !windowOnScreen_[i]) continue;
      if ((option & kCGWindowListExcludeDesktopElements) && windowDesktop_[i]) continue;
      out.push_back(windows_[i]);
    }
    return out;
  }

  // Terminated applications stay in the list with their flag set. isActive is worked out here from
  // frontmost_, so there is no second copy to keep in step.
  std::vector<NSRunningApplication> runningApplications() override {
    std::vector<NSRunningApplication> out;
    for (const auto& a : apps_) {
      auto info = a.info;
      info.isActive = frontmost_ && *frontmost_ == info.processIdentifier;
      out.push_back(info);
    }
    return out;
  }
  std::optional<pid_t> frontmostApplication() override { return frontmost_; }

  // Logged before the checks, so refused attempts show up too. A delayed activation answers true
  // at once, but the application comes to the front only when the clock passes the delay, so a
  // caller must let time advance before it looks.
  bool activate(pid_t p, unsigned options) override {
    log({{"event", "activate"}, {"pid", p}, {"options", options}});
    App* a = app(p);
    if (!a || a->info.isTerminated || a->activation == "fails") return false;
    if (a->activation == "delayed") {
      schedule(nowNs_ + msToNs(a->activationDelayMs),
               json::array({json{{"frontmost", p}}}));
    } else {
      bringToFront(p);
    }
    return true;
  }
  // Unlike activate, a refused request leaves no log entry. Hiding the frontmost application
  // leaves it frontmost.
  bool setHidden(pid_t p, bool hidden) override {
    App* a = app(p);
    if (!a || a->info.isTerminated) return false;
    log({{"event", hidden ? "hide" : "unhide"}, {"pid", p}});
    a->info.isHidden = hidden;
    return true;
  }
  // The first listed application that names the scheme and has a path answers; whether it is
  // running plays no part.
  std::optional<std::string> handlerForScheme(const std::string& scheme) override {
    for (const auto& a : apps_)
      if (std::find(a.schemes.begin(), a.schemes.end(), scheme) != a.schemes.end() &&
          a.info.bundleURL)
        return a.info.bundleURL;
    return std::nullopt;
  }
  // The bundle of an application is its "path"; it is there while the scene lists the
  // application, running or not.
  std::optional<std::optional<std::string>> bundleAt(const std::string& path) override {
    // There are two levels of absence: the outer nullopt says that no application has this path,
    // an empty inner value that the application there has no bundle identifier.
    for (const auto& a : apps_)
      if (a.info.bundleURL == path) return a.info.bundleIdentifier;
    return std::nullopt;
  }

  // ---- input ----
  void post(std::optional<pid_t> target, const CGEvent& ev) override {
    // The entry goes into the log before the event takes effect, so an action set off by a click
    // comes after its input entry.
    json entry = {{"event", "input"}, {"type", static_cast<int>(ev.type)}};
    if (target) entry["pid"] = *target;
    switch (ev.type) {
      case CGEventType::keyDown:
      case CGEventType::keyUp:
        entry["kind"] = ev.type == CGEventType::keyDown ? "keyDown" : "keyUp";
        entry["keyCode"] = ev.keyCode;
        entry["flags"] = ev.flags;
        if (!ev.unicodeString.empty()) entry["text"] = ev.unicodeString;
        break;
      case CGEventType::scrollWheel:
        entry["kind"] = "scroll";
        entry["wheel1"] = ev.wheel1;
        entry["wheel2"] = ev.wheel2;
        entry["units"] = ev.units == CGScrollEventUnit::line ? "line" : "pixel";
        break;
      default:
        entry["kind"] = "mouse";
        entry["x"] = ev.location.x;
        entry["y"] = ev.location.y;
        entry["button"] = static_cast<int>(ev.button);
        break;
    }
    log(std::move(entry));
    // Key-down and left-button-down act on the scene. Key-up and scroll events are only logged,
    // and the remaining types do no more than move the pointer.
    if (ev.type == CGEventType::keyDown) {
      keyDown(target, ev);
    } else if (ev.type == CGEventType::leftMouseDown) {
      pointer_ = ev.location;
      click(ev.location);
    } else if (ev.type != CGEventType::keyUp && ev.type != CGEventType::scrollWheel) {
      pointer_ = ev.location;
    }
  }
  CGPoint pointer() override { return pointer_; }
  void warpPointer(CGPoint p) override {
    log({{"event", "warp"}, {"x", p.x}, {"y", p.y}});
    pointer_ = p;
  }
  bool secureInput() override { return secureInput_; }

  // ---- pasteboard ----
  long pasteboardChangeCount() override { return changeCount_; }
  std::vector<NSPasteboardItem> pasteboardItems() override { return pasteboard_; }
  // Counts even when the pasteboard was already empty. A clear followed by a write moves the count
  // by two, while the copy key below moves it by one.
  long clearPasteboard() override {
    pasteboard_.clear();
    return ++changeCount_;
  }
  std::optional<std::string> primarySelection() override { return primarySelection_; }
  bool writePasteboard(const std::vector<NSPasteboardItem>& items) override {
    pasteboard_.insert(pasteboard_.end(), items.begin(), items.end());
    ++changeCount_;
    return true;
  }

  // ---- clock ----
  std::uint64_t uptimeNanoseconds() override { return nowNs_; }
  std::chrono::system_clock::time_point now() override {
    // Wall time keeps step with the virtual clock: wallTime 1000 and 250 ms elapsed give 1000.25
    // s. The elapsed part is converted from integer nanoseconds on its own, so adding it to a
    // large double does not round small steps away.
    auto sinceStart = std::chrono::nanoseconds(nowNs_ - startNs_);
    return std::chrono::system_clock::time_point(
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(wallStart_))) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceStart);
  }
  // Returns without a real wait; scheduled effects that fall due within the span have run by then.
  void sleep(std::chrono::nanoseconds d) override { advance(static_cast<std::uint64_t>(d.count())); }

  void publishState() override {
    if (!statePath_) return;
    json s = stateJson();
    // Written under a temporary name and then renamed over the target, so that a reader polling
    // the file does not meet one still being written. The process id keeps two processes from
    // sharing the temporary file.
    std::string tmp = *statePath_ + ".tmp." + std::to_string(::getpid());
    {
      // The stream lives in its own block so that it is flushed and closed before the rename.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      // With the default handler dump throws on invalid UTF-8; here such bytes are replaced, so
      // odd text in a field cannot stop the state from being written.
      out << s.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      if (!out) return;
    }
    std::rename(tmp.c_str(), statePath_->c_str());
  }

 private:
  // ---- loading ----
  void load(const json& j) {
    trusted_ = boolKey(j, "trusted", true, "trusted");
    trustedAfterPrompt_ = boolKey(j, "trustedAfterPrompt", false, "trustedAfterPrompt");
    secureInput_ = boolKey(j, "secureInput", false, "secureInput");
    windowListAvailable_ = boolKey(j, "windowListAvailable", true, "windowListAvailable");
    // Must be set before the schedule is read further down, because atMs counts from startNs_.
    nowNs_ = startNs_ = msToNs(numberKey(j, "uptimeMs", 0, "uptimeMs"));
    wallStart_ = numberKey(j, "wallTime", 1.8e9, "wallTime");

    // Element ids first, so values anywhere can name any element.
    if (j.contains("elements")) {
      if (!j["elements"].is_object()) fail("elements", "expected an object of elements");
      // Hashes too: handles made while loading carry them.
      for (const auto& [id, ej] : j["elements"].items()) {
        Element e;
        e.id = id;
        // The size before push_back is the index this element will get, so the hash comes from its
        // own token. nlohmann's default object sorts its keys, so indices follow the ids and not
        // the file: b written before a still gives a index 0.
        e.hash = mix(kFirstElementToken + elements_.size());
        if (ej.is_object() && ej.contains("hash")) {
          if (!ej["hash"].is_number_unsigned()) fail("elements/" + id + "/hash", "expected an unsigned number");
          e.hash = ej["hash"].get<std::uint64_t>();
        }
        ids_[id] = elements_.size();
        elements_.push_back(std::move(e));
      }
    }
    auto resolve = resolver();
    if (j.contains("elements"))
      for (const auto& [id, ej] : j["elements"].items()) loadElement(elements_[ids_[id]], ej, resolve);

    if (j.contains("applications")) {
      if (!j["applications"].is_array()) fail("applications", "expected an array");
      for (std::size_t i = 0; i < j["applications"].size(); ++i)
        loadApp(j["applications"][i], "applications/" + std::to_string(i));
    }
    // Needs the children read by loadElement and the root elements read by loadApp, so it comes
    // after both.
    propagatePids();
    if (j.contains("windows")) loadWindows(j["windows"], resolve);
    if (j.contains("frontmost") && !j["frontmost"].is_null()) {
      if (!j["frontmost"].is_number_integer()) fail("frontmost", "expected a process identifier");
      frontmost_ = j["frontmost"].get<pid_t>();
    }
    // The focused application is the frontmost one unless the scene says otherwise. An explicit
    // null means that none has the focus; leaving the key out keeps this default.
    focusedApp_ = frontmost_;
    if (j.contains("focusedApplication")) {
      if (j["focusedApplication"].is_null()) focusedApp_.reset();
      else if (j["focusedApplication"].is_number_integer()) focusedApp_ = j["focusedApplication"].get<pid_t>();
      else fail("focusedApplication", "expected a process identifier or null");
    }
    if (j.contains("pointer")) {
      const auto& p = j["pointer"];
      if (!p.is_object() || !p.value("x", json()).is_number() || !p.value("y", json()).is_number())
        fail("pointer", "expected {\"x\", \"y\"}");
      pointer_ = {p["x"].get<double>(), p["y"].get<double>()};
    }
    if (j.contains("pasteboard")) loadPasteboard(j["pasteboard"]);
    if (j.contains("primarySelection")) {
      if (!j["primarySelection"].is_string()) fail("primarySelection", "expected a string");
      primarySelection_ = j["primarySelection"].get<std::string>();
    }
    if (j.contains("schedule")) {
      const auto& s = j["schedule"];
      if (!s.is_array()) fail("schedule", "expected an array");
      for (std::size_t i = 0; i < s.size(); ++i) {
        std::string at = "schedule/" + std::to_string(i);
        if (!s[i].is_object() || !s[i].value("atMs", json()).is_number())
          fail(at, "expected {\"atMs\": N, \"do\": [...]}");
        // A malformed effect stops the load here, whereas run would skip it without a word.
        checkOps(s[i].value("do", json::array()), at + "/do");
        // With uptimeMs 5000, atMs 200 falls due at 5200 ms; a negative atMs counts as 0. Even an
        // entry due at the start waits until the clock is advanced, so none runs during the load.
        schedule(startNs_ + msToNs(s[i]["atMs"].get<double>()),
                 s[i].value("do", json::array()));
      }
    }
  }

  // The contains test comes first because operator[] on a const json with a missing key is
  // undefined. A null does not count as missing: it fails the type check.
  static bool boolKey(const json& j, const char* key, bool def, const std::string& where) {
    if (!j.contains(key)) return def;
    if (!j[key].is_boolean()) fail(where, "expected true or false");
    return j[key].get<bool>();
  }
  static double numberKey(const json& j, const char* key, double def, const std::string& where) {
    if (!j.contains(key)) return def;
    if (!j[key].is_number()) fail(where, "expected a number");
    return j[key].get<double>();
  }
  static std::vector<std::string> stringList(const json& j, const std::string& where) {
    if (!j.is_array()) fail(where, "expected an array of strings");
    std::vector<std::string> out;
    for (const auto& s : j) {
      if (!s.is_string()) fail(where, "expected an array of strings");
      out.push_back(s.get<std::string>());
    }
    return out;
  }

  // Runs once the ids and hashes of all elements are known, because values and children may name
  // elements that are read later.
  void loadElement(Element& e, const json& j, const ElementResolver& resolve) {
    std::string where = "elements/" + e.id;
    if (!j.is_object()) fail(where, "expected an object");
    static const std::set<std::string> known = {
        "pid", "attributes", "children", "settable", "actions", "errors", "batchFails",
        "countFails", "rangeFails", "dead", "readDelayMs", "slowAttributes", "hash", "onAction",
        "onSet", "onKey"};
    // Unknown keys are refused, so a misspelt one stops the load and does not leave its setting at
    // the default.
    for (const auto& [k, _] : j.items())
      if (!known.count(k)) fail(where, "unknown key \"" + k + "\"");
    if (j.contains("pid")) {
      if (!j["pid"].is_number_integer()) fail(where + "/pid", "expected a process identifier");
      e.pid = j["pid"].get<pid_t>();
      e.hasPid = true;
    }
    if (j.contains("attributes")) {
      if (!j["attributes"].is_object()) fail(where + "/attributes", "expected an object");
      for (const auto& [name, v] : j["attributes"].items())
        e.attributes[name] = parseTypedValue(v, resolve, where + "/attributes/" + name);
    }
    if (j.contains("children")) {
      std::vector<Value> kids;
      for (const auto& id : stringList(j["children"], where + "/children")) {
        auto k = resolve(id);
        if (!k) fail(where + "/children", "no element \"" + id + "\"");
        kids.push_back(Value::element(*k));
      }
      // Stored after the attributes, so a children list replaces an AXChildren given there.
      e.attributes["AXChildren"] = Value::array(std::move(kids));
    }
    if (j.contains("settable"))
      for (auto& s : stringList(j["settable"], where + "/settable")) e.settable.insert(s);
    if (j.contains("actions")) e.actions = stringList(j["actions"], where + "/actions");
    if (j.contains("errors")) {
      if (!j["errors"].is_object()) fail(where + "/errors", "expected an object of error codes");
      for (const auto& [name, code] : j["errors"].items()) {
        if (!code.is_number_integer()) fail(where + "/errors/" + name, "expected an error code");
        e.errors[name] = code.get<int>();
      }
    }
    e.batchFails = boolKey(j, "batchFails", false, where + "/batchFails");
    e.countFails = boolKey(j, "countFails", false, where + "/countFails");
    e.rangeFails = boolKey(j, "rangeFails", false, where + "/rangeFails");
    e.dead = boolKey(j, "dead", false, where + "/dead");
    e.readDelayMs = numberKey(j, "readDelayMs", 0, where + "/readDelayMs");
    // Besides attribute names the list can hold *names, *actions and *position, which enter
    // receives from calls that are not about a single attribute.
    if (j.contains("slowAttributes"))
      for (auto& s : stringList(j["slowAttributes"], where + "/slowAttributes")) e.slowAttributes.insert(s);
    for (auto [key, effects] : {std::pair{"onAction", &e.onAction}, std::pair{"onSet", &e.onSet},
                                std::pair{"onKey", &e.onKey}}) {
      if (!j.contains(key)) continue;
      if (!j[key].is_object()) fail(where + "/" + key, "expected an object of effect lists");
      for (const auto& [name, ops] : j[key].items()) {
        checkOps(ops, where + "/" + key + "/" + name);
        (*effects)[name] = ops;
      }
    }
  }

  void loadApp(const json& j, const std::string& where) {
    if (!j.is_object() || !j.value("pid", json()).is_number_integer())
      fail(where, "expected an object with an integer \"pid\"");
    App a;
    a.info.processIdentifier = j["pid"].get<pid_t>();
    // A missing key and a null both mean that there is no value; any other type than a string, or
    // an object that parses to one, fails the load.
    auto optString = [&](const char* key) -> std::optional<std::string> {
      if (!j.contains(key) || j[key].is_null()) return std::nullopt;
      if (j[key].is_string()) return j[key].get<std::string>();
      if (j[key].is_object()) {  // {"bytes": HEX}: outside bytes, repaired
        Value v = parseTypedValue(j[key], resolver(), where + "/" + key);
        if (v.kind() == CFTypeKind::string) return v.string();
      }
      fail(where + "/" + key, "expected a string");
    };
    a.info.bundleIdentifier = optString("bundleIdentifier");
    a.info.localizedName = optString("name");
    a.info.bundleURL = optString("path");
    a.info.executableURL = optString("executable");
    if (!a.info.executableURL) a.info.executableURL = a.info.bundleURL;
    std::string policy = j.value("policy", std::string("regular"));
    if (policy == "regular") a.info.activationPolicy = NSApplicationActivationPolicy::regular;
    else if (policy == "accessory") a.info.activationPolicy = NSApplicationActivationPolicy::accessory;
    else if (policy == "prohibited") a.info.activationPolicy = NSApplicationActivationPolicy::prohibited;
    else fail(where + "/policy", "expected \"regular\", \"accessory\" or \"prohibited\"");
    a.info.isTerminated = boolKey(j, "terminated", false, where + "/terminated");
    a.info.isHidden = boolKey(j, "hidden", false, where + "/hidden");
    if (j.contains("activation")) {
      const auto& act = j["activation"];
      // A number is a delay: with 300, activate answers true and the application comes to the
      // front 300 ms later.
      if (act.is_number()) {
        a.activation = "delayed";
        a.activationDelayMs = act.get<double>();
      } else if (act == "succeeds" || act == "fails") {
        a.activation = act.get<std::string>();
      } else {
        fail(where + "/activation", "expected \"succeeds\", \"fails\" or a delay in ms");
      }
    }
    if (j.contains("element")) {
      if (!j["element"].is_string() || !ids_.count(j["element"].get<std::string>()))
        fail(where + "/element", "expected the id of an element");
      a.element = ids_[j["element"].get<std::string>()];
    }
    if (j.contains("schemes")) a.schemes = stringList(j["schemes"], where + "/schemes");
    if (j.contains("messagingTimeout")) {
      const double seconds = std::clamp(numberKey(j, "messagingTimeout", 0, where), -1e30, 1e30);  // a float holds it
      timeouts_[a.info.processIdentifier] = static_cast<float>(seconds);
    }
    apps_.push_back(std::move(a));
  }

  // Elements without their own "pid" belong to the application whose tree reaches them first.
  void propagatePids() {
    std::vector<std::size_t> queue;
    std::vector<bool> seen(elements_.size(), false);
    for (const auto& a : apps_)
      if (a.element) {
        auto& root = elements_[*a.element];
        if (!root.hasPid) root.pid = a.info.processIdentifier, root.hasPid = true;
      }
    // Each element with a pid is a starting point, not only the roots. If the root of application
    // 100 holds a and b, and a states pid 200 and holds c, then c gets 200 and b gets 100.
    for (std::size_t i = 0; i < elements_.size(); ++i)
      if (elements_[i].hasPid) queue.push_back(i);
    // Goes by index because the queue grows inside the loop and push_back may move its storage;
    // seen makes a cycle end.
    for (std::size_t q = 0; q < queue.size(); ++q) {
      std::size_t i = queue[q];
      if (seen[i]) continue;
      seen[i] = true;
      auto c = elements_[i].attributes.find("AXChildren");
      if (c == elements_[i].attributes.end()) continue;
      for (const auto& k : c->second.array()) {
        auto idx = indexOf(k.element());
        if (!idx) continue;
        auto& child = elements_[*idx];
        if (!child.hasPid) child.pid = elements_[i].pid, child.hasPid = true;
        // Filled in only where the scene gives no parent; for a shared child, the first parent to
        // reach it stays.
        if (!child.attributes.count("AXParent")) child.attributes["AXParent"] = Value::element(handle(i));
        queue.push_back(*idx);
      }
    }
  }

  // Serves both the load and the windows effect, hence the clearing. The three vectors share one
  // index and must grow together, since windowList reads the flags by window position.
  void loadWindows(const json& w, const ElementResolver& resolve) {
    if (!w.is_array()) fail("windows", "expected an array");
    windows_.clear();
    windowOnScreen_.clear();
    windowDesktop_.clear();
    for (std::size_t i = 0; i < w.size(); ++i) {
      std::string where = "windows/" + std::to_string(i);
      const auto& e = w[i];
      if (!e.is_object()) fail(where, "expected an object");
      std::map<std::string, Value> d;
      if (e.contains("layer")) d[kCGWindowLayer] = parseTypedValue(e["layer"], resolve, where + "/layer");
      else d[kCGWindowLayer] = Value::integer(0);
      if (e.contains("pid")) d[kCGWindowOwnerPID] = parseTypedValue(e["pid"], resolve, where + "/pid");
      if (e.contains("name")) d[kCGWindowName] = parseTypedValue(e["name"], resolve, where + "/name");
      d[kCGWindowNumber] = Value::integer(e.value("number", static_cast<std::int64_t>(i + 1)));
      if (e.contains("bounds")) {
        const auto& b = e["bounds"];
        // The four plain keys become the dictionary that CGRectMakeWithDictionaryRepresentation
        // reads. Another shape is kept as a typed value, so a scene can hold bounds that form no
        // rectangle, and hit-testing then passes the window over.
        if (b.is_object() && b.contains("x") && b.contains("y") && b.contains("width") && b.contains("height")) {
          std::map<std::string, Value> r;
          r["X"] = parseTypedValue(b["x"], resolve, where);
          r["Y"] = parseTypedValue(b["y"], resolve, where);
          r["Width"] = parseTypedValue(b["width"], resolve, where);
          r["Height"] = parseTypedValue(b["height"], resolve, where);
          d[kCGWindowBounds] = Value::dictionary(std::move(r));
        } else {
          d[kCGWindowBounds] = parseTypedValue(b, resolve, where + "/bounds");
        }
      }
      bool onScreen = boolKey(e, "onScreen", true, where + "/onScreen");
      d[kCGWindowIsOnscreen] = Value::boolean(onScreen);
      windows_.push_back(Value::dictionary(std::move(d)));
      windowOnScreen_.push_back(onScreen);
      windowDesktop_.push_back(boolKey(e, "desktop", false, where + "/desktop"));
    }
  }

  void loadPasteboard(const json& p) {
    if (!p.is_object()) fail("pasteboard", "expected an object");
    // Below 2^62 either way, so that the count can go on counting.
    const double count = numberKey(p, "changeCount", 0, "pasteboard/changeCount");
    // Negated so that NaN is refused as well. The cast below drops a fraction: 3.7 becomes 3.
    if (!(std::fabs(count) < 4611686018427387904.0)) fail("pasteboard/changeCount", "expected a count below 2^62");
    changeCount_ = static_cast<long>(count);
    if (!p.contains("items")) return;
    if (!p["items"].is_array()) fail("pasteboard/items", "expected an array");
    for (const auto& it : p["items"]) {
      NSPasteboardItem item;
      if (!it.is_array()) fail("pasteboard/items", "expected [[type, data], ...] per item");
      for (const auto& pair : it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
            !(pair[1].is_string() || pair[1].is_null()))
          fail("pasteboard/items", "expected [[type, data], ...] per item");
        std::string type = pair[0].get<std::string>();
        // A null stands for a type that is announced but cannot be read. It stays in types with an
        // empty string as its data, and stateJson turns it back into null.
        if (pair[1].is_null()) item.unreadableTypes.insert(type);
        item.types.push_back({type, pair[1].is_null() ? "" : pair[1].get<std::string>()});
      }
      pasteboard_.push_back(std::move(item));
    }
  }

  // Checks shapes and not targets: an unknown element id passes and is skipped by run. It calls
  // itself for the lists under after, so a mistake deep inside a delayed list also stops the load.
  void checkOps(const json& ops, const std::string& where) {
    if (!ops.is_array()) fail(where, "expected an array of effects");
    for (std::size_t i = 0; i < ops.size(); ++i) {
      std::string at = where + "/" + std::to_string(i);
      const auto& op = ops[i];
      if (!op.is_object() || op.empty()) fail(at, "expected an effect object");
      if (op.contains("set")) {
        const auto& s = op["set"];
        if (!s.is_object() || !s.value("attribute", json()).is_string() || !s.contains("value"))
          fail(at, "expected {\"set\": {\"element\", \"attribute\", \"value\"}}");
      } else if (op.contains("after")) {
        if (!op["after"].is_number()) fail(at, "expected {\"after\": ms, \"do\": [...]}");
        checkOps(op.value("do", json::array()), at + "/do");
      } else if (op.contains("frontmost") || op.contains("terminate")) {
        // Null is accepted for frontmost only, where it means that no application is in front.
        const auto& pid = op.contains("frontmost") ? op["frontmost"] : op["terminate"];
        if (!pid.is_number_integer() && !(op.contains("frontmost") && pid.is_null()))
          fail(at, "expected a process identifier");
      } else if (!op.contains("focus") && !op.contains("frontmost") && !op.contains("terminate") &&
                 !op.contains("windows") && !op.contains("pasteboard")) {
        fail(at, "unknown effect");
      }
    }
  }

  // ---- running ----
  ElementResolver resolver() {
    // Looks ids up at the moment of the call, so the first pass of load must be over before it is
    // used. It holds this and must not outlive the backend.
    return [this](const std::string& id) -> std::optional<AXUIElement> {
      auto it = ids_.find(id);
      if (it == ids_.end()) return std::nullopt;
      return handle(it->second);
    };
  }
  ElementNamer namer() {
    return [this](const AXUIElement& e) { return elementName(e); };
  }
  AXUIElement handle(std::size_t index) const {
    return AXUIElement(kFirstElementToken + index, elements_[index].hash);
  }
  // Token 18 gives index 2. The system-wide handle, bare application handles and tokens past the
  // end give nullopt. The hash plays no part, so elements with equal hashes stay distinct.
  std::optional<std::size_t> indexOf(const AXUIElement& e) const {
    if (e.token() < kFirstElementToken || (e.token() & kBareApplicationToken)) return std::nullopt;
    std::size_t i = e.token() - kFirstElementToken;
    if (i >= elements_.size()) return std::nullopt;
    return i;
  }
  // Finds terminated applications too, so a caller that needs a running one checks isTerminated.
  // If a pid is listed twice, the first entry answers.
  App* app(pid_t p) {
    for (auto& a : apps_)
      if (a.info.processIdentifier == p) return &a;
    return nullptr;
  }
  float timeoutFor(pid_t p) const {
    auto it = timeouts_.find(p);
    return it == timeouts_.end() ? defaultTimeout_ : it->second;
  }

  // Every call on an element passes here: gone elements fail, slow ones spend virtual time and
  // fail with cannot_complete when the application's messaging time-out runs out first.
  AXError enter(const AXUIElement& e, Element** out, std::initializer_list<std::string_view> names) {
    return enter(e, out, std::vector<std::string_view>(names));
  }
  AXError enter(const AXUIElement& e, Element** out, const std::vector<std::string_view>& names) {
    // A process without a root element: while it runs it answers like one that does not respond,
    // and once it has terminated or is not listed, like one that is gone.
    if (e.token() & kBareApplicationToken) {
      App* a = app(static_cast<pid_t>(e.token() & 0xffffffffu));
      return a && !a->info.isTerminated ? kAXErrorCannotComplete : kAXErrorInvalidUIElement;
    }
    if (e.token() == kSystemWideToken) return kAXErrorIllegalArgument;
    auto i = indexOf(e);
    if (!i) return kAXErrorInvalidUIElement;
    Element& el = elements_[*i];
    if (el.dead) return kAXErrorInvalidUIElement;
    if (App* a = app(el.pid); a && a->info.isTerminated) return kAXErrorInvalidUIElement;
    if (el.readDelayMs > 0) {
      // An empty list makes each call on the element slow; otherwise one listed name among those
      // asked for slows the whole call.
      bool slow = el.slowAttributes.empty();
      for (auto n : names) slow = slow || el.slowAttributes.count(n);
      if (slow) {
        double limitMs = timeoutFor(el.pid) * 1000.0;
        // With the default of 6 s, a delay of 8000 ms spends 6000 ms and fails, while one of
        // exactly 6000 ms succeeds. The read is counted here because callers count theirs only
        // after enter has succeeded.
        if (el.readDelayMs > limitMs) {
          ++el.reads;
          advance(msToNs(limitMs));
          return kAXErrorCannotComplete;
        }
        // Advancing runs the effects that fall due, so the caller goes on to read the attributes
        // as they stand after the wait.
        advance(msToNs(el.readDelayMs));
      }
    }
    *out = &el;
    return kAXErrorSuccess;
  }

  AXError systemWideAttribute(std::string_view name, Value& out) {
    if (name == "AXRole") {
      out = Value::string("AXSystemWide");
      return kAXErrorSuccess;
    }
    if (name == "AXFocusedApplication") {
      if (!focusedApp_) return kAXErrorNoValue;
      App* a = app(*focusedApp_);
      if (!a || a->info.isTerminated) return kAXErrorNoValue;
      // This may be a bare handle, when the application has no root element; asking it for
      // attributes then gives cannot_complete.
      out = Value::element(application(*focusedApp_));
      return kAXErrorSuccess;
    }
    if (name == "AXFocusedUIElement") {
      auto f = focusedField(std::nullopt);
      if (!f) return kAXErrorNoValue;
      out = Value::element(handle(*f));
      return kAXErrorSuccess;
    }
    return kAXErrorAttributeUnsupported;
  }

  // The focus is read from AXFocusedUIElement on the application's root element. A given target
  // wins over the focused application, so keys posted to a process reach its field while another
  // one has the focus.
  std::optional<std::size_t> focusedField(std::optional<pid_t> target) {
    pid_t p;
    if (target) p = *target;
    else if (focusedApp_) p = *focusedApp_;
    else return std::nullopt;
    App* a = app(p);
    if (!a || !a->element) return std::nullopt;
    auto& root = elements_[*a->element].attributes;
    auto it = root.find("AXFocusedUIElement");
    if (it == root.end() || it->second.kind() != CFTypeKind::element) return std::nullopt;
    return indexOf(it->second.element());
  }

  // False when either attribute is missing, has the wrong type or is not finite; such an element
  // cannot be hit, though its children can.
  bool frameOf(std::size_t i, CGRect& r) const {
    const auto& a = elements_[i].attributes;
    auto p = a.find("AXPosition"), s = a.find("AXSize");
    CGPoint pt;
    CGSize sz;
    if (p == a.end() || s == a.end() || !p->second.getValue(pt) || !s->second.getValue(sz)) return false;
    r = {pt, sz};
    return std::isfinite(pt.x) && std::isfinite(pt.y) && std::isfinite(sz.width) && std::isfinite(sz.height);
  }

  // Stores without looking at the settable list and without running onSet, which are the concern
  // of setAttribute. Writing AXValue leaves the range and the selected text as they were.
  void assign(std::size_t i, const std::string& name, const Value& v) {
    auto& a = elements_[i].attributes;
    a[name] = v;
    if (name == "AXSelectedTextRange") {  // keep the selected text in step with the range
      CFRange r;
      auto val = a.find("AXValue");
      // With AXValue "hello", the range {1, 3} makes the selected text "ell".
      if (v.getValue(r) && val != a.end() && val->second.kind() == CFTypeKind::string)
        a["AXSelectedText"] = Value::string(utf16Slice(val->second.string(), r.location, r.length));
    }
  }

  // Keeps one application consistent: the old element's AXFocused turns false, the root's
  // AXFocusedUIElement names the new one, and the new one's AXFocused turns true. Other
  // applications keep their own focus, and frontmost_ does not change.
  void focus(std::size_t i) {
    pid_t p = elements_[i].pid;
    if (App* a = app(p); a && a->element) {
      auto& root = elements_[*a->element].attributes;
      if (auto old = root.find("AXFocusedUIElement"); old != root.end())
        if (auto oi = indexOf(old->second.element()); oi && *oi != i)
          elements_[*oi].attributes["AXFocused"] = Value::boolean(false);
      root["AXFocusedUIElement"] = Value::element(handle(i));
    }
    elements_[i].attributes["AXFocused"] = Value::boolean(true);
  }

  void bringToFront(pid_t p) {
    frontmost_ = p;
    focusedApp_ = p;
    if (App* a = app(p)) a->info.isHidden = false;
  }

  void schedule(std::uint64_t atNs, json ops) {
    schedule_.push_back({atNs, nextOrder_++, std::move(ops)});
  }

  // Plays the schedule up to now plus ns. Entries added on the way join in if they fall due in
  // time: when 100 ms pass over an entry at 30 ms that says after 20, the nested list runs at 50
  // ms; after 80 would leave it waiting for 110 ms.
  void advance(std::uint64_t ns) {
    std::uint64_t target = nowNs_ + ns;
    while (true) {
      auto next = std::min_element(schedule_.begin(), schedule_.end(), [](const auto& a, const auto& b) {
        return a.atNs != b.atNs ? a.atNs < b.atNs : a.order < b.order;
      });
      if (next == schedule_.end() || next->atNs > target) break;
      // Copied out and erased before it runs, because its effects may schedule more and so
      // invalidate the iterator.
      Scheduled s = *next;
      schedule_.erase(next);
      // The clock stands at the entry's own time while it runs, so that a nested after counts from
      // there; max keeps it from moving back.
      nowNs_ = std::max(nowNs_, s.atNs);
      run(s.ops, std::nullopt);
    }
    nowNs_ = target;
  }

  // Carries out effects in order and spends no virtual time on them. self is the element whose
  // action, write or key set them off, and is empty for scheduled lists.
  void run(const json& ops, std::optional<std::size_t> self) {
    auto resolve = [&](const std::string& id) -> std::optional<AXUIElement> {
      if (id == "self" && self) return handle(*self);
      return resolver()(id);
    };
    for (const auto& op : ops) {
      // The try sits inside the loop, so a failing effect is skipped and those after it still run.
      try {
        if (op.contains("set")) {
          const auto& s = op["set"];
          // Without an element key the effect falls on self. An id that is stated but unknown
          // leaves no target and does not fall back to self.
          std::optional<std::size_t> target = self;
          if (s.contains("element")) {
            auto e = resolve(s["element"].get<std::string>());
            target = e ? indexOf(*e) : std::nullopt;
          }
          if (!target) continue;
          assign(*target, s["attribute"].get<std::string>(), parseTypedValue(s["value"], resolve, "effect"));
        } else if (op.contains("focus")) {
          if (auto e = resolve(op["focus"].get<std::string>()))
            if (auto i = indexOf(*e)) focus(*i);
        } else if (op.contains("frontmost")) {
          if (op["frontmost"].is_null()) frontmost_.reset(), focusedApp_.reset();
          else bringToFront(op["frontmost"].get<pid_t>());
        } else if (op.contains("terminate")) {
          // The entry stays in apps_ with its flag set, and from then on enter refuses the
          // application's elements. No other application moves to the front in its place.
          if (App* a = app(op["terminate"].get<pid_t>())) {
            a->info.isTerminated = true;
            if (frontmost_ == a->info.processIdentifier) frontmost_.reset();
            if (focusedApp_ == a->info.processIdentifier) focusedApp_.reset();
          }
        } else if (op.contains("windows")) {
          loadWindows(op["windows"], resolve);
        } else if (op.contains("pasteboard")) {
          // get throws on a value that is not a string before anything is assigned, so the old
          // items and the count survive.
          pasteboard_ = {NSPasteboardItem{{{NSPasteboardTypeString, op["pasteboard"].get<std::string>()}}}};
          ++changeCount_;
        } else if (op.contains("after")) {
          // The delayed list later runs without self, so its set effects must name their elements.
          schedule(nowNs_ + msToNs(op["after"].get<double>()),
                   op.value("do", json::array()));
        }
      } catch (const std::exception&) {
        // An effect that does not fit the scene at this moment (a malformed value met only when
        // it runs) changes nothing.
      }
    }
  }

  // ---- text editing through posted keys ----
  static std::size_t utf16Offset(const std::string& s, long units) {
    // Ranges count UTF-16 units while the string holds UTF-8, so this walks whole characters and
    // adds up their units. In a, an emoji and b, 3 units lead to byte 5. A position inside a
    // surrogate pair moves past the character, and one beyond the end gives the size in bytes.
    std::size_t i = 0;
    long u = 0;
    while (i < s.size() && u < units) {
      std::size_t start = i;
      auto c = utf8::next(s, i);
      // Forces progress if next leaves i where it was; otherwise the loop would not end.
      if (i == start) ++i;
      u += c && *c > 0xFFFF ? 2 : 1;
    }
    return i;
  }
  static long utf16Length(const std::string& s) {
    long u = 0;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t start = i;
      auto c = utf8::next(s, i);
      if (i == start) ++i;
      u += c && *c > 0xFFFF ? 2 : 1;
    }
    return u;
  }
  // A negative location or length gives an empty string, and a range that runs past the end is cut
  // there.
  static std::string utf16Slice(const std::string& s, long location, long length) {
    if (location < 0 || length < 0) return "";
    std::size_t a = utf16Offset(s, location), b = utf16Offset(s, location + length);
    return s.substr(a, b - a);
  }

  // Typing, pasting and deleting meet here. Typing X over "hello" with the range {1, 3} gives
  // "hXo" and puts the caret at 2, just after the inserted text.
  void replaceSelection(std::size_t field, const std::string& text, bool deleteBackward) {
    auto& a = elements_[field].attributes;
    std::string value = a.count("AXValue") && a["AXValue"].kind() == CFTypeKind::string ? a["AXValue"].string() : "";
    long len = utf16Length(value);
    // Without a stored range the caret is taken to be at the end, so text is appended.
    CFRange r{len, 0};
    if (auto it = a.find("AXSelectedTextRange"); it != a.end()) it->second.getValue(r);
    // The range can be out of date, since writing AXValue does not adjust it. Location is clamped
    // first because the limit for length depends on it: {10, 3} on "hello" becomes {5, 0}.
    r.location = std::clamp(r.location, 0L, len);
    r.length = std::clamp(r.length, 0L, len - r.location);
    // An existing selection is removed as it is. A bare caret takes the unit before it: "abc" with
    // the caret at 3 gives {2, 1} and leaves "ab". At 0 there is nothing to take.
    if (deleteBackward && r.length == 0 && r.location > 0) r = {r.location - 1, 1};
    std::size_t from = utf16Offset(value, r.location), to = utf16Offset(value, r.location + r.length);
    value = value.substr(0, from) + text + value.substr(to);
    a["AXValue"] = Value::string(value);
    a["AXSelectedTextRange"] = Value::range({r.location + utf16Length(text), 0});
    a["AXSelectedText"] = Value::string("");
    // Runs last, when value, range and selected text agree. Keys do not pass through setAttribute,
    // so the settable list is not consulted and no set entry is logged.
    if (auto it = elements_[field].onSet.find("AXValue"); it != elements_[field].onSet.end())
      run(it->second, field);
  }

  void keyDown(std::optional<pid_t> target, const CGEvent& ev) {
    auto field = focusedField(target);
    if (!field || elements_[*field].dead) return;
    // A scripted key replaces the built-in editing altogether. It is found by key code alone, so
    // "36" matches with or without modifiers.
    if (auto it = elements_[*field].onKey.find(std::to_string(ev.keyCode)); it != elements_[*field].onKey.end()) {
      run(it->second, *field);
      return;
    }
    auto& a = elements_[*field].attributes;
    bool command = ev.flags & kCGEventFlagMaskCommand;
    if (command && ev.keyCode == 0) {  // select all
      std::string value = a.count("AXValue") && a["AXValue"].kind() == CFTypeKind::string ? a["AXValue"].string() : "";
      // Goes through assign so that AXSelectedText becomes the whole value, which a copy then
      // picks up.
      assign(*field, "AXSelectedTextRange", Value::range({0, utf16Length(value)}));
    } else if (command && ev.keyCode == 8) {  // copy
      auto sel = a.find("AXSelectedText");
      // With an empty selection, the pasteboard and its count stay as they are.
      if (sel != a.end() && sel->second.kind() == CFTypeKind::string && !sel->second.string().empty()) {
        pasteboard_ = {NSPasteboardItem{{{NSPasteboardTypeString, sel->second.string()}}}};
        ++changeCount_;
      }
    } else if (command && ev.keyCode == 9) {  // paste
      if (!pasteboard_.empty())
        if (auto text = pasteboard_.front().dataForType(NSPasteboardTypeString))
          replaceSelection(*field, *text, false);
    } else if (!command && ev.keyCode == 51 && ev.unicodeString.empty()) {  // delete
      replaceSelection(*field, "", true);
    } else if (!command && !ev.unicodeString.empty()) {
      // The text comes from unicodeString whatever the key code says, so a letter key posted
      // without text types nothing.
      replaceSelection(*field, ev.unicodeString, false);
    }
  }

  // Focus moves before the press, so effects of the action have the last word on where it ends up.
  // The press goes through performAction and is delayed and logged like a direct call; the focus
  // change runs no onSet and is not logged.
  void click(CGPoint p) {
    AXUIElement hit;
    if (elementAtPosition(systemWide(), p, hit) != kAXErrorSuccess) return;
    auto i = indexOf(hit);
    if (!i) return;
    if (elements_[*i].settable.count("AXFocused")) focus(*i);
    const auto& acts = elements_[*i].actions;
    if (std::find(acts.begin(), acts.end(), "AXPress") != acts.end()) performAction(hit, "AXPress");
  }

  void log(json entry) {
    // Counted from the start of the scene like atMs in the schedule, so the two can be compared.
    // With uptimeMs 5000 and the clock at 5250 ms this is 250, while stateJson reports uptimeMs as
    // 5250.
    entry["atMs"] = static_cast<double>(nowNs_ - startNs_) / 1e6;
    log_.push_back(std::move(entry));
  }

  json stateJson() {
    json s;
    s["uptimeMs"] = static_cast<double>(nowNs_) / 1e6;
    s["trusted"] = trusted_;
    s["secureInput"] = secureInput_;
    s["frontmost"] = frontmost_ ? json(*frontmost_) : json();
    s["focusedApplication"] = focusedApp_ ? json(*focusedApp_) : json();
    s["pointer"] = {{"x", pointer_.x}, {"y", pointer_.y}};
    json items = json::array();
    // Items are written as lists of type and data pairs, the layout that loadPasteboard reads.
    for (const auto& it : pasteboard_) {
      json item = json::array();
      for (const auto& [t, d] : it.types)
        item.push_back({t, it.unreadableTypes.count(t) ? json() : json(d)});
      items.push_back(item);
    }
    s["pasteboard"] = {{"changeCount", changeCount_}, {"items", items}};
    json apps = json::array();
    for (const auto& a : apps_)
      apps.push_back({{"pid", a.info.processIdentifier}, {"hidden", a.info.isHidden},
                      {"terminated", a.info.isTerminated}});
    s["applications"] = apps;
    json elements = json::object(), counters = json::object();
    for (const auto& e : elements_) {
      json attrs = json::object();
      for (const auto& [k, v] : e.attributes)
        if (k != "AXChildren" && k != "AXParent") attrs[k] = typedJson(v, namer());
      elements[e.id] = {{"attributes", attrs}};
      // An element that was not touched is left out, so a missing entry means that both counters
      // are zero.
      if (e.reads || e.copiedChildren)
        counters[e.id] = {{"reads", e.reads}, {"copiedChildren", e.copiedChildren}};
    }
    s["elements"] = elements;
    s["counters"] = counters;
    s["log"] = log_;
    return s;
  }

  std::optional<std::string> statePath_;
  bool trusted_ = true, trustedAfterPrompt_ = false, secureInput_ = false, windowListAvailable_ = true;
  std::uint64_t nowNs_ = 0, startNs_ = 0, nextOrder_ = 0;
  double wallStart_ = 1.8e9;
  std::vector<Element> elements_;
  std::map<std::string, std::size_t> ids_;
  std::vector<App> apps_;
  std::vector<Value> windows_;
  std::vector<bool> windowOnScreen_, windowDesktop_;
  std::optional<pid_t> frontmost_, focusedApp_;
  CGPoint pointer_;
  std::vector<NSPasteboardItem> pasteboard_;
  std::optional<std::string> primarySelection_;
  long changeCount_ = 0;
  std::vector<Scheduled> schedule_;
  std::map<pid_t, float> timeouts_;
  float defaultTimeout_ = static_cast<float>(kDefaultTimeoutSeconds);
  json log_ = json::array();
};

}  // namespace

// Throws DesktopError when the scene file cannot be read or is not a JSON object. Without a state
// path, publishState does nothing.
std::unique_ptr<Backend> makeSceneBackend(const std::string& scenePath,
                                          std::optional<std::string> statePath) {
  return std::make_unique<SceneBackend>(scenePath, std::move(statePath));
}

}  // namespace desktop::detail
