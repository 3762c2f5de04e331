#pragma once
// A program with the shape of a FastConformer encoder block stack (macaron feed-forward
// halves, relative-position multi-head self-attention, convolution module with GLU, depthwise
// convolution and batch norm), with random fp16 weights. Benchmarks build it at full size;
// tests build tiny ones.
//
// Input "x" fp32 [1, frames, width]; output "y" fp32 [1, frames, width].

#include <cstdint>
#include <filesystem>

namespace coreml::tools {

struct ConformerStackConfig {
  int blocks = 1;
  int width = 1024;
  int feedForward = 4096;
  int heads = 8;
  int convKernel = 9;
  int frames = 125;
  std::uint32_t seed = 1;
};

// Writes the bundle; returns the floating-point operations of one prediction.
double writeConformerStack(const std::filesystem::path& bundle, const ConformerStackConfig& config);

}  // namespace coreml::tools
