#pragma once
// Reading and writing the typed JSON form of values (ValueJson.h), with the element names
// supplied by the caller: the scene loader resolves its own ids, desktop-ctl the backend's.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop/Values.h"

namespace desktop::detail {

using ElementResolver = std::function<std::optional<AXUIElement>(const std::string&)>;
using ElementNamer = std::function<std::string(const AXUIElement&)>;

// Throws DesktopError with `where` (a JSON pointer-like location) in its text.
Value parseTypedValue(const nlohmann::json& json, const ElementResolver& resolve,
                      const std::string& where);
nlohmann::json typedJson(const Value& value, const ElementNamer& name);

}  // namespace desktop::detail
