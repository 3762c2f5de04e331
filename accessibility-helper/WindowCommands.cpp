#include "accessibility-helper/WindowCommands.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <uriparser/Uri.h>

#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/RequestValues.h"
#include "accessibility-helper/Workspace.h"

namespace orvek {

using desktop::AXUIElement;
using desktop::NSRunningApplication;
using desktop::Value;
using nlohmann::json;

namespace {

constexpr double kCoordinateLimit = 100000;
constexpr double kMinimumWidth = 100;
constexpr double kMinimumHeight = 80;
constexpr double kSizeLimit = 100000;
constexpr float kWindowMessagingTimeout = 1.2f;
constexpr std::size_t kMaximumAddressCharacters = 12000;
constexpr std::size_t kMaximumSubjectCharacters = 160;
constexpr auto kDraftWait = std::chrono::milliseconds(1500);
constexpr auto kDraftPoll = std::chrono::milliseconds(50);
constexpr float kMailMessagingTimeout = 0.4f;
constexpr auto kActivationWait = std::chrono::milliseconds(800);
constexpr auto kActivationPoll = std::chrono::milliseconds(20);

// The failures of this file's commands, each text written once.
namespace failure {
ProtocolFailure workflowApplicationGone() {
  return {"application_unavailable", "The workflow application is no longer running."};
}
ProtocolFailure frameRequired() {
  return {"invalid_request", "A finite window position and size are required."};
}
ProtocolFailure workflowWindowUnavailable() {
  return {"window_unavailable", "The saved workflow window could not be found."};
}
ProtocolFailure fullScreen() {
  return {"window_fullscreen", "Full-screen windows cannot be positioned reliably."};
}
ProtocolFailure frameUnrepresentable() {
  return {"invalid_request", "The window frame could not be represented."};
}
ProtocolFailure moveRefused(desktop::AXError position, desktop::AXError size) {
  return {"action_failed", "macOS did not allow this window to be moved or resized.",
          json{{"positionError", axErrorName(position)}, {"sizeError", axErrorName(size)}}};
}
ProtocolFailure frameUnverified() {
  return {"verification_failed", "The restored window frame could not be verified."};
}
ProtocolFailure mailApplicationUnknown() {
  return {"invalid_request", "The default email application could not be identified."};
}
ProtocolFailure subjectInvalid() {
  return {"invalid_request", "A valid email subject is required to focus the draft."};
}
ProtocolFailure draftUnavailable() {
  return {"window_unavailable", "The new email draft opened, but its window could not be focused."};
}
ProtocolFailure mailApplicationNotForward() {
  return {"action_failed", "The default email application could not be brought forward."};
}
ProtocolFailure draftNotRaised(desktop::AXError error) {
  return {"action_failed", "The email draft opened, but macOS did not bring it forward.",
          json{{"axError", axErrorName(error)}}};
}
ProtocolFailure emailApplicationGone() {
  return {"application_unavailable", "The email application is no longer running."};
}
ProtocolFailure emailApplicationNotForward() {
  return {"action_failed", "The email application could not be brought forward."};
}
ProtocolFailure emailApplicationInactive() {
  return {"verification_failed", "The email application did not become active."};
}
}  // namespace failure

bool isActive(pid_t pid) {
  auto app = NSRunningApplication::withProcessIdentifier(pid);
  return app && app->isActive;
}

// Case and diacritics folded, as a case- and diacritic-insensitive comparison sees the text:
// case folded, canonically decomposed, non-spacing marks dropped, composed again.
std::string folded(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString decomposed = nfd->normalize(u, status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    i += U16_LENGTH(c);
  }
  icu::UnicodeString composed = nfc->normalize(kept, status);
  if (U_FAILURE(status)) return text;
  std::string out;
  composed.toUTF8String(out);
  return out;
}

bool isMailtoAddress(const std::string& text) {
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error) != URI_SUCCESS) return false;
  std::string scheme = uri.scheme.first ? std::string(uri.scheme.first, uri.scheme.afterLast) : "";
  uriFreeUriMembersA(&uri);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "mailto";
}

