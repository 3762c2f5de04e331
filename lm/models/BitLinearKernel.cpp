#include "lm/models/BitLinearKernel.h"

#include <algorithm>

#include "platform/tasks/WorkerPool.h"

namespace lm::ternary {

void rowsPortable(const Product& p, int r0, int r1) {
  const std::size_t in = static_cast<std::size_t>(p.in), outWidth = 4 * static_cast<std::size_t>(p.quarter);
  for (int r = r0; r < r1; ++r) {
    const std::uint8_t* w = p.packed + static_cast<std::size_t>(r) * in;
    for (int n = 0; n < p.rows; ++n) {
      const float* x = p.x + static_cast<std::size_t>(n) * in;
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t c = 0; c < in; ++c) {
        const unsigned b = w[c];
        for (int k = 0; k < 4; ++k) acc[k] += x[c] * static_cast<float>(static_cast<int>((b >> (2 * k)) & 3u) - 1);
      }
      float* y = p.out + static_cast<std::size_t>(n) * outWidth;
      for (int k = 0; k < 4; ++k) y[r + k * p.quarter] = acc[k] * p.scale;
    }
  }
}

void product(const Product& given, Kernel kernel) {
  if (given.rows == 0 || given.quarter == 0) return;
  // The AVX2 kernel's split of the input, made once rather than on every thread.
  Product p = given;
  Digits digits;
  if (kernel == Kernel::avx2 && p.digits == nullptr) {
    splitDigitsAvx2(p, digits);
    p.digits = &digits;
  }
  auto rows = kernel == Kernel::avx512 ? rowsAvx512 : kernel == Kernel::avx2 ? rowsAvx2 : rowsPortable;
  auto body = [&](std::size_t begin, std::size_t end) { rows(p, static_cast<int>(begin), static_cast<int>(end)); };
  // Pieces of packed bytes times input rows: a mat-vec is a pass over memory, in pieces
  // tapering from about 64 KiB to 8 KiB as a thread's part runs out; more rows cost alike per
  // piece of about 64 KiB.
  const std::size_t work = static_cast<std::size_t>(std::max(p.in, 1)) * static_cast<std::size_t>(p.rows);
  const std::size_t quarter = static_cast<std::size_t>(p.quarter);
  if (p.rows <= 4) {
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{8} << 10) / work);
    tasks::parallelForTapering(0, quarter, grain, 8 * grain, body);
  } else {
    tasks::parallelFor(0, quarter, std::max<std::size_t>(1, (std::size_t{1} << 16) / work), body);
  }
}

}  // namespace lm::ternary
