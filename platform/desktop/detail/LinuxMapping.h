#pragma once
// How the Linux desktop's accessibility nouns become the stand-in's: roles, states, actions and
// bus errors. The whole mapping is one table in LinuxMapping.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <atspi/atspi.h>

#include "platform/desktop/Accessibility.h"

namespace desktop::detail::linux_map {

struct RoleMapping {
  const char* role;     // AXRole
  const char* subrole;  // AXSubrole, or nullptr
};

// The role (and subrole) of an accessible; `multiLine` tells a text area from a text field.
RoleMapping role(AtspiRole role, bool multiLine);

// The attribute a state answers as a boolean (AXFocused, AXEnabled, ...), or nullptr.
struct StateAttribute {
  const char* attribute;
  AtspiStateType state;
};
const StateAttribute* stateAttributes(std::size_t& count);

// The action an accessible's action name stands for ("click" -> "AXPress"); none keeps the name.
std::optional<std::string> action(std::string_view toolkitName);

// The X keysym of a virtual key code (0 is "a", 36 Return, 51 BackSpace), or 0 for none.
unsigned long keysym(std::uint16_t virtualKey);

// The pasteboard type of a clipboard target (UTF8_STRING is the plain-string type; other
// targets keep their names).
std::string pasteboardType(const std::string& target);

// The clipboard targets (name, data) that serve one pasteboard type: the plain-string type as
// UTF8_STRING, text/plain;charset=utf-8 and (ASCII text) STRING; concealed content adds the
// password managers' hint; other types keep their names.
std::vector<std::pair<std::string, std::string>> clipboardTargets(const std::string& type,
                                                                  const std::string& data);

// The AX error a failed bus call answers, from the error's text.
AXError error(const GError* error);

}  // namespace desktop::detail::linux_map