// The bundle identifier of the application that opens the address.
std::string mailApplicationIdentifier(const json* address) {
  if (!address || !address->is_string()) throw failure::mailApplicationUnknown();
  const std::string& text = address->get_ref<const std::string&>();
  if (characterCount(text, kMaximumAddressCharacters + 1) > kMaximumAddressCharacters ||
      text.find('\0') != std::string::npos || !isMailtoAddress(text))
    throw failure::mailApplicationUnknown();
  auto handler = desktop::NSWorkspace::URLForApplicationToOpenURL(text);
  if (!handler) throw failure::mailApplicationUnknown();
  auto bundle = desktop::NSBundle::bundleWithPath(*handler);
  if (!bundle || !bundle->bundleIdentifier || bundle->bundleIdentifier->empty())
    throw failure::mailApplicationUnknown();
  return *bundle->bundleIdentifier;
}

struct Draft {
  NSRunningApplication application;
  AXUIElement element;
  AXUIElement window;
};

// One round of the draft search. Every window of the first running instance is classed, and the
// best class wins (equal, then the title holding the subject, then the subject holding the
// title), so a main window whose title is part of the subject never wins over the draft.
std::optional<Draft> findDraft(const std::string& bundleIdentifier, const std::string& needle) {
  for (const auto& app : desktop::NSWorkspace::runningApplications()) {
    if (app.bundleIdentifier != bundleIdentifier || app.isTerminated) continue;
    AXUIElement element = desktop::AXUIElementCreateApplication(app.processIdentifier);
    desktop::AXUIElementSetMessagingTimeout(element, kMailMessagingTimeout);
    std::optional<AXUIElement> best;
    int bestClass = 3;
    for (const auto& window : elementArrayAttribute(element, "AXWindows")) {
      auto title = stringAttribute(window, "AXTitle");
      if (!title || title->empty()) continue;
      std::string f = folded(*title);
      if (f.empty()) continue;
      int matchClass = f == needle                            ? 0
                       : f.find(needle) != std::string::npos  ? 1
                       : needle.find(f) != std::string::npos  ? 2
                                                              : 3;
      if (matchClass < bestClass) best = window, bestClass = matchClass;
    }
    if (best) return Draft{app, element, *best};
    return std::nullopt;  // only the first running instance is searched
  }
  return std::nullopt;
}

}  // namespace

std::optional<NSRunningApplication> runningApplication(const std::optional<std::int32_t>& pid) {
  if (!pid) return std::nullopt;
  auto app = NSRunningApplication::withProcessIdentifier(*pid);
  if (!app || app->isTerminated) return std::nullopt;
  return app;
}

std::optional<std::int32_t> applicationPid(const json& request) {
  const json* value = member(request, "applicationPid");
  if (!value || !value->is_number()) return std::nullopt;
  return static_cast<std::int32_t>(integer(value, 0, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()));
}

bool waitUntilActive(pid_t pid) {
  return desktop::Clock::runUntil([pid] { return isActive(pid); }, kActivationWait, kActivationPoll);
}

FrontResult bringToFront(const NSRunningApplication& application) {
  if (!isActive(application.processIdentifier) &&
      !application.activate(desktop::NSApplicationActivateIgnoringOtherApps))
    return FrontResult::refused;
  return waitUntilActive(application.processIdentifier) ? FrontResult::active : FrontResult::late;
}

