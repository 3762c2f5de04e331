// desktop-ctl: drives the desktop stand-in directly, with no accessibility-helper logic in
// between. It opens the same backend the helper would (ORVEK_DESKTOP_SCENE, else no desktop),
// runs one command, answers JSON lines on standard output and rewrites the scene's state file.
// Failures: exit status 1 with {"error": ...} on standard output; a bad scene or bad usage:
// one standard-error line, exit status 2.
//
//   desktop-ctl trusted [--prompt]        desktop-ctl read PID PATH NAME
//   desktop-ctl apps | windows            desktop-ctl set PID PATH NAME JSON
//   desktop-ctl tree PID                  desktop-ctl act PID PATH NAME
//   desktop-ctl at X Y                    desktop-ctl key CODE [FLAGS] [--pid P]
//   desktop-ctl type TEXT [--pid P]       desktop-ctl click X Y | wheel DY [DX] | pointer
//   desktop-ctl pasteboard                desktop-ctl pasteboard-write TEXT
//   desktop-ctl activate PID              desktop-ctl secure-input
//
// PATH is "root" (the application's element) or child indexes joined with "." ("0.3.1").

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/ValueJson.h"

using nlohmann::json;
using namespace desktop;

namespace {

// Ends a command with exit status 1. It does not derive from std::exception, and main catches
// exactly this type around run(), so errors of other types have to be converted to it first.
struct Failure {
  std::string message;
};

// The replace handler turns ill-formed UTF-8 into U+FFFD. With the default handler dump() would
// throw on such a string, for example an odd application name, and main has no catch for that.
void emit(const json& j) { std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n"; }

std::string axText(AXError e) { return "AX error " + std::to_string(static_cast<int>(e)); }

// stoll stops at the first character it cannot use, so the count of used characters is compared
// with the length: "12x" uses 2 of 3 and is refused. Empty and overflowing input throws inside the
// try and reaches the same Failure. Only decimal is read, so flags such as 0x100000 must be given
// as 1048576.
long long number(const std::string& s) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(s, &used);
    if (used == s.size()) return v;
  } catch (...) {
  }
  throw Failure{"not a whole number: " + s};
}

double real(const std::string& s) {
  try {
    std::size_t used = 0;
    double v = std::stod(s, &used);
    if (used == s.size()) return v;
  } catch (...) {
  }
  throw Failure{"not a number: " + s};
}

// A failed read counts as having no children, so a tree walk continues past an element that gives
// an error, and a path through it ends in "no child".
std::vector<Value> children(const AXUIElement& e) {
  Value v;
  if (AXUIElementCopyAttributeValue(e, "AXChildren", v) != kAXErrorSuccess) return {};
  return v.array();
}

// Walks down from the application one index at a time, reading the children afresh at each step.
// Indexes count every entry of AXChildren, including any that are not elements, which is also how
// the tree command numbers them.
AXUIElement resolvePath(pid_t pid, const std::string& path) {
  AXUIElement e = AXUIElementCreateApplication(pid);
  if (path == "root" || path.empty()) return e;
  std::size_t start = 0;
  // The comparison includes path.size() so that a trailing dot is an error: after "0." start is 2,
  // the remaining part is empty and number() refuses it. With a plain less-than, "0." would pass
  // as "0".
  while (start <= path.size()) {
    std::size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    long long i = number(part);
    auto kids = children(e);
    if (i < 0 || i >= static_cast<long long>(kids.size()) || kids[i].kind() != CFTypeKind::element)
      throw Failure{"no child " + part + " on the path " + path};
    e = kids[i].element();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return e;
}

json attributesOf(const AXUIElement& e) {
  json attrs = json::object();
  std::vector<std::string> names;
  if (AXUIElementCopyAttributeNames(e, names) != kAXErrorSuccess) return attrs;
  for (const auto& n : names) {
    // The tree command prints children as lines of their own, and the parent can be seen from the
    // path, so neither is repeated here.
    if (n == "AXChildren" || n == "AXParent") continue;
    Value v;
    AXError err = AXUIElementCopyAttributeValue(e, n, v);
    // An attribute that fails is recorded with its error code in place of a value, so one bad
    // attribute does not cost the others.
    attrs[n] = err == kAXErrorSuccess ? toJson(v) : json{{"axError", static_cast<int>(err)}};
  }
  return attrs;
}

json applicationJson(const NSRunningApplication& a) {
  json j = {{"pid", a.processIdentifier}, {"terminated", a.isTerminated}, {"active", a.isActive},
            {"hidden", a.isHidden}};
  // Indexed by the numeric value of the activation policy, so the order of the names has to follow
  // that enum.
  static const char* policies[] = {"regular", "accessory", "prohibited"};
  j["policy"] = policies[static_cast<int>(a.activationPolicy)];
  if (a.bundleIdentifier) j["bundleIdentifier"] = *a.bundleIdentifier;
  if (a.localizedName) j["name"] = *a.localizedName;
  if (a.bundleURL) j["path"] = *a.bundleURL;
  return j;
}

// Removes the option and its value from args, so the positional arguments are found at fixed
// places wherever the option stood: key --pid 101 9 becomes key 9. A --pid in last place has no
// value and stays in args as an ordinary argument.
std::optional<pid_t> pidOption(std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--pid") {
      pid_t p = static_cast<pid_t>(number(args[i + 1]));
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return p;
    }
  return std::nullopt;
}

