#pragma once
// "elementAtPoint": the control under a click, described for Process Memory with labels and the
// window title redacted locally, plus the frames of the editable fields of the clicked window.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "accessibility-helper/ElementReading.h"

namespace orvek {

// The first non-empty candidate label, white space folded, redacted, at most 240 characters.
std::optional<std::string> processControlLabel(const ElementMetadata& element);
// "checkbox", "option" or "field" by role.
std::optional<std::string> processFallbackControlLabel(const ElementMetadata& element);
bool processElementIsSecure(const ElementMetadata& element);
bool processElementIsActionable(const ElementMetadata& element);
bool processElementAcceptsText(const std::optional<std::string>& role);

// After the permission gate. Throws ProtocolFailure "invalid_request", "element_unavailable" or
// "application_unavailable".
nlohmann::json elementAtPoint(const nlohmann::json& request);

}  // namespace orvek
