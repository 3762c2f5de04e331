#pragma once
// Full-size, random-weight model folders of the two cache-aware streaming engines, for the
// benchmarks: the real interfaces and the published sizes, generated at run time.
//
// End of utterance ("Parakeet EOU 120M"): a cache-aware conformer encoder of 17 blocks at
// width 512 (8 heads, feed-forward 2048, depthwise kernel 9, 70 frames of attention context
// carried in "cache_last_channel", 8 of convolution context in "cache_last_time"), 8x
// subsampling of the pre-cache and chunk mel frames; a prediction network of one LSTM layer of
// 640 over 1,027 tokens; a joint network (512 + 640 -> 640 -> 1,027, argmax).
// Nemotron 0.6B: a preprocessor (512-point DFT as a strided convolution, 128 mel bands, log),
// the same encoder with 24 blocks at width 1024 (feed-forward 4096) and int8 weights, a
// prediction network of two LSTM layers of 640, and a joint network to 1,025 logits.

#include <filesystem>

namespace kelmora::bench {

// One end-of-utterance model folder for a chunk of 160, 320 or 1280 ms.
void writeFullSizeEouFolder(const std::filesystem::path& folder, int chunkMs);
// One Nemotron model folder for a chunk of 560 or 1120 ms, with its "metadata.json".
void writeFullSizeNemotronFolder(const std::filesystem::path& folder, int chunkMs);

}  // namespace kelmora::bench
