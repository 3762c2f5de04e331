#pragma once
// Cohere Transcribe models with the published dimensions and random fp16 weights, with the
// pipeline's interfaces, in one folder:
//   "cohere_encoder.mlmodelc"  "input_features" [1, 128, 3500] -> depthwise-striding
//       subsampling (256 channels, 8× down) -> 48 Conformer blocks at 1280 (8 heads, feed-forward
//       5120, convolution kernel 9) -> "hidden_states" [1, 438, 1280]. The 48 blocks share one
//       set of weights, so the bundle stays near 100 MB instead of 4 GB; each block still reads
//       its weights from memory (they are far larger than the caches) and does its full work.
//   "cohere_decoder_cache_external_v2.mlmodelc"  8 pre-norm layers at 1024 (8 heads of 128,
//       self-attention on the caller's caches [1, 8, 108, 128], cross-attention projecting the
//       encoder states each step, feed-forward 4096), vocabulary head 16,384
//   "vocab.json"

#include <filesystem>

namespace kelmora::bench {

void writeFullSizeCohere(const std::filesystem::path& folder);

}  // namespace kelmora::bench
