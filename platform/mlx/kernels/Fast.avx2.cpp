// The attention and RmsNorm kernels compiled for AVX2.
#include "platform/mlx/kernels/AttentionImpl.h"
#include "platform/mlx/kernels/NormImpl.h"

namespace mx::kernels {

// Fast.cpp reaches this through its AVX2 table, which it selects only when detectCpu reports
// avx2Fma.
void attentionAvx2(const AttentionArgs& a) { attentionImpl(a); }

void rmsNormRowsAvx2(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                     float eps, Dtype roundType) {
  rmsNormImpl(x, w, y, rows, d, eps, roundType);
}

void rmsNormRows16Avx2(const void* x, const void* w, void* y, std::size_t rows, std::size_t d,
                     float eps, Dtype type, float* buf) {
  rmsNormRows16Impl(x, w, y, rows, d, eps, type, buf);
}

// Fast.cpp declares these functions again by hand, so a change to a parameter list must be made
// there as well, and in the table's pointer type, or the build fails.
void rmsNormRopeRows16Avx2(const void* x, const void* w, float* f, std::size_t rows, std::size_t d, float eps,
                        Dtype type, int dims, bool traditional, const float* cs, std::size_t perOffset, float* buf) {
  rmsNormRopeRows16Impl(x, w, f, rows, d, eps, type, dims, traditional, cs, perOffset, buf);
}

}  // namespace mx::kernels
