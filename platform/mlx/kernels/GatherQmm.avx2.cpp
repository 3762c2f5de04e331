// The panel decoding of the gathered many-row products, built for AVX2.
#include "platform/mlx/kernels/GatherPanel.h"
#include "platform/mlx/kernels/GatherQmm.h"

namespace mx::kernels {

void fillPanelAffine4Avx2(const QuantizedMatrix& m, int n0, int cols, int columns, float* panel) {
  fillPanelAffine4Impl(m, n0, cols, columns, panel);
}

}  // namespace mx::kernels
