// A streaming model folder's small JSON files: "metadata.json" read and its geometry checked
// as the Nemotron engine does before it allocates anything, and the same bytes read as a
// vocabulary file ("vocab.json", "tokenizer.json") and decoded.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "speech/streaming/NemotronStreamingConfig.h"
#include "speech/streaming/RnntDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  const auto path = scratch.write("metadata.json", data, size);
  try {
    const auto config = kelmora::NemotronStreamingConfig::from(path);
    config.validate();
    (void)config.chunkSamples();
  } catch (const std::exception&) {
  }
  try {
    const kelmora::Tokenizer tokenizer(path);
    (void)tokenizer.decode({0, 1, 2, -1, 1024, 1025});
  } catch (const std::exception&) {
  }
  return 0;
}
