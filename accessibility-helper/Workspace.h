#pragma once
// What the user has open: browser detection, the safe web address test, the active tab's
// address of a browser window, and the "applications" and "workspaceSnapshot" commands.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop/Desktop.h"

namespace orvek {

bool isBrowserApplication(const desktop::NSRunningApplication& application);
// The absolute http(s) address, trimmed, at most 8,192 characters, without user or password.
std::optional<std::string> safeWebURL(const std::optional<std::string>& text);
std::optional<std::string> activeBrowserURL(const desktop::AXUIElement& window);

// The commands after their permission gate: the data objects of the answers.
nlohmann::json applications();
nlohmann::json workspaceSnapshot();

// Unicode white space and line breaks trimmed from both ends.
std::string trimmed(const std::string& text);

}  // namespace orvek
