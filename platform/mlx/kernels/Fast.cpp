/*
 * Dispatches the fused normalisation, rotary and attention kernels to the best instruction set,
 * and holds the portable layer normalisation and rotary code. The RMS and attention entry points
 * go through a table chosen on first use, which useFastKernelIsa can replace. Layer normalisation
 * and the two rope functions bypass the table and run the same loops on any processor. For
 * rotations, ropeTable must fill the cosines and sines before ropeApply reads them with the same
 * dims.
 */
#include "platform/mlx/kernels/Fast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "platform/mlx/Half.h"
#include "platform/mlx/kernels/AttentionImpl.h"
#include "platform/mlx/kernels/CpuFeatures.h"
#include "platform/mlx/kernels/NormImpl.h"

namespace mx::kernels {

// The result is a float that the narrow type holds exactly. For example, 1.001 becomes 1.0 in
// bfloat16, whose step just above 1 is 1/128.
float roundTo(Dtype dtype, float v) {
  switch (dtype) {
    case Dtype::float16:
      return static_cast<float>(float16_t(v));
    case Dtype::bfloat16:
      return static_cast<float>(bfloat16_t(v));
    default:
      return v;
  }
}

// The baseline forms call the same shared templates as the AVX2 ones; here they are built with
// this file's own compile flags.
void rmsNormRowsBaseline(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                         float eps, Dtype roundType) {
  rmsNormImpl(x, w, y, rows, d, eps, roundType);
}
void rmsNormRowsAvx2(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                     float eps, Dtype roundType);
void rmsNormRowsAvx512(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                       float eps, Dtype roundType);

void rmsNormRows16Baseline(const void* x, const void* w, void* y, std::size_t rows,
                           std::size_t d, float eps, Dtype type, float* buf) {
  rmsNormRows16Impl(x, w, y, rows, d, eps, type, buf);
}
void rmsNormRows16Avx2(const void* x, const void* w, void* y, std::size_t rows, std::size_t d,
                       float eps, Dtype type, float* buf);
void rmsNormRows16Avx512(const void* x, const void* w, void* y, std::size_t rows, std::size_t d,
                         float eps, Dtype type, float* buf);
void rmsNormRopeRows16Baseline(const void* x, const void* w, float* f, std::size_t rows, std::size_t d, float eps,
                               Dtype type, int dims, bool traditional, const float* cs, std::size_t perOffset,
                               float* buf) {
  rmsNormRopeRows16Impl(x, w, f, rows, d, eps, type, dims, traditional, cs, perOffset, buf);
}
void rmsNormRopeRows16Avx2(const void* x, const void* w, float* f, std::size_t rows, std::size_t d, float eps,
                           Dtype type, int dims, bool traditional, const float* cs, std::size_t perOffset,
                           float* buf);
void rmsNormRopeRows16Avx512(const void* x, const void* w, float* f, std::size_t rows, std::size_t d, float eps,
                             Dtype type, int dims, bool traditional, const float* cs, std::size_t perOffset,
                             float* buf);
void attentionBaseline(const AttentionArgs& a) { attentionImpl(a); }
void attentionAvx2(const AttentionArgs& a);
void attentionAvx512(const AttentionArgs& a);

namespace {
// The fused kernels of one instruction set.
struct FastKernels {
  void (*rmsNorm)(const float*, const float*, float*, std::size_t, std::size_t, float, Dtype);
  void (*rmsNorm16)(const void*, const void*, void*, std::size_t, std::size_t, float, Dtype,
                    float*);
  void (*rmsNormRope16)(const void*, const void*, float*, std::size_t, std::size_t, float, Dtype, int, bool,
                        const float*, std::size_t, float*);
  void (*attention)(const AttentionArgs&);
};
// One pointer selects a whole row of these tables, so a switch changes all four kernels together.
const FastKernels kFastAvx512{rmsNormRowsAvx512, rmsNormRows16Avx512, rmsNormRopeRows16Avx512, attentionAvx512};
const FastKernels kFastAvx2{rmsNormRowsAvx2, rmsNormRows16Avx2, rmsNormRopeRows16Avx2, attentionAvx2};
const FastKernels kFastGeneric{rmsNormRowsBaseline, rmsNormRows16Baseline, rmsNormRopeRows16Baseline,
                               attentionBaseline};

// Detection runs once, on first use, and later calls only read the stored pointer.
std::atomic<const FastKernels*>& currentFastKernels() {
  static std::atomic<const FastKernels*> current{[] {
    CpuFeatures f = detectCpu();
    return f.avx512 ? &kFastAvx512 : f.avx2Fma ? &kFastAvx2 : &kFastGeneric;
  }()};
  return current;
}

const FastKernels& fastKernels() { return *currentFastKernels().load(std::memory_order_relaxed); }
}  // namespace

// On failure the previous table stays selected. This choice is separate from the one
// useExpKernelIsa makes, so a test that wants one instruction set throughout has to call both.
bool useFastKernelIsa(const std::string& isa) {
  CpuFeatures f = detectCpu();
  const FastKernels* k = nullptr;
  if (isa == "avx512" && f.avx512) k = &kFastAvx512;
  if (isa == "avx2" && f.avx2Fma) k = &kFastAvx2;
  if (isa == "generic") k = &kFastGeneric;
  if (!k) return false;
  currentFastKernels().store(k);
  return true;
}

void rmsNormRows(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                 float eps, Dtype roundType) {
  fastKernels().rmsNorm(x, w, y, rows, d, eps, roundType);
}

void rmsNormRows16(const void* x, const void* w, void* y, std::size_t rows, std::size_t d,
                   float eps, Dtype type, float* buf) {
  fastKernels().rmsNorm16(x, w, y, rows, d, eps, type, buf);
}

void rmsNormRopeRows16(const void* x, const void* w, float* f, std::size_t rows, std::size_t d, float eps,
                       Dtype type, int dims, bool traditional, const float* cs, std::size_t perOffset, float* buf) {
  fastKernels().rmsNormRope16(x, w, f, rows, d, eps, type, dims, traditional, cs, perOffset, buf);
}

// Takes the mean in a first pass and the squared deviations in a second. With eps = 0 the row {1,
// 3} has mean 2 and variance 2 / 2 = 1, giving {-1, 1} before w and b. Both w and b may be null.
void layerNormRows(const float* x, const float* w, const float* b, float* y, std::size_t rows,
                   std::size_t d, float eps, Dtype roundType) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * d;
    float* yr = y + r * d;
    float s = 0;
    for (std::size_t i = 0; i < d; ++i) s += xr[i];
    float mu = s / static_cast<float>(d);
    float v = 0;
    for (std::size_t i = 0; i < d; ++i) v += (xr[i] - mu) * (xr[i] - mu);
    // The variance divides by d, not d - 1. For a constant row v is 0, and a positive eps keeps
    // the division finite, so each normalised value is 0.
    float inv = 1.0f / std::sqrt(v / static_cast<float>(d) + eps);
    for (std::size_t i = 0; i < d; ++i) {
      float n = roundTo(roundType, (xr[i] - mu) * inv);
      // Each step is rounded separately, as a chain of narrow operations would be; the sum with b
      // below is left unrounded.
      if (w) n = roundTo(roundType, n * w[i]);
      yr[i] = b ? n + b[i] : n;
    }
  }
}

