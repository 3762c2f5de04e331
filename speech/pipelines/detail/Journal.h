#pragma once
// Lines of the Qwen3-ASR pipeline: straight to the system log under subsystem "Kelmora", never
// mirrored to standard error.

#include <string>

#include "platform/log/SystemLog.h"

namespace kelmora::pipelines::detail {

void journal(platformlog::Priority priority, const char* category, const std::string& message);
// printf-style formatting for the log lines ("%.2f", "%ld", "%s").
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kelmora::pipelines::detail
