// Kokoro's "us_lexicon_cache.json", loaded into a lexicon cache and measured.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "speech/kokoro/KokoroSynthesizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  const auto path = scratch.write("us_lexicon_cache.json", data, size);
  // A new cache for each input, so entries from one run don't carry into the next.
  kelmora::KokoroSynthesizer::LexiconCache cache;
  // Metrics are read only after a load that reports success.
  if (cache.loadFromCache(path, {"a", "b", "\u0259", " "})) (void)cache.metrics();
  return 0;
}
