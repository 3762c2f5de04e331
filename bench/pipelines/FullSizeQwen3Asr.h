#pragma once
// A Qwen3-ASR model folder with the published dimensions and random fp16 weights, with the
// pipeline's interfaces:
//   audio encoder  "mel_input" [1, 128, 100] -> three 3×3 stride-2 convolutions (480 channels,
//                  8× down in time), 18 pre-norm encoder layers at 896 (14 heads, feed-forward
//                  3584), output projection -> "audio_features" [1, 13, 1024]
//   decoder        stateful, 28 pre-norm layers at 1024 (16 query / 8 key-value heads of 128 with
//                  per-head RMS norm and rotary rows from the inputs, SwiGLU 3072), key/value
//                  caches as states [1, 8, 512, 128] fp16, vocabulary head 151,936 -> "logits"
//                  [1, 1, 151936] for the last position
// plus a sparse embedding table and a small vocabulary.

#include <cstdint>
#include <filesystem>

namespace kelmora::bench {

struct Qwen3AsrSizes {
  std::int64_t decoderWeightBytes = 0;  // every stored decoder weight, read once per token
  std::int64_t cacheBytesPerPosition = 0;  // keys and values of one position, all layers
};

Qwen3AsrSizes writeFullSizeQwen3Asr(const std::filesystem::path& folder);

}  // namespace kelmora::bench
