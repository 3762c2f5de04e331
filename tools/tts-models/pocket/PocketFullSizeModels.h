#pragma once
// A Pocket repository of the published model sizes with seeded random weights, for benchmarks:
// the same feature names, shapes and element types as the tiny one (PocketModels.h), but real
// networks behind them, so each call costs what the published models cost.
//
//   cond_step, flowlm_step  a 1,024-wide transformer, 6 layers of 16 heads of 64, 4x feed-forward,
//                           layer norms, fp16 weights; each layer writes its key and value at its
//                           position with slice_update and attends over the 512 cached positions
//                           through a mask built from the position. cond_step stops at the last
//                           cache write (nothing after it reaches an output); flowlm_step projects
//                           the latent (NaN read as the BOS embedding) in, and "input" and the
//                           end-of-speech logit "var_2582" (about -10: never above -4) out.
//   flow_decoder            an MLP: latent and (s, t) in, 512 wide, 4 residual blocks
//                           conditioned on transformer_out, velocity out.
//   mimi_decoder_v2         512 wide: latent projection, 2x depthwise transposed-convolution
//                           upsampling, a 2-layer transformer (8 heads of 64) over a 250-position
//                           ring cache, a causal convolution, three transposed-convolution stages
//                           (x8, x10, x12: 512 -> 256 -> 128 -> 64 channels) with residual units,
//                           and a final causal convolution to 1,920 samples; the streaming state
//                           is the 26 tensors of the state mapping.
//
//   coreml::tools::writePocketFullSizeRepository(dir / "pocket-tts", {.voices = {{"alba", 125}}});

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace coreml::tools {

struct PocketFullSizeOptions {
  std::vector<std::pair<std::string, int>> voices = {{"alba", 125}};
  std::uint32_t seed = 4242;
};

// Shape of the full-size Mimi decoder's state `name` (one of the 26 mapped names).
std::vector<std::int64_t> pocketFullSizeMimiStateShape(const std::string& name);

void writePocketFullSizeCondStep(const std::filesystem::path& bundle, std::uint32_t seed);
void writePocketFullSizeFlowLMStep(const std::filesystem::path& bundle, std::uint32_t seed);
void writePocketFullSizeFlowDecoder(const std::filesystem::path& bundle, std::uint32_t seed);
void writePocketFullSizeMimiDecoder(const std::filesystem::path& bundle, std::uint32_t seed);
// The four bundles and constants_bin (the tiny repository's constants, with the Mimi initial
// state of these shapes, zeros).
void writePocketFullSizeRepository(const std::filesystem::path& repo, const PocketFullSizeOptions& options = {});

}  // namespace coreml::tools
