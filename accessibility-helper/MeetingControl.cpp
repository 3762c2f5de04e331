// The meeting commands: "meetingShortcut", "meetingFocus", "meetingRestore", "meetingClick".
//
// Linux forms: the Command modifier of the shortcuts reaches the display as Control (Ctrl+Shift+M
// and Ctrl+D are the applications' own Linux shortcuts). The platform's private event source,
// which keeps the Space press and the click apart from the user's own input, has no X11 form:
// those are the same synthesised events as the others, and the delivery names stay as they are.
#include "accessibility-helper/MeetingControl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "accessibility-helper/AccessibilityService.h"
#include "accessibility-helper/ElementQuery.h"
#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/RequestValues.h"
#include "accessibility-helper/SelectedText.h"
#include "accessibility-helper/WindowCommands.h"

namespace orvek {

using desktop::AXUIElement;
using desktop::CGEventType;
using desktop::CGPoint;
using desktop::NSRunningApplication;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kSearchElements = 10000;
constexpr long kSearchChildren = 250;
constexpr std::uint16_t kVirtualKeySpace = 49;
constexpr auto kPauseAfterFocus = milliseconds(120);
constexpr auto kPauseAfterIsolatedInput = milliseconds(160);
constexpr auto kPauseAfterShortcut = milliseconds(140);
constexpr auto kPauseInClick = milliseconds(100);

// A key code and the modifier flags that sendShortcut sets on both its key-down and its key-up
// event.
struct Shortcut {
  std::uint16_t virtualKey;
  std::uint64_t flags;
};
constexpr Shortcut kTeamsMute = {46, desktop::kCGEventFlagMaskCommand | desktop::kCGEventFlagMaskShift};
constexpr Shortcut kMeetMute = {2, desktop::kCGEventFlagMaskCommand};

// These names go out as "delivery" in the meetingShortcut response and tell the client which way
// was taken, so changing one changes the protocol.
const char* const kDeliveryIsolatedSpace = "focused-control-isolated-space";
const char* const kDeliveryIsolatedClick = "isolated-control-click";
const char* const kDeliveryShortcut = "activate-shortcut-restore";

// The failures of the meeting commands, each text written once.
namespace failure {
ProtocolFailure meetingApplicationGone() {
  return {"application_unavailable", "The meeting application is no longer running."};
}
ProtocolFailure shortcutRequired() { return {"invalid_request", "meetingShortcut.shortcut is required."}; }
ProtocolFailure unsupportedShortcut() { return {"invalid_request", "Unsupported meeting shortcut."}; }
ProtocolFailure teamsShortcutElsewhere() {
  return {"invalid_request", "The Teams shortcut can only be sent to Microsoft Teams."};
}
ProtocolFailure meetShortcutElsewhere() {
  return {"invalid_request", "The Google Meet shortcut can only be sent to a supported browser."};
}
ProtocolFailure teamsNotActivatedForToggle() {
  return {"action_failed", "Teams could not be activated to toggle its microphone."};
}
ProtocolFailure controlNotFocused(desktop::AXError error) {
  // The accessibility error's name travels in the details, next to the fixed message.
  return {"action_failed", "Teams' microphone control could not receive keyboard focus.",
          json{{"axError", axErrorName(error)}}};
}
ProtocolFailure meetingNotActivatedForShortcut() {
  return {"action_failed", "The meeting application could not be activated to receive its mute shortcut."};
}
ProtocolFailure meetingLateForShortcut() {
  return {"action_failed", "Teams did not become active in time to receive its mute shortcut."};
}
ProtocolFailure teamsUnavailable() { return {"application_unavailable", "Microsoft Teams is not available."}; }
ProtocolFailure controlNotFound() {
  return {"element_not_found", "The live Teams microphone control was not found."};
}
ProtocolFailure teamsNotActivated() { return {"action_failed", "Teams could not be activated."}; }
ProtocolFailure sessionGone() {
  return {"stale_reference", "The Teams focus session is no longer available."};
}
ProtocolFailure notAMeetingApplication() {
  return {"invalid_request", "Meeting controls can only be clicked in a supported meeting application."};
}
ProtocolFailure clickCoordinatesRequired() {
  return {"invalid_request", "meetingClick requires finite x and y coordinates."};
}
}  // namespace failure

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, const std::optional<std::string>& id) {
  // An application without an identifier matches no table. The comparison is exact, capitals
  // included.
  return id && std::find(table.begin(), table.end(), *id) != table.end();
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
bool isUnmuteText(const std::string& n) {
  // The bare word must be the whole text, while the longer phrases may have more after them:
  // "unmute microphone (ctrl+shift+m)" counts, "unmute all" does not. No text satisfies both this
  // test and isMuteText, since "unmute" does not begin with "mute".
  return n == "unmute" || startsWith(n, "unmute microphone") || startsWith(n, "turn on microphone");
}
bool isMuteText(const std::string& n) {
  return n == "mute" || startsWith(n, "mute microphone") || startsWith(n, "turn off microphone");
}

// The normalised texts a microphone control is recognised by, those that can be read.
std::vector<std::string> controlTexts(const AXUIElement& e) {
  std::vector<std::string> out;
  for (const char* attribute : {"AXTitle", "AXLabel", "AXDescription", "AXHelp"})
    if (auto text = stringAttribute(e, attribute)) out.push_back(ElementQuery::normalize(*text));
  return out;
}

// Activates an application noted earlier unless it has ended since.
void reactivate(const std::optional<NSRunningApplication>& application) {
  if (!application) return;
  // The noted record may be out of date, so the process is looked up again by its identifier
  // before it is activated.
  auto now = NSRunningApplication::withProcessIdentifier(application->processIdentifier);
  if (now && !now->isTerminated) now->activate(desktop::NSApplicationActivateIgnoringOtherApps);
}

void post(const desktop::CGEvent& event) { desktop::CGEventPost(desktop::CGEventTapLocation::hid, event); }

// The pointer position, when it reads as a finite point.
std::optional<CGPoint> pointerPosition() {
  CGPoint p = desktop::CGEventGetLocation(desktop::CGEventCreate());
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  return p;
}

// A left click at a finite point, with flags cleared; then the pointer goes back where it was.
void click(CGPoint at, const std::optional<CGPoint>& pointerBefore) {
  for (CGEventType type : {CGEventType::leftMouseDown, CGEventType::leftMouseUp}) {
    desktop::CGEvent e = desktop::CGEventCreateMouseEvent(type, at, desktop::CGMouseButton::left);
    // Zero flags keep modifiers out of the event, so it is a plain click and not, say, a
    // Control-click.
    desktop::CGEventSetFlags(e, 0);
    post(e);
  }
  if (pointerBefore)
    post(desktop::CGEventCreateMouseEvent(CGEventType::mouseMoved, *pointerBefore, desktop::CGMouseButton::left));
}

// The shortcut way: the application's own mute shortcut, sent while it is in front; the
// application that was in front before (`frontmost`) is put back afterwards.
std::string sendShortcut(const NSRunningApplication& target, Shortcut shortcut,
                         const std::optional<NSRunningApplication>& frontmost) {
  desktop::CGEvent down = desktop::CGEventCreateKeyboardEvent(shortcut.virtualKey, true);
  desktop::CGEvent up = desktop::CGEventCreateKeyboardEvent(shortcut.virtualKey, false);
  desktop::CGEventSetFlags(down, shortcut.flags);
  desktop::CGEventSetFlags(up, shortcut.flags);
  // With the target already in front there is nothing to activate, wait for or put back.
  if (frontmost && frontmost->processIdentifier == target.processIdentifier) {
    post(down);
    post(up);
    desktop::Clock::sleep(kPauseAfterShortcut);
    return kDeliveryShortcut;
  }
  if (!target.activate(desktop::NSApplicationActivateIgnoringOtherApps))
    throw failure::meetingNotActivatedForShortcut();
  // The keys are posted to the system's input stream and not to a process, so they must wait until
  // the target is active; sent earlier, they could reach another application. Both failures here
  // are thrown before a key is posted.
  if (!waitUntilActive(target.processIdentifier)) throw failure::meetingLateForShortcut();
  post(down);
  post(up);
  desktop::Clock::sleep(kPauseAfterShortcut);
  reactivate(frontmost);
  return kDeliveryShortcut;
}

// The direct way for Teams: focus its microphone control, press Space, and when the state does
// not visibly change, click the control. None when Teams shows no control.
std::optional<std::string> toggleDirectly(const NSRunningApplication& teams) {
  AXUIElement application = desktop::AXUIElementCreateApplication(teams.processIdentifier);
  // The front application and the focused element are read before Teams is brought forward; read
  // later, they would describe the state this function itself has made.
  auto frontmost = desktop::NSWorkspace::frontmostApplication();
  auto focused = elementAttribute(application, "AXFocusedUIElement");
  auto control = findMeetingMicrophoneControl(application);
  // Nothing has been activated or pressed yet, so the caller can go on to the shortcut without
  // toggling twice.
  if (!control) return std::nullopt;

  auto before = meetingMicrophoneControlState(*control);
  if (bringToFront(teams) == FrontResult::refused) throw failure::teamsNotActivatedForToggle();
  // Space acts on whatever has focus, so a refused focus ends the attempt before the key is sent.
  if (auto error = desktop::AXUIElementSetAttributeValue(*control, "AXFocused", desktop::Value::boolean(true));
      error != desktop::kAXErrorSuccess)
    throw failure::controlNotFocused(error);
  desktop::Clock::sleep(kPauseAfterFocus);

  for (bool keyDown : {true, false}) {
    desktop::CGEvent e = desktop::CGEventCreateKeyboardEvent(kVirtualKeySpace, keyDown);
    desktop::CGEventSetFlags(e, 0);
    post(e);
  }
  desktop::Clock::sleep(kPauseAfterIsolatedInput);

  // The control is searched for again, not reused, because its element may have been replaced
  // after the press. When none is found the state counts as unknown.
  auto again = findMeetingMicrophoneControl(application);
  auto after = again ? meetingMicrophoneControlState(*again) : std::nullopt;
  auto restoreFocus = [&] {
    if (focused) desktop::AXUIElementSetAttributeValue(*focused, "AXFocused", desktop::Value::boolean(true));
  };

  std::string delivery = kDeliveryIsolatedSpace;
  // Three outcomes need telling apart. Two known and different states, such as muted then unmuted,
  // prove that Space worked. Otherwise, whether the state is unchanged or unknown, the control is
  // clicked if it has a finite centre. Without one, the shortcut is used only when both states are
  // known and equal; with either state unknown, the Space press stands as the delivery, because a
  // further toggle might undo it.
  if (before && after && *before != *after) {
    // The Space press toggled the microphone.
  } else if (auto frame = bounds(*control); frame && std::isfinite(frame->origin.x + frame->size.width / 2) &&
                                            std::isfinite(frame->origin.y + frame->size.height / 2)) {
    auto pointer = pointerPosition();
    // The click goes to the centre: a control at (100, 40) measuring 32 by 20 is clicked at (116,
    // 50).
    click({frame->origin.x + frame->size.width / 2, frame->origin.y + frame->size.height / 2}, pointer);
    desktop::Clock::sleep(kPauseAfterIsolatedInput);
    delivery = kDeliveryIsolatedClick;
  } else if (before && after) {
    // Known and unchanged, and there is nothing to click: the Space press did not toggle the
    // microphone, so the shortcut does it rather than reporting a toggle that did not happen.
    restoreFocus();
    // `frontmost` is the application noted before Teams came forward, so sendShortcut puts that
    // one back. Focus is restored just before, because this return skips the common ending below.
    return sendShortcut(teams, kTeamsMute, frontmost);
  }

  // Focus inside Teams is put back first, then the earlier application; the second step is skipped
  // when Teams itself was in front at the start.
  restoreFocus();
  if (frontmost && frontmost->processIdentifier != teams.processIdentifier) reactivate(frontmost);
  return delivery;
}

}  // namespace

