#pragma once
// A multi-dimensional array of numbers, as the platform's MLMultiArray: a shape, strides in
// elements (padded strides allowed), an element type with the platform's raw values, and
// storage that is either owned (64-byte aligned) or the caller's memory.
//
//   auto a = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 80, 100},
//                                                   coreml::MLMultiArrayDataType::float32);
//   a->setValue(1.5, 7);                     // linear index over the logical shape
//   float* p = static_cast<float*>(a->dataPointer());
//
// Element access by linear or multi-dimensional index honours the strides, so the padding
// between rows is never read or written. An array is not synchronised: one array must not be
// written by two threads at once.
//
// Deliberate divergences: contents of an owned array start zero-filled; shapes and strides
// are checked when an array over its own storage is made.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace coreml {

enum class MLMultiArrayDataType : std::int32_t {
  float16 = 65552,
  float32 = 65568,
  float64 = 65600,
  int32 = 131104,
  int8 = 131080,
};

// Bytes per element: 2, 4, 8, 4 and 1.
std::size_t bytesPerElement(MLMultiArrayDataType dataType);
// "Float16", "Float32", "Float64", "Int32", "Int8", or the raw value for any other.
std::string toString(MLMultiArrayDataType dataType);

class MLMultiArray {
 public:
  using Deallocator = std::function<void(void* bytes)>;

  // Owned, zero-filled, 64-byte aligned storage with contiguous row-major strides.
  MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);
  // Owned storage with the given strides (for example rows padded to a multiple of 16).
  MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<std::int64_t> strides);
  // A view over the caller's memory. `deallocator`, when set, is called with `dataPointer`
  // when the array goes; without one the caller keeps ownership and must outlive the array.
  MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<std::int64_t> strides, Deallocator deallocator = {});
  ~MLMultiArray();
  MLMultiArray(const MLMultiArray&) = delete;
  MLMultiArray& operator=(const MLMultiArray&) = delete;

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  MLMultiArrayDataType dataType() const { return dataType_; }
  // Number of logical elements (product of the shape; 1 for a rank-0 array).
  std::int64_t count() const { return count_; }
  void* dataPointer() const { return data_; }
  // True when the strides are the contiguous row-major strides of the shape.
  bool isContiguous() const;

  // Offset in elements from dataPointer() of the element at a linear (row-major) index.
  std::int64_t storageOffset(std::int64_t linearIndex) const;
  std::int64_t storageOffset(const std::vector<std::int64_t>& indices) const;

  // Reads or writes one element as a number, converting from and to the element type.
  // Throw MLModelError for an index outside the array.
  double operator[](std::int64_t linearIndex) const { return valueAt(linearIndex); }
  double valueAt(std::int64_t linearIndex) const;
  double valueAt(const std::vector<std::int64_t>& indices) const;
  void setValue(double value, std::int64_t linearIndex);
  void setValue(double value, const std::vector<std::int64_t>& indices);

  // Copies all elements, in row-major order, into / from contiguous float storage of count()
  // values, converting the element type and honouring the strides.
  void copyTo(float* destination) const;
  void copyFrom(const float* source);
  void copyTo(std::int32_t* destination) const;
  void copyFrom(const std::int32_t* source);

 private:
  void initOwned(std::size_t spanElements);
  double loadAt(std::int64_t offset) const;
  void storeAt(std::int64_t offset, double value);

  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  MLMultiArrayDataType dataType_;
  std::int64_t count_ = 1;
  void* data_ = nullptr;
  Deallocator deallocator_;
};

// Contiguous row-major strides of a shape.
std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape);

}  // namespace coreml
