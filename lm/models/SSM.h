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

// The selective scan of the Mamba (first generation) layers: a state row per channel i,
//
//   s_i ← exp(δ_i·A_i) ⊙ s_i + δ_i·u_i·B        (s_i and A_i of [N], A = −exp(A_log))
//   y_i = s_i·C + D_i·u_i
//
// Shapes: u and delta [b, L, I] (delta the step size after its softplus), A [I, N], B and C
// [b, L, N], D [I], state [b, I, N]. Without a state the first token starts from zeros.
struct SelectiveScanInputs {
  mx::Array u, delta, a, b, c, d;
  std::optional<mx::Array> state;
};

// (y [b, L, I], state [b, I, N]): a native CPU scan in float32, y and the state rounded to
// u's type, threaded over batch rows × channels.
std::pair<mx::Array, mx::Array> selectiveScan(const SelectiveScanInputs& in);
// The same recurrence as a loop of array operations, one set per token: the reference.
std::pair<mx::Array, mx::Array> selectiveScanLoop(const SelectiveScanInputs& in);

namespace ssm {

using Kernel = cpu::KernelSet;
inline Kernel bestKernel() { return cpu::bestKernelSet(); }
inline const char* kernelName(Kernel kernel) { return cpu::kernelSetName(kernel); }

// One state row: s[j] ← a·s[j] + xdt·B[j] for j < n; returns Σ s[j]·C[j] over the new s.
float rowPortable(float* s, const float* b, const float* c, float a, float xdt, int n);
float rowAvx2(float* s, const float* b, const float* c, float a, float xdt, int n);
float rowAvx512(float* s, const float* b, const float* c, float a, float xdt, int n);

// One selective state row: s[j] ← exp(δ·a[j])·s[j] + du·B[j] for j < n, du = δ·u; returns
// Σ s[j]·C[j] over the new s. The vector kernels take exp from a polynomial within 2 ulp.
float selectiveRowPortable(float* s, const float* a, const float* b, const float* c, float delta, float du, int n);
float selectiveRowAvx2(float* s, const float* a, const float* b, const float* c, float delta, float du, int n);
float selectiveRowAvx512(float* s, const float* a, const float* b, const float* c, float delta, float du, int n);

// The native selective scan with a chosen row kernel (selectiveScan uses the widest).
std::pair<mx::Array, mx::Array> selectiveScan(const SelectiveScanInputs& in, Kernel kernel);

// The native scan with a chosen row kernel (ssmUpdate uses the widest the process may run).
std::pair<mx::Array, mx::Array> scan(const SSMInputs& in, Kernel kernel);

}  // namespace ssm

}  // namespace lm