bool isTeams(const NSRunningApplication& application) {
  return listed(kTeamsIdentifiers, application.bundleIdentifier);
}
bool isMeetingBrowser(const NSRunningApplication& application) {
  return listed(kMeetingBrowserIdentifiers, application.bundleIdentifier);
}

std::optional<AXUIElement> findMeetingMicrophoneControl(const AXUIElement& application) {
  // An explicit stack takes the place of recursion, so a deep element tree cannot exhaust the call
  // stack.
  std::vector<AXUIElement> stack{application};
  std::unordered_set<std::uint64_t> seen;
  std::size_t taken = 0;
  while (!stack.empty() && taken < kSearchElements) {
    AXUIElement e = stack.back();
    stack.pop_back();
    ++taken;
    // An element reached twice is not expanded again, which ends loops in the tree. It still
    // counts towards the limit, since `taken` has already gone up.
    if (!seen.insert(desktop::CFHash(e)).second) continue;
    std::string role = roleKey(stringAttribute(e, "AXRole").value_or(""));
    // Only an explicit false rules a control out; one whose AXEnabled cannot be read is still
    // considered.
    if ((role == "button" || role == "checkbox") && boolAttribute(e, "AXEnabled") != false) {
      for (const auto& text : controlTexts(e))
        if (isUnmuteText(text) || isMuteText(text)) return e;
    }
    // Children are pushed in order and taken from the back, so the last child's whole subtree is
    // searched before its earlier siblings.
    for (const auto& child : children(e, kSearchChildren)) stack.push_back(child);
  }
  return std::nullopt;
}

