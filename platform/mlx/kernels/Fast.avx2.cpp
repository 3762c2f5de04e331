// The attention and RmsNorm kernels compiled for AVX2.
#include "platform/mlx/kernels/AttentionImpl.h"
#include "platform/mlx/kernels/NormImpl.h"

namespace mx::kernels {

void attentionAvx2(const AttentionArgs& a) { attentionImpl(a); }

void rmsNormRowsAvx2(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                     float eps, Dtype roundType) {
  rmsNormImpl(x, w, y, rows, d, eps, roundType);
}

}  // namespace mx::kernels
