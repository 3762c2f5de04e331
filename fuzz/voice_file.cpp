// A Kokoro voice file ("voices/<id>.json"), read and parsed as the synthesizer does, and a vector
// picked for several input lengths, with "af_heart" as the fallback.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzInput.h"
#include "speech/kokoro/KokoroSynthesizer.h"

// Exercises voice parsing twice: first directly on the bytes in memory, then through the file
// lookup under the cache folder. One-time setup points that folder at the scratch directory and
// stores a valid fallback voice there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  static const bool prepared = [] {
    setenv("XDG_CACHE_HOME", scratch.write("cache-marker", std::string_view()).parent_path().c_str(), 1);
    std::string heart = "[0.5";
    // The opening 0.5 plus 255 more values make 256, the dimension requested from
    // fetchVoiceEmbeddingData below.
    for (int i = 1; i < 256; ++i) heart += ", 0.01";
    heart += "]";
    scratch.write("kelmora/Models/kokoro/voices/af_heart.json", heart);
    return true;
  }();
  (void)prepared;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto json = kelmora::KokoroSynthesizer::parseVoiceFile(bytes, "voice.json");
    for (std::int64_t length : {0, 1, 20, 124, 249, 100000})
      (void)kelmora::KokoroSynthesizer::parseVoiceEmbeddingVector(json, "af_nova", length);
  } catch (const std::exception&) {
  }
  scratch.write("kelmora/Models/kokoro/voices/af_nova.json", data, size);
  // The voice id is the same for every input, so a vector cached from an earlier input could
  // otherwise be returned in place of the file just written.
  kelmora::KokoroSynthesizer::resetVoiceEmbeddingCaches();
  for (std::int64_t length : {0, 20, 249}) {
    try {
      (void)kelmora::KokoroSynthesizer::fetchVoiceEmbeddingData("af_nova", length, 256);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