void post(std::optional<pid_t> pid, const CGEvent& e) {
  if (pid) CGEventPostToPid(*pid, e);
  else CGEventPost(CGEventTapLocation::hid, e);
}

// The count includes the command word, so 2 means one argument. main has already refused an empty
// list, which makes args[0] valid.
void need(const std::vector<std::string>& args, std::size_t n) {
  if (args.size() < n) throw Failure{"missing arguments for " + args[0]};
}

int run(std::vector<std::string> args) {
  // This reference outlives the edits of args: pidOption is called for key and type alone, where
  // position 0 is the command, so it erases from position 1 on and args[0] stays put.
  const std::string& cmd = args[0];
  if (cmd == "trusted") {
    bool prompt = args.size() > 1 && args[1] == "--prompt";
    emit({{"trusted", AXIsProcessTrustedWithOptions(prompt)}, {"promptRequested", prompt}});
  } else if (cmd == "apps") {
    for (const auto& a : NSWorkspace::runningApplications()) emit(applicationJson(a));
  } else if (cmd == "windows") {
    auto list = CGWindowListCopyWindowInfo(kCGWindowListOptionAll, kCGNullWindowID);
    if (!list) throw Failure{"the window list is unavailable"};
    for (const auto& w : *list) {
      json j = json::object();
      for (const auto& [k, v] : w.dictionary()) j[k] = toJson(v);
      emit(j);
    }
  } else if (cmd == "tree") {
    need(args, 2);
    AXUIElement root = AXUIElementCreateApplication(static_cast<pid_t>(number(args[1])));
    std::set<std::uint64_t> seen;
    // Depth-first walk with its own stack. An element met again is printed once more with "seen"
    // and not expanded, so cycles end. For an application whose window lists a field, a button and
    // itself, the paths come out as root, 0, 0.0, 0.1 and 0.2, the last one marked seen.
    std::vector<std::pair<AXUIElement, std::string>> stack{{root, "root"}};
    while (!stack.empty()) {
      // Copies the entry, because pop_back destroys the original.
      auto [e, path] = stack.back();
      stack.pop_back();
      json line = {{"path", path}, {"element", elementName(e)}};
      if (!seen.insert(e.token()).second) {
        line["seen"] = true;
        emit(line);
        continue;
      }
      line["attributes"] = attributesOf(e);
      emit(line);
      auto kids = children(e);
      // Pushed from last to first, so that the first child is popped and printed first. Children
      // of the root get "0" rather than "root.0", which lets a printed path be passed back to
      // read, set or act.
      for (std::size_t i = kids.size(); i-- > 0;)
        if (kids[i].kind() == CFTypeKind::element)
          stack.push_back({kids[i].element(), (path == "root" ? "" : path + ".") + std::to_string(i)});
    }
  } else if (cmd == "at") {
    need(args, 3);
    AXUIElement hit;
    AXError err = AXUIElementCopyElementAtPosition(AXUIElementCreateSystemWide(),
                                                   static_cast<float>(real(args[1])),
                                                   static_cast<float>(real(args[2])), hit);
    if (err != kAXErrorSuccess) throw Failure{axText(err)};
    pid_t pid = 0;
    AXUIElementGetPid(hit, pid);
    emit({{"element", elementName(hit)}, {"pid", pid}});
  } else if (cmd == "read" || cmd == "set" || cmd == "act") {
    need(args, cmd == "set" ? 5 : 4);
    AXUIElement e = resolvePath(static_cast<pid_t>(number(args[1])), args[2]);
    // Each branch sets err and prints only on success; the shared check at the end turns other
    // results into a Failure, so a command gives either its answer or an error line.
    AXError err;
    if (cmd == "read") {
      Value v;
      err = AXUIElementCopyAttributeValue(e, args[3], v);
      if (err == kAXErrorSuccess) emit({{"value", toJson(v)}});
    } else if (cmd == "set") {
      // The last argument switches exceptions off, so bad JSON comes back as a discarded value and
      // can be reported as a Failure.
      json j = json::parse(args[4], nullptr, false);
      if (j.is_discarded()) throw Failure{"the value is not JSON"};
      Value v;
      try {
        v = fromJson(j);
      } catch (const DesktopError& d) {
        throw Failure{d.what()};
      }
      err = AXUIElementSetAttributeValue(e, args[3], v);
      if (err == kAXErrorSuccess) emit({{"ok", true}});
    } else {
      err = AXUIElementPerformAction(e, args[3]);
      if (err == kAXErrorSuccess) emit({{"ok", true}});
    }
    if (err != kAXErrorSuccess) throw Failure{axText(err)};
  } else if (cmd == "key") {
    // Runs before the count check, since the option and its value would otherwise pass for the key
    // code and flags.
    auto pid = pidOption(args);
    need(args, 2);
    CGEvent down = CGEventCreateKeyboardEvent(static_cast<std::uint16_t>(number(args[1])), true);
    CGEvent up = CGEventCreateKeyboardEvent(static_cast<std::uint16_t>(number(args[1])), false);
    if (args.size() > 2) CGEventSetFlags(down, static_cast<std::uint64_t>(number(args[2])));
    // The release carries the same modifiers as the press, whether or not flags were given.
    up.flags = down.flags;
    post(pid, down);
    post(pid, up);
    emit({{"ok", true}});
  } else if (cmd == "type") {
    auto pid = pidOption(args);
    need(args, 2);
    // The text travels as the events' Unicode string, all of it in one press and release, so the
    // key code 0 is just a placeholder.
    CGEvent down = CGEventCreateKeyboardEvent(0, true), up = CGEventCreateKeyboardEvent(0, false);
    CGEventKeyboardSetUnicodeString(down, args[1]);
    CGEventKeyboardSetUnicodeString(up, args[1]);
    post(pid, down);
    post(pid, up);
    emit({{"ok", true}});
  } else if (cmd == "click") {
    need(args, 3);
    CGPoint p{real(args[1]), real(args[2])};
    CGEventPost(CGEventTapLocation::hid, CGEventCreateMouseEvent(CGEventType::leftMouseDown, p, CGMouseButton::left));
    CGEventPost(CGEventTapLocation::hid, CGEventCreateMouseEvent(CGEventType::leftMouseUp, p, CGMouseButton::left));
    emit({{"ok", true}});
  } else if (cmd == "wheel") {
    need(args, 2);
    auto dx = args.size() > 2 ? static_cast<std::int32_t>(number(args[2])) : 0;
    CGEventPost(CGEventTapLocation::hid,
                CGEventCreateScrollWheelEvent(CGScrollEventUnit::line, 2, static_cast<std::int32_t>(number(args[1])), dx));
    emit({{"ok", true}});
  } else if (cmd == "pointer") {
    // A newly created event carries the current pointer position, which is how the position is
    // read here.
    CGPoint p = CGEventGetLocation(CGEventCreate());
    emit({{"x", p.x}, {"y", p.y}});
  } else if (cmd == "pasteboard") {
    auto pb = NSPasteboard::general();
    json items = json::array();
    for (const auto& it : pb.pasteboardItems()) {
      // Each entry becomes a [type, data] pair, which keeps the order of the types. Starting from
      // an array makes an item without types print as [] rather than null.
      json item = json::array();
      for (const auto& [t, d] : it.types) item.push_back({t, d});
      items.push_back(item);
    }
    emit({{"changeCount", pb.changeCount()}, {"items", items}});
  } else if (cmd == "pasteboard-write") {
    need(args, 2);
    auto pb = NSPasteboard::general();
    pb.clearContents();
    pb.writeObjects({NSPasteboardItem{{{NSPasteboardTypeString, args[1]}}}});
    emit({{"changeCount", pb.changeCount()}});
  } else if (cmd == "activate") {
    need(args, 2);
    auto app = NSRunningApplication::withProcessIdentifier(static_cast<pid_t>(number(args[1])));
    if (!app) throw Failure{"no application with pid " + args[1]};
    // A refused activation is an answer, not a failure: it prints false and the exit status stays
    // 0.
    emit({{"activated", app->activate(NSApplicationActivateIgnoringOtherApps)}});
  } else if (cmd == "secure-input") {
    emit({{"enabled", IsSecureEventInputEnabled()}});
  } else {
    std::cerr << "desktop-ctl: unknown command " << cmd << "\n";
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: desktop-ctl COMMAND [ARGUMENTS]\n";
    return 2;
  }
  try {
    initialize();
  } catch (const DesktopError& e) {
    std::cerr << "desktop-ctl: " << e.what() << "\n";
    return 2;
  }
  int status;
  // After a Failure the state is still published, so the state file also shows what a failed
  // command did on the way. A scene that does not load returns earlier and publishes nothing.
  try {
    status = run(args);
  } catch (const Failure& f) {
    emit({{"error", f.message}});
    status = 1;
  }
  publishState();
  return status;
}
