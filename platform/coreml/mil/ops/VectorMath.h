#pragma once
// Vectorised float loops for the transcendental activations: AVX2 + FMA when the CPU has
// them (chosen once), plain loops otherwise. Results agree with libm to a few ulp.

#include <cstdint>

namespace coreml::mil::vec {

void exp(const float* x, float* y, std::int64_t n);
void sigmoid(const float* x, float* y, std::int64_t n);
void silu(const float* x, float* y, std::int64_t n);
void tanh(const float* x, float* y, std::int64_t n);
// One row of a layer norm, y = (a - mean) / sqrt(var + eps) (* gamma) (+ beta): the mean, then
// the variance about it (two passes, so a large mean does not cost precision), each summed in
// eight float lanes, the lanes added in double. Every form gives the same bits.
void layerNormRow(const float* a, float* y, std::int64_t n, float eps, const float* gamma, const float* beta);
void layerNormRowPlain(const float* a, float* y, std::int64_t n, float eps, const float* gamma, const float* beta);
// One softmax row: y = exp(x - max x) / sum, n > 0. A NaN anywhere makes the whole row NaN.
void softmaxRow(const float* x, float* y, std::int64_t n);

// AVX2 forms (VectorMath.avx2.cpp); call only when the CPU has AVX2 and FMA.
void expAvx2(const float* x, float* y, std::int64_t n);
void sigmoidAvx2(const float* x, float* y, std::int64_t n);
void siluAvx2(const float* x, float* y, std::int64_t n);
void tanhAvx2(const float* x, float* y, std::int64_t n);
void softmaxRowAvx2(const float* x, float* y, std::int64_t n);
void layerNormRowAvx2(const float* a, float* y, std::int64_t n, float eps, const float* gamma, const float* beta);

}  // namespace coreml::mil::vec
