/*
 * Runs a one-dimensional convolution by splitting the output rows of the whole batch into pieces
 * for the worker pool. Both entry points return early on empty output, estimate the work in one
 * row and pass row ranges to a row function, which recovers the batch item and time step from the
 * row number. The depthwise path picks its row function by instruction set, while the general path
 * has one scalar form.
 */
#include "platform/mlx/kernels/Conv.h"

#include <algorithm>

#include "platform/tasks/WorkerPool.h"

namespace mx::kernels::conv {

// Adds one tap at a time across the channels, with y holding the partial sums. The row is cleared
// first, so it stays zero if no tap lands inside the input.
void depthwiseRowsPortable(const Conv1d& p, std::size_t row0, std::size_t row1) {
  const std::size_t c = static_cast<std::size_t>(p.inChannels);
  for (std::size_t row = row0; row < row1; ++row) {
    const std::size_t n = row / static_cast<std::size_t>(p.outLength);
    const long t = static_cast<long>(row % static_cast<std::size_t>(p.outLength));
    float* y = p.out + row * c;
    std::fill(y, y + c, 0.0f);
    for (int k = 0; k < p.taps; ++k) {
      const long pos = t * p.stride - p.padding + static_cast<long>(k) * p.dilation;
      if (pos < 0 || pos >= p.length) continue;
      const float* x = p.x + (n * static_cast<std::size_t>(p.length) + static_cast<std::size_t>(pos)) * c;
      const float* w = p.w + static_cast<std::size_t>(k) * c;
      for (std::size_t i = 0; i < c; ++i) y[i] += x[i] * w[i];
    }
  }
}

// groups must divide both channel counts. With 4 inputs, 6 outputs and 2 groups, cg is 2 and og is
// 3, so output 4 falls in group 1 and reads inputs 2 and 3.
void generalRows(const Conv1d& p, std::size_t row0, std::size_t row1) {
  const int cg = p.inChannels / p.groups, og = p.outChannels / p.groups;
  const std::size_t cin = static_cast<std::size_t>(p.inChannels), cout = static_cast<std::size_t>(p.outChannels);
  for (std::size_t row = row0; row < row1; ++row) {
    const std::size_t n = row / static_cast<std::size_t>(p.outLength);
    const long t = static_cast<long>(row % static_cast<std::size_t>(p.outLength));
    float* y = p.out + row * cout;
    for (int o = 0; o < p.outChannels; ++o) {
      const std::size_t g = static_cast<std::size_t>(o / og);
      const float* w = p.w + static_cast<std::size_t>(o) * static_cast<std::size_t>(p.taps) * static_cast<std::size_t>(cg);
      float acc = 0.0f;
      for (int k = 0; k < p.taps; ++k) {
        const long pos = t * p.stride - p.padding + static_cast<long>(k) * p.dilation;
        if (pos < 0 || pos >= p.length) continue;
        const float* x = p.x + (n * static_cast<std::size_t>(p.length) + static_cast<std::size_t>(pos)) * cin +
                         g * static_cast<std::size_t>(cg);
        const float* wk = w + static_cast<std::size_t>(k) * static_cast<std::size_t>(cg);
        for (int i = 0; i < cg; ++i) acc += x[i] * wk[i];
      }
      y[o] = acc;
    }
  }
}

namespace {

// Rows per piece: about 16K multiply-adds each.
std::size_t grainFor(std::size_t perRow) { return std::max<std::size_t>(1, (std::size_t{1} << 14) / std::max<std::size_t>(perRow, 1)); }

}  // namespace

void depthwise(const Conv1d& p, Kernel kernel) {
  const std::size_t rows = static_cast<std::size_t>(p.batch) * static_cast<std::size_t>(p.outLength);
  if (rows == 0 || p.inChannels == 0) return;
  // The choice is not checked against the processor here; a value other than avx512 or avx2 takes
  // the portable form.
  auto body = kernel == Kernel::avx512 ? depthwiseRowsAvx512 : kernel == Kernel::avx2 ? depthwiseRowsAvx2 : depthwiseRowsPortable;
  // With 512 channels and 3 taps a row costs 1536 multiply-adds, so the grain is 16384 / 1536, or
  // 10 rows.
  const std::size_t perRow = static_cast<std::size_t>(p.inChannels) * static_cast<std::size_t>(std::max(p.taps, 1));
  tasks::parallelFor(0, rows, grainFor(perRow), [&](std::size_t b, std::size_t e) { body(p, b, e); });
}

void general(const Conv1d& p) {
  const std::size_t rows = static_cast<std::size_t>(p.batch) * static_cast<std::size_t>(p.outLength);
  if (rows == 0 || p.outChannels == 0) return;
  // An output channel sums over its own group's inputs alone, so more groups mean cheaper rows and
  // larger pieces.
  const std::size_t perRow = static_cast<std::size_t>(p.outChannels) * static_cast<std::size_t>(std::max(p.taps, 1)) *
                             static_cast<std::size_t>(std::max(p.inChannels / std::max(p.groups, 1), 1));
  tasks::parallelFor(0, rows, grainFor(perRow), [&](std::size_t b, std::size_t e) { generalRows(p, b, e); });
}

}  // namespace mx::kernels::conv
