#include "lm/common/ChatMessage.h"

namespace lm::Chat {

std::string toString(Role role) {
  switch (role) {
    case Role::user: return "user";
    case Role::assistant: return "assistant";
    case Role::system: return "system";
    case Role::tool: return "tool";
  }
  return "user";
}

std::optional<Role> roleFromString(const std::string& text) {
  for (Role r : {Role::user, Role::assistant, Role::system, Role::tool}) {
    if (toString(r) == text) return r;
  }
  return std::nullopt;
}

}  // namespace lm::Chat