std::optional<MicrophoneState> meetingMicrophoneControlState(const AXUIElement& control) {
  auto texts = controlTexts(control);
  // A control names what it will do, not the present state, so an offer to unmute means the
  // microphone is muted. One unmute text outweighs mute texts elsewhere: the title "Mute" with the
  // help "Unmute microphone" gives muted.
  if (std::any_of(texts.begin(), texts.end(), isUnmuteText)) return MicrophoneState::muted;
  if (std::any_of(texts.begin(), texts.end(), isMuteText)) return MicrophoneState::unmuted;
  return std::nullopt;
}

// Teams is first tried through its own microphone control and falls back to the key shortcut; a
// browser goes straight to the shortcut. All checks on the request and the target come before any
// input is posted.
json AccessibilityService::meetingShortcut(const json& request) {
  requirePermission(request);
  auto pid = applicationPid(request);
  auto target = runningApplication(pid);
  // Later uses of *pid rest on this check: they assume that an application is found only for a pid
  // that is present.
  if (!target) throw failure::meetingApplicationGone();
  const json* name = member(request, "shortcut");
  if (!name || !name->is_string()) throw failure::shortcutRequired();
  std::string shortcut = name->get<std::string>();
  if (shortcut != "teams-mute" && shortcut != "meet-mute") throw failure::unsupportedShortcut();
  bool teams = shortcut == "teams-mute";
  // The shortcut must suit the target: "teams-mute" is refused for a browser and "meet-mute" for
  // Teams, since the same keys could do something else there.
  if (teams && !isTeams(*target)) throw failure::teamsShortcutElsewhere();
  if (!teams && !isMeetingBrowser(*target)) throw failure::meetShortcutElsewhere();

  std::optional<std::string> delivery;
  if (teams) delivery = toggleDirectly(*target);
  // Still empty for a browser, or when Teams showed no microphone control. A failure inside
  // toggleDirectly is thrown and does not lead here.
  if (!delivery)
    delivery = sendShortcut(*target, teams ? kTeamsMute : kMeetMute, desktop::NSWorkspace::frontmostApplication());
  return {{"accepted", true}, {"applicationPid", *pid}, {"shortcut", shortcut}, {"delivery", *delivery}};
}

