/*
 * Walks tensor buffers for the op implementations: it turns shapes into strides, splits work
 * between threads and visits or copies data row by row. stridedCopy either copies transposes in
 * tiles or falls back to forEachRow, and both routes share out their work through parallelRange. A
 * per-thread flag, set for the lifetime of a CallingThreadOnly object, makes parallelRange run
 * everything on the caller.
 */
#include "platform/coreml/mil/ops/Kernels.h"

#include <algorithm>

namespace coreml::mil::kernels {

// Aligns shape to the right of the output and gives repeated dimensions stride 0: [3, 1] against
// [2, 3, 4] yields [0, 1, 0]. The rank must be at least that of shape.
std::vector<std::int64_t> broadcastStrides(const Shape& shape, std::size_t rank, const Shape& out) {
  std::vector<std::int64_t> s(rank, 0);
  std::int64_t stride = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    const std::size_t o = rank - shape.size() + k;
    // A size of 1 facing an output size of 1 keeps its real stride, so forEachRow can still merge
    // across it.
    s[o] = (shape[k] == 1 && out[o] != 1) ? 0 : stride;
    stride *= shape[k];
  }
  return s;
}

namespace {
thread_local bool callingThreadOnly = false;
}

// A nested scope can switch the restriction on but never off, and the destructor restores the
// earlier state, so scopes must end in reverse order.
CallingThreadOnly::CallingThreadOnly(bool on) : previous_(callingThreadOnly) { callingThreadOnly = previous_ || on; }
CallingThreadOnly::~CallingThreadOnly() { callingThreadOnly = previous_; }
bool CallingThreadOnly::active() { return callingThreadOnly; }

// Small or restricted ranges run as one call on this thread, and an empty range makes no call.
// Otherwise body may run concurrently on separate subranges.
void parallelRange(std::int64_t n, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
  if (n <= grain || callingThreadOnly) {
    if (n > 0) body(0, n);
    return;
  }
  tasks::parallelFor(0, static_cast<std::size_t>(n), static_cast<std::size_t>(grain),
                     [&](std::size_t b, std::size_t e) { body(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e)); });
}

// Calls body once per output row with its output offset, length, and each input's offset and step.
// The fixed arrays below limit it to three inputs.
void forEachRow(const Shape& shape, const std::vector<std::vector<std::int64_t>>& inputStrides,
                const std::function<void(std::int64_t, std::int64_t, const std::int64_t*, const std::int64_t*)>& body) {
  const std::size_t m = inputStrides.size();
  // Trailing dims that every input walks as one (contiguous with the dim after it, or
  // broadcast over both) are visited as one longer row: a decay per head against its
  // [64, 64] block is one run of 4,096 values, not 64 rows of 64.
  Shape out = shape;
  std::vector<std::vector<std::int64_t>> strides = inputStrides;
  while (out.size() >= 2) {
    const std::size_t last = out.size() - 1;
    bool merges = true;
    // For [8, 64, 64], strides {4096, 64, 1} and {1, 0, 0} merge once, leaving 8 rows of 4,096;
    // then 1 differs from 0 * 4096 and merging stops.
    for (std::size_t j = 0; j < m; ++j) merges = merges && strides[j][last - 1] == strides[j][last] * out[last];
    if (!merges) break;
    out[last - 1] *= out[last];
    out.pop_back();
    for (auto& s : strides) {
      s[last - 1] = s[last];
      s.pop_back();
    }
  }
  const std::size_t rank = out.size();
  std::int64_t offs[3] = {0, 0, 0};
  std::int64_t inner[3] = {0, 0, 0};
  // A scalar is one row of one value.
  if (rank == 0) return body(0, 1, offs, inner);
  for (auto d : out)
    if (d == 0) return;
  const std::int64_t row = out[rank - 1];
  for (std::size_t j = 0; j < m; ++j) inner[j] = strides[j][rank - 1];
  std::int64_t rows = 1;
  for (std::size_t k = 0; k + 1 < rank; ++k) rows *= out[k];
  auto visit = [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t r = begin;
    // Decodes the first row number into an index, so each range can start anywhere: row 4 of outer
    // dimensions [2, 3] is [1, 1].
    for (std::size_t k = rank - 1; k-- > 0;) {
      index[k] = r % out[k];
      r /= out[k];
    }
    for (std::int64_t q = begin; q < end; ++q) {
      std::int64_t o[3] = {0, 0, 0};
      for (std::size_t j = 0; j < m; ++j)
        for (std::size_t k = 0; k + 1 < rank; ++k) o[j] += index[k] * strides[j][k];
      body(q * row, row, o, inner);
      // Advances the index like an odometer, last outer dimension first: [0, 2] becomes [1, 0].
      for (std::size_t k = rank - 1; k-- > 0;) {
        if (++index[k] < out[k]) break;
        index[k] = 0;
      }
    }
  };
  // Converts the grain from values to rows, with at least one row per range.
  const std::int64_t grain = std::max<std::int64_t>(1, kMemoryPassGrain / std::max<std::int64_t>(row, 1));
  parallelRange(rows, grain, visit);
}

