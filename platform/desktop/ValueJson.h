#pragma once
// The typed JSON form of values that scene files and desktop-ctl use (platform/desktop/SCENE.md):
// a JSON string is a string, a number a number, a boolean a boolean, null the null value, an
// array an array; objects name their kind: {"element": ID}, {"url": S}, {"attributed": S},
// {"point": [x, y]}, {"size": [w, h]}, {"rect": [x, y, w, h]}, {"range": [location, length]},
// {"axError": CODE}, {"date": SECONDS}, {"number": "nan"|"inf"|"-inf"}, {"bytes": HEX} (a string
// from raw bytes, repaired to UTF-8), {"dictionary": {...}}.

#include <nlohmann/json.hpp>

#include "platform/desktop/Values.h"

namespace desktop {

// Elements are written as {"element": name} with the backend's name for them.
nlohmann::json toJson(const Value& value);
// Throws DesktopError naming what is wrong; elements are resolved by the backend's names.
Value fromJson(const nlohmann::json& json);
// The backend's name of an element ("system-wide", "app:PID", or a scene element id).
std::string elementName(const AXUIElement& element);

}  // namespace desktop
