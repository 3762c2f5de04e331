#pragma once
// The speech helper's request loop and dispatcher.
//
// main() reads standard input line by line on the calling thread. A line that is a JSON object
// with a string "id" is a request: a "cancel" with a string "targetId" is answered at once
// ({"id":..,"ok":true}) and cancels its target; every other request is queued and run strictly
// one after another by handle(), which writes exactly one answer (none for a request cancelled
// while it waits). Other lines are ignored without any output. At end of input main() waits for
// every queued request and returns; the process then exits with status 0.
//
// Lines longer than kMaxLineBytes are not requests and are skipped unread; bytes that are not
// valid UTF-8 are replaced by U+FFFD before a line is parsed.

#include <cstddef>
#include <string>

#include "speech-helper/LocalCleanupEngine.h"
#include "speech-helper/SpeechEngine.h"

namespace orvek {

struct OrvekLocalSpeech {
  static constexpr std::size_t kMaxLineBytes = 16u << 20;

  // Runs the request loop over `inputFd` with the given engines.
  static void main(int inputFd, SpeechEngine& engine, LocalCleanupEngine& cleanupEngine);

  // Runs one queued request line and writes its answer (and progress events before it).
  static void handle(const std::string& line, SpeechEngine& engine,
                     LocalCleanupEngine& cleanupEngine);
};

}  // namespace orvek
