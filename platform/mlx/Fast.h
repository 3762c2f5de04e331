#pragma once
// Fused kernels. Each has a composition of plain ops (in mx::fast::reference) that computes
// the same thing and is what the fused kernel is tested against.
//
//   y = mx::fast::rmsNorm(x, weight, 1e-5f);
//   q = mx::fast::rope(q, 64, false, 10000.0f, 1.0f, offset);
//   o = mx::fast::scaledDotProductAttention(q, k, v, 1.0f / std::sqrt(64.0f), "causal");

#include <optional>
#include <string>
#include <utility>

#include "platform/mlx/Array.h"

namespace mx::fast {

// Over the last axis: cast_T(x * 1/sqrt(mean(x^2) + eps)) * weight, statistics in float32.
// Output dtype promote(x, weight), or x's without a weight.
Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps);
// The residual sum and its RMS norm in one node: {h, rmsNorm(h, weight, eps)} with h = x + y
// rounded to the dtype before the norm reads it. x, y and weight [D] of one floating dtype
// (otherwise the plain add and rmsNorm).
std::pair<Array, Array> addRmsNorm(const Array& x, const Array& y, const Array& weight, float eps);
// Over the last axis, two-pass float32 mean and variance; affine part in the output dtype.
Array layerNorm(const Array& x, const std::optional<Array>& weight,
                const std::optional<Array>& bias, float eps);

// Rotary embedding of the first `dims` features of x [B, *, T, D] at positions
// scale * (t + offset). Exactly one of base and freqs (length dims/2; positions are divided
// by freqs[i]) is given. traditional rotates pairs (2i, 2i+1), otherwise (i, i + dims/2).
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           int offset, const std::optional<Array>& freqs = std::nullopt);
// `offset` is an integer scalar or one start position per batch element ([B]).
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const Array& offset, const std::optional<Array>& freqs = std::nullopt);

// softmax((scale * q) @ k^T + mask) @ v with q [B, Hq, Tq, D], k [B, Hkv, Tk, D],
// v [B, Hkv, Tk, Dv], Hq a multiple of Hkv (query head h reads kv head h / (Hq / Hkv)).
// maskMode: "" (no mask unless `mask` is given), "causal" (lower-right aligned:
// key j is visible to query i iff j <= i + Tk - Tq) or "array". An array mask broadcasts to
// [B, Hq, Tq, Tk]: bool means keep, otherwise it is added to the scores. `sinks` [Hq] adds
// one logit per head to the normalisation. Softmax is computed in float32.
Array scaledDotProductAttention(const Array& queries, const Array& keys, const Array& values,
                                float scale, const std::string& maskMode = "",
                                const std::optional<Array>& mask = std::nullopt,
                                const std::optional<Array>& sinks = std::nullopt);

// The plain-op compositions behind the fused kernels.
namespace reference {
Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps);
std::pair<Array, Array> addRmsNorm(const Array& x, const Array& y, const Array& weight, float eps);
Array layerNorm(const Array& x, const std::optional<Array>& weight,
                const std::optional<Array>& bias, float eps);
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const Array& offset, const std::optional<Array>& freqs = std::nullopt);
Array scaledDotProductAttention(const Array& queries, const Array& keys, const Array& values,
                                float scale, const std::string& maskMode = "",
                                const std::optional<Array>& mask = std::nullopt,
                                const std::optional<Array>& sinks = std::nullopt);
}  // namespace reference

}  // namespace mx::fast
