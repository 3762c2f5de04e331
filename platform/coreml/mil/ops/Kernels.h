#pragma once
// Small pointer-level helpers shared by the op family files: broadcasting walks, parallel
// loops for large element counts, fp16 rounding of results.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/coreml/detail/Tensor.h"
#include "platform/tasks/WorkerPool.h"

namespace coreml::mil::kernels {

using detail::Shape;

// Strides (in elements) of `shape` aligned to the trailing dims of an output of rank `rank`;
// 0 where the input broadcasts.
std::vector<std::int64_t> broadcastStrides(const Shape& shape, std::size_t rank, const Shape& out);

// Elements a pass over memory (an elementwise op, a norm, a copy) handles on one thread before
// it is worth splitting: 128 KB, some microseconds. An encoder's activations (a few hundred
// frames by a thousand channels) are then spread over the pool instead of holding every other
// thread up on the caller; the pool's threads take pieces of this size in turn, so one that is
// not running holds a loop up by one piece at most.
constexpr std::int64_t kMemoryPassGrain = std::int64_t{1} << 15;

// Runs body(begin, end) over [0, n), split over the worker pool when n is large (and this
// thread is not inside a CallingThreadOnly scope).
void parallelRange(std::int64_t n, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body);

// While alive (and `on`), parallelRange on this thread runs every range itself: a prediction
// whose whole work is too small to pay for a hand-off to the pool.
class CallingThreadOnly {
 public:
  explicit CallingThreadOnly(bool on);
  ~CallingThreadOnly();
  CallingThreadOnly(const CallingThreadOnly&) = delete;
  CallingThreadOnly& operator=(const CallingThreadOnly&) = delete;

  // Whether this thread is inside such a scope.
  static bool active();

 private:
  bool previous_;
};

// Visits the output of shape `out` in row-major order, one innermost row at a time, with the
// matching offsets of up to three broadcast inputs:
//   body(outOffset, rowLength, offsets[3], innerStrides[3]).
void forEachRow(const Shape& out, const std::vector<std::vector<std::int64_t>>& strides,
                const std::function<void(std::int64_t, std::int64_t, const std::int64_t*, const std::int64_t*)>& body);

// Outer x axis x inner decomposition of a shape around `axis`.
struct AxisSplit {
  std::int64_t outer = 1, axis = 1, inner = 1;
};
AxisSplit splitAt(const Shape& shape, std::int64_t axis);

}  // namespace coreml::mil::kernels

namespace coreml::mil::kernels {

// dst (contiguous, shape `shape`) = src viewed at `offset` with per-dim `strides` (may be 0 or
// negative). 4-byte elements.
void stridedCopy(const void* src, std::int64_t offset, const Shape& shape, const std::vector<std::int64_t>& strides,
                 void* dst);

}  // namespace coreml::mil::kernels
