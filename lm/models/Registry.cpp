/*
 * Holds the list that links each model type string to a function turning configuration bytes into
 * a model. Each row of the table names a configuration type and a model type, and the create
 * template makes from the pair a function that decodes first and constructs second. The shared
 * registry is filled from the table once, with a throwing function standing in for a null creator,
 * while the list of names is read from the table directly. Supporting another architecture
 * therefore takes its include and one row in the table.
 */
#include "lm/models/Registry.h"

#include <functional>
#include <memory>

#include "lm/common/JSONDecoder.h"
#include "lm/models/AfMoE.h"
#include "lm/models/Apertus.h"
#include "lm/models/BaichuanM1.h"
#include "lm/models/BailingMoe.h"
#include "lm/models/Bitnet.h"
#include "lm/models/Cohere.h"
#include "lm/models/DeepseekV3.h"
#include "lm/models/Ernie45.h"
#include "lm/models/Exaone4.h"
#include "lm/models/FalconH1.h"
#include "lm/models/GLM4.h"
#include "lm/models/GLM4MoE.h"
#include "lm/models/GLM4MoELite.h"
#include "lm/models/GPTOSS.h"
#include "lm/models/Gemma.h"
#include "lm/models/Gemma2.h"
#include "lm/models/Gemma3.h"
#include "lm/models/Gemma3n.h"
#include "lm/models/Gemma4.h"
#include "lm/models/Granite.h"
#include "lm/models/GraniteMoeHybrid.h"
#include "lm/models/InternLM2.h"
#include "lm/models/Lfm2.h"
#include "lm/models/Lfm2MoE.h"
#include "lm/models/Jamba.h"
#include "lm/models/Lille130m.h"
#include "lm/models/Llama.h"
#include "lm/models/MiMo.h"
#include "lm/models/MiMoV2Flash.h"
#include "lm/models/MiniCPM.h"
#include "lm/models/MiniMax.h"
#include "lm/models/Mistral3.h"
#include "lm/models/NanoChat.h"
#include "lm/models/NemotronH.h"
#include "lm/models/Olmo2.h"
#include "lm/models/Olmo3.h"
#include "lm/models/OlmoE.h"
#include "lm/models/OpenELM.h"
#include "lm/models/Phi.h"
#include "lm/models/Phi3.h"
#include "lm/models/PhiMoE.h"
#include "lm/models/Qwen2.h"
#include "lm/models/Qwen3.h"
#include "lm/models/Qwen35.h"
#include "lm/models/Qwen3MoE.h"
#include "lm/models/Qwen3Next.h"
#include "lm/models/SmolLM3.h"
#include "lm/models/Starcoder2.h"

