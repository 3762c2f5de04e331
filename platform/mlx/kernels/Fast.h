#pragma once
// Pointer-level kernels of the fused operations (float32 rows).

#include <cstddef>
#include <cstdint>

#include "platform/mlx/Dtype.h"

namespace mx::kernels {

// Rounds v to `dtype`'s precision (float16/bfloat16) and back; identity for float32/64.
float roundTo(Dtype dtype, float v);

// y = round(x / rms(x)) * w over rows of `d`; w may be null. round = roundTo(roundType).
void rmsNormRows(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                 float eps, Dtype roundType);
void layerNormRows(const float* x, const float* w, const float* b, float* y, std::size_t rows,
                   std::size_t d, float eps, Dtype roundType);

// In place on x [rows, T, D] (dense): row r uses offsets[r / rowsPerOffset].
void ropeRows(float* x, std::size_t rows, std::size_t t, std::size_t d, int dims, bool traditional,
              const float* invFreq, float scale, const int32_t* offsets, std::size_t rowsPerOffset);

// Attention for one (batch, query head): q [Tq, D] (row stride qs), k/v rows of the kv head
// (row strides ks, vs), out [Tq, Dv]. mask(i, j) < 0 means drop; additive values come via
// addMask (may be null; row stride ms). `maskedValue` replaces dropped scores.
struct AttentionArgs {
  int tq, tk, d, dv;
  float scale;
  bool causal;
  const float* q;
  int64_t qs;
  const float* k;
  int64_t ks;
  const float* v;
  int64_t vs;
  const uint8_t* keep;  // bool mask, may be null
  const float* add;     // additive mask, may be null
  int64_t mi, mj;       // mask strides over query and key positions
  const float* sink;    // one extra logit, may be null
  float maskedValue;
  float* out;      // [Tq, Dv] dense
  float* scratch;  // at least tk floats
};
void attention(const AttentionArgs& a);

}  // namespace mx::kernels
