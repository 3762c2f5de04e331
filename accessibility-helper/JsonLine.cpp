#include "accessibility-helper/JsonLine.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace orvek {

namespace {

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string serialise(const nlohmann::json& value, bool pretty) {
  // nlohmann keeps object keys sorted and never escapes "/"; strict handling throws on text
  // that is not UTF-8.
  return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

void writeJSONLine(const nlohmann::json& value, bool pretty, int fd) {
  std::string text;
  try {
    if (!value.is_object()) throw std::invalid_argument("not an object");
    text = serialise(value, pretty);
  } catch (const std::exception&) {
    nlohmann::json fallback = {
        {"ok", false},
        {"error",
         {{"code", "serialization_failed"},
          {"message", "The accessibility helper produced a non-JSON response."}}}};
    if (value.is_object())
      for (const char* key : {"id", "command", "protocolVersion"})
        if (auto it = value.find(key); it != value.end()) {
          try {
            serialise(*it, false);
            fallback[key] = *it;
          } catch (const std::exception&) {
          }
        }
    try {
      text = serialise(fallback, false);
    } catch (const std::exception&) {
      return;
    }
  }
  writeAll(fd, text + "\n");
}

}  // namespace orvek