json setWindowFrame(const json& request) {
  auto pid = applicationPid(request);
  if (!runningApplication(pid)) throw failure::workflowApplicationGone();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double x = number(member(request, "x"), nan, -kCoordinateLimit, kCoordinateLimit);
  double y = number(member(request, "y"), nan, -kCoordinateLimit, kCoordinateLimit);
  double width = number(member(request, "width"), nan, kMinimumWidth, kSizeLimit);
  double height = number(member(request, "height"), nan, kMinimumHeight, kSizeLimit);
  for (double v : {x, y, width, height})
    if (!std::isfinite(v)) throw failure::frameRequired();

  AXUIElement application = desktop::AXUIElementCreateApplication(*pid);
  desktop::AXUIElementSetMessagingTimeout(application, kWindowMessagingTimeout);
  std::vector<AXUIElement> windows = elementArrayAttribute(application, "AXWindows");

  std::optional<std::string> title;
  if (const json* t = member(request, "windowTitle"); t && t->is_string())
    title = trimmed(t->get<std::string>());
  std::int64_t lastIndex = windows.empty() ? 0 : static_cast<std::int64_t>(windows.size()) - 1;
  std::int64_t index = integer(member(request, "windowIndex"), 0, 0, lastIndex);

  AXUIElement window;
  if (title) {
    int matches = 0;
    for (const auto& w : windows)
      if (stringAttribute(w, "AXTitle") == *title) window = w, ++matches;
    if (matches != 1) throw failure::workflowWindowUnavailable();
  } else {
    if (windows.empty()) throw failure::workflowWindowUnavailable();
    window = windows[static_cast<std::size_t>(index)];
  }

  if (boolAttribute(window, "AXFullScreen") == true) throw failure::fullScreen();
  if (boolAttribute(window, "AXMinimized") == true)
    desktop::AXUIElementSetAttributeValue(window, "AXMinimized", Value::boolean(false));

  // Both values are finite and within bounds here, so each box can always be made.
  Value position = Value::point({x, y}), size = Value::size({width, height});
  if (position.axValueType() != desktop::AXValueType::cgPoint ||
      size.axValueType() != desktop::AXValueType::cgSize)
    throw failure::frameUnrepresentable();
  desktop::AXError sizeError = desktop::AXUIElementSetAttributeValue(window, "AXSize", size);
  desktop::AXError positionError = desktop::AXUIElementSetAttributeValue(window, "AXPosition", position);
  if (sizeError != desktop::kAXErrorSuccess || positionError != desktop::kAXErrorSuccess)
    throw failure::moveRefused(positionError, sizeError);

  auto frame = bounds(window);
  if (!frame) throw failure::frameUnverified();
  if (boolean(member(request, "minimized"), false))
    desktop::AXUIElementSetAttributeValue(window, "AXMinimized", Value::boolean(true));

  return {{"applicationPid", *pid},
          {"windowIndex", index},
          {"bounds",
           {{"x", frame->origin.x},
            {"y", frame->origin.y},
            {"width", desktop::CGRectGetWidth(*frame)},
            {"height", desktop::CGRectGetHeight(*frame)}}}};
}

json raiseUrlHandlerWindow(const json& request) {
  std::string bundleIdentifier = mailApplicationIdentifier(member(request, "externalUrl"));
  const json* expected = member(request, "expectedTitle");
  std::string subject = expected && expected->is_string() ? trimmed(expected->get<std::string>()) : "";
  if (subject.empty() || characterCount(subject, kMaximumSubjectCharacters + 1) > kMaximumSubjectCharacters)
    throw failure::subjectInvalid();
  std::string needle = folded(subject);

  std::uint64_t deadline = desktop::Clock::uptimeNanoseconds() +
                           static_cast<std::uint64_t>(std::chrono::nanoseconds(kDraftWait).count());
  std::optional<Draft> draft;
  do {
    draft = findDraft(bundleIdentifier, needle);
    if (draft) break;
    desktop::Clock::sleep(kDraftPoll);
  } while (desktop::Clock::uptimeNanoseconds() < deadline);
  if (!draft) throw failure::draftUnavailable();

  if (boolAttribute(draft->window, "AXMinimized") == true)
    desktop::AXUIElementSetAttributeValue(draft->window, "AXMinimized", Value::boolean(false));
  if (!draft->application.activate(desktop::NSApplicationActivateIgnoringOtherApps))
    throw failure::mailApplicationNotForward();
  desktop::AXUIElementSetAttributeValue(draft->element, "AXFocusedWindow", Value::element(draft->window));
  desktop::AXUIElementSetAttributeValue(draft->window, "AXFocused", Value::boolean(true));
  if (auto error = desktop::AXUIElementPerformAction(draft->window, "AXRaise");
      error != desktop::kAXErrorSuccess)
    throw failure::draftNotRaised(error);

  return {{"raised", true},
          {"application", draft->application.localizedName.value_or(bundleIdentifier)},
          {"bundleIdentifier", bundleIdentifier}};
}

json activateApplication(const json& request) {
  auto app = runningApplication(applicationPid(request));
  if (!app) throw failure::emailApplicationGone();
  if (app->isHidden) app->unhide();
  if (!app->activate(desktop::NSApplicationActivateIgnoringOtherApps))
    throw failure::emailApplicationNotForward();
  if (!waitUntilActive(app->processIdentifier)) throw failure::emailApplicationInactive();
  return {{"activated", true}, {"application", app->localizedName.value_or("Email application")}};
}

}  // namespace orvek
