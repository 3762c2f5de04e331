#pragma once
// CoreML arrays over 64-byte aligned storage whose last dimension is padded to a multiple of
// 16 elements, and stride-aware helpers around them.
//
//   auto a = ANEMemoryUtils::createAlignedArray({3, 5}, coreml::MLMultiArrayDataType::float32, true);
//   // strides [16, 1], a 192-byte block, zero-filled; the array frees the block when it goes
//   auto row = ANEMemoryUtils::createZeroCopyView(*a, 16, {5}, std::nullopt);  // shares storage
//
// A view owns nothing: its source must outlive it. Nothing here keeps shared state; the
// arrays are not synchronised, so one array must not be written by two threads at once.
// Failures: ANEMemoryError, and coreml::MLModelError where the runtime refuses an array.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/coreml/MLMultiArray.h"

namespace kelmora {

class ANEMemoryError : public std::runtime_error {
 public:
  enum class Kind { allocationFailed = 0, invalidShape = 1, unsupportedDataType = 2 };
  static ANEMemoryError allocationFailed();
  static ANEMemoryError invalidShape();
  static ANEMemoryError unsupportedDataType();
  Kind kind() const { return kind_; }
  bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }

 private:
  explicit ANEMemoryError(Kind kind);
  Kind kind_;
};

namespace ANEMemoryUtils {

using ANEMemoryError = kelmora::ANEMemoryError;

inline constexpr std::size_t aneAlignment = 64;  // bytes
inline constexpr std::int64_t aneTileSize = 16;  // elements

// Row-major strides with the innermost dimension rounded up to a multiple of 16:
// [3, 5] -> [16, 1], [2, 3, 100] -> [336, 112, 1], [] -> [].
std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);

// An array over a new 64-byte aligned block (at least 64 bytes, a multiple of 64) with the
// padded strides; `zeroClear` fills the whole block, padding included, with zero bytes.
std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                         coreml::MLMultiArrayDataType dataType,
                                                         bool zeroClear);

// A view starting `offset` elements into the source's storage; `strides` default to the
// padded strides of `shape`. A view that would reach past the source's storage throws
// invalidShape.
std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& source,
                                                         std::int64_t offset,
                                                         const std::vector<std::int64_t>& shape,
                                                         const std::optional<std::vector<std::int64_t>>& strides);

// Copies every element of `source` into `destination` (equal shapes and element types, an
// innermost stride of 1 on both; anything else throws invalidShape): one block when the
// strides agree, else one row at a time, never touching the padding.
void strideAwareCopy(const coreml::MLMultiArray& source, coreml::MLMultiArray& destination);

// A new aligned array of 16-bit floats with the values of a 32-bit float array.
std::shared_ptr<coreml::MLMultiArray> convertToFloat16(const coreml::MLMultiArray& source);

// 2 for 16-bit floats, 8 for 64-bit floats, 1 for 8-bit integers, 4 for the rest.
std::size_t getElementSize(coreml::MLMultiArrayDataType dataType);

}  // namespace ANEMemoryUtils

// Reads the first and the last element so the storage is touched before a prediction.
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);

// Sets every element of a 32-bit float or 32-bit integer array to `value` (through the
// strides, so padding stays as it is); arrays of other element types are left unchanged.
void reset(coreml::MLMultiArray& array, double value);

}  // namespace kelmora
