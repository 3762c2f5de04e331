#include "accessibility-helper/Workspace.h"

#include <algorithm>
#include <ctime>
#include <unordered_set>
#include <vector>

#include <uriparser/Uri.h>

#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/KnownApplications.h"
#include "platform/text/Utf8.h"

namespace orvek {

using desktop::AXUIElement;
using desktop::NSRunningApplication;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isRegular(const NSRunningApplication& a) {
  return a.activationPolicy == desktop::NSApplicationActivationPolicy::regular && !a.isTerminated;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace

std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    auto c = utf8::next(text, i);
    if (!c || !isSpace(*c)) {
      begin = start;
      break;
    }
    begin = i;
  }
  std::size_t lastEnd = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto c = utf8::next(text, i);
    if (!c || !isSpace(*c)) lastEnd = i;
  }
  end = lastEnd;
  return text.substr(begin, end - begin);
}

bool isBrowserApplication(const NSRunningApplication& app) {
  std::string text = lower(app.bundleIdentifier.value_or("") + " " + app.localizedName.value_or(""));
  for (auto word : kBrowserWords)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

std::optional<std::string> safeWebURL(const std::optional<std::string>& input) {
  if (!input) return std::nullopt;
  std::string text = trimmed(*input);
  if (text.size() > 8192 && characterCount(text, 8193) > 8192) return std::nullopt;
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error) != URI_SUCCESS) return std::nullopt;
  std::optional<std::string> answer;
  std::string scheme = uri.scheme.first ? lower(std::string(uri.scheme.first, uri.scheme.afterLast)) : "";
  // A user-information part, even an empty one ("http://@host"), is refused.
  bool hasUserInfo = uri.userInfo.first != nullptr;
  if ((scheme == "http" || scheme == "https") && !hasUserInfo && error == nullptr) {
    int chars = 0;
    if (uriToStringCharsRequiredA(&uri, &chars) == URI_SUCCESS) {
      std::vector<char> buf(static_cast<std::size_t>(chars) + 1);
      if (uriToStringA(buf.data(), &uri, chars + 1, nullptr) == URI_SUCCESS) answer = buf.data();
    }
  }
  uriFreeUriMembersA(&uri);
  return answer;
}

std::optional<std::string> activeBrowserURL(const AXUIElement& window) {
  if (auto u = safeWebURL(stringAttribute(window, "AXDocument"))) return u;
  if (auto u = safeWebURL(stringAttribute(window, "AXURL"))) return u;
  std::vector<AXUIElement> stack;
  auto top = children(window, 120);
  stack.assign(top.rbegin(), top.rend());
  std::unordered_set<std::uint64_t> seen;
  std::size_t taken = 0;
  std::vector<std::string> selected, focused, addressField;
  while (!stack.empty()) {
    AXUIElement e = stack.back();
    stack.pop_back();
    if (taken >= 1500) break;
    ++taken;
    if (!seen.insert(desktop::CFHash(e)).second) continue;
    auto role = stringAttribute(e, "AXRole");
    std::string identifier = lower(stringAttribute(e, "AXIdentifier").value_or(""));
    std::string description = lower(stringAttribute(e, "AXDescription").value_or(""));
    auto candidate = safeWebURL(stringAttribute(e, "AXURL"));
    if (!candidate) candidate = safeWebURL(stringAttribute(e, "AXValue"));
    if (candidate) {
      if (boolAttribute(e, "AXSelected") == true || role == "AXTabGroup")
        selected.push_back(*candidate);
      else if (boolAttribute(e, "AXFocused") == true)
        focused.push_back(*candidate);
      else if (identifier.find("address") != std::string::npos ||
               description.find("address") != std::string::npos ||
               description.find("location") != std::string::npos)
        addressField.push_back(*candidate);
    }
    for (const auto& child : children(e, 120)) stack.push_back(child);
  }
  for (const auto* list : {&selected, &focused, &addressField})
    if (!list->empty()) return list->front();
  return std::nullopt;
}

nlohmann::json applications() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& app : desktop::NSWorkspace::runningApplications()) {
    if (!isRegular(app)) continue;
    nlohmann::json entry = {{"pid", app.processIdentifier}, {"active", app.isActive},
                            {"hidden", app.isHidden}};
    if (app.localizedName) entry["name"] = *app.localizedName;
    if (app.bundleIdentifier) entry["bundleIdentifier"] = *app.bundleIdentifier;
    list.push_back(std::move(entry));
  }
  return {{"applications", std::move(list)}};
}

nlohmann::json workspaceSnapshot() {
  std::vector<NSRunningApplication> kept;
  for (auto& app : desktop::NSWorkspace::runningApplications())
    if (isRegular(app)) kept.push_back(app);
  auto frontmost = desktop::NSWorkspace::frontmostApplication();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& app : kept) {
    if (!app.localizedName || app.localizedName->empty()) continue;
    AXUIElement element = desktop::AXUIElementCreateApplication(app.processIdentifier);
    desktop::AXUIElementSetMessagingTimeout(element, 0.25f);
    auto focusedWindow = elementAttribute(element, "AXFocusedWindow");
    auto windows = elementArrayAttribute(element, "AXWindows");
    bool browser = isBrowserApplication(app);
    nlohmann::json windowList = nlohmann::json::array();
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const AXUIElement& w = windows[i];
      nlohmann::json entry = {
          {"index", i},
          {"focused", focusedWindow && desktop::CFEqual(*focusedWindow, w)},
          {"minimized", boolAttribute(w, "AXMinimized") == true},
          {"fullscreen", boolAttribute(w, "AXFullScreen") == true}};
      if (auto title = stringAttribute(w, "AXTitle"); title && !title->empty()) entry["title"] = *title;
      desktop::Value v;
      if (desktop::AXUIElementCopyAttributeValue(w, "AXRole", v) == desktop::kAXErrorSuccess &&
          v.kind() == desktop::CFTypeKind::string)
        entry["role"] = v.string();
      if (desktop::AXUIElementCopyAttributeValue(w, "AXSubrole", v) == desktop::kAXErrorSuccess &&
          v.kind() == desktop::CFTypeKind::string)
        entry["subrole"] = v.string();
      if (auto b = bounds(w))
        entry["bounds"] = {{"x", b->origin.x}, {"y", b->origin.y},
                           {"width", std::max(0.0, b->size.width)},
                           {"height", std::max(0.0, b->size.height)}};
      if (auto doc = stringAttribute(w, "AXDocument"); doc && !doc->empty()) entry["documentUrl"] = *doc;
      if (browser)
        if (auto url = activeBrowserURL(w)) entry["activeTabUrl"] = *url;
      windowList.push_back(std::move(entry));
    }
    nlohmann::json entry = {{"pid", app.processIdentifier}, {"name", *app.localizedName},
                            {"active", app.isActive}, {"hidden", app.isHidden},
                            {"windows", std::move(windowList)}};
    if (app.bundleIdentifier) entry["bundleIdentifier"] = *app.bundleIdentifier;
    if (app.bundleURL) entry["applicationPath"] = *app.bundleURL;
    list.push_back(std::move(entry));
  }
  nlohmann::json data = {{"capturedAt", isoTime(desktop::Clock::now())},
                         {"applications", std::move(list)}};
  if (frontmost) data["activeApplicationPid"] = frontmost->processIdentifier;
  return data;
}

}  // namespace orvek