// For [2, 3, 4, 5] and axis 2 this gives outer 6, axis 4 and inner 5. A negative axis must be
// resolved beforehand.
AxisSplit splitAt(const Shape& shape, std::int64_t axis) {
  AxisSplit s;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(shape.size()); ++k) {
    if (k < axis) s.outer *= shape[k];
    else if (k == axis) s.axis = shape[k];
    else s.inner *= shape[k];
  }
  return s;
}

}  // namespace coreml::mil::kernels

namespace coreml::mil::kernels {

// Fills dst densely in row-major order from 32-bit words of src; offset and strides count words,
// not bytes.
void stridedCopy(const void* src, std::int64_t offset, const Shape& shape, const std::vector<std::int64_t>& strides,
                 void* dst) {
  const auto* s = static_cast<const std::uint32_t*>(src) + offset;
  auto* d = static_cast<std::uint32_t*>(dst);
  const std::size_t rank = shape.size();
  // A transpose (the output's rows are strided in the source, another output dim is the
  // source's contiguous one) is copied in square tiles, so every source line read is used whole.
  std::size_t across = rank;
  if (rank >= 2 && strides[rank - 1] != 1)
    for (std::size_t k = 0; k + 1 < rank; ++k)
      if (strides[k] == 1 && shape[k] > 1) across = k;
  if (across < rank && shape[rank - 1] >= 8 && shape[across] >= 8) {
    constexpr std::int64_t kTile = 16;
    std::vector<std::int64_t> dstStrides(rank, 1);
    for (std::size_t k = rank - 1; k-- > 0;) dstStrides[k] = dstStrides[k + 1] * shape[k + 1];
    const std::int64_t rows = shape[across], cols = shape[rank - 1];
    const std::int64_t colStride = strides[rank - 1], rowStride = dstStrides[across];
    const std::int64_t outer = detail::elementCount(shape) / (rows * cols);
    const std::int64_t rowTiles = (rows + kTile - 1) / kTile;
    // A work item is a strip of up to 16 rows across all columns. With 40 rows there are 3 strips
    // per outer block, so item 7 is strip 1 of block 2 and starts at row 16.
    parallelRange(outer * rowTiles, std::max<std::int64_t>(1, kMemoryPassGrain / (kTile * cols)), [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t w = begin; w < end; ++w) {
        std::int64_t r = w / rowTiles, sBase = 0, dBase = 0;
        for (std::size_t k = rank - 1; k-- > 0;) {
          if (k == across) continue;
          const std::int64_t i = r % shape[k];
          r /= shape[k];
          sBase += i * strides[k];
          dBase += i * dstStrides[k];
        }
        const std::int64_t i0 = (w % rowTiles) * kTile, i1 = std::min(rows, i0 + kTile);
        for (std::int64_t c0 = 0; c0 < cols; c0 += kTile) {
          const std::int64_t c1 = std::min(cols, c0 + kTile);
          for (std::int64_t i = i0; i < i1; ++i) {
            // Adding i alone is enough because the source stride of the across dimension is 1.
            const std::uint32_t* from = s + sBase + i;
            std::uint32_t* to = d + dBase + i * rowStride;
            for (std::int64_t c = c0; c < c1; ++c) to[c] = from[c * colStride];
          }
        }
      }
    });
    return;
  }
  forEachRow(shape, {strides}, [&](std::int64_t o, std::int64_t n, const std::int64_t* off, const std::int64_t* in) {
    const std::uint32_t* p = s + off[0];
    const std::int64_t st = in[0];
    if (st == 1) {
      for (std::int64_t k = 0; k < n; ++k) d[o + k] = p[k];
    } else {
      for (std::int64_t k = 0; k < n; ++k) d[o + k] = p[k * st];
    }
  });
}

}  // namespace coreml::mil::kernels