// Leaves Teams in front with its microphone control focused and returns a session id. The client
// hands that id to meetingRestore to put the earlier focus and front application back.
json AccessibilityService::meetingFocus(const json& request) {
  requirePermission(request);
  auto pid = applicationPid(request);
  auto teams = runningApplication(pid);
  if (!teams || !isTeams(*teams)) throw failure::teamsUnavailable();
  AXUIElement application = desktop::AXUIElementCreateApplication(*pid);
  auto control = findMeetingMicrophoneControl(application);
  if (!control) throw failure::controlNotFound();

  std::string id = uuidString();
  // Recorded before Teams is brought forward, so that the session holds the user's earlier state.
  // Both failure paths below erase the entry again, so a session remains only if its id reaches
  // the client.
  meetingFocusSessions[id] = {elementAttribute(application, "AXFocusedUIElement"),
                              desktop::NSWorkspace::frontmostApplication()};
  if (bringToFront(*teams) == FrontResult::refused) {
    meetingFocusSessions.erase(id);
    throw failure::teamsNotActivated();
  }
  if (auto error = desktop::AXUIElementSetAttributeValue(*control, "AXFocused", desktop::Value::boolean(true));
      error != desktop::kAXErrorSuccess) {
    meetingFocusSessions.erase(id);
    throw failure::controlNotFocused(error);
  }
  desktop::Clock::sleep(kPauseAfterFocus);
  return {{"accepted", true}, {"sessionId", id}, {"applicationPid", *pid}};
}

