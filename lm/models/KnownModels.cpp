/*
 * Holds the table of predefined models and turns its rows into configurations. An accessor passes
 * its own address to configurationOf, which finds the row with that address and builds the
 * configuration from it; the accessor then keeps the result and hands out copies. all() walks the
 * same table and calls the accessors in row order, and shared() builds the one registry from that
 * list. Everything is created on first use, so nothing depends on the order in which source files
 * are initialised. A model therefore needs both a row and an accessor, tied together by the
 * function pointer.
 */
#include "lm/models/KnownModels.h"

#include <optional>
#include <set>
#include <string>

namespace lm {

namespace {

// One row of the table. The function pointer serves twice: as the key configurationOf searches
// for, and as the call all() makes to get the finished configuration.
struct KnownModel {
  // A plain function pointer is enough because the accessors are static members and need no
  // registry object.
  ModelConfiguration (*member)();
  const char* id;
  const char* defaultPrompt;
  // Stop tokens passed on for this model in addition to its id and prompt. An empty set passes
  // none.
  std::set<std::string> extraEOSTokens;
  // Set only where the row names a tool-call format; nullopt hands fromHub no choice.
  std::optional<ToolCallFormat> toolCallFormat;
};

// The table is built on the first call and shared from then on. C++ makes the initialisation of a
// local static thread-safe, so concurrent first calls see one complete table.
const std::vector<KnownModel>& knownModels() {
  // Row order is the order of all(). The columns are accessor, repository id, default prompt,
  // extra stop tokens and tool-call format. A pointer paired with the wrong id still compiles, and
  // the accessor would then return the other model, so check the two against each other when
  // adding a row.
  static const std::vector<KnownModel> table = {
      {&LLMRegistry::codeLlama13b4bit, "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX", "func sortArray(_ array: [Int]) -> String { <FILL_ME> }", {}, std::nullopt},
      {&LLMRegistry::deepSeekR1_7B_4bit, "mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "Is 9.9 greater or 9.11?", {}, std::nullopt},
      {&LLMRegistry::gemma2bQuantized, "mlx-community/quantized-gemma-2b-it", "what is the difference between lettuce and cabbage?", {}, std::nullopt},
      {&LLMRegistry::gemma_2_2b_it_4bit, "mlx-community/gemma-2-2b-it-4bit", "What is the difference between lettuce and cabbage?", {}, std::nullopt},
      {&LLMRegistry::gemma_2_9b_it_4bit, "mlx-community/gemma-2-9b-it-4bit", "What is the difference between lettuce and cabbage?", {}, std::nullopt},
      {&LLMRegistry::gemma3_1B_qat_4bit, "mlx-community/gemma-3-1b-it-qat-4bit", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"}, std::nullopt},
      {&LLMRegistry::gemma3n_E4B_it_lm_bf16, "mlx-community/gemma-3n-E4B-it-lm-bf16", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"}, std::nullopt},
      {&LLMRegistry::gemma3n_E2B_it_lm_bf16, "mlx-community/gemma-3n-E2B-it-lm-bf16", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"}, std::nullopt},
      {&LLMRegistry::gemma3n_E4B_it_lm_4bit, "mlx-community/gemma-3n-E4B-it-lm-4bit", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"}, std::nullopt},
      {&LLMRegistry::gemma3n_E2B_it_lm_4bit, "mlx-community/gemma-3n-E2B-it-lm-4bit", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"}, std::nullopt},
      {&LLMRegistry::gemma4_e4b_it_4bit, "mlx-community/gemma-4-e4b-it-4bit", "What is the difference between a fruit and a vegetable?", {"<turn|>"}, std::nullopt},
      {&LLMRegistry::gemma4_e2b_it_4bit, "mlx-community/gemma-4-e2b-it-4bit", "What is the difference between a fruit and a vegetable?", {"<turn|>"}, std::nullopt},
      {&LLMRegistry::granite3_3_2b_4bit, "mlx-community/granite-3.3-2b-instruct-4bit", "", {}, std::nullopt},
      {&LLMRegistry::granite_4_0_h_tiny_4bit_dwq, "mlx-community/Granite-4.0-H-Tiny-4bit-DWQ", "", {}, std::nullopt},
      {&LLMRegistry::llama3_1_8B_4bit, "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", "What is the difference between a fruit and a vegetable?", {}, std::nullopt},
      {&LLMRegistry::llama3_2_1B_4bit, "mlx-community/Llama-3.2-1B-Instruct-4bit", "What is the difference between a fruit and a vegetable?", {}, std::nullopt},
      {&LLMRegistry::llama3_2_3B_4bit, "mlx-community/Llama-3.2-3B-Instruct-4bit", "What is the difference between a fruit and a vegetable?", {}, std::nullopt},
      {&LLMRegistry::llama3_8B_4bit, "mlx-community/Meta-Llama-3-8B-Instruct-4bit", "What is the difference between a fruit and a vegetable?", {}, std::nullopt},
      {&LLMRegistry::mistral7B4bit, "mlx-community/Mistral-7B-Instruct-v0.3-4bit", "Describe the Swift language.", {}, std::nullopt},
      {&LLMRegistry::mistralNeMo4bit, "mlx-community/Mistral-Nemo-Instruct-2407-4bit", "Explain quaternions.", {}, std::nullopt},
      {&LLMRegistry::openelm270m4bit, "mlx-community/OpenELM-270M-Instruct", "Once upon a time there was", {}, std::nullopt},
      {&LLMRegistry::phi3_5MoE, "mlx-community/Phi-3.5-MoE-instruct-4bit", "What is the gravity on Mars and the moon?", {"<|end|>"}, std::nullopt},
      {&LLMRegistry::phi3_5_4bit, "mlx-community/Phi-3.5-mini-instruct-4bit", "What is the gravity on Mars and the moon?", {"<|end|>"}, std::nullopt},
      {&LLMRegistry::phi4bit, "mlx-community/phi-2-hf-4bit-mlx", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::qwen205b4bit, "mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::qwen2_5_7b, "mlx-community/Qwen2.5-7B-Instruct-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::qwen2_5_1_5b, "mlx-community/Qwen2.5-1.5B-Instruct-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::qwen3_0_6b_4bit, "mlx-community/Qwen3-0.6B-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::qwen3_1_7b_4bit, "mlx-community/Qwen3-1.7B-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::qwen3_4b_4bit, "mlx-community/Qwen3-4B-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::qwen3_8b_4bit, "mlx-community/Qwen3-8B-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::qwen3MoE_30b_a3b_4bit, "mlx-community/Qwen3-30B-A3B-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::smolLM_135M_4bit, "mlx-community/SmolLM-135M-Instruct-4bit", "Tell me about the history of Spain.", {}, std::nullopt},
      {&LLMRegistry::deepseek_r1_4bit, "mlx-community/DeepSeek-R1-4bit", "Tell me about the history of Spain.", {}, std::nullopt},
      {&LLMRegistry::mimo_7b_sft_4bit, "mlx-community/MiMo-7B-SFT-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::glm4_9b_4bit, "mlx-community/GLM-4-9B-0414-4bit", "Why is the sky blue?", {}, ToolCallFormat::glm4},
      {&LLMRegistry::acereason_7b_4bit, "mlx-community/AceReason-Nemotron-7B-4bit", "", {}, std::nullopt},
      {&LLMRegistry::bitnet_b1_58_2b_4t_4bit, "mlx-community/bitnet-b1.58-2B-4T-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::smollm3_3b_4bit, "mlx-community/SmolLM3-3B-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::ernie_45_0_3BPT_bf16_ft, "mlx-community/ERNIE-4.5-0.3B-PT-bf16-ft", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::lfm2_1_2b_4bit, "mlx-community/LFM2-1.2B-4bit", "Why is the sky blue?", {}, ToolCallFormat::lfm2},
      {&LLMRegistry::baichuan_m1_14b_instruct_4bit, "mlx-community/Baichuan-M1-14B-Instruct-4bit-ft", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::exaone_4_0_1_2b_4bit, "mlx-community/exaone-4.0-1.2b-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::lille_130m_bf16, "mlx-community/lille-130m-instruct-bf16", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::olmoe_1b_7b_0125_instruct_4bit, "mlx-community/OLMoE-1B-7B-0125-Instruct-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::olmo_2_1124_7B_Instruct_4bit, "mlx-community/OLMo-2-1124-7B-Instruct-4bit", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::ling_mini_2_2bit, "mlx-community/Ling-mini-2.0-2bit-DWQ", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::lfm2_8b_a1b_3bit_mlx, "mlx-community/LFM2-8B-A1B-3bit-MLX", "", {}, ToolCallFormat::lfm2},
      {&LLMRegistry::nanochat_d20_mlx, "dev-account/nanochat-d20-mlx", "", {}, std::nullopt},
      {&LLMRegistry::gpt_oss_20b_MXFP4_Q8, "mlx-community/gpt-oss-20b-MXFP4-Q8", "Why is the sky blue?", {}, std::nullopt},
      {&LLMRegistry::jamba_3b, "mlx-community/AI21-Jamba-Reasoning-3B-bf16", "", {}, std::nullopt},
  };
  return table;
}

// Finds the row by comparing function addresses, not names or ids, so an id can be edited in the
// table alone. The scan is linear, but an accessor needs it just once because it keeps the result.
// If an accessor were listed twice, the first row would win.
ModelConfiguration configurationOf(ModelConfiguration (*member)()) {
  for (const auto& k : knownModels()) {
    if (k.member == member) {
      // The same "main" and nullopt are passed for every row; only the id, prompt, stop tokens and
      // tool format vary. A model that needs another revision would need a new column.
      return ModelConfiguration::fromHub(k.id, "main", std::nullopt, k.defaultPrompt, k.extraEOSTokens,
                                         k.toolCallFormat);
    }
  }
  return ModelConfiguration::fromHub("");  // unreachable: every member is listed
}

}  // namespace

// Built once, on the first call. The accessors reach only knownModels(), not all(), so the
// initialiser does not re-enter itself, which would be undefined for a local static.
const std::vector<ModelConfiguration>& LLMRegistry::all() {
  static const std::vector<ModelConfiguration> list = [] {
    std::vector<ModelConfiguration> out;
    // Goes through the accessor instead of building from the row directly, so this also fills the
    // accessor's stored value, and the list and the accessor hold the same configuration.
    for (const auto& k : knownModels()) out.push_back(k.member());
    return out;
  }();
  return list;
}

// Returns one mutable registry for the whole process, created from the full list on first use.
// Changes made through the reference are seen by other callers of shared(), while all() keeps its
// own list.
LLMRegistry& LLMRegistry::shared() {
  static LLMRegistry registry(all());
  return registry;
}

// The pattern of the accessors below: the static is filled on the first call, later calls skip the
// table, and the return by value gives callers a copy they can change freely. An accessor must
// pass its own address; with another one it would silently return that model. This row's prompt is
// code with a <FILL_ME> gap instead of a question.
ModelConfiguration LLMRegistry::codeLlama13b4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::codeLlama13b4bit);
  return value;
}
// Not to be confused with deepseek_r1_4bit further down: this row's id is the distilled 7B model.
ModelConfiguration LLMRegistry::deepSeekR1_7B_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::deepSeekR1_7B_4bit);
  return value;
}
// This row's prompt starts in lower case, unlike the otherwise equal prompt of the next two
// accessors, so the texts are separate entries and not a shared constant.
ModelConfiguration LLMRegistry::gemma2bQuantized() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma2bQuantized);
  return value;
}
ModelConfiguration LLMRegistry::gemma_2_2b_it_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma_2_2b_it_4bit);
  return value;
}
ModelConfiguration LLMRegistry::gemma_2_9b_it_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma_2_9b_it_4bit);
  return value;
}
// The row adds "<end_of_turn>" as a stop token, which the three accessors above do without.
ModelConfiguration LLMRegistry::gemma3_1B_qat_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma3_1B_qat_4bit);
  return value;
}
// First of four accessors covering two model sizes, each in bf16 and 4bit. Their rows differ only
// in the id; the prompt and the "<end_of_turn>" token are the same, so a change to one usually
// belongs in all four.
ModelConfiguration LLMRegistry::gemma3n_E4B_it_lm_bf16() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma3n_E4B_it_lm_bf16);
  return value;
}
ModelConfiguration LLMRegistry::gemma3n_E2B_it_lm_bf16() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma3n_E2B_it_lm_bf16);
  return value;
}
ModelConfiguration LLMRegistry::gemma3n_E4B_it_lm_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma3n_E4B_it_lm_4bit);
  return value;
}
ModelConfiguration LLMRegistry::gemma3n_E2B_it_lm_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma3n_E2B_it_lm_4bit);
  return value;
}
// The stop token here is "<turn|>", not the "<end_of_turn>" of the gemma3 rows, so a row copied
// from those needs its token changed.
ModelConfiguration LLMRegistry::gemma4_e4b_it_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma4_e4b_it_4bit);
  return value;
}
ModelConfiguration LLMRegistry::gemma4_e2b_it_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gemma4_e2b_it_4bit);
  return value;
}
ModelConfiguration LLMRegistry::granite3_3_2b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::granite3_3_2b_4bit);
  return value;
}
// The underscores in 4_0 stand for the dot in the id's version, as a C++ name cannot hold one.
// Several accessors below do the same.
ModelConfiguration LLMRegistry::granite_4_0_h_tiny_4bit_dwq() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::granite_4_0_h_tiny_4bit_dwq);
  return value;
}
ModelConfiguration LLMRegistry::llama3_1_8B_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::llama3_1_8B_4bit);
  return value;
}
ModelConfiguration LLMRegistry::llama3_2_1B_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::llama3_2_1B_4bit);
  return value;
}
ModelConfiguration LLMRegistry::llama3_2_3B_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::llama3_2_3B_4bit);
  return value;
}
// Read the name as version 3 with 8B parameters; the version 3.1 model of the same size is
// llama3_1_8B_4bit.
ModelConfiguration LLMRegistry::llama3_8B_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::llama3_8B_4bit);
  return value;
}
ModelConfiguration LLMRegistry::mistral7B4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::mistral7B4bit);
  return value;
}
ModelConfiguration LLMRegistry::mistralNeMo4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::mistralNeMo4bit);
  return value;
}
// The method name ends in 4bit, but the row's id carries no such suffix. The id decides which
// repository is named.
ModelConfiguration LLMRegistry::openelm270m4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::openelm270m4bit);
  return value;
}
// This row and the next share both the prompt and the extra "<|end|>" stop token, and differ only
// in the id.
ModelConfiguration LLMRegistry::phi3_5MoE() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::phi3_5MoE);
  return value;
}
ModelConfiguration LLMRegistry::phi3_5_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::phi3_5_4bit);
  return value;
}
// Despite how the name reads, the row's id is a phi-2 repository in 4bit, not a version 4 model.
ModelConfiguration LLMRegistry::phi4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::phi4bit);
  return value;
}
// The row's id is version 1.5 with 0.5B parameters, which the method name does not show. Go by the
// id when looking for this model.
ModelConfiguration LLMRegistry::qwen205b4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::qwen205b4bit);
  return value;
}
// The name leaves out the quantisation, but the id ends in 4bit. The same holds for the next
// accessor.
ModelConfiguration LLMRegistry::qwen2_5_7b() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::qwen2_5_7b);
  return value;
}
// Read the digits as version 2.5 with 1.5B parameters.
ModelConfiguration LLMRegistry::qwen2_5_1_5b() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::qwen2_5_1_5b);
  return value;
}
ModelConfiguration LLMRegistry::qwen3_0_6b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::qwen3_0_6b_4bit);
  return value;
}
ModelConfiguration LLMRegistry::qwen3_1_7b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::qwen3_1_7b_4bit);
  return value;
}
ModelConfiguration LLMRegistry::qwen3_4b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::qwen3_4b_4bit);
  return value;
}
ModelConfiguration LLMRegistry::qwen3_8b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::qwen3_8b_4bit);
  return value;
}
// The mixture-of-experts entry of this family; its row sets the same prompt as the dense ones
// above and no extra stop token.
ModelConfiguration LLMRegistry::qwen3MoE_30b_a3b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::qwen3MoE_30b_a3b_4bit);
  return value;
}
ModelConfiguration LLMRegistry::smolLM_135M_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::smolLM_135M_4bit);
  return value;
}
// The id is the full model, not the 7B distillation returned by deepSeekR1_7B_4bit. The two names
// differ in spelling style as well, so a search for one does not find the other.
ModelConfiguration LLMRegistry::deepseek_r1_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::deepseek_r1_4bit);
  return value;
}
ModelConfiguration LLMRegistry::mimo_7b_sft_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::mimo_7b_sft_4bit);
  return value;
}
// The only row with ToolCallFormat::glm4. The format reaches the configuration through the table,
// so it has to be changed there.
ModelConfiguration LLMRegistry::glm4_9b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::glm4_9b_4bit);
  return value;
}
ModelConfiguration LLMRegistry::acereason_7b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::acereason_7b_4bit);
  return value;
}
ModelConfiguration LLMRegistry::bitnet_b1_58_2b_4t_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::bitnet_b1_58_2b_4t_4bit);
  return value;
}
ModelConfiguration LLMRegistry::smollm3_3b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::smollm3_3b_4bit);
  return value;
}
ModelConfiguration LLMRegistry::ernie_45_0_3BPT_bf16_ft() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::ernie_45_0_3BPT_bf16_ft);
  return value;
}
// The row sets ToolCallFormat::lfm2, which it shares with lfm2_8b_a1b_3bit_mlx below. A further
// model of this family is likely to need it too, and leaving the column at nullopt compiles
// without complaint.
ModelConfiguration LLMRegistry::lfm2_1_2b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::lfm2_1_2b_4bit);
  return value;
}
// The id ends in "-ft", which the method name leaves out, so the id cannot be worked out from the
// name.
ModelConfiguration LLMRegistry::baichuan_m1_14b_instruct_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::baichuan_m1_14b_instruct_4bit);
  return value;
}
// Read the digits as version 4.0 with 1.2b parameters, as the id spells them.
ModelConfiguration LLMRegistry::exaone_4_0_1_2b_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::exaone_4_0_1_2b_4bit);
  return value;
}
ModelConfiguration LLMRegistry::lille_130m_bf16() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::lille_130m_bf16);
  return value;
}
ModelConfiguration LLMRegistry::olmoe_1b_7b_0125_instruct_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::olmoe_1b_7b_0125_instruct_4bit);
  return value;
}
ModelConfiguration LLMRegistry::olmo_2_1124_7B_Instruct_4bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::olmo_2_1124_7B_Instruct_4bit);
  return value;
}
// The first 2 is the version, 2.0 in the id, and 2bit is the quantisation.
ModelConfiguration LLMRegistry::ling_mini_2_2bit() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::ling_mini_2_2bit);
  return value;
}
// A 3bit model, unlike the 4bit one of the same family above, but with the same tool-call format.
ModelConfiguration LLMRegistry::lfm2_8b_a1b_3bit_mlx() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::lfm2_8b_a1b_3bit_mlx);
  return value;
}
ModelConfiguration LLMRegistry::nanochat_d20_mlx() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::nanochat_d20_mlx);
  return value;
}
ModelConfiguration LLMRegistry::gpt_oss_20b_MXFP4_Q8() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::gpt_oss_20b_MXFP4_Q8);
  return value;
}
// Last row of the table, so this is also the last entry of all(). A new model needs a declaration
// in the class, a row and an accessor of this form; without the row, configurationOf finds no
// match for it.
ModelConfiguration LLMRegistry::jamba_3b() {
  static const ModelConfiguration value = configurationOf(&LLMRegistry::jamba_3b);
  return value;
}

}  // namespace lm
