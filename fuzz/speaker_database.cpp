// A saved speaker database (speaker-diarize --speakers-in), decoded, merged into a speaker
// manager in each initialization mode, matched against one embedding and saved again.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "speech/diarization/Speaker.h"
#include "speech/diarization/SpeakerManager.h"

// Runs the decoded speakers through every initialization mode, each with a new manager, so nothing
// learned in one mode reaches the next. Input that fails to decode ends the run early, and an
// exception in one mode leaves the remaining modes to run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using kelmora::SpeakerInitializationMode;
  std::vector<kelmora::Speaker> speakers;
  try {
    speakers = kelmora::decodeSpeakers(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  const std::vector<float> embedding(kelmora::SpeakerManager::embeddingSize, 0.0625f);
  for (auto mode : {SpeakerInitializationMode::reset, SpeakerInitializationMode::merge,
                    SpeakerInitializationMode::overwrite, SpeakerInitializationMode::skip}) {
    try {
      kelmora::SpeakerManager manager;
      manager.initializeKnownSpeakers(speakers, mode, true);
      // The second call passes the same speakers with the flag flipped, to a manager that has
      // already been given them, so the mode's handling of known ids is exercised too.
      manager.initializeKnownSpeakers(speakers, mode, false);
      manager.findSpeaker(embedding);
      manager.findMergeablePairs();
      manager.assignSpeaker(embedding, 3.0f);
      kelmora::encodeSpeakers(manager.getSpeakerList());
    } catch (const std::exception&) {
    }
  }
  return 0;
}
