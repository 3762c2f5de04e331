// A model folder's JSON5 configuration files, decoded into the configuration records the
// model factory reads: config.json into the shared record and each architecture's own,
// generation_config.json into its record.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/LenientValues.h"
#include "lm/models/Bitnet.h"
#include "lm/models/Llama.h"
#include "lm/models/Mistral3.h"
#include "lm/models/Phi3.h"
#include "lm/models/Qwen2.h"
#include "lm/models/Qwen3.h"

namespace {

template <class Record>
void decode(const std::string& bytes) {
  try {
    lm::JSONDecoder::json5().decode<Record>(bytes);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  decode<lm::BaseConfiguration>(bytes);
  decode<lm::GenerationConfigFile>(bytes);
  decode<lm::LlamaConfiguration>(bytes);
  decode<lm::Qwen2Configuration>(bytes);
  decode<lm::Qwen3Configuration>(bytes);
  decode<lm::BitnetConfiguration>(bytes);
  decode<lm::Mistral3TextConfiguration>(bytes);
  decode<lm::Phi3Configuration>(bytes);
  return 0;
}
