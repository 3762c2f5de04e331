#include "accessibility-helper/TextInsertion.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "accessibility-helper/ApplicationContext.h"
#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/LocalRedaction.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/RequestValues.h"
#include "platform/text/Utf8.h"

namespace orvek {

using desktop::AXUIElement;
using desktop::NSPasteboard;
using desktop::NSPasteboardItem;
using desktop::NSRunningApplication;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTypingRoles[] = {"AXTextField", "AXTextArea", "AXComboBox"};
constexpr const char* kProtectedAttributes[] = {"AXRole",  "AXSubrole",     "AXTitle",
                                                "AXLabel", "AXDescription", "AXIdentifier"};
constexpr const char* kTransientType = "org.nspasteboard.TransientType";
constexpr const char* kConcealedType = "org.nspasteboard.ConcealedType";
constexpr const char* kAlwaysPastedApplication = "com.openai.codex";
constexpr std::size_t kMaximumUnits = 50000;
constexpr std::size_t kChunkUnits = 20;
constexpr std::uint16_t kVirtualKeyA = 0, kVirtualKeyV = 9;

void settle(std::chrono::nanoseconds d) { desktop::Clock::sleep(d); }

bool isOwn(pid_t pid) {
  auto app = NSRunningApplication::withProcessIdentifier(pid);
  return !app || isOrvekApplication(*app);
}

std::optional<pid_t> elementPid(const AXUIElement& e) {
  pid_t pid = 0;
  if (desktop::AXUIElementGetPid(e, pid) != desktop::kAXErrorSuccess || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<pid_t> foregroundPID(const AXUIElement& systemWide) {
  if (auto front = desktop::NSWorkspace::frontmostApplication(); front && !isOrvekApplication(*front))
    return front->processIdentifier;
  auto app = elementAttribute(systemWide, "AXFocusedApplication");
  if (!app) return std::nullopt;
  auto pid = elementPid(*app);
  if (!pid || isOwn(*pid)) return std::nullopt;
  auto focused = elementAttribute(systemWide, "AXFocusedUIElement");
  if (!focused || elementPid(*focused) != pid) return std::nullopt;
  return pid;
}

std::optional<AXUIElement> focusedField(const AXUIElement& application, pid_t target,
                                        const AXUIElement& systemWide, bool lookInWindow) {
  auto hit = [&](const std::optional<AXUIElement>& e) { return e && elementPid(*e) == target; };
  if (auto e = elementAttribute(application, "AXFocusedUIElement"); hit(e)) return e;
  if (auto e = elementAttribute(systemWide, "AXFocusedUIElement"); hit(e)) return e;
  if (lookInWindow)
    if (auto w = elementAttribute(application, "AXFocusedWindow"))
      if (auto e = elementAttribute(*w, "AXFocusedUIElement"); hit(e)) return e;
  return std::nullopt;
}

bool protectedField(const AXUIElement& e) {
  std::string joined;
  for (const char* a : kProtectedAttributes) {
    if (auto v = stringAttribute(e, a)) {
      if (!joined.empty()) joined += ' ';
      joined += *v;
    }
  }
  std::transform(joined.begin(), joined.end(), joined.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return containsProtectedKeyword(joined);
}

std::size_t utf16Length(const std::string& text, std::size_t stopAfter) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size() && units <= stopAfter;) {
    auto c = utf8::next(text, i);
    units += c && *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

// The text in chunks of at most 20 UTF-16 units; a scalar is never split.
std::vector<std::string> chunks(const std::string& text) {
  std::vector<std::string> out;
  std::string buffer;
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    auto c = utf8::next(text, i);
    std::size_t n = c && *c > 0xFFFF ? 2 : 1;
    if (units + n > kChunkUnits) {
      out.push_back(std::move(buffer));
      buffer.clear();
      units = 0;
    }
    buffer.append(text, start, i - start);
    units += n;
  }
  if (!buffer.empty()) out.push_back(std::move(buffer));
  return out;
}

// Clears the pasteboard and puts `items` back when there are any.
void restore(const NSPasteboard& pasteboard, const std::vector<NSPasteboardItem>& items) {
  pasteboard.clearContents();
  if (!items.empty()) pasteboard.writeObjects(items);
}

}  // namespace

std::vector<NSPasteboardItem> pasteboardSnapshot(const std::exception_ptr& failure) {
  std::vector<NSPasteboardItem> snapshot;
  std::size_t total = 0;
  for (const auto& old : NSPasteboard::general().pasteboardItems()) {
    NSPasteboardItem copy;
    for (const auto& [type, _] : old.types) {
      auto data = old.dataForType(type);
      if (!data) std::rethrow_exception(failure);
      total += data->size();
      if (total > kPasteboardSnapshotCap) std::rethrow_exception(failure);
      copy.types.push_back({type, std::move(*data)});
    }
    snapshot.push_back(std::move(copy));
  }
  return snapshot;
}

bool pasteIntoForegroundApp(const std::string& text, pid_t pid,
                            const std::function<bool()>& stillTarget) {
  NSPasteboard pasteboard = NSPasteboard::general();
  long remembered = pasteboard.changeCount();
  auto snapshot = pasteboardSnapshot(std::make_exception_ptr(ProtocolFailure::clipboardBusy()));
  NSPasteboardItem item;
  item.types = {{kTransientType, ""}, {kConcealedType, ""}, {desktop::NSPasteboardTypeString, text}};
  desktop::CGEvent down = desktop::CGEventCreateKeyboardEvent(kVirtualKeyV, true);
  desktop::CGEvent up = desktop::CGEventCreateKeyboardEvent(kVirtualKeyV, false);
  if (desktop::IsSecureEventInputEnabled() || !stillTarget() || pasteboard.changeCount() != remembered)
    return false;
  long afterClear = pasteboard.clearContents();
  bool written = pasteboard.writeObjects({item});
  long afterWrite = pasteboard.changeCount();
  if (written && !desktop::IsSecureEventInputEnabled() && stillTarget() &&
      pasteboard.changeCount() == afterWrite) {
    desktop::CGEventSetFlags(down, desktop::kCGEventFlagMaskCommand);
    desktop::CGEventSetFlags(up, desktop::kCGEventFlagMaskCommand);
    desktop::CGEventPostToPid(pid, down);
    desktop::CGEventPostToPid(pid, up);
    desktop::Clock::sleep(400ms);
    if (pasteboard.changeCount() == afterWrite) restore(pasteboard, snapshot);
    return true;
  }
  if (pasteboard.changeCount() == (written ? afterWrite : afterClear)) restore(pasteboard, snapshot);
  return false;
}

bool insertPrivateText(const std::string& text) {
  AXUIElement systemWide = desktop::AXUIElementCreateSystemWide();
  if (text.empty() || utf16Length(text, kMaximumUnits) > kMaximumUnits) throw ProtocolFailure::invalidText();
  if (desktop::IsSecureEventInputEnabled()) throw ProtocolFailure::secureInput();
  settle(4ms);
  auto target = foregroundPID(systemWide);
  if (!target) throw ProtocolFailure::noApplication();
  pid_t pid = *target;
  AXUIElement application = desktop::AXUIElementCreateApplication(pid);
  bool special = false;
  if (auto app = NSRunningApplication::withProcessIdentifier(pid); app && app->bundleIdentifier) {
    std::string id = *app->bundleIdentifier;
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    special = id == kAlwaysPastedApplication;
  }
  auto findField = [&] { return focusedField(application, pid, systemWide, special); };

  auto stillTarget = [&] {
    settle(4ms);
    auto front = desktop::NSWorkspace::frontmostApplication();
    if (!front || front->processIdentifier != pid || isOrvekApplication(*front)) return false;
    auto field = findField();
    if (!field) return true;
    if (protectedField(*field)) return false;
    return boolAttribute(*field, "AXEnabled").value_or(true);
  };
  auto paste = [&] { return pasteIntoForegroundApp(text, pid, stillTarget); };

  auto field = findField();
  for (int retry = 0; !field && retry < 3; ++retry) {
    settle(15ms);
    auto again = foregroundPID(systemWide);
    if (!again || *again != pid) throw ProtocolFailure::destinationChanged();
    field = findField();
  }
  if (!field) return paste();

  auto role = stringAttribute(*field, "AXRole");
  if (protectedField(*field)) throw ProtocolFailure::secureField();
  if (boolAttribute(*field, "AXEnabled") == false) throw ProtocolFailure::disabledField();
  if (special) return paste();

  bool settable = false;
  if (desktop::AXUIElementIsAttributeSettable(*field, "AXSelectedText", settable) ==
          desktop::kAXErrorSuccess &&
      settable) {
    settle(4ms);
    auto now = findField();
    if (desktop::IsSecureEventInputEnabled() || foregroundPID(systemWide) != pid || !now ||
        !desktop::CFEqual(*now, *field))
      throw ProtocolFailure::focusChangedBeforeInsertion();
    auto err = desktop::AXUIElementSetAttributeValue(*field, "AXSelectedText", desktop::Value::string(text));
    if (err == desktop::kAXErrorSuccess) return true;
    if (err != desktop::kAXErrorNotImplemented && err != desktop::kAXErrorAttributeUnsupported) return false;
  }

  bool typingRole = role && std::find_if(std::begin(kTypingRoles), std::end(kTypingRoles),
                                         [&](const char* r) { return *role == r; }) != std::end(kTypingRoles);
  if (!typingRole && boolAttribute(*field, "AXEditable") != true) return paste();

  for (const auto& chunk : chunks(text)) {
    settle(4ms);
    auto now = findField();
    if (desktop::IsSecureEventInputEnabled() || foregroundPID(systemWide) != pid || !now ||
        !desktop::CFEqual(*now, *field))
      return false;
    desktop::CGEvent down = desktop::CGEventCreateKeyboardEvent(kVirtualKeyA, true);
    desktop::CGEvent up = desktop::CGEventCreateKeyboardEvent(kVirtualKeyA, false);
    for (auto* e : {&down, &up}) {
      desktop::CGEventSetFlags(*e, 0);
      desktop::CGEventKeyboardSetUnicodeString(*e, chunk);
    }
    desktop::CGEventPostToPid(pid, down);
    desktop::CGEventPostToPid(pid, up);
  }
  return true;
}

nlohmann::json privateInsert(const nlohmann::json& request) {
  const nlohmann::json* t = member(request, "text");
  std::string text = t && t->is_string() ? t->get<std::string>() : "";
  return {{"inserted", insertPrivateText(text)}};
}

}  // namespace orvek
