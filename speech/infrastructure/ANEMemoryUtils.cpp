/*
 * Allocates, views, copies and converts arrays whose rows are padded to whole tiles.
 * calculateOptimalStrides fixes the layout, and the span and reach helpers turn a shape and its
 * strides into storage sizes that the allocation, view and copy code rely on. Sizes are counted in
 * elements and become bytes through getElementSize, so that function has to agree with the real
 * element width. The functions keep no state between calls.
 */
#include "speech/infrastructure/ANEMemoryUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kelmora {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The text ends with the numeric value of the kind, so invalidShape reads "error 1.)"; changing
// the enum values changes the message.
ANEMemoryError::ANEMemoryError(Kind kind)
    : std::runtime_error("The operation couldn\u2019t be completed. "
                         "(Kelmora.ANEMemoryUtils.ANEMemoryError error " +
                         std::to_string(static_cast<int>(kind)) + ".)"),
      kind_(kind) {}

ANEMemoryError ANEMemoryError::allocationFailed() { return ANEMemoryError(Kind::allocationFailed); }
ANEMemoryError ANEMemoryError::invalidShape() { return ANEMemoryError(Kind::invalidShape); }
ANEMemoryError ANEMemoryError::unsupportedDataType() {
  return ANEMemoryError(Kind::unsupportedDataType);
}

namespace ANEMemoryUtils {
namespace {

// Upper limit for a product of two sizes, far enough below the 64-bit range that a further small
// factor cannot wrap.
constexpr std::int64_t maxElements = std::int64_t{1} << 40;

std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0) throw ANEMemoryError::invalidShape();
  // Tested by division because the product itself could overflow: a = 2^38 and b = 8 gives 2^40 /
  // 8 = 2^37, which is less than a, so it throws. A negative factor is reported as a bad shape, an
  // oversized product as a failed allocation.
  if (b != 0 && a > maxElements / b) throw ANEMemoryError::allocationFailed();
  return a * b;
}

// first stride × first dimension; 0 for no dimensions.
std::int64_t span(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
  // For padded row-major strides this is the whole storage, trailing padding included: shape [3,
  // 5] with strides [16, 1] gives 16 * 3 = 48 elements.
  if (shape.empty() || strides.empty()) return 0;
  return checkedMultiply(strides[0], shape[0]);
}

// One past the furthest element the strides reach; 0 when a dimension is empty.
std::int64_t reach(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
  std::int64_t last = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return 0;
    // Sums the distance to the last index of each dimension. Shape [3, 5] with strides [16, 1]
    // gives 2*16 + 4*1 = 36, so 37 is returned, less than the 48 of span because the padding after
    // the last row is not counted.
    last += checkedMultiply(shape[i] - 1, strides[i]);
  }
  return last + 1;
}

}  // namespace

std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
  const std::size_t n = shape.size();
  std::vector<std::int64_t> strides(n, 1);
  if (n < 2) return strides;
  const std::int64_t last = shape[n - 1];
  // Integer division rounds up to whole tiles: a last dimension of 16 stays 16, while 17 becomes
  // 32. A one-dimensional shape has returned already and gets no padding.
  strides[n - 2] = (last + aneTileSize - 1) / aneTileSize * aneTileSize;
  // The condition decrements k before the body runs, so the loop goes from n - 3 down to 0 and is
  // skipped for two dimensions. Each stride needs the one after it, hence the backward order.
  for (std::size_t k = n - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
  return strides;
}

std::size_t getElementSize(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    // An 8-bit array has 1-byte elements; counting 4 would make copies overrun it.
    case MLMultiArrayDataType::int8: return 1;
    default: return 4;
  }
}

std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                 MLMultiArrayDataType dataType, bool zeroClear) {
  for (auto d : shape)
    if (d < 0) throw ANEMemoryError::invalidShape();
  const auto strides = calculateOptimalStrides(shape);
  const std::int64_t elements = span(shape, strides);
  const std::int64_t bytes = checkedMultiply(elements, static_cast<std::int64_t>(getElementSize(dataType)));
  const std::int64_t alignment = static_cast<std::int64_t>(aneAlignment);
  // A shape with no elements still gets one 64-byte block, so the array has a real pointer.
  // Otherwise the size rounds up to the alignment: 20 bytes become 64.
  const std::size_t blockSize =
      bytes == 0 ? aneAlignment : static_cast<std::size_t>((bytes + alignment - 1) / alignment * alignment);
  void* block = nullptr;
  // posix_memalign returns its error code directly and needs an alignment that is a power of two
  // and a multiple of the pointer size, which 64 satisfies.
  if (::posix_memalign(&block, aneAlignment, blockSize) != 0 || block == nullptr)
    throw ANEMemoryError::allocationFailed();
  if (zeroClear) std::memset(block, 0, blockSize);
  try {
    return std::make_shared<MLMultiArray>(block, shape, dataType, strides,
                                          [](void* p) { std::free(p); });
  } catch (...) {
    // The block has no other owner until the array is constructed, so a throwing constructor would
    // leak it without this.
    std::free(block);
    throw;
  }
}

