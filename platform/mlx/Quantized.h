#pragma once
// Quantization with MLX's modes and packing, so folders quantized by MLX load bit for bit.
//
//   auto q = mx::quantize(w, 64, 4);                       // {wq, scales, biases}
//   mx::Array y = mx::quantizedMatmul(x, q[0], q[1], q[2], true, 64, 4);
//   mx::Array back = mx::dequantize(q[0], q[1], q[2], 64, 4);
//
// affine: groups of 32/64/128 along the last axis, bits 2, 3, 4, 5, 6, 8, w = scale * q + bias.
// mxfp4 (group 32, 4 bits), mxfp8 (32, 8), nvfp4 (16, 4): no biases, uint8 scale codes.

#include <optional>
#include <string>
#include <vector>

#include "platform/mlx/Array.h"

namespace mx {

enum class QuantizationMode { affine, mxfp4, mxfp8, nvfp4 };

// "affine", "mxfp4", "mxfp8", "nvfp4".
std::string toString(QuantizationMode mode);
// Parses one of the four names; anything else throws mx::Error (never falls back to affine).
QuantizationMode quantizationModeFromString(const std::string& name);
// The mode's default group size and bits: affine (64, 4), mxfp4 (32, 4), mxfp8 (32, 8),
// nvfp4 (16, 4).
int defaultGroupSize(QuantizationMode mode);
int defaultBits(QuantizationMode mode);

// {wq, scales, biases} for affine, {wq, scales} otherwise. w is floating, ndim >= 2, the last
// axis divisible by the group size. globalScale: nvfp4 only, a one-element float32 array.
std::vector<Array> quantize(const Array& w, std::optional<int> groupSize = std::nullopt,
                            std::optional<int> bits = std::nullopt,
                            QuantizationMode mode = QuantizationMode::affine,
                            const std::optional<Array>& globalScale = std::nullopt);

// Output dtype: `dtype` if given, else promote(scales, biases) (affine) or bfloat16.
Array dequantize(const Array& wq, const Array& scales, const std::optional<Array>& biases,
                 std::optional<int> groupSize = std::nullopt,
                 std::optional<int> bits = std::nullopt,
                 QuantizationMode mode = QuantizationMode::affine,
                 const std::optional<Array>& globalScale = std::nullopt,
                 std::optional<Dtype> dtype = std::nullopt);

// x @ dequantize(w).T (transpose) or x @ dequantize(w). Output dtype promote(x, scales,
// biases) for affine, x's dtype otherwise. Batch axes of x and w broadcast.
Array quantizedMatmul(const Array& x, const Array& w, const Array& scales,
                      const std::optional<Array>& biases, bool transpose = true,
                      std::optional<int> groupSize = std::nullopt,
                      std::optional<int> bits = std::nullopt,
                      QuantizationMode mode = QuantizationMode::affine);

// Products of an x of more than kFewRows rows (prompt windows) compute every row alone, with
// the same arithmetic however many rows there are (on processors with AVX2 or later), and so
// does scaledDotProductAttention for as many queries: a prompt prefilled in other windows of
// that many rows gives the same bits. Fewer rows take the one-row paths, which round
// differently.
inline constexpr int kFewRows = 16;

// Block i is x[lhs[i]] @ dequantize(w[rhs[i]]).T over the flattened batch axes.
Array gatherQmm(const Array& x, const Array& w, const Array& scales,
                const std::optional<Array>& biases,
                const std::optional<Array>& lhsIndices = std::nullopt,
                const std::optional<Array>& rhsIndices = std::nullopt, bool transpose = true,
                std::optional<int> groupSize = std::nullopt, std::optional<int> bits = std::nullopt,
                QuantizationMode mode = QuantizationMode::affine, bool sortedIndices = false);

// FP8 E4M3 codes (uint8) to and from floats.
Array fromFp8(const Array& x, Dtype dtype = bfloat16);
Array toFp8(const Array& x);

}  // namespace mx
