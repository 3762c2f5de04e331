#pragma once
// The selective state-space scan of the Mamba-2 layers. Per batch row, head h (group
// g = h / (H / Gn) of B and C) and token t, with δ the effective step size:
//
//   S ← exp(A·δ)·S + δ·x ⊗ B        (S of [Dh, N], A = −exp(A_log[h]))
//   y = S·C + D[h]·x
//
// `ssmUpdate` is what the layers call: a native CPU scan over the tokens in float32 with y
// and the new state rounded to the activation type (x's). `ssmAttn` is the same recurrence
// written with array operations as one block (the quadratic form through segment sums); it
// is the reference of the native scan.
//
// Shapes: x [b, L, H, Dh], A_log, D and dt_bias [H], B and C [b, L, Gn, N], dt [b, L, H],
// state [b, H, Dh, N], mask [b, L] (false on left padding: such a token neither decays nor
// feeds the state, and its output is D·x).

#include <optional>
#include <utility>

#include "platform/cpu/CpuFeatures.h"
#include "platform/mlx/Array.h"

namespace lm {

// The clipping range of the effective step size.
struct TimeStepLimit {
  float lower = 0.0f;
  float upper = 0.0f;
};

// clip(softplus(dt + dtBias), lower, upper), of dt's shape.
mx::Array computeDt(const mx::Array& dt, const mx::Array& dtBias, TimeStepLimit limit);

// [b, H, L, L] segment sums of x [b, H, L]: S[i, j] = x_{j+1} + … + x_i below the diagonal,
// 0 on and above it; with a mask, pairs with a padded token are −∞ and padded x count 0.
mx::Array segsum(const mx::Array& x, const std::optional<mx::Array>& mask);

struct SSMInputs {
  mx::Array x, aLog, b, c, d, dt, dtBias;
  std::optional<mx::Array> state;
  TimeStepLimit limit;
  std::optional<mx::Array> mask;
};

// (y, new state). One token with a state is the single step (the mask is not read); any other
// call is the scan over all tokens.
std::pair<mx::Array, mx::Array> ssmUpdate(const SSMInputs& in);
// The quadratic array-op form, for any L.
std::pair<mx::Array, mx::Array> ssmAttn(const SSMInputs& in);

namespace ssm {

using Kernel = cpu::KernelSet;
inline Kernel bestKernel() { return cpu::bestKernelSet(); }
inline const char* kernelName(Kernel kernel) { return cpu::kernelSetName(kernel); }

// One state row: s[j] ← a·s[j] + xdt·B[j] for j < n; returns Σ s[j]·C[j] over the new s.
float rowPortable(float* s, const float* b, const float* c, float a, float xdt, int n);
float rowAvx2(float* s, const float* b, const float* c, float a, float xdt, int n);
float rowAvx512(float* s, const float* b, const float* c, float a, float xdt, int n);

// The native scan with a chosen row kernel (ssmUpdate uses the widest the process may run).
std::pair<mx::Array, mx::Array> scan(const SSMInputs& in, Kernel kernel);

}  // namespace ssm

}  // namespace lm
