#pragma once
// Writes an LS-EEND step model of the published size with random fp16 weights, as an ML
// Program bundle with the real interface, and its metadata file:
//
//   "frame" fp32 [1, 1, 345] (23 mels x 15 context frames), "ingest" and "decode" fp32 [1],
//   the states "enc_ret_kv" [4, 4, 64, 64], "enc_ret_scale" [4, 4], "enc_conv_cache"
//   [4, 256, 15], "dec_ret_kv" [2, 24, 64, 64], "dec_ret_scale" [2, 24], "top_buffer" [1, 2, 6]
//   -> "full_logits" [1, 6] and every state again as "<name>_out".
//
// One step: the frame projected to 256; 4 encoder layers of 256 (4-head retention over time
// with a decaying key-value state, a convolution module with GLU over a 16-frame causal
// window, feed-forward 1024); 6 speaker attractors from the encoder output and learnt speaker
// queries through 2 decoder layers (retention over time per speaker and head, attention across
// the speakers, feed-forward 1024); logits as attractor-frame products, delayed two steps
// through the top buffer. "ingest" scales what a step writes into the retention states and
// "decode" the logits it adds.

#include <filesystem>

namespace kelmora::bench {

struct FullSizeLSEEND {
  // Writes `bundle` and the metadata JSON `metadata`.
  static void write(const std::filesystem::path& bundle, const std::filesystem::path& metadata);
};

}  // namespace kelmora::bench
