#pragma once
// Writes a v3 transducer model set with the published dimensions of the 0.6B family and random
// fp16 weights, for benchmarks only (about 1.2 GB; generated at run time, never committed):
//
//   preprocessor  240,000 samples -> 128 log-mel features every 10 ms (512-point windowed DFT
//                 as a strided convolution, power, mel projection, log): "mel" [1, 128, 1501]
//   encoder       8x subsampling (3x3 stride-2 convolution to 256 channels, then two depthwise
//                 stride-2 + pointwise pairs), projection 4096 -> 1024, 24 conformer blocks
//                 (macaron feed-forward 4096, 8-head self-attention, convolution module with GLU,
//                 depthwise kernel 9 and batch norm): "encoder" [1, 1024, 188]
//   decoder       embedding of 8,193 tokens, 2-layer LSTM of 640: "decoder" [1, 640, 1]
//   joint         encoder and decoder projections to 640, ReLU, 8,193 token + 5 duration logits

#include <filesystem>

namespace kelmora::bench {

void writeFullSizeAsrModelSet(const std::filesystem::path& modelFolder);

}  // namespace kelmora::bench
