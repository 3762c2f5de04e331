// The English G2P model's "g2p_vocab.json", read by the model's load (which then stops at the
// missing model bundles).

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "speech/synthesis-text/G2PModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  scratch.write("g2p_vocab.json", data, size);
  try {
    kelmora::G2PModel(scratch.path()).ensureModelsAvailable();
  } catch (const std::exception&) {
  }
  return 0;
}
