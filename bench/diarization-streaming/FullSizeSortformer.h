#pragma once
// Writes the Sortformer streaming model at its published size with random fp16 weights, as an
// ML Program bundle with the real interface for one configuration's shapes:
//
//   "chunk" fp32 [1, chunkMelFrames, 128], "chunk_lengths" int32 [1],
//   "spkcache" fp32 [1, spkcacheLen, 512], "spkcache_lengths" int32 [1],
//   "fifo" fp32 [1, fifoLen, 512], "fifo_lengths" int32 [1]
//   -> "speaker_preds_out" fp32 [1, rows, 4], "chunk_pre_encoder_embs_out" fp32 [1, frames, 512],
//      "chunk_pre_encoder_lengths_out" int32 [1]
//
// where frames = chunkMelFrames / 8 and rows = spkcacheLen + fifoLen + frames. The network:
// 8x depthwise-striding subsampling of the chunk (a 3x3 stride-2 convolution to 256 channels,
// two depthwise stride-2 + pointwise pairs, ReLU) projected to 512; the cache, FIFO and chunk
// rows joined; 17 conformer layers of 512 (macaron feed-forward 2048, 8-head self-attention
// with relative positions, convolution module with GLU, depthwise kernel 9, batch norm); a
// projection to 192 and 18 post-norm transformer layers of 192 (8 heads, feed-forward 768);
// two linear layers and a sigmoid for the 4 speakers. The predictions are packed by the
// lengths: the valid cache rows, then the valid FIFO rows, then the chunk's.

#include <filesystem>

#include "speech/infrastructure/SortformerConfig.h"

namespace kelmora::bench {

struct FullSizeSortformer {
  // Writes the bundle for `config`'s shapes; returns the floating-point operations of one
  // prediction (2 per multiply-add: convolutions, linear layers, attention products).
  static double write(const std::filesystem::path& bundle, const SortformerConfig& config);
};

}  // namespace kelmora::bench
