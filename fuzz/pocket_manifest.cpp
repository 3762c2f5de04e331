// The Pocket repository's "constants_bin/manifest.json", then a `====` line and the bytes of
// the state file "mimi_init_state/a.bin": the Mimi initial state is read from them.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "speech/pocket/PocketTtsSynthesizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  const auto parts = orvek::fuzz::splitParts(data, size, 2);
  scratch.write("constants_bin/manifest.json", parts[0]);
  scratch.write("constants_bin/mimi_init_state/a.bin", parts[1]);
  try {
    (void)kelmora::PocketTtsSynthesizer::loadMimiInitialState(scratch.path());
  } catch (const std::exception&) {
  }
  return 0;
}
