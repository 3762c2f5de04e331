#pragma once
// One chat message: a role, its text and the images and videos attached to it.
//
//   auto m = Chat::Message::user("Fix this text", {}, {});
//   Chat::roleFromString("assistant");   // Role::assistant; none for "Assistant"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lm/common/UserInputMedia.h"

namespace lm::Chat {

struct Message {
  enum class Role { user, assistant, system, tool };

  Role role = Role::user;
  std::string content;
  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;

  static Message system(std::string content, std::vector<UserInputImage> images = {},
                        std::vector<UserInputVideo> videos = {}) {
    return {Role::system, std::move(content), std::move(images), std::move(videos)};
  }
  static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                           std::vector<UserInputVideo> videos = {}) {
    return {Role::assistant, std::move(content), std::move(images), std::move(videos)};
  }
  static Message user(std::string content, std::vector<UserInputImage> images = {},
                      std::vector<UserInputVideo> videos = {}) {
    return {Role::user, std::move(content), std::move(images), std::move(videos)};
  }
  // The result of a tool call.
  static Message tool(std::string content) { return {Role::tool, std::move(content), {}, {}}; }
};

using Role = Message::Role;

// "user", "assistant", "system", "tool".
std::string toString(Role role);
inline const char* rawValue(Role role) {
  switch (role) {
    case Role::user: return "user";
    case Role::assistant: return "assistant";
    case Role::system: return "system";
    case Role::tool: return "tool";
  }
  return "user";
}
// Exact, case-sensitive match of those words.
std::optional<Role> roleFromString(const std::string& text);

}  // namespace lm::Chat

template <>
struct std::hash<lm::Chat::Role> {
  std::size_t operator()(lm::Chat::Role role) const noexcept { return std::hash<std::string>{}(lm::Chat::toString(role)); }
};
