#include "accessibility-helper/AccessibilityService.h"

#include <cmath>
#include <functional>

#include "accessibility-helper/ActionCommand.h"
#include "accessibility-helper/ApplicationContext.h"
#include "accessibility-helper/FinderSelection.h"
#include "accessibility-helper/LocalRedaction.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/ProcessMemory.h"
#include "accessibility-helper/RequestValues.h"
#include "accessibility-helper/SelectedText.h"
#include "accessibility-helper/TextInsertion.h"
#include "accessibility-helper/TextRecognition.h"
#include "accessibility-helper/Timings.h"
#include "accessibility-helper/WindowCommands.h"
#include "accessibility-helper/Workspace.h"
#include "platform/desktop/Desktop.h"

namespace orvek {

void AccessibilityService::requirePermission(const nlohmann::json& request) {
  bool prompt = boolean(member(request, "promptPermission"), false);
  bool trusted = prompt ? desktop::AXIsProcessTrustedWithOptions(true) : desktop::AXIsProcessTrusted();
  if (!trusted) throw ProtocolFailure::permissionDenied(prompt);
}

nlohmann::json AccessibilityService::handle(const nlohmann::json& request) {
  std::uint64_t start = uptime();
  nlohmann::json id = request.is_object() && request.contains("id") ? request["id"] : nlohmann::json();
  const nlohmann::json* c = member(request, "command");
  std::string command = c && c->is_string() ? c->get<std::string>() : "";
  nlohmann::json timings = nlohmann::json::object();

  // Runs a handler and notes its own timing key.
  auto timed = [&](const char* key, const std::function<nlohmann::json()>& body) {
    std::uint64_t t0 = uptime();
    nlohmann::json data = body();
    timings[key] = elapsedMs(t0, uptime());
    return data;
  };
  auto gated = [&](const std::function<nlohmann::json()>& body) {
    return [this, &request, body] {
      requirePermission(request);
      return body();
    };
  };

  nlohmann::json data;
  std::optional<nlohmann::json> error;
  try {
    if (command == "permission") {
      data = timed("permissionMs", [&] {
        bool prompt = boolean(member(request, "prompt"), false);
        bool trusted =
            prompt ? desktop::AXIsProcessTrustedWithOptions(true) : desktop::AXIsProcessTrusted();
        return nlohmann::json{
            {"trusted", trusted},
            {"promptRequested", prompt},
            {"instructions", trusted ? "Accessibility access is available."
                                     : "Enable Orvek Accessibility in System Settings \u2192 "
                                       "Privacy & Security \u2192 Accessibility, then retry."}};
      });
    } else if (command == "action") {
      data = action(*this, request, timings);  // writes its own timing keys
    } else if (command == "inspect") {
      // The clock starts before the permission gate.
      data = timed("inspectMs", gated([&] { return inspect(request); }));
    } else if (command == "applications") {
      data = timed("applicationsMs", gated([] { return applications(); }));
    } else if (command == "workspaceSnapshot") {
      data = timed("workspaceSnapshotMs", gated([] { return workspaceSnapshot(); }));
    } else if (command == "privateInsert") {
      data = gated([&] { return privateInsert(request); })();
    } else if (command == "selection") {
      data = timed("selectionMs", gated([&] { return copiedSelection(request); }));
    } else if (command == "elementAtPoint") {
      data = timed("elementAtPointMs", gated([&] { return elementAtPoint(request); }));
    } else if (command == "finderSelection") {
      data = timed("finderSelectionMs", gated([&] { return finderSelection(request); }));
    } else if (command == "setWindowFrame") {
      data = timed("setWindowFrameMs", gated([&] { return setWindowFrame(request); }));
    } else if (command == "raiseUrlHandlerWindow") {
      data = timed("raiseWindowMs", gated([&] { return raiseUrlHandlerWindow(request); }));
    } else if (command == "activateApplication") {
      data = timed("activationMs", [&] { return activateApplication(request); });
    } else if (command == "meetingShortcut") {
      data = timed("shortcutMs", [&] { return meetingShortcut(request); });
    } else if (command == "meetingFocus") {
      data = timed("focusMs", [&] { return meetingFocus(request); });
    } else if (command == "meetingRestore") {
      data = timed("restoreMs", [&] { return meetingRestore(request); });
    } else if (command == "meetingClick") {
      data = timed("clickMs", [&] { return meetingClick(request); });
    } else if (command == "ocr") {
      data = timed("recognitionMs", [&] { return recognizeText(request); });
    } else if (command == "redactProcessText") {
      data = timed("redactProcessTextMs", [&] { return redactProcessText(request); });
    } else if (command == "ping") {
      data = {{"status", "ready"}, {"protocolVersion", 1}};
    } else {
      throw ProtocolFailure::unsupportedCommand(command);
    }
  } catch (const ProtocolFailure& f) {
    error = f.json();
  } catch (const std::exception& e) {
    error = nlohmann::json{{"code", "internal_error"}, {"message", e.what()}};
  }
  timings["totalMs"] = elapsedMs(start, uptime());
  nlohmann::json response = {{"id", id},
                             {"command", command},
                             {"ok", !error},
                             {"timings", timings},
                             {"protocolVersion", 1}};
  if (error) response["error"] = *error;
  else response["data"] = std::move(data);
  return response;
}

}  // namespace orvek