// Writes t rows of dims floats. With dims = 4, scale = 1 and offset = 2, row p = 1 starts at cs +
// 4 and holds cos and sin of 3 * invFreq[0], then of 3 * invFreq[1].
void ropeTable(float* cs, std::size_t t, int dims, const float* invFreq, float scale,
               float offset) {
  const int h = dims / 2;
  for (std::size_t p = 0; p < t; ++p) {
    float pos = scale * (static_cast<float>(p) + offset);
    float* row = cs + p * dims;
    for (int i = 0; i < h; ++i) {
      float theta = pos * invFreq[i];
      row[2 * i] = std::cos(theta);
      row[2 * i + 1] = std::sin(theta);
    }
  }
}

// Only the first dims elements of each row are rotated; the rest up to d keep their values, so
// dims must not exceed d.
void ropeApply(float* x, std::size_t t, std::size_t d, int dims, bool traditional,
               const float* cs) {
  const int h = dims / 2;
  for (std::size_t p = 0; p < t; ++p) {
    float* row = x + p * d;
    const float* c = cs + p * dims;
    for (int i = 0; i < h; ++i) {
      // With dims = 4 the traditional layout pairs elements (0, 1) and (2, 3), the other one (0,
      // 2) and (1, 3). Both read the same table entries for pair i.
      float* a = traditional ? row + 2 * i : row + i;
      float* b = traditional ? row + 2 * i + 1 : row + i + h;
      // Both values are copied first, because *a is overwritten before *b is computed from the old
      // pair. With cosine 0 and sine 1, (1, 0) becomes (0, 1).
      float x1 = *a, x2 = *b;
      *a = x1 * c[2 * i] - x2 * c[2 * i + 1];
      *b = x1 * c[2 * i + 1] + x2 * c[2 * i];
    }
  }
}

void attention(const AttentionArgs& a) { fastKernels().attention(a); }

}  // namespace mx::kernels
