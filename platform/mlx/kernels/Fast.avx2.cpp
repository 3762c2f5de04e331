// The attention kernel compiled for AVX2.
#include "platform/mlx/kernels/AttentionImpl.h"

namespace mx::kernels {

void attentionAvx2(const AttentionArgs& a) { attentionImpl(a); }

}  // namespace mx::kernels
