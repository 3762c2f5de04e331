#pragma once
// A Kokoro model of the published Kokoro-82M dimensions with random fp16 weights, as one ML
// Program bundle with the Kokoro interface, generated at run time for the benchmarks:
// phoneme encoder (embedding 128, hidden 768, 12 heads, feed-forward 2,048, 12 weight-shared
// layers), text encoder (512 wide, 3 convolutions of kernel 5, bidirectional LSTM), prosody
// predictor (bidirectional LSTM on the encoder and a 128-wide style, durations, F0 and noise
// curves), AdaIN decoder (1,024 wide), generator from 512 channels with transposed
// convolutions x10 (kernel 20) and x6 (kernel 12), residual kernels 3/7/11 with dilations
// 1/3/5, and the inverse STFT (n_fft 20, hop 5) as a transposed convolution. Durations are not
// used for alignment: every token spreads over a fixed number of frames, so a variant always
// computes its full length (5 s or 15 s); "pred_dur" reports those frames for the real tokens.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kelmora::bench {

struct KokoroFlops {
  double total = 0;        // multiply-adds x 2 of every product and convolution
  double convolution = 0;  // of the convolutions and transposed convolutions alone
};

// tokens 124 with frames 200 (5 s), or 249 with frames 600 (15 s); the 15 s one takes
// "source_noise".
KokoroFlops writeFullSizeKokoro(const std::filesystem::path& bundle, std::int64_t tokens, std::int64_t frames,
                                bool sourceNoise, std::uint32_t seed);

// The generator of that model on its own, without the harmonic source, drawing its weights from
// `seed` in the order bench/common/kokoro_generator_onnx.js draws them for the ONNX peer:
// "x" fp32 [1, 512, 2 frames] (the decoder's output) -> "audio" fp32 [1, 1, 600 frames].
KokoroFlops writeKokoroGenerator(const std::filesystem::path& bundle, std::int64_t frames, std::uint32_t seed);

// One of the generator's convolutions, as that generator runs it.
struct KokoroConvolution {
  const char* name;
  std::int64_t cin, cout, length, kernel, dilation;
  std::int64_t upsample;             // > 0: a transposed convolution of that stride
  std::int64_t padBefore, padAfter;  // of the transposed convolution
};

// The generator's convolution shapes at `frames`: both upsamplings, the residual stacks'
// smallest and largest kernels at the widest dilation, the magnitude and phase convolution and
// the inverse STFT.
std::vector<KokoroConvolution> kokoroGeneratorConvolutions(std::int64_t frames);

// That convolution on its own, random weights from `seed`: "x" fp32 [1, cin, length] -> "y"
// fp32 [1, cout, length'].
KokoroFlops writeKokoroConvolution(const std::filesystem::path& bundle, const KokoroConvolution& c, std::uint32_t seed);

}  // namespace kelmora::bench
