#pragma once
// Lines that carry words of the text being spoken go to the system log only, never to the
// standard-error mirror of AppLogger: what a user dictates is not for a terminal or a host log.

#include <string>

#include "speech/infrastructure/AppLogger.h"

namespace kelmora::tts::detail {

void journalWarning(const AppLogger& logger, const std::string& message);

}  // namespace kelmora::tts::detail
