// A fine-tuning data file, read as a data set's "train.jsonl" (the "text" of each JSON line) and
// as its "train.txt" (one example per line).

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "lm/models/LoRAData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  for (const char* name : {"train.jsonl", "train.txt"}) {
    const auto file = scratch.write(name, data, size);
    try {
      lm::loadLoRAData(file);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
