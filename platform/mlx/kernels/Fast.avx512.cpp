// The attention kernel compiled for AVX512.
#include "platform/mlx/kernels/AttentionImpl.h"

namespace mx::kernels {

void attentionAvx512(const AttentionArgs& a) { attentionImpl(a); }

}  // namespace mx::kernels