std::shared_ptr<MLMultiArray> createZeroCopyView(const MLMultiArray& source, std::int64_t offset,
                                                 const std::vector<std::int64_t>& shape,
                                                 const std::optional<std::vector<std::int64_t>>& strides) {
  const std::vector<std::int64_t> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  // The sizes must match because the loop below and reach index the strides by the dimensions of
  // the shape.
  if (offset < 0 || viewStrides.size() != shape.size()) throw ANEMemoryError::invalidShape();
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] < 0 || viewStrides[i] < 0) throw ANEMemoryError::invalidShape();
  // Span looks at the first dimension alone, so caller-supplied strides need reach too. Shape {2,
  // 10} with strides {1, 16} has a span of 2 but reaches 1 + 9*16 + 1 = 146 elements.
  const std::int64_t viewSpan = span(shape, viewStrides);
  const std::int64_t sourceSpan = span(source.shape(), source.strides());
  // Both the first-row span and the furthest element the strides reach must stay inside.
  if (offset + viewSpan > sourceSpan || offset + reach(shape, viewStrides) > std::max<std::int64_t>(sourceSpan, 0))
    throw ANEMemoryError::invalidShape();
  // The offset counts elements, so it is scaled by the element size on a byte pointer. No deleter
  // is passed with the view's pointer.
  auto* base = static_cast<unsigned char*>(source.dataPointer());
  const auto elementSize = static_cast<std::int64_t>(getElementSize(source.dataType()));
  return std::make_shared<MLMultiArray>(base + offset * elementSize, shape, source.dataType(), viewStrides);
}

void strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination) {
  const auto& shape = source.shape();
  if (shape.empty()) return;
  // An innermost stride of 1 is required because each row is moved with a single memcpy.
  if (destination.shape() != shape || destination.dataType() != source.dataType() ||
      source.strides().back() != 1 || destination.strides().back() != 1)
    throw ANEMemoryError::invalidShape();
  const auto elementSize = static_cast<std::int64_t>(getElementSize(source.dataType()));
  const auto* from = static_cast<const unsigned char*>(source.dataPointer());
  auto* to = static_cast<unsigned char*>(destination.dataPointer());
  if (source.strides() == destination.strides()) {
    // Equal strides mean equal layout, so the padding between rows is copied along: 48 elements
    // for shape [3, 5] with strides [16, 1].
    std::memcpy(to, from, static_cast<std::size_t>(span(shape, source.strides()) * elementSize));
    return;
  }
  const std::size_t n = shape.size();
  const auto rowBytes = static_cast<std::size_t>(shape[n - 1] * elementSize);
  if (n == 1) {
    std::memcpy(to, from, rowBytes);
    return;
  }
  // The loop below copies a row before it tests any index, so an empty outer dimension has to
  // leave here.
  for (std::size_t k = 0; k + 1 < n; ++k)
    if (shape[k] == 0) return;
  // One counter per outer dimension, advanced like an odometer. Shape [2, 3, 100] visits rows
  // (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
  std::vector<std::int64_t> index(n - 1, 0);
  while (true) {
    std::int64_t s = 0;
    std::int64_t d = 0;
    for (std::size_t k = 0; k + 1 < n; ++k) {
      s += index[k] * source.strides()[k];
      d += index[k] * destination.strides()[k];
    }
    std::memcpy(to + d * elementSize, from + s * elementSize, rowBytes);
    std::size_t k = n - 1;  // the last outer index changes fastest
    while (k-- > 0) {
      if (++index[k] < shape[k]) break;
      index[k] = 0;
    }
    // When every counter has rolled over, the last k-- wraps the unsigned k past zero to its
    // maximum, which marks the end. A break leaves k at a valid index instead.
    if (k == static_cast<std::size_t>(-1)) return;
  }
}

std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source) {
  if (source.dataType() != MLMultiArrayDataType::float32) throw ANEMemoryError::unsupportedDataType();
  // Clearing is skipped because the loop writes every element; the padding of the result keeps
  // indeterminate bytes.
  auto result = createAlignedArray(source.shape(), MLMultiArrayDataType::float16, false);
  const std::int64_t count = source.count();
  for (std::int64_t i = 0; i < count; ++i) result->setValue(source.valueAt(i), i);
  return result;
}

}  // namespace ANEMemoryUtils

void prefetchToNeuralEngine(const MLMultiArray& array) {
  // An empty array has no element 0, and its last index would be -1.
  if (array.count() <= 0) return;
  // The volatile locals keep the compiler from discarding the two reads as unused.
  volatile double first = array.valueAt(0);
  volatile double last = array.valueAt(array.count() - 1);
  (void)first;
  (void)last;
}

void reset(MLMultiArray& array, double value) {
  const std::int64_t count = array.count();
  if (array.dataType() == MLMultiArrayDataType::float32) {
    auto* data = static_cast<float*>(array.dataPointer());
    const auto v = static_cast<float>(value);
    // Without gaps between rows the storage is one run of count elements, so a plain fill covers
    // it.
    if (array.isContiguous()) {
      std::fill(data, data + count, v);
    } else {
      for (std::int64_t i = 0; i < count; ++i) data[array.storageOffset(i)] = v;
    }
  } else if (array.dataType() == MLMultiArrayDataType::int32) {
    auto* data = static_cast<std::int32_t*>(array.dataPointer());
    // Saturate: a value outside the 32-bit range (or NaN) must not be converted unchecked.
    const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, -2147483648.0, 2147483647.0);
    // The cast drops the fraction towards zero: 2.9 becomes 2, and 1e12 has already been clamped
    // to 2147483647.
    const auto v = static_cast<std::int32_t>(clamped);
    if (array.isContiguous()) {
      std::fill(data, data + count, v);
    } else {
      for (std::int64_t i = 0; i < count; ++i) data[array.storageOffset(i)] = v;
    }
  }
}

}  // namespace kelmora
