#pragma once
// One query position of the absorbed latent attention as one native node: per batch row and
// head h, the non-rotary query part is carried into the latent space by embed_q's head h,
// scored with the rotary part against every cached position's C + R key features, the
// softmax weighs the positions' C latent values, and unembed_out's head h carries the result
// to V features. The graph form of the same step is a dozen nodes, each a pass over the pool.
//
//   auto out = latentAttentionStep(qNope, qPe, keys, values, embedQ, unembedOut, scale);
//   // qNope [B, H, 1, N], qPe [B, H, 1, R] (rotated), keys [B, 1, S, C + R],
//   // values [B, 1, S, C] -> [B, 1, H·V] of qNope's type
//
// Roundings follow the graph form: the latent query and the attention output are rounded to
// qNope's type before the next product; scores, softmax and sums run in float32. The work is
// split three times over the pool: the per-head embedding, the positions (parts claimed by
// the threads as they come; each part keeps its own maximum, sum and weighted values, scoring
// a few positions' keys against every head at a time), then per head the merge of the parts
// in part order and the unembedding.

#include <cstdint>

#include "lm/common/MultiLinear.h"
#include "platform/cpu/CpuFeatures.h"
#include "platform/mlx/Array.h"

namespace lm {

namespace latent_step {

using Kernel = cpu::KernelSet;
inline Kernel bestKernel() { return cpu::bestKernelSet(); }
inline const char* kernelName(Kernel kernel) { return cpu::kernelSetName(kernel); }

// scores[h·lds + j] = q_h · k_j for h < heads, j < n: q [heads, width], k [n, width] dense.
void scoreBlockPortable(const float* q, int heads, const float* k, int n, int width, float* scores, int lds);
void scoreBlockAvx2(const float* q, int heads, const float* k, int n, int width, float* scores, int lds);
void scoreBlockAvx512(const float* q, int heads, const float* k, int n, int width, float* scores, int lds);
// acc[h·width + e] += Σ_j p[h·ldp + j] · v[j·width + e] for h < heads: v [n, width] dense.
void weighBlockPortable(const float* p, int heads, int ldp, const float* v, int n, int width, float* acc);
void weighBlockAvx2(const float* p, int heads, int ldp, const float* v, int n, int width, float* acc);
void weighBlockAvx512(const float* p, int heads, int ldp, const float* v, int n, int width, float* acc);

// dots[u] = Σ_i code(u, i) · x[(u % groups) · groupSize + i] for u < units: unit u holds the
// groupSize 4-bit codes of one group of a weight row, two to a byte and low nibble first,
// at codes + u · groupSize / 2. groupSize is a multiple of 32 and groups · groupSize at
// most kMaxCodeWidth.
constexpr int kMaxCodeWidth = 1024;
void codeDotsPortable(const std::uint8_t* codes, int units, int groupSize, int groups, const float* x, float* dots);
void codeDotsAvx2(const std::uint8_t* codes, int units, int groupSize, int groups, const float* x, float* dots);
void codeDotsAvx512(const std::uint8_t* codes, int units, int groupSize, int groups, const float* x, float* dots);

}  // namespace latent_step

// The step with a chosen row kernel. Shapes and the two layers (per-head matrices of N -> C
// and C -> V over H heads) are checked here; mx::Error names the argument that does not fit.
mx::Array latentAttentionStep(const mx::Array& qNope, const mx::Array& qPe, const mx::Array& keys, const mx::Array& values,
                              const QuantizedMultiLinear& embedQ, const QuantizedMultiLinear& unembedOut, float scale,
                              latent_step::Kernel kernel = latent_step::bestKernel());

}  // namespace lm