// A session can be used once: it is removed before anything is restored, and a second call with
// the same id fails as "stale_reference".
json AccessibilityService::meetingRestore(const json& request) {
  const json* id = member(request, "sessionId");
  if (!id || !id->is_string()) throw failure::sessionGone();
  auto found = meetingFocusSessions.find(id->get<std::string>());
  if (found == meetingFocusSessions.end()) throw failure::sessionGone();
  // Moved out first, because erasing the entry destroys the session stored in it.
  MeetingFocusSession session = std::move(found->second);
  meetingFocusSessions.erase(found);

  if (session.focusedElement)
    desktop::AXUIElementSetAttributeValue(*session.focusedElement, "AXFocused", desktop::Value::boolean(true));
  if (session.frontmostApplication) {
    auto now = NSRunningApplication::withProcessIdentifier(session.frontmostApplication->processIdentifier);
    // An application that has ended is left alone, and one that is already active needs no second
    // activation.
    if (now && !now->isTerminated && !now->isActive) now->activate(desktop::NSApplicationActivateIgnoringOtherApps);
  }
  return {{"restored", true}, {"sessionId", *id}};
}

json AccessibilityService::meetingClick(const json& request) {
  requirePermission(request);
  auto pid = applicationPid(request);
  auto target = runningApplication(pid);
  if (!target) throw failure::meetingApplicationGone();
  if (!isTeams(*target) && !isMeetingBrowser(*target)) throw failure::notAMeetingApplication();
  // The type is tested before get<double>, which throws nlohmann's own exception for a value that
  // is not a number. A string such as "12" therefore ends in the protocol failure below; whole
  // numbers are accepted and converted.
  const json *x = member(request, "x"), *y = member(request, "y");
  if (!x || !y || !x->is_number() || !y->is_number() || !std::isfinite(x->get<double>()) ||
      !std::isfinite(y->get<double>()))
    throw failure::clickCoordinatesRequired();

  // The front application and the pointer are noted before the target is activated, so that both
  // can be put back after the click.
  auto frontmost = desktop::NSWorkspace::frontmostApplication();
  auto pointer = pointerPosition();
  target->activate(desktop::NSApplicationActivateIgnoringOtherApps);
  desktop::Clock::sleep(kPauseInClick);
  // Mouse events can always be made here, so the click is always posted.
  click({x->get<double>(), y->get<double>()}, pointer);
  desktop::Clock::sleep(kPauseInClick);
  // Comes after the second pause, which gives the target time to take the click while it is still
  // in front.
  if (frontmost && frontmost->processIdentifier != target->processIdentifier) reactivate(frontmost);
  return {{"accepted", true}, {"applicationPid", *pid}};
}

}  // namespace orvek
