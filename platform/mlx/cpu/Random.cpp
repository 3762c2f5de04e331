/*
 * Fills the output with random bits for its full byte count, keyed by the first two uint32 words
 * of the input.
 */
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Threefry.h"

namespace mx::detail {

void RandomBits::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  auto k = inputs[0].toVector<uint32_t>();
  Array& out = outputs[0];
  allocateOutput(out);
  kernels::randomBits(k[0], k[1], out.desc().buffer->ptr, out.nbytes());
}

}  // namespace mx::detail
