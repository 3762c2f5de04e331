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
#include "lm/models/AfMoE.h"
#include "lm/models/BailingMoe.h"
#include "lm/models/GLM4MoE.h"
#include "lm/models/Llama.h"
#include "lm/models/MiniMax.h"
#include "lm/models/OlmoE.h"
#include "lm/models/PhiMoE.h"
#include "lm/models/Qwen3MoE.h"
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
  // The routed-expert families.
  decode<lm::AfMoEConfiguration>(bytes);
  decode<lm::BailingMoeConfiguration>(bytes);
  decode<lm::GLM4MoEConfiguration>(bytes);
  decode<lm::MiniMaxConfiguration>(bytes);
  decode<lm::OlmoEConfiguration>(bytes);
  decode<lm::PhiMoEConfiguration>(bytes);
  decode<lm::Qwen3MoEConfiguration>(bytes);
  return 0;
}
