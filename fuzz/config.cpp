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
#include "lm/models/Apertus.h"
#include "lm/models/BaichuanM1.h"
#include "lm/models/BailingMoe.h"
#include "lm/models/Bitnet.h"
#include "lm/models/DeepseekV3.h"
#include "lm/models/Exaone4.h"
#include "lm/models/FalconH1.h"
#include "lm/models/GraniteMoeHybrid.h"
#include "lm/models/GLM4MoE.h"
#include "lm/models/GLM4MoELite.h"
#include "lm/models/GPTOSS.h"
#include "lm/models/InternLM2.h"
#include "lm/models/Lfm2.h"
#include "lm/models/Lfm2MoE.h"
#include "lm/models/Jamba.h"
#include "lm/models/Lille130m.h"
#include "lm/models/Llama.h"
#include "lm/models/MiMoV2Flash.h"
#include "lm/models/MiniMax.h"
#include "lm/models/Mistral3.h"
#include "lm/models/NanoChat.h"
#include "lm/models/NemotronH.h"
#include "lm/models/OlmoE.h"
#include "lm/models/OpenELM.h"
#include "lm/models/Phi3.h"
#include "lm/models/PhiMoE.h"
#include "lm/models/Qwen2.h"
#include "lm/models/Qwen3.h"
#include "lm/models/Qwen35.h"
#include "lm/models/Qwen3MoE.h"
#include "lm/models/Qwen3Next.h"

namespace {

// Decodes the text into one record type and drops the result, so a run shows only crashes, hangs
// and sanitizer reports, not wrong values. Record can't be deduced from the argument and has to be
// named at each call.
template <class Record>
void decode(const std::string& bytes) {
  // Caught here rather than around the whole list, so that a record rejecting the input doesn't
  // keep the later ones from seeing it. An exception not derived from std::exception still ends
  // the process.
  try {
    lm::JSONDecoder::json5().decode<Record>(bytes);
  } catch (const std::exception&) {
  }
}

}  // namespace

// Gives every input to all 35 record types in turn instead of choosing one by its content. No call
// uses the result of another, so their order carries no meaning. A new architecture is covered
// only once its header is included and a line is added here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Built with an explicit length, so zero bytes inside the input reach the decoders instead of
  // cutting the text short.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  decode<lm::BaseConfiguration>(bytes);
  // Gets the same bytes as the config.json records, so a corpus file needs no marker to say which
  // of the two files it stands for.
  decode<lm::GenerationConfigFile>(bytes);
  decode<lm::LlamaConfiguration>(bytes);
  decode<lm::Qwen2Configuration>(bytes);
  decode<lm::Qwen3Configuration>(bytes);
  decode<lm::ApertusConfiguration>(bytes);
  decode<lm::BaichuanM1Configuration>(bytes);
  decode<lm::Exaone4Configuration>(bytes);
  decode<lm::InternLM2Configuration>(bytes);
  decode<lm::Lille130mConfiguration>(bytes);
  decode<lm::NanoChatConfiguration>(bytes);
  decode<lm::OpenElmConfiguration>(bytes);
  decode<lm::BitnetConfiguration>(bytes);
  decode<lm::Mistral3TextConfiguration>(bytes);
  decode<lm::Phi3Configuration>(bytes);
  // The routed-expert families.
  decode<lm::AfMoEConfiguration>(bytes);
  decode<lm::BailingMoeConfiguration>(bytes);
  decode<lm::GLM4MoEConfiguration>(bytes);
  decode<lm::MiniMaxConfiguration>(bytes);
  decode<lm::OlmoEConfiguration>(bytes);
  decode<lm::PhiMoEConfiguration>(bytes);
  decode<lm::Qwen3MoEConfiguration>(bytes);
  // The state-space hybrids.
  decode<lm::FalconH1Configuration>(bytes);
  decode<lm::NemotronHConfiguration>(bytes);
  decode<lm::GraniteMoeHybridConfiguration>(bytes);
  decode<lm::LFM2Configuration>(bytes);
  decode<lm::LFM2MoEConfiguration>(bytes);
  decode<lm::JambaConfiguration>(bytes);
  // The gated delta-rule hybrids.
  decode<lm::Qwen3NextConfiguration>(bytes);
  decode<lm::Qwen35TextConfiguration>(bytes);
  decode<lm::Qwen35Configuration>(bytes);
  // The latent-attention families.
  decode<lm::DeepseekV3Configuration>(bytes);
  decode<lm::GLM4MoELiteConfiguration>(bytes);
  decode<lm::GPTOSSConfiguration>(bytes);
  decode<lm::MiMoV2FlashConfiguration>(bytes);
  // Zero even when every record rejected the input: libFuzzer may then still keep it in the corpus
  // for the new code it reached.
  return 0;
}
