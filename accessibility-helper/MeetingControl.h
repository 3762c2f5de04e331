#pragma once
// Meeting microphone control: finding Teams' microphone control and reading its state, and the
// focus sessions that "meetingFocus" opens and "meetingRestore" closes. The four commands are
// methods of AccessibilityService (AccessibilityService.h), defined in MeetingControl.cpp.
//
// Applications are told apart by the identifier tables below (macOS bundle identifiers with the
// Linux application ids of the same applications beside them), compared exactly. Every pause and
// the activation wait go through the desktop clock.

#include <array>
#include <optional>
#include <string_view>

#include "platform/desktop/Desktop.h"

namespace orvek {

// Microsoft Teams: the macOS bundle identifiers, then the Linux desktop-entry ids.
inline constexpr std::array<std::string_view, 4> kTeamsIdentifiers = {
    "com.microsoft.teams", "com.microsoft.teams2", "teams", "teams-insiders"};
// The browsers whose meeting pages take the mute shortcut: the macOS bundle identifiers, then the
// Linux desktop-entry ids of the same browsers (Safari and Arc have none).
inline constexpr std::array<std::string_view, 12> kMeetingBrowserIdentifiers = {
    "com.apple.Safari", "com.google.Chrome", "com.brave.Browser", "com.microsoft.edgemac",
    "company.thebrowser.Browser", "org.mozilla.firefox", "google-chrome", "brave-browser",
    "microsoft-edge", "com.microsoft.Edge", "firefox", "firefox-esr"};

bool isTeams(const desktop::NSRunningApplication& application);
bool isMeetingBrowser(const desktop::NSRunningApplication& application);

// What a focus session puts back: the element that had focus inside Teams and the application
// that was in front when the session was opened.
struct MeetingFocusSession {
  std::optional<desktop::AXUIElement> focusedElement;
  std::optional<desktop::NSRunningApplication> frontmostApplication;
};

// The first enabled button or check box (depth first, last child first) whose title, label,
// description or help reads as a mute or unmute control; at most 10,000 elements are examined and
// 250 children read per element.
std::optional<desktop::AXUIElement> findMeetingMicrophoneControl(const desktop::AXUIElement& application);

enum class MicrophoneState { muted, unmuted };
// "muted" when a text reads as an unmute control (tried first, over all texts), "unmuted" when one
// reads as a mute control, else none.
std::optional<MicrophoneState> meetingMicrophoneControlState(const desktop::AXUIElement& control);

}  // namespace orvek
