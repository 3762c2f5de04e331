#pragma once
// The pieces the full-size speech benchmarks build their random-weight Core ML bundles from:
// a program with numbered names and seeded random fp16 weights, the log-mel preprocessor, the
// 8x subsampling and the conformer encoder body. Each model set picks its names, sizes and seed and adds its own
// heads; the bundles are generated at run time, never committed.
//
//   MilProgram p(12345);
//   const auto h = buildConformerEncoder(p, "mel", {.width = 1024, .feedForward = 4096, .blocks = 24});
//   // ... a head on h [1, kEncoderFrames, width], outputs, then p.builder().save(bundle)

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/coreml/BundleWriter.h"

namespace kelmora::bench {

using Shape = std::vector<std::int64_t>;

// 15 s of 16 kHz audio, 128 log-mel features every 10 ms, 8x subsampled by the encoder.
inline constexpr std::int64_t kBundleSamples = 240000, kLogMelFrames = 1501, kLogMelBins = 128, kEncoderFrames = 188;

// Values for a tensor of `shape`, uniform in [-scale, scale), drawn from the linear congruential
// generator whose state is `state`.
inline std::vector<double> randomValues(std::uint32_t& state, const Shape& shape, double scale) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  std::vector<double> values(n);
  for (auto& v : values) {
    state = state * 1664525u + 1013904223u;
    v = (static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0) * scale;
  }
  return values;
}

// A program under construction with numbered names and seeded random fp16 weights.
class MilProgram {
 public:
  explicit MilProgram(std::uint32_t seed) : b_(coreml::tools::Dialect::program13, "ios18"), state_(seed) {}
  coreml::tools::MilBuilder& builder() { return b_; }

  std::string name(const std::string& base) { return base + "_" + std::to_string(next_++); }

  std::string random(const std::string& base, const Shape& shape, double scale) {
    return tensor(base, shape, randomValues(state_, shape, scale));
  }
  std::string tensor(const std::string& base, const Shape& shape, const std::vector<double>& values) {
    const std::string v = name(base);
    b_.rawStatement(b_.type("fp16", shape) + " " + v + " = const()[name = " + b_.stringLiteral(v) + ", val = " +
                    b_.blobLiteral("fp16", shape, coreml::tools::MilBuilder::encode("fp16", values)) + "];");
    return v;
  }
  std::string filled(const std::string& base, std::int64_t n, double value) {
    return b_.constant(name(base), "fp16", {n}, std::vector<double>(static_cast<std::size_t>(n), value));
  }
  std::string op(const std::string& type, const Shape& shape, const std::vector<std::pair<std::string, std::string>>& args,
                 const std::string& dtype = "fp16") {
    const std::string out = name(type);
    b_.op(type, {{dtype, shape, out}}, args);
    return out;
  }
  std::string linear(const std::string& x, const Shape& out, std::int64_t in, std::int64_t outWidth) {
    return op("linear", out, {{"bias", filled("b", outWidth, 0.0)},
                              {"weight", random("w", {outWidth, in}, 1.0 / std::sqrt(double(in)))}, {"x", x}});
  }

 private:
  coreml::tools::MilBuilder b_;
  std::uint32_t state_;
  int next_ = 0;
};

// Writes the preprocessor bundle: `audioName` fp32 [1, kBundleSamples] and "audio_length" int32
// [1] -> 512-point Hann-windowed DFT as a strided convolution, power, triangular mel projection,
// log: `melName` fp32 [1, kLogMelBins, kLogMelFrames] and "mel_length" int32 [1].
void writeLogMelPreprocessor(const std::filesystem::path& bundle, const std::string& audioName,
                             const std::string& melName);

// A weight of the given shape whose values are random at the given scale.
using RandomWeight = std::function<std::string(const Shape& shape, double scale)>;

// Mel frames after the 8x subsampling: three 3-tap, stride-2, pad-1 halvings.
inline std::int64_t subsampledFrames(std::int64_t melFrames) {
  for (int i = 0; i < 3; ++i) melFrames = (melFrames - 1) / 2 + 1;
  return melFrames;
}

// 8x subsampling of `image` fp16 [1, 1, melFrames, kLogMelBins]: a 3x3 stride-2 convolution to
// 256 channels, then two depthwise stride-2 + pointwise pairs, each followed by ReLU, flattened
// to [1, subsampledFrames(melFrames), 4096]. The convolution weights come from `weight`
// (p.random("cw", ...) when empty); the projection to the model width is the caller's. Among
// the constants it declares is "custom", the pad type later convolutions name.
std::string subsampleLogMel(MilProgram& p, const std::string& image, std::int64_t melFrames,
                            const RandomWeight& weight = {});

struct ConformerEncoderSize {
  std::int64_t width;        // model width after the subsampling projection
  std::int64_t feedForward;  // hidden width of each macaron feed-forward
  std::int64_t blocks;
};

// Declares the inputs `melName` fp32 [1, kLogMelBins, kLogMelFrames] and "mel_length" int32 [1]
// and builds 8x subsampling (3x3 stride-2 convolution to 256 channels, two depthwise stride-2 +
// pointwise pairs), the projection to `width` and `blocks` conformer blocks (macaron
// feed-forward, 8-head self-attention, convolution module with GLU, depthwise kernel 9, batch
// norm). Returns the fp16 value [1, kEncoderFrames, width]; the caller adds heads and outputs.
std::string buildConformerEncoder(MilProgram& p, const std::string& melName, const ConformerEncoderSize& size);

}  // namespace kelmora::bench