namespace lm {

namespace {

using Creator = ModelTypeRegistry<LanguageModel>::Creator;

// Decodes a C from the bytes with a new JSON5 reader and builds an M from it. A decoding
// failure is the reader's DecodingError; a refused configuration is the model's own error.
template <class C, class M>
Creator create() {
  // Captures nothing: both types are fixed by the template arguments, and the bytes are decoded
  // afresh on each call, so two models never share a record. The record is a local, so the model
  // must keep its own copy of whatever it needs later, as Qwen3NextModel does with its
  // configuration member.
  return [](const std::string& configuration) -> std::shared_ptr<LanguageModel> {
    const C record = JSONDecoder::json5().decode<C>(configuration);
    return std::make_shared<M>(record);
  };
}

// A listed type whose architecture this library does not build yet.
Creator notBuiltYet(const std::string& modelType) {
  // The string is captured by value because the creator is stored in the registry and outlives the
  // argument. The bytes are ignored, so even malformed JSON gives the unsupported type error here.
  return [modelType](const std::string&) -> std::shared_ptr<LanguageModel> {
    throw ModelFactoryError::unsupportedModelType(modelType);
  };
}

// One row of the table. modelType points at a string literal, so it stays valid after the vector
// holding the row is gone.
struct Entry {
  const char* modelType;
  Creator creator;  // null: not built yet
};

// Sorted by model type. Two strings may share a creator ("llama" and "mistral", "qwen2" and
// "acereason").
std::vector<Entry> table() {
  // The order is kept by hand and nothing sorts it at run time, so a new row must go in its
  // byte-wise place; '_' comes before the lowercase letters, which puts "gemma3_text" ahead of
  // "gemma3n". A row may also pair a shared configuration with a different model, as "qwen3_5" and
  // "qwen3_5_moe" do with Qwen35Configuration, so both template arguments need checking when a row
  // is copied.
  return {
      {"acereason", create<Qwen2Configuration, Qwen2Model>()},
      {"afmoe", create<AfMoEConfiguration, AfMoEModel>()},
      {"apertus", create<ApertusConfiguration, ApertusModel>()},
      {"baichuan_m1", create<BaichuanM1Configuration, BaichuanM1Model>()},
      {"bailing_moe", create<BailingMoeConfiguration, BailingMoeModel>()},
      {"bitnet", create<BitnetConfiguration, BitnetModel>()},
      {"cohere", create<CohereConfiguration, CohereModel>()},
      {"deepseek_v3", create<DeepseekV3Configuration, DeepseekV3Model>()},
      {"ernie4_5", create<Ernie45Configuration, Ernie45Model>()},
      {"exaone4", create<Exaone4Configuration, Exaone4Model>()},
      {"falcon_h1", create<FalconH1Configuration, FalconH1Model>()},
      {"gemma", create<GemmaConfiguration, GemmaModel>()},
      {"gemma2", create<Gemma2Configuration, Gemma2Model>()},
      {"gemma3", create<Gemma3TextConfiguration, Gemma3TextModel>()},
      {"gemma3_text", create<Gemma3TextConfiguration, Gemma3TextModel>()},
      {"gemma3n", create<Gemma3nTextConfiguration, Gemma3nTextModel>()},
      {"gemma4", create<Gemma4Configuration, Gemma4Model>()},
      {"gemma4_text", create<Gemma4TextConfiguration, Gemma4TextModel>()},
      {"glm4", create<GLM4Configuration, GLM4Model>()},
      {"glm4_moe", create<GLM4MoEConfiguration, GLM4MoEModel>()},
      {"glm4_moe_lite", create<GLM4MoELiteConfiguration, GLM4MoELiteModel>()},
      {"gpt_oss", create<GPTOSSConfiguration, GPTOSSModel>()},
      {"granite", create<GraniteConfiguration, GraniteModel>()},
      {"granitemoehybrid", create<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>()},
      {"internlm2", create<InternLM2Configuration, InternLM2Model>()},
      {"jamba_3b", create<JambaConfiguration, JambaModel>()},
      {"lfm2", create<LFM2Configuration, LFM2Model>()},
      {"lfm2_moe", create<LFM2MoEConfiguration, LFM2MoEModel>()},
      {"lille-130m", create<Lille130mConfiguration, Lille130mModel>()},
      {"llama", create<LlamaConfiguration, LlamaModel>()},
      {"mimo", create<MiMoConfiguration, MiMoModel>()},
      {"mimo_v2_flash", create<MiMoV2FlashConfiguration, MiMoV2FlashModel>()},
      {"minicpm", create<MiniCPMConfiguration, MiniCPMModel>()},
      {"minimax", create<MiniMaxConfiguration, MiniMaxModel>()},
      {"mistral", create<LlamaConfiguration, LlamaModel>()},
      {"mistral3", create<Mistral3TextConfiguration, Mistral3TextModel>()},
      {"nanochat", create<NanoChatConfiguration, NanoChatModel>()},
      {"nemotron_h", create<NemotronHConfiguration, NemotronHModel>()},
      {"olmo2", create<Olmo2Configuration, Olmo2Model>()},
      {"olmo3", create<Olmo3Configuration, Olmo3Model>()},
      {"olmoe", create<OlmoEConfiguration, OlmoEModel>()},
      {"openelm", create<OpenElmConfiguration, OpenELMModel>()},
      {"phi", create<PhiConfiguration, PhiModel>()},
      {"phi3", create<Phi3Configuration, Phi3Model>()},
      {"phimoe", create<PhiMoEConfiguration, PhiMoEModel>()},
      {"qwen2", create<Qwen2Configuration, Qwen2Model>()},
      {"qwen3", create<Qwen3Configuration, Qwen3Model>()},
      {"qwen3_5", create<Qwen35Configuration, Qwen35Model>()},
      {"qwen3_5_moe", create<Qwen35Configuration, Qwen35MoEModel>()},
      {"qwen3_5_text", create<Qwen35TextConfiguration, Qwen35TextModel>()},
      {"qwen3_moe", create<Qwen3MoEConfiguration, Qwen3MoEModel>()},
      {"qwen3_next", create<Qwen3NextConfiguration, Qwen3NextModel>()},
      {"smollm3", create<SmolLM3Configuration, SmolLM3Model>()},
      {"starcoder2", create<Starcoder2Configuration, Starcoder2Model>()},
  };
}

}  // namespace

ModelTypeRegistry<LanguageModel>& LLMTypeRegistry::shared() {
  // A function-local static initialised by a lambda that is called on the spot: the language
  // guarantees that concurrent first callers wait for a single initialisation. If filling the map
  // throws, the next call tries again.
  static ModelTypeRegistry<LanguageModel> registry([] {
    std::map<std::string, Creator> creators;
    // emplace keeps the first entry for a key, so a second row with the same string would be
    // dropped without an error, although modelTypes() would still list it twice.
    for (auto& e : table()) creators.emplace(e.modelType, e.creator ? e.creator : notBuiltYet(e.modelType));
    return creators;
  }());
  return registry;
}

std::vector<std::string> LLMTypeRegistry::modelTypes() {
  std::vector<std::string> out;
  // Reads a fresh table rather than the shared registry, so asking for the names does not build
  // the registry. The names come out in row order, and rows with a null creator are included.
  for (auto& e : table()) out.push_back(e.modelType);
  return out;
}

}  // namespace lm
