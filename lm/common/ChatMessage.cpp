/*
 * Turns a role into its word and back, parsing by comparing the text with each role's toString.
 */
#include "lm/common/ChatMessage.h"

namespace lm::Chat {

std::string toString(Role role) { return rawValue(role); }

std::optional<Role> roleFromString(const std::string& text) {
  for (Role r : {Role::user, Role::assistant, Role::system, Role::tool}) {
    if (toString(r) == text) return r;
  }
  return std::nullopt;
}

}  // namespace lm::Chat
