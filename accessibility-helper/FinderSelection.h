#pragma once
// "finderSelection": the files selected in the file manager, in the order the user sees them,
// with their metadata. Read through the accessibility interface and lstat only.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/Desktop.h"

namespace orvek {

// The first local file path that the element or an element below it (breadth first, to
// `maximumDepth` levels) names through AXURL, AXDocument or AXFilename; lexically normalised.
std::optional<std::string> finderFileURL(const desktop::AXUIElement& element, int maximumDepth);

// Reading order of selected items: `frames[i]` is the frame of item i (in selection order) when it
// has one. Items without a frame keep their place; framed items fill the framed places top row
// first (a row: top edges within the row tolerance of the row's first item), then left to right
// (left edges within 1 point keep selection order). Answers indices into the selection.
std::vector<std::size_t> readingOrder(const std::vector<std::optional<desktop::CGRect>>& frames);

// After the permission gate. Throws ProtocolFailure "finder_not_active", "selection_unavailable",
// "selection_too_large", "unsupported_file" or "file_unavailable".
nlohmann::json finderSelection(const nlohmann::json& request);

}  // namespace orvek
