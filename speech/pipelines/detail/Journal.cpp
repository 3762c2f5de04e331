/*
 * Sends enabled lines to the system log and builds their text in two printf passes, one to measure
 * and one to write.
 */
#include "speech/pipelines/detail/Journal.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kelmora::pipelines::detail {

void journal(platformlog::Priority priority, const char* category, const std::string& message) {
  if (platformlog::journalEnabled(priority)) platformlog::journalWrite(priority, "Kelmora", category, message);
}

std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  // vsnprintf uses up its argument list, so the measuring pass gets a copy and args stays fresh
  // for the second.
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, pattern, copy);
  va_end(copy);
  std::string out;
  if (size > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), pattern, args);
    out.assign(buffer.data(), static_cast<std::size_t>(size));
  }
  va_end(args);
  return out;
}

}  // namespace kelmora::pipelines::detail
