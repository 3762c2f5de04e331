#pragma once
// "selection": the text selected in the active application, read by a copy keystroke between a
// saved and a restored pasteboard (a marker string tells an empty copy apart from old text), or,
// in a terminal, from the PRIMARY selection without any keystroke.

#include <string>

#include <nlohmann/json.hpp>

namespace orvek {

// A random version-4 UUID in its standard upper-case form (the selection marker's suffix, the
// meeting focus sessions' identifiers).
std::string uuidString();

// After the permission gate. Throws ProtocolFailure "stale_reference" or "selection_unavailable"
// and passes on the failures of the active-context lookup.
nlohmann::json copiedSelection(const nlohmann::json& request);

}  // namespace orvek
