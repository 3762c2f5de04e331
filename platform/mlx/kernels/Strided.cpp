/*
 * Cuts a strided block along its outermost merged axis into chunks for the worker pool, handing
 * each chunk its own shape and per-operand starting offsets, while small blocks go to the callback
 * whole with zero offsets.
 */
#include "platform/mlx/kernels/Strided.h"

#include "platform/tasks/WorkerPool.h"

namespace mx::kernels {

void parallelBlocks(
    int32_t* shape, int ndim, int64_t** strides, int operands,
    const std::function<void(const int32_t* shape, int ndim, const int64_t* base)>& part) {
  int64_t total = 1;
  for (int i = 0; i < ndim; ++i) total *= shape[i];
  int64_t zero[8] = {};
  // A zero-length axis makes total 0 and leaves here, so the division by shape[0] below is never
  // by zero.
  if (total < kMinParallelElements || ndim == 0 || operands > 8) {
    part(shape, ndim, zero);
    return;
  }
  // Merges axes in place: callbacks must read the caller's stride arrays as they stand after this.
  int r = collapseAxes(shape, strides, operands, ndim);
  if (r == 0) {
    part(shape, 0, zero);
    return;
  }
  const int64_t inner = total / shape[0];
  // With inner = 1024 the grain is 32768 / 1024 = 32 outer indices.
  const std::size_t grain = static_cast<std::size_t>(
      std::max<int64_t>(1, (kMinParallelElements / 4) / std::max<int64_t>(inner, 1)));
  tasks::parallelFor(0, static_cast<std::size_t>(shape[0]), grain,
                     [&](std::size_t a, std::size_t b) {
                       // Chunks share `shape`, so each one shortens axis 0 in its own copy.
                       std::vector<int32_t> sub(shape, shape + r);
                       sub[0] = static_cast<int32_t>(b - a);
                       int64_t base[8];
                       for (int k = 0; k < operands; ++k)
                         base[k] = static_cast<int64_t>(a) * strides[k][0];
                       part(sub.data(), r, base);
                     });
}

}  // namespace mx::kernels
