#pragma once
// Writes a CTC model set with the published dimensions of the 110M family and random fp16
// weights, for benchmarks only (generated at run time, never committed), with the interface
// the keyword spotter runs:
//
//   MelSpectrogram.mlmodelc  "audio" [1, 240000] fp32 -> 128 log-mel features every 10 ms
//                            (512-point windowed DFT as a strided convolution, power, mel
//                            projection, log): "melspectrogram_features" [1, 128, 1501],
//                            "mel_length"
//   AudioEncoder.mlmodelc    8x subsampling (3x3 stride-2 convolution to 256 channels, two
//                            depthwise stride-2 + pointwise pairs), projection to 512, 17
//                            FastConformer blocks (macaron feed-forward 2048, 8-head
//                            self-attention, convolution module with GLU, depthwise kernel 9,
//                            batch norm), CTC head: "ctc_head_raw_output" [1, 188, 1025]
//   vocab.json, tokenizer.json  1,024 tokens (letters, "▁", filler); BPE without merges

#include <filesystem>

namespace kelmora::bench {

void writeFullSizeCtcModelSet(const std::filesystem::path& modelFolder);

}  // namespace kelmora::bench
