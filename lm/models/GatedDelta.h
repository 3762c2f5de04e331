#pragma once
// The gated delta rule of the linear-attention layers. Per batch row and value head hv (key
// head hk = hv / (Hv / Hk)) the state S is a Dv × Dk matrix; per token t with decay g_t,
// write strength β_t, key k_t, value v_t and query q_t:
//
//   S ← g_t·S
//   S ← S + β_t·(v_t − S·k_t)·k_tᵀ
//   y_t = S·q_t
//
// `gatedDeltaUpdate` is what the layers call: the gates from their raw inputs by array
// operations, then a native CPU recurrence over the chunk that keeps S in float32 and rounds
// y and the final state to q's type. `gatedDeltaSequential` is the same recurrence written
// with array operations one step at a time: the reference of the native one, and the only
// form that takes a decay per key channel.
//
// Shapes: q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; a, b, g, beta [B, T, Hv]; A_log, dt_bias
// [Hv]; state [B, Hv, Dv, Dk]; mask [B, T] (false on padding: such a step leaves the state as
// it was and its output is zero).

#include <optional>
#include <utility>

#include "platform/cpu/CpuFeatures.h"
#include "platform/mlx/Array.h"

namespace lm {

// exp(−exp(A_log) · softplus(a + dt_bias)), the product in float32, returned in a's type.
mx::Array computeGatedDeltaG(const mx::Array& aLog, const mx::Array& a, const mx::Array& dtBias);

// (y [B, T, Hv, Dv], new state [B, Hv, Dv, Dk]), both of q's type. An absent state is zeros.
// Shapes are checked before anything runs (mx::Error naming the argument).
std::pair<mx::Array, mx::Array> gatedDeltaUpdate(const mx::Array& q, const mx::Array& k, const mx::Array& v,
                                                 const mx::Array& a, const mx::Array& b, const mx::Array& aLog,
                                                 const mx::Array& dtBias, const std::optional<mx::Array>& state,
                                                 const std::optional<mx::Array>& mask);

// The step-by-step array-op form with the gates given: g [B, T, Hv] or, one decay per key
// channel, [B, T, Hv, Dk]; the mask [B, T]. A padded step keeps the state and outputs zero.
// Types follow the operations' promotion. Another gate or mask rank throws mx::Error
// "Unsupported gating shape [..]" / "Unsupported mask shape [..]".
std::pair<mx::Array, mx::Array> gatedDeltaSequential(const mx::Array& q, const mx::Array& k, const mx::Array& v,
                                                     const mx::Array& g, const mx::Array& beta,
                                                     const std::optional<mx::Array>& state,
                                                     const std::optional<mx::Array>& mask);

namespace gated_delta {

using Kernel = cpu::KernelSet;
inline Kernel bestKernel() { return cpu::bestKernelSet(); }
inline const char* kernelName(Kernel kernel) { return cpu::kernelSetName(kernel); }

// One state row s of n key channels at one step: s ← g·s; δ = β·(v − s·k); s ← s + δ·k;
// returns s·q over the new s.
float rowPortable(float* s, const float* k, const float* q, float g, float v, float beta, int n);
float rowAvx2(float* s, const float* k, const float* q, float g, float v, float beta, int n);
float rowAvx512(float* s, const float* k, const float* q, float g, float v, float beta, int n);

// The native recurrence with the gates given (g and beta [B, T, Hv]) and a chosen row kernel.
std::pair<mx::Array, mx::Array> recurrence(const mx::Array& q, const mx::Array& k, const mx::Array& v, const mx::Array& g,
                                           const mx::Array& beta, const std::optional<mx::Array>& state,
                                           const std::optional<mx::Array>& mask, Kernel kernel);

}  // namespace gated_delta

}  // namespace lm
