#pragma once
// Pointer-level kernels of the fused operations (float32 rows).

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mlx/Dtype.h"

namespace mx::kernels {

// Rounds v to `dtype`'s precision (float16/bfloat16) and back; identity for float32/64.
float roundTo(Dtype dtype, float v);

// y = round(x / rms(x)) * w over rows of `d`; w may be null. round = roundTo(roundType).
void rmsNormRows(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                 float eps, Dtype roundType);
// rmsNormRows on 16-bit rows (bfloat16 or float16 `type`) with a weight (or null) and output
// of that type, read and written in place: the same bits as widening x and w to float32,
// rmsNormRows with roundType `type`, and rounding the result to `type`. `buf` holds d floats.
void rmsNormRows16(const void* x, const void* w, void* y, std::size_t rows, std::size_t d,
                   float eps, Dtype type, float* buf);
// rmsNormRows16 of x, widened, then ropeApply of each one-position row r with the table
// cs + (r / perOffset) * dims, in one pass over each row: the same bits, as floats in f
// (rows * d) for the caller to round. `buf` holds d + dims floats.
void rmsNormRopeRows16(const void* x, const void* w, float* f, std::size_t rows, std::size_t d, float eps,
                       Dtype type, int dims, bool traditional, const float* cs, std::size_t perOffset, float* buf);
void layerNormRows(const float* x, const float* w, const float* b, float* y, std::size_t rows,
                   std::size_t d, float eps, Dtype roundType);

// cos and sin of the rotation angles of positions offset .. offset + t - 1: cs[p * dims + 2i]
// and cs[p * dims + 2i + 1] for angle scale * (p + offset) * invFreq[i], i < dims / 2.
void ropeTable(float* cs, std::size_t t, int dims, const float* invFreq, float scale, float offset);
// Rotates x [T, D] (dense, in place) by a table from ropeTable.
void ropeApply(float* x, std::size_t t, std::size_t d, int dims, bool traditional, const float* cs);

// Attention of the query rows that share one key-value head, over the keys [j0, j1): `heads`
// query heads x `rows` query positions; query row (h, i) is D floats at q + h * qh + i * qi,
// key and value rows j at k + j * ks and v + j * vs, elements of `kvType` (float32, bfloat16
// or float16). For each row (index h * rows + i) it
// writes the largest score m, the sum l of exp(score - m) and the unnormalised weighted sum of
// value rows (Dv floats at acc + h * ah + i * ai); the attention output is acc / l, and parts
// over disjoint key ranges merge by rescaling each with exp(m_part - max m).
struct AttentionArgs {
  int heads, rows, d, dv;
  int j0, j1;
  float scale;
  // Causal: key j is visible from row position i when j <= i + causalOffset. With skipHidden
  // hidden keys are left out; otherwise they are scored `maskedValue` like masked ones.
  bool causal, skipHidden;
  int64_t causalOffset;
  const float* q;
  int64_t qh, qi;
  const void* k;
  int64_t ks;
  const void* v;
  int64_t vs;
  Dtype kvType;
  // Masks at row (h, i), key j: keep[h * mh + i * mi + j * mj] == 0 drops the key; add[...]
  // is added to the score. Either may be null.
  const uint8_t* keep;
  const float* add;
  int64_t mh, mi, mj;
  const float* sink;  // one extra logit per head (sink[h]), may be null
  float maskedValue;  // the score of a dropped key
  float* acc;
  int64_t ah, ai;
  float* m;  // [heads * rows]
  float* l;  // [heads * rows]
  // A call of many query positions (a prompt's window): a block's scores of several rows are
  // formed together by register-tiled products against the block's keys (each row's sums in
  // another order than a lone row's, the same whatever the number of rows).
  bool blocked = false;
};
void attention(const AttentionArgs& a);

// Switches the norm and attention kernels to another instruction set ("avx512", "avx2" or
// "generic"; for tests); false when the processor lacks it. Not to be called while they run.
bool useFastKernelIsa(const std::string& isa);

}  // namespace mx::kernels
