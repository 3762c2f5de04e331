#pragma once
// A synthetic Pocket repository: the four step models and the Mimi encoder as real ML Program
// bundles with the published feature names, shapes and element types, and the constants_bin
// folder (embedding table, hand-built tokenizer, manifest, Mimi initial state, voices). The
// programs compute small known things, so tests can predict every output:
//
//   cond_step        writes mean(conditioning) at the cache position, position + 1
//   flowlm_step      writes mean(sequence, NaN read as 0) at the position, position + 1;
//                    "input" = position / 1000 everywhere; "var_2582" = position - eosPosition - 3.5,
//                    so the end-of-speech logit first exceeds -4 once position >= eosPosition
//   flow_decoder     velocity = transformer_out[0, 0:32]
//   mimi_decoder_v2  sample k = latent[k % 32] (a transposed convolution); "attn0_offset" counts calls
//   mimi_encoder     audio [1, 1, n] -> [1, n / 1920, 1024]: frame f filled with the mean of its samples
//
//   coreml::tools::writePocketRepository(dir / "pocket-tts", {.eosPosition = 40});

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace coreml::tools {

struct PocketRepositoryOptions {
  int eosPosition = 1 << 20;  // never, unless set
  std::vector<std::pair<std::string, int>> voices = {{"alba", 4}};  // name, frames (value f + 1 in frame f)
  bool mimiEncoder = true;
};

// Text embedding row t holds t / 4000 everywhere.
constexpr float pocketEmbeddingValue(int token) { return static_cast<float>(token) / 4000.0f; }

void writePocketCondStep(const std::filesystem::path& bundle);
void writePocketFlowLMStep(const std::filesystem::path& bundle, int eosPosition);
void writePocketFlowDecoder(const std::filesystem::path& bundle);
void writePocketMimiDecoder(const std::filesystem::path& bundle);
void writePocketMimiEncoder(const std::filesystem::path& bundle);
// "tokenizer.model": "<unk>", "<s>", "</s>", "▁", printable ASCII, and "▁" + common words.
std::string pocketTokenizerModel();
// constants_bin: bos_emb.bin (0.25 each), text_embed_table.bin, tokenizer.model, manifest.json,
// mimi_init_state/, and the voices.
void writePocketConstants(const std::filesystem::path& repo, const PocketRepositoryOptions& options);
void writePocketRepository(const std::filesystem::path& repo, const PocketRepositoryOptions& options = {});

}  // namespace coreml::tools
