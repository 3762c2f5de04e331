#pragma once
// Lines that carry words of the text being spoken go to the system log only, never to the
// standard-error mirror of AppLogger: what a user dictates is not for a terminal or a host log.

#include <functional>
#include <string>

#include "speech/infrastructure/AppLogger.h"

namespace kelmora::tts {

void journalWarning(const AppLogger& logger, const std::string& message);

// Test seam: receives (category, message) of every such line as well; empty to stop.
using JournalObserver = std::function<void(const std::string& category, const std::string& message)>;
void setJournalObserver(JournalObserver observer);

}  // namespace kelmora::tts
