#include "accessibility-helper/SelectedText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "accessibility-helper/ApplicationContext.h"
#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/KnownApplications.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/RequestValues.h"
#include "accessibility-helper/TextInsertion.h"
#include "accessibility-helper/Workspace.h"

namespace orvek {

using desktop::NSPasteboard;
using desktop::NSPasteboardItem;

namespace {

constexpr std::uint16_t kVirtualKeyC = 8;
constexpr std::size_t kMaximumCharacters = 50000;

bool isTerminal(const ActiveContext& context) {
  std::string id = context.bundleIdentifier.value_or("");
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kTerminalIdentifiers.begin(), kTerminalIdentifiers.end(), id) !=
         kTerminalIdentifiers.end();
}

nlohmann::json answer(const std::optional<std::string>& copied, const std::string& marker, pid_t pid) {
  if (copied) {
    std::string text = trimmed(*copied);
    if (!text.empty() && text != marker)
      return {{"found", true}, {"text", characterPrefix(text, kMaximumCharacters)}, {"applicationPid", pid}};
  }
  return {{"found", false}, {"applicationPid", pid}};
}

// Puts the snapshot back on every way out.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(std::vector<NSPasteboardItem> snapshot) : snapshot_(std::move(snapshot)) {}
  ~RestoreOnExit() {
    NSPasteboard pasteboard = NSPasteboard::general();
    pasteboard.clearContents();
    if (!snapshot_.empty()) pasteboard.writeObjects(snapshot_);
  }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  std::vector<NSPasteboardItem> snapshot_;
};

}  // namespace

std::string uuidString() {
  std::random_device device;
  std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^ device());
  std::uint64_t hi = random(), lo = random();
  hi = (hi & ~0xF000ull) | 0x4000ull;
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

nlohmann::json copiedSelection(const nlohmann::json& request) {
  ActiveContext context = activeContext();
  const nlohmann::json* requested = member(request, "applicationPid");
  if (requested && requested->is_number()) {
    std::int64_t pid = integer(requested, 0, INT64_MIN, INT64_MAX);
    if (pid != context.processIdentifier)
      throw ProtocolFailure::staleSelectionReference(pid, context.processIdentifier);
  }
  NSPasteboard pasteboard = NSPasteboard::general();
  if (isTerminal(context)) return answer(pasteboard.primarySelectionString(), "", context.processIdentifier);

  // Every type is read before anything changes: a type that cannot be read would be lost.
  auto snapshot = pasteboardSnapshot(std::make_exception_ptr(ProtocolFailure::clipboardNotPreserved()));
  std::string marker = "orvek-no-selection-" + uuidString();
  pasteboard.clearContents();
  RestoreOnExit restore(std::move(snapshot));
  pasteboard.writeObjects({NSPasteboardItem{{{desktop::NSPasteboardTypeString, marker}}}});

  desktop::CGEvent down = desktop::CGEventCreateKeyboardEvent(kVirtualKeyC, true);
  desktop::CGEvent up = desktop::CGEventCreateKeyboardEvent(kVirtualKeyC, false);
  desktop::CGEventSetFlags(down, desktop::kCGEventFlagMaskCommand);
  desktop::CGEventSetFlags(up, desktop::kCGEventFlagMaskCommand);
  desktop::CGEventPost(desktop::CGEventTapLocation::hid, down);
  desktop::CGEventPost(desktop::CGEventTapLocation::hid, up);
  desktop::Clock::sleep(std::chrono::milliseconds(150));
  return answer(pasteboard.stringForType(desktop::NSPasteboardTypeString), marker, context.processIdentifier);
}

}  // namespace orvek
